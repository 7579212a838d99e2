/*
 * Turns engine operations into command answers and assembles the objects those operations share. A
 * command body passes the shared runtime and carrier to an operation and folds the outcome into
 * JSON: an error text stays an error, and success without a value becomes null. EngineControl
 * creates the runtime first, then fills the carrier, and builds the command bodies last, since
 * they keep references to both.
 */
#include "core/engine/engine_commands.hpp"

#include <fmt/format.h>

#include "core/engine/prestart.hpp"
#include "core/engine/reload.hpp"
#include "core/engine/start_stop.hpp"
#include "core/engine/sysproxy/sysproxy.hpp"
#include "core/engine/tun/tun_engine.hpp"
#include "core/engine/tun/tun_road.hpp"
#include "platform/child_process.hpp"
#include "platform/port_listeners.hpp"
#include "platform/process_control.hpp"
#include "platform/system_proxy.hpp"
#include "platform/system_paths.hpp"
#include "core/tun/dns_override.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine {
namespace {

JsonResult not_built(std::string_view name) {
  return util::error(fmt::format("command not built yet: {}", name));
}

// The text becomes a single JSON string; it is not parsed, even if it holds JSON itself.
JsonResult text_result(util::Result<std::string> r) {
  if (!r) return util::error(r.error());
  return Json(std::move(r.value()));
}

}  // namespace

util::Task<JsonResult> EngineCommandBodies::start(std::string path, ProxyMode mode) {
  auto r = co_await engine_start(engine_, carrier_, std::move(path), mode);
  if (!r) co_return util::error(r.error());
  co_return Json(nullptr);
}

util::Task<JsonResult> EngineCommandBodies::stop() {
  auto stopped = co_await engine_stop(engine_, carrier_);
  if (!stopped) co_return util::error(stopped.error());
  co_return Json(nullptr);
}

util::Task<JsonResult> EngineCommandBodies::reload_config() {
  // The engine:: qualifier is needed: inside the class the plain name would find this member
  // function instead of the free one.
  co_return text_result(co_await engine::reload_config(engine_, carrier_));
}

util::Task<JsonResult> EngineCommandBodies::read_effective_config() {
  co_return text_result(co_await engine::read_effective_config(engine_, carrier_));
}
util::Task<JsonResult> EngineCommandBodies::engine_ensure_installed() {
  if (!carrier_.tun) co_return not_built("engine_ensure_installed");
  auto& road = *carrier_.tun;
  // Captures the road by reference, so carrier_.tun has to stay in place until the call has
  // finished.
  auto install = [&road] { return road.service().ensure_installed_now(); };
  util::Status installed;
  if (carrier_.blocking) {
    // An exception thrown on the blocking thread comes out of the co_await here and becomes an
    // error text. Without a blocking executor the installation runs directly on the calling
    // thread, outside this try.
    try {
      auto r = co_await run_blocking_on(carrier_.blocking, std::move(install));
      installed = std::move(*r);
    } catch (const std::exception& e) {
      installed = util::error(fmt::format("install-service join error: {}", e.what()));
    }
  } else {
    installed = install();
  }
  if (!installed) co_return util::error(installed.error());
  co_return Json(nullptr);
}
util::Task<JsonResult> EngineCommandBodies::engine_probe() {
  if (!carrier_.tun) co_return not_built("engine_probe");
  auto& road = *carrier_.tun;
  auto query = [&road] { return road.service().query_service_state(); };
  // The leading star unwraps the optional that run_blocking_on always fills, so both branches give
  // the plain state.
  auto state = carrier_.blocking ? *co_await run_blocking_on(carrier_.blocking, std::move(query)) : query();
  co_return text_result(tun::probe_answer(state));
}
util::Task<JsonResult> EngineCommandBodies::version() {
  co_return text_result(co_await engine_version(engine_, carrier_));
}

JsonResult EngineCommandBodies::is_running(std::string secret) {
  return Json(engine_.is_running_body(std::move(secret)));
}

JsonResult EngineCommandBodies::get_engine_state() { return engine_.snapshot().to_json(); }

JsonResult EngineCommandBodies::clear_engine_error() {
  // Only a failed engine has something to clear. In other states nothing changes and the answer is
  // still null, so the call can be repeated.
  if (engine_.snapshot().kind == EngineStateKind::Failed) {
    (void)engine_.transition(EngineEvent::clear_failure());
  }
  return Json(nullptr);
}

JsonResult EngineCommandBodies::prestart_check(std::optional<std::uint16_t> port) {
  return engine::prestart_check(engine_, port).to_json();
}

JsonResult EngineCommandBodies::kill_orphans(std::optional<std::uint16_t> port) {
  return engine::kill_orphans(engine_, port).to_json();
}

// The runtime receives raw pointers to the listener lookup and the process control, so both are
// made before it. The header declares them ahead of runtime_, which means they are also destroyed
// after it.
EngineControl::EngineControl(App& app, EngineSettings settings)
    : listeners_(platform::make_port_listeners()), processes_(platform::make_process_control()) {
  // Has to come before app.app_data() is read for EngineDeps below.
  app.manage_app_data(std::make_shared<AppData>());
  settings.config_dir = app.paths().config_dir;
  runtime_ = std::make_unique<EngineRuntime>(
      EngineDeps{app.runtime().executor(), &app.events(), app.app_data(), listeners_.get(),
                 processes_.get()},
      std::move(settings));
  carrier_.engine_program = platform::executable_path(app.paths().exe_dir, std::string(kEngineName));
  // An empty program path is the sign for an unknown application folder, so whatever was built
  // from an empty folder is discarded.
  if (app.paths().exe_dir.empty()) carrier_.engine_program.clear();
  carrier_.log_dir = app.paths().log_dir;
  carrier_.blocking = app.runtime().blocking_executor();
  system_proxy_ = platform::make_system_proxy(app.paths().data_dir);
  // The callbacks reach system_proxy_ through `this` and hold the app's events by reference, so
  // the carrier's proxy functions must not be called once either object is gone.
  carrier_.set_proxy = [this, &events = app.events()](std::uint16_t port) {
    return sysproxy::set_proxy(*system_proxy_, events, port);
  };
  carrier_.unset_proxy = [this, &events = app.events()] { return sysproxy::unset_proxy(*system_proxy_, events); };

  // The TUN carrier: the service through the platform's service manager, installation and the DNS
  // restore through an elevated run of this program, egress observation on the system's tables.
  auto client = std::make_shared<tun::ServiceClient>();
  // Stays empty when the platform names no service folder, and is passed on like that.
  std::filesystem::path dns_backup;
  if (auto folder = platform::tun_service_folder()) dns_backup = *folder / util::u8path(core::tun::kDnsBackupFileName);
  auto service = std::make_shared<tun::ServiceControl>(client, app.paths().exe_dir, tun::run_elevated_helper, dns_backup);
  egress_tables_ = platform::make_egress_tables();
  // Without egress tables this stays empty, and the TunRoad is built with no probing. The tables
  // remain owned by egress_tables_, declared ahead of carrier_, so the carrier lets go of the road
  // before they are destroyed.
  std::optional<egress::EgressProbing> probing;
  if (egress_tables_) {
    probing.emplace(egress::EgressProbing{*egress_tables_, egress::real_probe(egress::make_native_egress(),
                                                                              egress::ProbeTargets::production())});
  }
  // Needs *runtime_ to exist already. With this pointer set, engine_ensure_installed and
  // engine_probe reach the service instead of answering "command not built yet".
  carrier_.tun = std::make_shared<tun::TunRoad>(*runtime_, app.runtime(), std::move(service), std::move(probing));
  commands_ = std::make_unique<EngineCommandBodies>(*runtime_, carrier_);
}

// Defined here because the header only forward-declares SystemProxy and EgressTables, and
// unique_ptr needs the complete types to delete them.
EngineControl::~EngineControl() = default;

}  // namespace tavrix::core::engine
