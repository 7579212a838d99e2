/*
 * Builds the argument and environment arrays, describes the child's descriptors and signal state
 * to posix_spawn, and hands back the pid or the error number. The strings live in local vectors
 * that outlast the spawn call, because the arrays only point into them.
 */
#include "platform/linux/clean_spawn_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace tavrix::platform::linux_spawn {

SpawnResult spawn_clean(const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once the list is complete, since a growing vector could move its strings.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : options.set_env) {
      // The '=' must follow the name directly: setting PATH drops "PATH=/bin" but keeps
      // "PATH_X=1".
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') replaced = true;
    }
    if (!replaced) env_words.emplace_back(*e);
  }
  for (const auto& [name, value] : options.set_env) env_words.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  const std::string out = options.output_file ? options.output_file->string() : std::string();
  // File actions run in the order they are added, so stream 2 is duplicated from 1 after the file
  // is opened there.
  if (options.output_file) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Ignored signals and the signal mask would otherwise survive exec.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // The two signal sets take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  SpawnResult result;
  // Both calls return the error number itself and don't report through errno; the pid counts only
  // when it is 0.
  result.error = options.search_path
                     ? ::posix_spawnp(&result.pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                     : ::posix_spawn(&result.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace tavrix::platform::linux_spawn
