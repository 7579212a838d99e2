/*
 * Copies the argc entries of argv into strings, keeping positions: a null entry becomes an empty
 * string.
 */
#include "platform/program_arguments.hpp"

namespace tavrix::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

}  // namespace tavrix::platform
