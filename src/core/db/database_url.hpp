// Database addresses as the page names them ("sqlite:data.db"): a file name relative to the
// application's configuration folder. The page cannot reach a file outside that folder: absolute
// paths, drive letters and ".." parts are refused.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::core::db {

// "sqlite:<relative path>" -> config_dir/<relative path>. Error texts name the address.
util::Result<std::filesystem::path> resolve_database_url(std::string_view url,
                                                         const std::filesystem::path& config_dir);

}  // namespace tavrix::core::db
