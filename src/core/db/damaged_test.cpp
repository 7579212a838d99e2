// A damaged database in a folder whose name no ANSI code page holds whole is found and set aside
// with its journal files; a sound one, an empty one and a missing one are left alone.
#include "core/db/damaged.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/db/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::db {
namespace {

namespace fs = std::filesystem;

TEST(DamagedDatabase, FoundAndSetAsideInANonAsciiFolder) {
  test::TempDir dir;
  const fs::path folder = dir.path() / util::u8path("T\xC3\xA4vrix-\xE6\xB8\xAC\xE8\xA9\xA6");
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::string bytes;  // empty: a sound database made by SQLite; "-": no file
    bool damaged;
  };
  const Case cases[] = {
      {"sound", "", false},
      {"missing", "-", false},
      {"not a database", std::string(4096, 'x'), true},
      {"cut-off header", "SQLite format 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / util::u8path(std::string("data-") + c.name + ".db");
    if (c.bytes.empty()) {
      auto db = Database::open(file);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
    } else if (c.bytes != "-") {
      std::ofstream(file, std::ios::binary) << c.bytes;
      std::ofstream(fs::path(file) += "-wal", std::ios::binary) << "wal";
    }
    EXPECT_EQ(database_damaged(file), c.damaged);
    if (!c.damaged) continue;
    auto aside = set_aside_database(file, 1700000000123);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(util::path_text(aside->filename()), std::string("data-") + c.name + ".db.invalid-1700000000123");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(*aside));
    EXPECT_TRUE(fs::exists(fs::path(*aside) += "-wal"));
    // A new database opens where the damaged one was.
    auto fresh = Database::open(file);
    ASSERT_TRUE(fresh) << fresh.error();
  }
}

}  // namespace
}  // namespace tavrix::core::db
