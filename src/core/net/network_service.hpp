// The network services behind the front end's eight network commands, and the whitelist refresh
// task that start-up spawns once.
//
// Construction: every outside dependency is injected.
//   NetworkService service({
//       .runtime = runtime,
//       .app_data = app.app_data(),                    // cached DNS server and control secret
//       .engine_running = [&] { return is_running_state(engine.snapshot()); },
//       .stop_engine = [&]() -> util::Task<util::Status> { co_return co_await engine.stop_body(); },
//       .config_json = paths.config_dir / "config.json",
//       .whitelist_cache = paths.data_dir / "whitelist_cache.json",
//       .endpoints = net::NetEndpoints::production(),
//       .timings = {},
//       .lan_address = platform::make_lan_address(),
//       .browser = platform::make_browser_launcher(),
//   });
//   app.wire(engine_commands, &service);
//   runtime.spawn(service.refresh_whitelist());       // once, at start-up; never returns
//
// The service keeps no state between calls besides what it writes into AppData (the cached DNS
// server) and whitelist_cache.json. Every body may run on any worker, several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app/app_data.hpp"
#include "core/app/settings_file.hpp"
#include "core/commands/bodies.hpp"
#include "core/db/staged_texts.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/whitelist.hpp"
#include "platform/browser_launcher.hpp"
#include "platform/lan_address.hpp"
#include "util/async.hpp"

namespace tavrix::core::net {

struct NetworkDeps {
  util::Runtime& runtime;
  std::shared_ptr<AppData> app_data;
  // True while the engine state is `running`. Combined with a stored control secret: without a
  // secret the engine counts as not running and the state is not asked.
  std::function<bool()> engine_running;
  // The engine stop (the same as the `stop` command): completes also when no engine runs.
  std::function<util::Task<util::Status>()> stop_engine;
  std::filesystem::path config_json;      // the engine configuration (mixed inbound port)
  std::filesystem::path whitelist_cache;  // whitelist_cache.json in the app's data folder
  NetEndpoints endpoints = NetEndpoints::production();
  NetTimings timings = {};
  std::shared_ptr<platform::LanAddress> lan_address;
  std::shared_ptr<platform::BrowserLauncher> browser;
  // The front end's settings (control secret, node badges); none: read_node_group fails.
  OpenStore settings;
  // Where the import's downloads put the configurations the pages' statements store (shared
  // with plugin:sql); none: fetch_config_staged fails.
  std::shared_ptr<db::StagedTexts> staged_texts;
};

class NetworkService final : public NetworkCommands {
 public:
  explicit NetworkService(NetworkDeps deps);

  // Commands: JSON answers or error texts as the front end expects them.
  util::Task<JsonResult> get_lan_ip() override;                  // "192.168.1.23" | "unknown"
  util::Task<JsonResult> ping_google() override;                 // true | false
  util::Task<JsonResult> open_browser(std::string url) override; // null | "Failed to open browser: ..."
  util::Task<JsonResult> verify_deep_link_url(std::string url) override;  // true | false
  // GET /proxies/ExitGateway (and /proxies when badges are on) of the engine's control interface
  // on 127.0.0.1:port with the stored secret, never through a proxy: {showProtocol, group (the
  // body text), proxies (the body text, or null when not asked or failed)}. A group request that
  // gets no answer fails the command.
  util::Task<JsonResult> read_node_group(std::uint16_t control_port) override;
  util::Task<JsonResult> get_optimal_local_dns_server() override;         // "1.1.1.1"
  util::Task<JsonTextResult> fetch_config_with_optimal_dns(std::string url, std::string user_agent) override;
  // Fails with "downloads cannot be staged" when no staged texts were given.
  util::Task<JsonTextResult> fetch_config_staged(std::string url, std::string user_agent) override;
  util::Task<JsonResult> check_captive_portal_status() override;  // 0 | 1 | -1
  util::Task<JsonResult> get_captive_redirect_url() override;     // "http://..."

  // The whitelist refresh: a pass at once, then one every interval, for the life of the process.
  // Never returns; spawn it once.
  util::Task<void> refresh_whitelist();

  const Whitelist& whitelist() const { return whitelist_; }

 private:
  bool engine_counts_as_running() const;
  // The mixed inbound's port of the configuration on disk. The connectivity check asks every
  // second while connected: the file is read and parsed again only when its time or size changed.
  std::uint16_t proxy_port();

  NetworkDeps deps_;
  Whitelist whitelist_;

  struct PortOfFile {
    std::filesystem::file_time_type written;
    std::uintmax_t size = 0;
    std::uint16_t port = 0;
  };
  std::mutex port_mu_;
  std::optional<PortOfFile> port_of_file_;
};

}  // namespace tavrix::core::net
