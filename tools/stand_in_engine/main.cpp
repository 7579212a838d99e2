// A local engine that answers like the real one for development and tests; see README.md.
#include <string>
#include <vector>

#include "service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrix::standin::engine_main(args);
}
