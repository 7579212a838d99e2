// Runs a test body in a child process inside a fresh network namespace (Linux; needs root).
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace tavrix::test {

// The child's exit status is the answer: 0 passes, 77 means the namespace could not be made
// (the caller skips), 99 the child did not end normally. The body reports what it found on
// standard error.
template <class Body>
int in_new_netns(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace tavrix::test
