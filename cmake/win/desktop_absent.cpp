// The Windows cross build has no Qt: its tavrix.exe is the entry and the helper personality. The
// desktop road answers that it is missing and lists the arguments it was given, one JSON string
// per line on standard output (what the argument tests read back).
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entry.hpp"

namespace tavrix::app {

int run(int&, char**, const std::vector<std::string>& args) {
  std::string out = "the desktop application is not part of this build; arguments:\n";
  for (const auto& a : args) out += nlohmann::json(a).dump() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 3;
}

}  // namespace tavrix::app
