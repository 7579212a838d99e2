/*
 * Finds processes by walking /proc and sends SIGKILL to those whose exe link equals the given
 * image path, except the calling process.
 */
#include "platform/image_kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tavrix::platform {
namespace fs = std::filesystem;

util::Result<ImageKillReport> kill_by_image_path(const fs::path& image) {
  std::error_code ec;
  // The kernel's exe links hold resolved paths, so the argument is resolved too before comparing.
  const fs::path target = fs::weakly_canonical(image, ec);
  if (ec) return util::error(ec.message());
  fs::directory_iterator it("/proc", ec);
  if (ec) return util::error(ec.message());
  ImageKillReport report;
  const pid_t self = ::getpid();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == self) continue;
    std::error_code rec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", rec);
    if (rec || exe != target) continue;
    if (::kill(pid, SIGKILL) == 0) {
      ++report.killed;
    } else if (errno != ESRCH) {
      ++report.failed;
    }
  }
  return report;
}

}  // namespace tavrix::platform
