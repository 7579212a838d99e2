// A stand-in for the application in the engine-process tests: starts the program given on its
// command line through the platform's child-process layer, prints "child <pid>" once the child
// has written its first line, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  std::once_flag announced;
  std::uint32_t pid = 0;
  auto child = tavrix::platform::spawn_child({argv[1], args}, [&](tavrix::platform::ChildEvent e) {
    if (e.kind != tavrix::platform::ChildEvent::Kind::Stdout && e.kind != tavrix::platform::ChildEvent::Kind::Stderr)
      return;
    std::call_once(announced, [&] {
      std::printf("child %u\n", pid);
      std::fflush(stdout);
    });
  });
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
    return 1;
  }
  pid = (*child)->pid();
  for (;;) ::pause();
}
