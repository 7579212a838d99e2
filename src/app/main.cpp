#include <string>
#include <vector>

#include "app/entry.hpp"
#include "platform/program_arguments.hpp"

int main(int argc, char** argv) {
  // Every argument is UTF-8 from here on (on Windows read from the wide command line, not from
  // argv, which holds the ANSI code page's lossy form).
  const std::vector<std::string> all = tavrix::platform::program_arguments(argc, argv);
  // The helper personality is decided before anything else exists: no window, no instance
  // check, no plugin, no log file.
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (auto helper = tavrix::app::helper_mode_args(args)) return tavrix::app::run_tun_helper(*helper);
  return tavrix::app::run(argc, argv, all);
}
