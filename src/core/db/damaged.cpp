/*
 * Judges whether a database file's bytes are broken, and renames such a file together with its
 * journals. The two functions do not call each other: a caller asks the first and, on true, calls
 * the second. The check finalizes its statement and closes its connection before it returns, so it
 * leaves no handle open that could block the rename.
 */
#include "core/db/damaged.hpp"

#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "util/u8path.hpp"

namespace tavrix::core::db {

bool database_damaged(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) == 0 || ec) return false;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(util::path_text(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // Opening alone reads nothing from the file yet, so bytes that are no database show up as an
    // error code from prepare or step.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        damaged = text == nullptr || std::string(text) != "ok";
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(st);
  }
  // Extended codes keep the primary code in the low byte: 267 & 0xff = 11, SQLITE_CORRUPT. A lock
  // or permission error has another code and counts as not damaged.
  const int primary = rc & 0xff;
  damaged = damaged || primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  sqlite3_close_v2(db);
  return damaged;
}

util::Result<std::filesystem::path> set_aside_database(const std::filesystem::path& file, std::uint64_t now_ms) {
  auto aside = file;
  aside += util::u8path(fmt::format(".invalid-{}", now_ms));
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) return util::error(fmt::format("cannot move {} to {}: {}", util::path_text(file), util::path_text(aside), ec.message()));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto companion = file;
    companion += suffix;
    if (!std::filesystem::exists(companion, ec)) continue;
    auto moved = aside;
    moved += suffix;
    std::filesystem::rename(companion, moved, ec);  // a journal left in place is only ignored by the new file
  }
  return aside;
}

}  // namespace tavrix::core::db
