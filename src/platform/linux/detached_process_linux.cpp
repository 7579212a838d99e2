/*
 * Starts a program found on PATH through spawn_clean and returns without waiting for it to end.
 */
#include "platform/detached_process.hpp"

#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "platform/linux/clean_spawn_linux.hpp"

namespace tavrix::platform {

util::Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  const auto spawned = linux_spawn::spawn_clean(program, args, {.search_path = true});
  if (spawned.error != 0) return util::error(std::strerror(spawned.error));
  const pid_t pid = spawned.pid;
  // Unless someone waits for it, an ended child stays a zombie while this process lives.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace tavrix::platform
