/*
 * Runs the migration runner against real files in temporary folders and inspects the result
 * through SQL. The tests cover the fixed text of migration 1, a first and a second open, a
 * checksum that no longer matches, the rollback of a broken migration, the shrinking of the file
 * and the foreign keys. Several tests open the same file twice and let the first connection close
 * in an inner block, so that the second open sees only what reached the disk.
 */
#include "core/db/migrations.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::core::db {
namespace {

// Two lower-case digits per byte, so 32 bytes give 64 characters.
std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Takes the first value of the first row through begin(), so the query need not name its column. A
// failed query gives -1, which no caller expects as a count.
std::int64_t count(Database& db, const std::string& sql) {
  auto rows = db.select(sql);
  EXPECT_TRUE(rows) << rows.error();
  return rows ? (*rows)[0].begin()->get<std::int64_t>() : -1;
}

TEST(Migrations, InitialTablesTextIsFixed) {
  ASSERT_EQ(app_migrations().size(), 2u);
  const auto& m = app_migrations()[0];
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.description, "create_initial_tables");
  // Size and line count narrow down what changed when the digest below no longer matches.
  EXPECT_EQ(m.sql.size(), 1093u);
  EXPECT_EQ(std::count(m.sql.begin(), m.sql.end(), '\n'), 22);
  EXPECT_TRUE(m.sql.starts_with("\nCREATE TABLE subscriptions (\n"));
  EXPECT_TRUE(m.sql.ends_with("\n-- 确保外键约束生效\nPRAGMA foreign_keys = ON;\n"));
  EXPECT_EQ(hex(sha256(m.sql)), "6407101b2d9fa6ae61b003763c93106c8ba6f8f21add970f3f4d47df88c04d04");
}

TEST(Migrations, FreshDatabaseGetsTablesAndOneRecordAndSecondOpenAppliesNothing) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  {
    auto db = open_and_migrate(file);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                         "('subscriptions', 'subscription_configs')"),
              2);
    auto rec = db->select("SELECT version, description, hex(checksum) AS sum FROM _tavrix_migrations");
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_EQ(rec->size(), 2u);
    EXPECT_EQ((*rec)[1]["version"], 2);
    EXPECT_EQ((*rec)[1]["description"], "incremental_vacuum");
    EXPECT_EQ((*rec)[0]["version"], 1);
    EXPECT_EQ((*rec)[0]["description"], "create_initial_tables");
    // The same digest as in the test above, in capitals because SQL's hex() writes them.
    EXPECT_EQ((*rec)[0]["sum"], "6407101B2D9FA6AE61B003763C93106C8BA6F8F21ADD970F3F4D47DF88C04D04");

    // Defaults of the schema: traffic 0 of 1, expiry 30 days after the insertion.
    ASSERT_TRUE(db->execute("INSERT INTO subscriptions (identifier, name) VALUES ($1, $2)", {"a1", "one"}));
    auto row = db->select(
        "SELECT used_traffic, total_traffic, expire_time - last_update_time AS span FROM subscriptions");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ((*row)[0]["used_traffic"], 0);
    EXPECT_EQ((*row)[0]["total_traffic"], 1);
    // Both times are defaults filled in by one INSERT: 30 * 86400 = 2592000 seconds apart, with 2
    // seconds of slack.
    EXPECT_NEAR((*row)[0]["span"].get<double>(), 30 * 86400, 2);
  }
  auto again = open_and_migrate(file);
  ASSERT_TRUE(again) << again.error();
  // Still 2: a repeated run would have failed on CREATE TABLE or on the record's primary key.
  EXPECT_EQ(count(*again, "SELECT count(*) FROM _tavrix_migrations"), 2);
  EXPECT_EQ(count(*again, "SELECT count(*) FROM subscriptions"), 1);  // nothing re-created
}

TEST(Migrations, RecordedMigrationWithAnotherTextStopsTheOpen) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  {
    auto db = open_and_migrate(file);
    ASSERT_TRUE(db) << db.error();
    // The value is stored as text, yet the runner reads it back as bytes: 10 of them, which cannot
    // equal a 32-byte digest.
    ASSERT_TRUE(db->execute("UPDATE _tavrix_migrations SET checksum = $1 WHERE version = 1",
                            {"other text"}));
  }
  auto db = open_and_migrate(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "migration 1 was previously applied but has been modified");

  // A changed text in the program is caught the same way.
  test::TempDir dir2;
  const auto file2 = dir2.path() / "data.db";
  ASSERT_TRUE(open_and_migrate(file2));
  // One extra line break means nothing to SQL but gives another checksum. The string is a named
  // variable because Migration holds only a view of it.
  const std::string edited = std::string(kCreateInitialTablesSql) + "\n";
  // Version 2 is recorded in the file but missing here; that is not what refuses the open, since
  // only listed versions are compared.
  const Migration changed[] = {{1, "create_initial_tables", edited}};
  auto refused = open_and_migrate(file2, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "migration 1 was previously applied but has been modified");
}

TEST(Migrations, FailedMigrationLeavesNoRecordAndNoHalfSchema) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  // The first statement succeeds and the second does not parse, so table t exists inside the
  // transaction until the rollback.
  const Migration broken[] = {{1, "create_initial_tables", "CREATE TABLE t (x INTEGER);\nNOT SQL;\n"}};
  auto db = open_and_migrate(file, broken);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("while executing migration 1: ")) << db.error();

  // Version 1 got no record, so the real list starts from the beginning on the same file.
  auto fixed = open_and_migrate(file);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(count(*fixed, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
  EXPECT_EQ(count(*fixed, "SELECT count(*) FROM _tavrix_migrations"), 2);
}

// A database made before migration 2 keeps every page it ever used: a deleted subscription of
// tens of megabytes left the file that large. After migration 2 the free pages go back to the file
// system with `PRAGMA incremental_vacuum`, as a delete of the page's runs it.
TEST(Migrations, AnOlderDatabaseGivesBackTheDeletedPagesAfterMigrationTwo) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  const auto size = [&] { return std::filesystem::file_size(file); };
  const std::string big(4 * 1024 * 1024, 'x');
  // Returns nothing because the ASSERT macros need a void function.
  const auto fill_and_delete = [&](Database& db) {
    ASSERT_TRUE(db.execute("INSERT INTO subscriptions (identifier) VALUES ('big')"));
    ASSERT_TRUE(db.execute("INSERT INTO subscription_configs (identifier, config_content) VALUES ('big', ?1)", {big}));
    // The 4 MiB text sits in subscription_configs; it goes because the foreign key cascades from
    // this delete.
    ASSERT_TRUE(db.execute("DELETE FROM subscriptions WHERE identifier = 'big'"));
    ASSERT_TRUE(db.exec("PRAGMA incremental_vacuum;"));
  };
  {
    // As the program was: only migration 1.
    auto old = open_and_migrate(file, app_migrations().first(1));
    ASSERT_TRUE(old) << old.error();
    // 0 is the mode without auto-vacuum, in which the incremental_vacuum of fill_and_delete frees
    // nothing.
    EXPECT_EQ(count(*old, "PRAGMA auto_vacuum"), 0);
    fill_and_delete(*old);
  }
  // Measured after the block has closed the connection, so the file has its final size.
  EXPECT_GT(size(), big.size()) << "without the mode the pages stay in the file";

  {
    // Version 1 is already recorded, so this open runs migration 2 alone.
    auto db = open_and_migrate(file);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(count(*db, "PRAGMA auto_vacuum"), 2);  // incremental
    EXPECT_LT(size(), 64u * 1024u) << "the VACUUM of the migration gave the old pages back";
    fill_and_delete(*db);
  }
  EXPECT_LT(size(), 64u * 1024u) << "a delete gives its pages back";
}

TEST(Migrations, ForeignKeysAreOnAndDeletingASubscriptionDeletesItsConfigs) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  // The returned connection is a temporary and closes at the end of this statement; only the file
  // remains.
  ASSERT_TRUE(open_and_migrate(file));
  // A later connection (as the page's SQL access opens them) has enforcement on as well.
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error();
  // The setting belongs to a connection and is not stored in the file, so the 1 comes from
  // Database::open.
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);

  for (const char* id : {"a1", "b2"}) {
    ASSERT_TRUE(db->execute("INSERT INTO subscriptions (identifier) VALUES (?)", {id}));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(db->execute("INSERT INTO subscription_configs (identifier, config_content) VALUES (?1, ?2)",
                              {id, fmt::format("cfg {}", i)}));
    }
  }
  auto orphan = db->execute("INSERT INTO subscription_configs (identifier) VALUES ('nobody')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

  auto del = db->execute("DELETE FROM subscriptions WHERE identifier = $1", {"a1"});
  ASSERT_TRUE(del) << del.error();
  // SQLite leaves the rows removed by a cascade out of this count: 1 subscription, though 2
  // configs go with it.
  EXPECT_EQ(del->rows_affected, 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM subscription_configs WHERE identifier = 'a1'"), 0);
  // The other subscription's rows show that the cascade follows the identifier.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM subscription_configs WHERE identifier = 'b2'"), 2);
}

}  // namespace
}  // namespace tavrix::core::db
