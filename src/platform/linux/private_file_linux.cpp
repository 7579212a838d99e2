/*
 * Limits a path to its owning user by chmod, 0600 for a file and 0700 for a folder, which needs
 * the execute bit to be entered; failure returns the errno text.
 */
#include "platform/private_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tavrix::platform {

namespace {
util::Status set_mode(const std::filesystem::path& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0) return util::error(std::error_code(errno, std::generic_category()).message());
  return {};
}
}  // namespace

util::Status restrict_to_administrators(const std::filesystem::path& file) { return set_mode(file, 0600); }

util::Status restrict_folder_to_administrators(const std::filesystem::path& folder) { return set_mode(folder, 0700); }

}  // namespace tavrix::platform
