/*
 * Keeps a mark file in step with the system proxy and uses it to decide whether a leftover proxy
 * may be cleared. The wrapped carrier callbacks write and remove the mark as the engine sets and
 * clears the proxy. The repair at start and the clean-up at exit read it back, and both can end in
 * one check that compares the live settings with the marked server. When reading or clearing the
 * settings fails, the mark stays for another attempt.
 */
#include "core/lifecycle/proxy_cleanup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/runtime.hpp"
#include "core/engine/sysproxy/sysproxy.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::lifecycle {
namespace {

constexpr std::string_view kEngineTarget = sysproxy::kEngineTarget;

// The proxy still pointing at the marked server (or, with a damaged mark, at the local host) is
// cleared and the mark removed. `failure` opens the error line; `done` is the success line.
bool clear_if_still_ours(platform::SystemProxy& system, SystemProxyMark& mark, const std::string& marked,
                         std::string_view failure, std::string_view done) {
  auto now = sysproxy::get_system_proxy(system);
  if (!now) {
    util::log::error(kEngineTarget, "{}: {}", failure, now.error());
    return false;
  }
  // A damaged mark names no server: then any proxy on the local host counts as ours.
  const bool ours = marked.empty() ? now->host == sysproxy::kLocalHost
                                   : fmt::format("{}:{}", now->host, now->port) == marked;
  // Host and port must both match, so a local proxy on another port is not ours when the mark
  // names a server. The mark is dropped as well, or the next start would check the same settings
  // again.
  if (!now->enable || !ours) {
    util::log::info(kEngineTarget, "[sysproxy-mark] the system proxy no longer points at this application; left alone");
    (void)mark.clear();
    return false;
  }
  if (auto s = sysproxy::unset_system_proxy(system); !s) {
    util::log::error(kEngineTarget, "{}: {}", failure, s.error());
    return false;
  }
  util::log::info(kEngineTarget, "{}", done);
  (void)mark.clear();
  return true;
}

std::string marked_text(const std::string& marked) { return marked.empty() ? std::string("server unknown") : marked; }

}  // namespace

bool repair_proxy_left_behind(platform::SystemProxy& system, SystemProxyMark& mark) {
  const auto marked = mark.read();
  // An empty text passes this test: it stands for a mark that is present but names no server.
  if (!marked) return false;
  util::log::warn(kEngineTarget,
                  "[sysproxy-mark] the system proxy set by an earlier run ({}) was not cleared when it ended; no "
                  "engine runs, checking it at start",
                  marked_text(*marked));
  return clear_if_still_ours(system, mark, *marked, "Failed to unset system proxy left by an earlier run",
                             "[sysproxy-mark] System proxy left by an earlier run unset at start");
}

util::Status SystemProxyMark::set(const std::string& proxy_server) {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json doc = {{"proxy_server", proxy_server}};
  return util::write_file_atomic(file_, doc.dump());
}

util::Status SystemProxyMark::clear() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // Removing a file that does not exist is not an error here, so clearing twice succeeds.
  std::filesystem::remove(file_, ec);
  if (ec) return util::error(fmt::format("cannot remove {}: {}", util::path_text(file_), ec.message()));
  return {};
}

std::optional<std::string> SystemProxyMark::read() const {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return std::nullopt;
  auto text = util::read_file(file_);
  if (!text) return std::string();
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // ends up as the empty text below.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("proxy_server") || !doc["proxy_server"].is_string()) return std::string();
  return doc["proxy_server"].get<std::string>();
}

// The wrappers hold both the original callbacks and `this`, so this object must outlive their use
// by the carrier. A second call would wrap the wrappers again.
void ProxyCleanup::track(engine::EngineCarrier& carrier) {
  auto set = std::move(carrier.set_proxy);
  auto unset = std::move(carrier.unset_proxy);
  if (set) {
    carrier.set_proxy = [this, set = std::move(set)](std::uint16_t port) {
      // A mark that cannot be written is logged and the proxy is set all the same. If set() then
      // fails, the mark stays, and a later clean-up compares it with the real settings.
      if (auto m = mark_.set(fmt::format("{}:{}", sysproxy::kLocalHost, port)); !m)
        util::log::warn(kEngineTarget, "[sysproxy-mark] cannot record the system proxy as ours: {}", m.error());
      return set(port);
    };
  }
  if (unset) {
    carrier.unset_proxy = [this, unset = std::move(unset)] {
      auto r = unset();
      // A failed clearing keeps the mark, which is what lets the exit clean-up try again. Trouble
      // with removing the mark does not change the result handed back.
      if (r) {
        if (auto m = mark_.clear(); !m)
          util::log::warn(kEngineTarget, "[sysproxy-mark] cannot remove the mark: {}", m.error());
      }
      return r;
    };
  }
}

void ProxyCleanup::cleanup_on_shutdown() {
  const auto mode = recorded_mode_ ? recorded_mode_() : std::nullopt;
  sysproxy::cleanup_system_proxy_on_shutdown(system_, mode);
  const auto marked = mark_.read();
  if (!marked) return;
  // In this mode the call above has dealt with the proxy, so the settings are read back instead of
  // cleared again. If they cannot be read or the proxy is still on, the mark stays for the next
  // start.
  if (mode == ProxyMode::SystemProxy) {
    // Cleared just now when the settings read back with the proxy off.
    auto now = sysproxy::get_system_proxy(system_);
    if (now && !now->enable) (void)mark_.clear();
    return;
  }
  // Reached with a mark but no SystemProxy mode on record, as when a stop emptied the record
  // although its clearing failed.
  retry_marked(*marked);
}

void ProxyCleanup::retry_marked(const std::string& marked) {
  util::log::info(kEngineTarget, "[sysproxy-mark] the system proxy set by this application ({}) was not cleared; checking it",
                  marked_text(marked));
  (void)clear_if_still_ours(system_, mark_, marked, "Failed to unset system proxy during shutdown",
                            "System proxy unset during shutdown");
}

}  // namespace tavrix::core::lifecycle
