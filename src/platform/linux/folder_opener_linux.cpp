// Opens folders with xdg-open, started directly (no shell) with the path as its only argument;
// the child is reaped in the background.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "platform/folder_opener.hpp"

extern char** environ;

namespace tavrix::platform {

util::Status open_folder(const std::string& path) {
  std::string program = "xdg-open";
  std::string arg = path;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return util::error(std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace tavrix::platform
