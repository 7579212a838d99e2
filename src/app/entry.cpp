#include "app/entry.hpp"

#include <algorithm>

namespace tavrix::app {

std::optional<std::vector<std::string>> helper_mode_args(const std::vector<std::string>& args) {
  auto flag = std::find(args.begin(), args.end(), kHelperFlag);
  if (flag == args.end()) return std::nullopt;
  return std::vector<std::string>(flag + 1, args.end());
}

}  // namespace tavrix::app
