#include <iostream>

#include "app/entry.hpp"

namespace tavrix::app {

int run_tun_helper(const std::vector<std::string>& args) {
  std::cerr << "tavrix: the elevated helper mode (" << kHelperFlag << ") is not available in this build";
  if (!args.empty()) std::cerr << "; operation \"" << args.front() << "\" not performed";
  std::cerr << std::endl;
  return 2;
}

}  // namespace tavrix::app
