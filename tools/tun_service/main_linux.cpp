// The TUN service under the Linux stand-in service manager: started detached with the start
// arguments, it reports its states by writing the state number into the file named by
// TAVRIX_SERVICE_STATUS_FILE, and takes SIGTERM as the stop control.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
#include "service_run.hpp"
#include "util/atomic_file.hpp"

int main(int argc, char** argv) {
  using namespace tavrix;
  const char* status_file = std::getenv("TAVRIX_SERVICE_STATUS_FILE");
  if (!status_file || !*status_file) {
    std::cerr << "tun-service runs only as a service (started by the service manager)\n";
    return 2;
  }
  // SIGTERM is taken by a waiting thread, not a handler, so that the stop runs as normal code.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto exe = platform::current_executable();
  auto registry = platform::make_machine_registry();
  tun_service::RunOptions options;
  options.service_folder = exe ? exe->parent_path() : std::filesystem::current_path();
  options.registry = registry.get();
  const std::string status_path = status_file;
  options.report = [status_path](tun_service::ReportedState s) {
    (void)util::write_file_atomic(status_path, std::to_string(static_cast<int>(s)));
  };
  tun_service::ServiceRun run(options);
  std::thread([&run, set] {
    int sig = 0;
    sigwait(&set, &sig);
    run.request_stop();
  }).detach();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = run.run(args);
  std::_Exit(code);
}
