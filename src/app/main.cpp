#include <string>
#include <vector>

#include "app/entry.hpp"
#include "platform/free_memory.hpp"
#include "platform/program_arguments.hpp"

int main(int argc, char** argv) {
  // Every argument is UTF-8 from here on (on Windows read from the wide command line, not from
  // argv, which holds the ANSI code page's lossy form).
  const std::vector<std::string> all = tavrix::platform::program_arguments(argc, argv);
  // The helper personality is decided before anything else exists: no window, no instance
  // check, no plugin, no log file.
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (auto helper = tavrix::app::helper_mode_args(args)) return tavrix::app::run_tun_helper(*helper);
  // The desktop application's threads (its own pools, the web engine's many) mostly wait: a few
  // allocator heaps serve them, where one heap per thread would each keep its freed room. Set
  // before any thread starts.
  tavrix::platform::limit_heap_arenas(2);
  return tavrix::app::run(argc, argv, all);
}
