// One run of the TUN service: the engine named by the start arguments with the configuration
// named by them, the DNS override around it, and the states the service reports.
//
// Start arguments, exactly three: the engine configuration file, the TUN gateway (an IPv4 address)
// or "-" for no DNS override, and the engine executable. The engine runs only when its path is the
// one recorded at installation (the service runs as the system account and any user may start it
// with arguments of their choosing). The engine's output is appended to tun-service.log in the
// service folder; DNS messages go to tavrix-dns.log in the temporary folder as well.
//
// run() blocks until the run is over and answers the service's exit code: 0 after a requested
// stop or an engine that ended by itself, 1 when the engine could not be started, 2 for wrong
// arguments (also a gateway that is not a dotted IPv4 address), 3 for an engine path that is
// not the recorded one. request_stop() may come from any thread at any time (also before run()).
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

struct RunOptions {
  std::filesystem::path service_folder;  // holds the engine record, the DNS backup and the log
  bool windows_path_rules = false;       // compare engine paths as Windows does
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

  RunOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool engine_ended_ = false;
};

}  // namespace tavrix::tun_service
