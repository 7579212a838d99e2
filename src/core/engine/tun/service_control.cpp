/*
 * Prepares, starts, stops and restarts the TUN service, and undoes a DNS override left by a run
 * that ended badly. A start goes from the configuration check to finding the shipped executable,
 * to comparing the installed service with it, to an elevated installation if they differ, and only
 * then to the start itself. Service calls go through the shared ServiceClient, while work that
 * needs elevation goes through the injected helper function. Restart and crash restore poll the
 * service state themselves, both bounded by the same settings.
 */
#include "core/engine/tun/service_control.hpp"

#include <algorithm>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "core/engine/tun/command_line.hpp"
#include "core/engine/tun/gateway.hpp"
#include "core/tun/dns_override.hpp"
#include "core/tun/service_config_check.hpp"
#include "util/atomic_file.hpp"
#include "platform/child_process.hpp"
#include "platform/elevation.hpp"
#include "platform/system_paths.hpp"
#include "platform/user_identity.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
}  // namespace

// An unreadable file comes back as a refusal text too, so the caller has one result to test. The
// gateway falls back to "-", the same placeholder the start passes, so the check sees the argument
// the service will get.
std::optional<std::string> check_before_service_start(const std::string& config) {
  auto text = util::read_file(util::u8path(config));
  if (!text) return fmt::format("the TUN configuration cannot be read: {}", text.error());
  const auto gateway = extract_tun_gateway(util::u8path(config)).value_or("-");
  if (auto refusal = core::tun::check_service_config(*text, gateway)) {
    return fmt::format("the TUN service refuses this configuration: {}", refusal->text());
  }
  return std::nullopt;
}

util::Status run_elevated_helper(const std::string& verb, const std::vector<std::string>& args) {
  const auto has_nul = [](const std::string& a) { return a.find('\0') != std::string::npos; };
  if (has_nul(verb) || std::any_of(args.begin(), args.end(), has_nul)) {
    return util::error("helper argument contains a NUL character");
  }
  auto self = platform::current_executable();
  if (!self) return util::error(fmt::format("current_exe: {}", self.error()));
  auto ran = platform::run_elevated(util::path_text(self.value()), helper_parameters(verb, args));
  if (!ran) return util::error(ran.error());
  // Three outcomes are told apart: a run that could not be made failed above, a known code other
  // than 0 fails here, and a run that reports no code passes as success.
  if (ran.value() && *ran.value() != 0) {
    core::tun::append_dns_log(fmt::format("self_elevate: helper exit code = {}", *ran.value()));
    return util::error(fmt::format("elevated helper exited with code {}", *ran.value()));
  }
  return {};
}

// The order of the names decides: with both a plain and a target-named build in the folder, the
// plain one wins. An empty folder skips the search and goes straight to the error.
util::Result<fs::path> locate_shipped_service(const fs::path& exe_dir) {
  if (!exe_dir.empty()) {
    for (const char* name : {"tun-service", "tun-service-x86_64-pc-windows-msvc", "tun-service-aarch64-pc-windows-msvc"}) {
      auto candidate = platform::executable_path(exe_dir, name);
      std::error_code ec;
      // The error_code overload does not throw; a candidate that cannot be examined counts as
      // absent and the next name is tried.
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return util::error(
      "cannot locate bundled tun-service.exe next to Tavrix.exe; release bundling via "
      "the shipped-programs list of the installer is still TODO");
}

// An empty user_sid is replaced by the platform lookup, so user_sid_ can be called without a test.
ServiceControl::ServiceControl(std::shared_ptr<ServiceClient> client, fs::path exe_dir, ElevatedHelper helper,
                               fs::path dns_backup, ServiceControlSettings settings, UserSidLookup user_sid)
    : client_(std::move(client)),
      exe_dir_(std::move(exe_dir)),
      helper_(std::move(helper)),
      dns_backup_(std::move(dns_backup)),
      settings_(settings),
      user_sid_(user_sid ? std::move(user_sid) : UserSidLookup(platform::current_user_sid)) {}

// The tun:: qualifier is needed: inside the class the bare name finds this member, which takes no
// argument, and hides the free function.
util::Result<fs::path> ServiceControl::locate_shipped_service() const { return tun::locate_shipped_service(exe_dir_); }

util::Status ServiceControl::start_tun_service(const std::string& engine, const std::string& config) {
  // The service refuses a configuration that fails its check; the same check here names the
  // refused member to the user (and spares an installation prompt for a run that cannot start).
  if (auto refused = check_before_service_start(config)) return util::error(*refused);
  auto shipped = locate_shipped_service();
  if (!shipped) return util::error(shipped.error());
  // The user is looked up before the freshness because the comparison depends on it: a current
  // service that does not yet admit this user still needs an installation run.
  auto user = user_sid_();
  if (!user) return util::error(fmt::format("cannot tell the current user: {}", user.error()));
  // The engine that an installation copies is the one shipped beside the service executable.
  const auto shipped_engine = platform::executable_path(shipped.value().parent_path(), "sing-box");
  const auto freshness = client_->installed_service_status(shipped.value(), shipped_engine, user.value());
  util::log::info(kServiceLogTarget, "[service] freshness = {}", freshness_name(freshness));
  // Whatever the reason for not being current, the answer is the same elevated run. The helper's
  // result is awaited here, so a failed installation ends the start before the service is touched.
  if (freshness != ServiceFreshness::UpToDate) {
    if (auto installed = helper_("install-service", {util::path_text(shipped.value()), user.value()}); !installed) {
      return util::error(fmt::format("elevated install-service failed: {}", installed.error()));
    }
    util::log::info(kServiceLogTarget, "[service] install-service helper completed");
  }
  auto gateway = extract_tun_gateway(util::u8path(config));
  if (!gateway) {
    util::log::warn(kServiceLogTarget, "[dns] could not extract TUN gateway from {}, DNS override will be skipped", config);
  }
  // A missing gateway does not stop the start. The "-" keeps its place, so the engine path stays
  // the third argument: {config, "-", engine}.
  const std::string gateway_text = gateway.value_or("-");
  if (auto started = client_->start_service_with_args({config, gateway_text, engine}); !started) {
    return util::error(fmt::format("start_service_with_args failed: {}", started.error()));
  }
  util::log::info(kServiceLogTarget, "[service] TavrixTunService started (config={}, gateway={}, sidecar={})", config,
                  gateway_text, engine);
  return {};
}

// Success means that the stop request went through; this method does not itself wait for the
// Stopped state, which is why a restart polls for it.
util::Status ServiceControl::stop_tun_service() {
  auto stopped = client_->stop_service();
  if (!stopped) {
    util::log::error(kServiceLogTarget, "[service] stop_service failed: {}", stopped.error());
    return stopped;
  }
  util::log::info(kServiceLogTarget, "[service] TavrixTunService stop requested");
  return {};
}

// Unlike a start, this runs neither the configuration check nor the freshness comparison, and it
// never asks for elevation: it works with the service as installed.
util::Status ServiceControl::restart_tun_service(const std::string& engine, const std::string& config) {
  if (auto stopped = stop_tun_service(); !stopped) return stopped;
  const auto deadline = Clock::now() + settings_.restart_stop_limit;
  // Only Stopped ends the wait, so a service that is not installed runs into the limit. With the
  // defaults of 15000 ms and 100 ms that is at most about 150 polls.
  while (client_->query_service_state() != egress::ServiceState::Stopped) {
    if (Clock::now() >= deadline) return util::error("TUN service stop timed out");
    std::this_thread::sleep_for(settings_.restart_poll);
  }
  const auto gateway = extract_tun_gateway(util::u8path(config)).value_or("-");
  if (auto started = client_->start_service_with_args({config, gateway, engine}); !started) return started;
  util::log::info(kServiceLogTarget, "[service] TavrixTunService restarted");
  return {};
}

egress::ServiceState ServiceControl::query_service_state() { return client_->query_service_state(); }

void ServiceControl::restore_dns_after_crash() {
  std::error_code ec;
  // The backup lies in the protected service folder; where it cannot be looked at (the folder's
  // rights), the service is asked all the same: it knows.
  const bool none_left = !dns_backup_.empty() && !fs::exists(dns_backup_, ec) && !ec;
  if (dns_backup_.empty() || none_left) {
    util::log::info(kServiceLogTarget, "[dns] no DNS override left behind; no elevation needed");
    return;
  }
  if (client_->query_service_state() != egress::ServiceState::NotInstalled) {
    util::log::warn(kServiceLogTarget, "[dns] DNS override left behind — asking the TUN service to restore it");
    auto started = client_->start_service_with_args({"restore-dns"});
    // The restore-only run never reports Running: it restores and stops.
    const bool ran = started || started.error().find("(state = Stopped)") != std::string::npos;
    if (ran) {
      const auto deadline = Clock::now() + settings_.restart_stop_limit;
      // Reaching the limit is no error here, because the backup file, not the service state,
      // decides below whether the restore worked.
      while (client_->query_service_state() != egress::ServiceState::Stopped && Clock::now() < deadline) {
        std::this_thread::sleep_for(settings_.restart_poll);
      }
      ec.clear();
      // Here a file that cannot be looked at counts as restored, the reverse of the first test:
      // the service has run by now, and only a backup that is plainly still there leads to the
      // helper.
      if (!fs::exists(dns_backup_, ec) || ec) {
        util::log::info(kServiceLogTarget, "[dns] DNS restored by the TUN service (restore-dns start, no elevation)");
        return;
      }
      util::log::warn(kServiceLogTarget, "[dns] the TUN service left the DNS backup in place");
    } else {
      util::log::warn(kServiceLogTarget, "[dns] restore-dns start of the TUN service failed: {}", started.error());
    }
  }
  // Reached when the service is not installed, when its start failed, or when the backup is still
  // there. The method returns nothing, so a failed helper run is only logged.
  util::log::warn(kServiceLogTarget, "[dns] crash-path DNS restore — requesting UAC elevation");
  if (auto restored = helper_("restore-dns", {}); !restored) {
    util::log::warn(kServiceLogTarget, "[dns] fallback restore_system_dns failed: {}", restored.error());
  }
}

util::Status ServiceControl::ensure_installed_now() {
  if (exe_dir_.empty()) return util::error("Failed to resolve bundled exe: Failed to get the executable directory");
  auto user = user_sid_();
  if (!user) return util::error(fmt::format("cannot tell the current user: {}", user.error()));
  auto located = locate_shipped_service();
  // With no candidate found, the plain name is passed on all the same, so the caller gets the
  // helper's own result and not the search error.
  const auto shipped = located ? located.value() : platform::executable_path(exe_dir_, "tun-service");
  return helper_("install-service", {util::path_text(shipped), user.value()});
}

}  // namespace tavrix::core::engine::tun
