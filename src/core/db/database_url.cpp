/*
 * Maps a sqlite: address to a path under a given folder, judging by the text alone without looking
 * at the disk.
 */
#include "core/db/database_url.hpp"

#include <fmt/format.h>

#include "util/u8path.hpp"

namespace tavrix::core::db {

util::Result<std::filesystem::path> resolve_database_url(std::string_view url,
                                                         const std::filesystem::path& config_dir) {
  constexpr std::string_view kScheme = "sqlite:";
  if (!url.starts_with(kScheme)) return util::error(fmt::format("unsupported database address: {}", url));
  const std::string_view name = url.substr(kScheme.size());
  const std::filesystem::path rel = util::u8path(name);
  // The characters are searched besides the path queries, because on POSIX "C:\x.db" counts as one
  // relative file name.
  bool bad = name.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory() ||
             name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
             name.find('\0') != std::string_view::npos;
  // Whole parts are compared, so "a/../../x.db" is refused while "a..b.db" passes.
  for (const auto& part : rel) {
    if (part == ".." || part == ".") bad = true;
  }
  if (bad) return util::error(fmt::format("database address outside the application folder: {}", url));
  return config_dir / rel;
}

}  // namespace tavrix::core::db
