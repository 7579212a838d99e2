// A local engine that answers like the real one for development and tests; see README.md.
#include <string>
#include <vector>

#include "platform/program_arguments.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  // UTF-8 whatever the system's code page (a configuration in a non-ASCII folder).
  const auto all = tavrix::platform::program_arguments(argc, argv);
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  return tavrix::standin::engine_main(args);
}
