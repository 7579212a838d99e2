/*
 * Compares the first argument with the helper flag and copies whatever stands behind it.
 */
#include "app/entry.hpp"

namespace tavrix::app {

std::optional<std::vector<std::string>> helper_mode_args(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kHelperFlag) return std::nullopt;
  return std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace tavrix::app
