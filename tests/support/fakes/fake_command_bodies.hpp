// In-memory command bodies for dispatcher and bridge tests. Each body records its call as a text
// such as `start(/c.json,TunProxy)` and answers a JSON echo of its name and arguments, for example
// ["start","/c.json","TunProxy"] (fetch_config_with_optimal_dns as indented text); set `fail_with` to make every body fail with that text instead,
// or `throw_with` to make it throw.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/commands/bodies.hpp"

namespace tavrix::test {

// Both command fakes here work through one recording base: a body hands record() the text of its
// call and a JSON array echoing it, and record() logs the text, then throws, fails or gives the
// echo back. Each fake has its own base, so the engine and network fakes keep separate logs and
// separate switches. The log is guarded by a mutex, but the two switches are read without it, so a
// test sets them before bodies can run and reads calls() afterwards.
class FakeCallLog {
 public:
  // Returns a copy made under the lock, so a test can walk through it while other bodies still
  // append.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<std::string> fail_with;
  // Wins over `fail_with` when both are set, because record() looks at it first.
  std::optional<std::string> throw_with;

 protected:
  // The text is logged before either switch is looked at, so a call that throws or fails still
  // shows up in calls(). Bodies with co_return raise the exception inside their coroutine, while
  // plain ones such as is_running throw straight to the caller.
  core::JsonResult record(std::string text, core::Json echo) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(text));
    }
    if (throw_with) throw std::runtime_error(*throw_with);
    if (fail_with) return util::error(*fail_with);
    return echo;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// There is no default case, so compilers that warn about unhandled enumerators can point at a mode
// added later; a value outside the three is logged as "?".
inline const char* mode_name(core::ProxyMode m) {
  switch (m) {
    case core::ProxyMode::SystemProxy: return "SystemProxy";
    case core::ProxyMode::ManualProxy: return "ManualProxy";
    case core::ProxyMode::TunProxy: return "TunProxy";
  }
  return "?";
}

// A missing port becomes JSON null, while port 0 stays the number 0. Through dump() this also
// shapes the log: prestart_check without a port is recorded as `prestart_check(null)`, with 8080
// as `prestart_check(8080)`.
inline core::Json port_json(std::optional<std::uint16_t> port) {
  return port ? core::Json(*port) : core::Json(nullptr);
}

class FakeEngineCommands final : public core::EngineCommands, public FakeCallLog {
 public:
  using Task = util::Task<core::JsonResult>;
  Task start(std::string path, core::ProxyMode mode) override {
    co_return record("start(" + path + "," + mode_name(mode) + ")", {"start", path, mode_name(mode)});
  }
  Task stop() override { co_return record("stop()", {"stop"}); }
  core::JsonResult is_running(std::string secret) override {
    return record("is_running(" + secret + ")", {"is_running", secret});
  }
  Task reload_config() override { co_return record("reload_config()", {"reload_config"}); }
  Task read_effective_config() override { co_return record("read_effective_config()", {"read_effective_config"}); }
  Task engine_ensure_installed() override {
    co_return record("engine_ensure_installed()", {"engine_ensure_installed"});
  }
  Task engine_probe() override { co_return record("engine_probe()", {"engine_probe"}); }
  Task version() override { co_return record("version()", {"version"}); }
  core::JsonResult get_engine_state() override { return record("get_engine_state()", {"get_engine_state"}); }
  core::JsonResult clear_engine_error() override { return record("clear_engine_error()", {"clear_engine_error"}); }
  core::JsonResult prestart_check(std::optional<std::uint16_t> port) override {
    return record("prestart_check(" + port_json(port).dump() + ")", {"prestart_check", port_json(port)});
  }
  core::JsonResult kill_orphans(std::optional<std::uint16_t> port) override {
    return record("kill_orphans(" + port_json(port).dump() + ")", {"kill_orphans", port_json(port)});
  }
};

class FakeNetworkCommands final : public core::NetworkCommands, public FakeCallLog {
 public:
  using Task = util::Task<core::JsonResult>;
  Task get_lan_ip() override { co_return record("get_lan_ip()", {"get_lan_ip"}); }
  Task ping_google() override { co_return record("ping_google()", {"ping_google"}); }
  Task open_browser(std::string url) override { co_return record("open_browser(" + url + ")", {"open_browser", url}); }
  Task read_node_group(std::uint16_t port) override {
    // The port is text in the log but a number in the echo: 9090 gives `read_node_group(9090)` and
    // ["read_node_group",9090].
    co_return record("read_node_group(" + std::to_string(port) + ")", {"read_node_group", port});
  }
  Task verify_deep_link_url(std::string url) override {
    co_return record("verify_deep_link_url(" + url + ")", {"verify_deep_link_url", url});
  }
  Task get_optimal_local_dns_server() override {
    co_return record("get_optimal_local_dns_server()", {"get_optimal_local_dns_server"});
  }
  // Answers its echo as JSON text, indented, so that a test can tell text handed on as it stands
  // from a value serialised again.
  util::Task<core::JsonTextResult> fetch_config_with_optimal_dns(std::string url, std::string user_agent) override {
    auto r = record("fetch_config_with_optimal_dns(" + url + "," + user_agent + ")",
                    {"fetch_config_with_optimal_dns", url, user_agent});
    // record() yields a JSON value while this body answers text, so the error has to be carried
    // over into the other result type by hand.
    if (!r) co_return util::error(r.error());
    // An indent of 1 puts each array element on its own line after one space, which a parse
    // followed by a plain dump() would not reproduce.
    co_return core::JsonText{r->dump(1)};
  }
  util::Task<core::JsonTextResult> fetch_config_staged(std::string url, std::string user_agent) override {
    auto r = record("fetch_config_staged(" + url + "," + user_agent + ")", {"fetch_config_staged", url, user_agent});
    if (!r) co_return util::error(r.error());
    // Without an indent the text is a single line, so this body cannot show whether the text was
    // serialised again on the way.
    co_return core::JsonText{r->dump()};
  }
  Task check_captive_portal_status() override {
    co_return record("check_captive_portal_status()", {"check_captive_portal_status"});
  }
  Task get_captive_redirect_url() override {
    co_return record("get_captive_redirect_url()", {"get_captive_redirect_url"});
  }
};

}  // namespace tavrix::test
