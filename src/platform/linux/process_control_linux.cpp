#include <cerrno>
#include <climits>
#include <system_error>
#include <string>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process_control.hpp"

namespace tavrix::platform {
namespace {

class SignalProcessControl : public ProcessControl {
 public:
  util::Status kill(std::uint32_t pid) override {
    // 0 and ids that turn negative as a pid_t would address process groups, not one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
      return util::error(fmt::format("{} is not a process id", pid));
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      return util::error(std::generic_category().message(errno));
    }
    return {};
  }
  std::uint32_t self_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
};

}  // namespace

std::unique_ptr<ProcessControl> make_process_control() {
  return std::make_unique<SignalProcessControl>();
}

}  // namespace tavrix::platform
