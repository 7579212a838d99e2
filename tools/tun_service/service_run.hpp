// One run of the TUN service: the engine copy in the service folder with a checked copy of the
// configuration named by the start arguments, the DNS override around it, and the states the
// service reports.
//
// The service runs as the system account and its start arguments come from an unprivileged
// caller, so it trusts none of them:
// - A DNS backup left by an earlier run that never ended cleanly is restored first, before the
//   arguments are even looked at.
// - Start arguments, exactly three: the engine configuration file, the TUN gateway (a dotted IPv4
//   address) or "-", and the application's engine path, which is only logged. Or exactly one,
//   "restore-dns": restore DNS from the backup (above) and stop.
// - The engine is always <service folder>/sing-box(.exe), the copy the elevated installation put
//   there, and runs only while its SHA-256 equals the digest in engine.sha256 beside it.
// - The configuration (a regular local file of at most 16 MiB) is copied into the run folder
//   <service folder>/run, which only the system account and the administrators may read, and that
//   copy is checked (core/tun/service_config_check.hpp, the gateway argument included) and run,
//   with the run folder as the engine's working folder.
// - Every refusal is one line in tun-service.log naming what was refused.
//
// Logs: tun-service.log (the service's lines and the engine's output) and tavrix-dns.log, both in
// the service folder, administrators only and capped (core/tun/privileged_log.hpp).
//
// run() blocks until the run is over and answers the service's exit code: 0 after a requested
// stop, an engine that ended by itself or a restore-only run; 1 when the engine could not be
// started; 2 for wrong arguments (also a gateway that is not a dotted IPv4 address); 3 for an
// engine copy that is missing or not the installed one; 4 for a configuration that cannot be
// read or is refused. request_stop() may come from any thread at any time (also before run()).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine_registry.hpp"

namespace tavrix::tun_service {

enum class ReportedState { StartPending = 2, StopPending = 3, Running = 4, Stopped = 1 };

inline constexpr const char* kEngineDigestFileName = "engine.sha256";
inline constexpr const char* kRunFolderName = "run";
inline constexpr const char* kRunConfigName = "config.json";
inline constexpr const char* kServiceLogName = "tun-service.log";

struct RunOptions {
  std::filesystem::path service_folder;  // holds the engine copy, its digest, the DNS backup, the logs
  bool windows_path_rules = false;       // refuse the Windows forms of remote and device paths
  std::function<void(ReportedState)> report;
  platform::MachineRegistry* registry = nullptr;
};

class ServiceRun {
 public:
  explicit ServiceRun(RunOptions options);
  int run(const std::vector<std::string>& args);
  void request_stop();

 private:
  void log(const std::string& message);
  void dns_log(const std::string& message);
  int refuse(int code, const std::string& message);

  RunOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool engine_ended_ = false;
};

}  // namespace tavrix::tun_service
