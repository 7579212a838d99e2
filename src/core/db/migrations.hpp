// The schema of the front end's database and the migration runner that applies it.
//
// Each migration's statement text is fixed for ever once released: the runner records every
// applied migration (version, description, SHA-256 of the text, time applied) in the table
// `_tavrix_migrations` of the same database and refuses to open a database in which a version was
// recorded with another text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/db/sqlite.hpp"
#include "util/result.hpp"

namespace tavrix::core::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  // Statements that cannot run inside a transaction (VACUUM). Such a migration that fails is not
  // recorded and is tried again at the next open; the database opens all the same.
  bool outside_transaction = false;
};

// The database the front end opens as "sqlite:data.db": data.db in the configuration folder.
inline constexpr std::string_view kDatabaseUrl = "sqlite:data.db";
inline constexpr std::string_view kDatabaseFileName = "data.db";

// The statement text of migration 1, byte for byte (the comments are part of it).
extern const std::string_view kCreateInitialTablesSql;

// The text of migration 2: pages freed by deletes go back to the file system (a deleted
// subscription of tens of megabytes no longer leaves the file that large). The mode takes effect
// on an existing database only through one VACUUM; after it, `PRAGMA incremental_vacuum` frees
// the free pages.
extern const std::string_view kIncrementalVacuumSql;

// The program's one migration list, in version order.
std::span<const Migration> app_migrations();

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Opens (creating when missing) the database and applies, each in its own transaction (or none,
// see Migration), every migration of the list that is not recorded yet. Fails without changing anything when a recorded
// version has a different checksum. Foreign keys are on for the returned connection.
util::Result<Database> open_and_migrate(const std::filesystem::path& file,
                                        std::span<const Migration> migrations = app_migrations());

}  // namespace tavrix::core::db
