// Engine control's side of the TUN helper service: finding the shipped executables, making sure
// the service is installed and current (one elevated run of this program when it is not),
// starting, stopping and restarting it with the three start arguments (runtime configuration,
// TUN gateway or "-", engine), and the elevated helper runs for installation and the DNS restore
// after an unexpected end.
//
// Every operation here blocks (service polling, the elevated run waits for the helper without a
// limit): engine control calls them on the blocking pool while it holds the engine lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/egress/engine_seams.hpp"
#include "core/engine/tun/service_client.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine::tun {

inline constexpr std::string_view kServiceLogTarget = "velmo_sing_box_lib::engine::windows";

// What engine start, stop, reload, the watchdog and the two commands need of the TUN service.
class TunService : public egress::TunServiceControl {
 public:
  // Installs or upgrades when needed, then starts the service with the runtime configuration.
  virtual util::Status start_tun_service(const std::string& engine, const std::string& config) = 0;
  virtual util::Status stop_tun_service() = 0;
  // After an unexpected end, and at application start: while a DNS backup is left (or cannot be
  // looked at), a restore-only start of the installed service ("restore-dns", no elevation)
  // restores it; the elevated helper's "restore-dns" only when the service is not installed or
  // that start fails.
  virtual void restore_dns_after_crash() = 0;
  // The command engine_ensure_installed: the elevated installation, whatever the freshness.
  virtual util::Status ensure_installed_now() = 0;
};

// The TUN service's own check of a configuration file (core/tun/service_config_check.hpp) with
// the gateway the start derives from it: a refusal as "the TUN service refuses this
// configuration: <member>: <reason>", nothing when the service will run it.
std::optional<std::string> check_before_service_start(const std::string& config);

// Runs this program elevated with "--tavrix-tun-helper <verb> <args...>" and waits for it. A
// helper that exits with a code other than 0 is a failure: "elevated helper exited with code {}".
using ElevatedHelper = std::function<util::Status(const std::string& verb, const std::vector<std::string>& args)>;

// The helper runner of this system: platform elevation of the current executable; a non-zero exit
// code is also noted in tavrix-dns.log ("self_elevate: helper exit code = {}"). A verb or argument
// holding a NUL character is refused before anything runs ("helper argument contains a NUL
// character"): the command line would end there.
util::Status run_elevated_helper(const std::string& verb, const std::vector<std::string>& args);

// The service executable shipped in `exe_dir`: the first existing of "tun-service" and the two
// target-named builds (platform executable names).
util::Result<std::filesystem::path> locate_shipped_service(const std::filesystem::path& exe_dir);

// The SID of the user running the application (platform/user_identity.hpp).
using UserSidLookup = std::function<util::Result<std::string>()>;

struct ServiceControlSettings {
  std::chrono::milliseconds restart_stop_limit{15'000};
  std::chrono::milliseconds restart_poll{100};
};

class ServiceControl : public TunService {
 public:
  // exe_dir: the application's folder, where the engine and the service executable are shipped.
  // dns_backup: the file whose existence means that some DNS override is still to be undone.
  // user_sid: who is asking; the installation allows this user to start and stop the service.
  ServiceControl(std::shared_ptr<ServiceClient> client, std::filesystem::path exe_dir, ElevatedHelper helper,
                 std::filesystem::path dns_backup, ServiceControlSettings settings = {},
                 UserSidLookup user_sid = {});

  // The first existing candidate beside the application: "tun-service", then the two
  // target-named builds.
  util::Result<std::filesystem::path> locate_shipped_service() const;

  util::Status start_tun_service(const std::string& engine, const std::string& config) override;
  util::Status stop_tun_service() override;
  util::Status restart_tun_service(const std::string& engine, const std::string& config) override;
  egress::ServiceState query_service_state() override;
  void restore_dns_after_crash() override;
  util::Status ensure_installed_now() override;

 private:
  std::shared_ptr<ServiceClient> client_;
  std::filesystem::path exe_dir_;
  ElevatedHelper helper_;
  std::filesystem::path dns_backup_;
  ServiceControlSettings settings_;
  UserSidLookup user_sid_;
};

}  // namespace tavrix::core::engine::tun
