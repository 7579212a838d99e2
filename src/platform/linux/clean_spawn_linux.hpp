// Starting a program the way every child of this application on Linux is started: only the
// standard streams are inherited (every other descriptor is closed in the child, close-on-exec
// or not), signal dispositions are reset and no signal is blocked.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrix::platform::linux_spawn {

struct SpawnOptions {
  // Searched for on PATH when the program has no slash (posix_spawnp).
  bool search_path = false;
  // A session of its own (setsid), so that nothing sent to this process group reaches it.
  bool new_session = false;
  // Standard input from /dev/null, standard output and error appended to this file.
  std::optional<std::filesystem::path> output_file;
  // Variables set in the child's environment, each replacing any value this process has.
  std::vector<std::pair<std::string, std::string>> set_env;
};

// argv[0] is the program. Answers the child's pid, or the errno of the failed spawn.
struct SpawnResult {
  pid_t pid = 0;
  int error = 0;
};
SpawnResult spawn_clean(const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options = {});

}  // namespace tavrix::platform::linux_spawn
