// A database file that SQLite cannot use because its bytes are damaged (not a database at all, cut
// short, or with a broken structure) is moved aside, never deleted, so that the application can
// start with a new one and the user can still hand the old file to someone who can rescue it. A
// file that is only unreadable (permissions), locked by another program or refused for another
// reason (a migration recorded with another text) is not damaged and stays where it is.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace tavrix::core::db {

// Opens the file read-only and checks its structure (PRAGMA quick_check). A missing or empty file
// is not damaged.
bool database_damaged(const std::filesystem::path& file);

// Renames the file to "<name>.invalid-<now_ms>" beside it, and its journal files ("-wal", "-shm",
// "-journal") to "<name>.invalid-<now_ms>-wal" and so on. Answers the database's new path.
util::Result<std::filesystem::path> set_aside_database(const std::filesystem::path& file, std::uint64_t now_ms);

}  // namespace tavrix::core::db
