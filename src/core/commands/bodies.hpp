// The command bodies that live in the engine and network subsystems. The dispatcher extracts the
// arguments and calls these; a subsystem that is not wired (null in App) answers
// "command not built yet: {name}".
//
// Answers are JSON values (null for "nothing"); failures are the subsystem's own error texts.
// Async bodies run on the worker pool; sync bodies run on the GUI thread and must be short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core {

using Json = nlohmann::ordered_json;
using JsonResult = util::Result<Json>;

// An answer that its body wrote as JSON text itself: a large answer is written once instead of
// being built as a value and serialised again, and reaches the page as it stands.
struct JsonText {
  std::string text;
};
using JsonTextResult = util::Result<JsonText>;

enum class ProxyMode { SystemProxy, ManualProxy, TunProxy };

class EngineCommands {
 public:
  virtual ~EngineCommands() = default;
  // async
  virtual util::Task<JsonResult> start(std::string path, ProxyMode mode) = 0;
  virtual util::Task<JsonResult> stop() = 0;
  virtual util::Task<JsonResult> reload_config() = 0;
  virtual util::Task<JsonResult> read_effective_config() = 0;
  virtual util::Task<JsonResult> engine_ensure_installed() = 0;
  virtual util::Task<JsonResult> engine_probe() = 0;
  virtual util::Task<JsonResult> version() = 0;
  // sync (GUI thread); is_running takes only short locks and answers at once: the tray asks it
  // twice a second.
  virtual JsonResult is_running(std::string secret) = 0;
  virtual JsonResult get_engine_state() = 0;
  virtual JsonResult clear_engine_error() = 0;
  virtual JsonResult prestart_check(std::optional<std::uint16_t> port) = 0;
  virtual JsonResult kill_orphans(std::optional<std::uint16_t> port) = 0;
};

class NetworkCommands {
 public:
  virtual ~NetworkCommands() = default;
  virtual util::Task<JsonResult> get_lan_ip() = 0;
  virtual util::Task<JsonResult> ping_google() = 0;
  virtual util::Task<JsonResult> open_browser(std::string url) = 0;
  virtual util::Task<JsonResult> verify_deep_link_url(std::string url) = 0;
  // The engine's node group for the home screen in one call: {showProtocol, group, proxies}.
  virtual util::Task<JsonResult> read_node_group(std::uint16_t control_port) = 0;
  virtual util::Task<JsonResult> get_optimal_local_dns_server() = 0;
  virtual util::Task<JsonTextResult> fetch_config_with_optimal_dns(std::string url, std::string user_agent) = 0;
  // The same download for the import: a configuration is staged for the page's statement instead
  // of being answered ({config: {staged_text, bytes} | null, headers, status}).
  virtual util::Task<JsonTextResult> fetch_config_staged(std::string url, std::string user_agent) = 0;
  virtual util::Task<JsonResult> check_captive_portal_status() = 0;
  virtual util::Task<JsonResult> get_captive_redirect_url() = 0;
};

}  // namespace tavrix::core
