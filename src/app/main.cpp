#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  // The helper personality is decided before anything else exists: no window, no instance
  // check, no plugin, no log file.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto helper = tavrix::app::helper_mode_args(args)) return tavrix::app::run_tun_helper(*helper);
  return tavrix::app::run(argc, argv);
}
