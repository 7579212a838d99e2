#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process_control.hpp"

namespace tavrix::platform {
namespace {

// readlink of /proc/<pid>/exe names a program file that was removed or replaced since the process
// started with this suffix; the path itself is still the program's.
constexpr std::string_view kDeletedSuffix = " (deleted)";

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

  ProcessIdentity identify(std::uint32_t pid) override {
    ProcessIdentity id;
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return id;
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::ifstream comm(proc / "comm");
    if (comm && std::getline(comm, id.name)) {
      while (!id.name.empty() && (id.name.back() == '\n' || id.name.back() == '\r')) id.name.pop_back();
    } else {
      id.name.clear();
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec) {
      id.path = exe.string();
      if (id.path.size() > kDeletedSuffix.size() &&
          id.path.compare(id.path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
        id.path.resize(id.path.size() - kDeletedSuffix.size());
      }
    }
    return id;
  }
};

}  // namespace

std::unique_ptr<ProcessControl> make_process_control() {
  return std::make_unique<SignalProcessControl>();
}

}  // namespace tavrix::platform
