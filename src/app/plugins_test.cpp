/*
 * Drives init_sql_plugin, the inline form of the database start, against temporary folders. The
 * first two tests put a recording or failing function in place of the migrations, to check which
 * files are chosen and how errors are worded. The last uses the real migrations on real SQLite
 * files and compares bytes before and after, to tell damage, which moves the file, from a refused
 * migration, which must not.
 */
#include "app/plugins.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/sqlite.hpp"
#include "util/atomic_file.hpp"

#include "support/temp_dir.hpp"

namespace tavrix::app {
namespace {

// Builds the least configuration that preloaded_databases reads: a sql section with a preload
// value.
shell::Context context_with_preload(nlohmann::json preload) {
  shell::Context c;
  c.config.plugins = {{"sql", {{"preload", std::move(preload)}}}};
  return c;
}

TEST(SqlPlugin, MigratesThePreloadedDatabaseInTheConfigurationFolder) {
  test::TempDir dir;
  core::AppPaths paths;
  paths.config_dir = dir.path() / "config" / "io.example.tavrix";  // created on demand

  std::vector<std::filesystem::path> opened;
  MigrationSet ok{"sqlite:data.db", [&](const std::filesystem::path& f) -> util::Status {
                    opened.push_back(f);
                    return {};
                  }};
  // Two entries, one of them bound to the migrations: the expected list below holds data.db alone,
  // so other.db must be skipped, not opened.
  auto ctx = context_with_preload({"sqlite:data.db", "sqlite:other.db"});
  ASSERT_TRUE(init_sql_plugin(ctx, paths, ok));
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{paths.config_dir / "data.db"}));
  EXPECT_TRUE(std::filesystem::is_directory(paths.config_dir));

  // The folder exists by now but data.db does not, since the function above only recorded the
  // path. The error must come back with the URL in front and no file set aside.
  MigrationSet failing{"sqlite:data.db", [](const std::filesystem::path&) -> util::Status {
                         return util::error("migration 1 was changed");
                       }};
  auto st = init_sql_plugin(ctx, paths, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "migrating sqlite:data.db failed: migration 1 was changed");
}

TEST(SqlPlugin, RefusesDatabaseNamesThatLeaveTheFolder) {
  test::TempDir dir;
  core::AppPaths paths;
  paths.config_dir = dir.path();
  bool called = false;
  for (const char* url : {"sqlite:../data.db", "sqlite:", "sqlite:/etc/data.db"}) {
    SCOPED_TRACE(url);
    // The set is bound to the same URL as the preload entry. Otherwise the entry would be skipped
    // as another database and the name never checked.
    MigrationSet set{url, [&](const std::filesystem::path&) -> util::Status {
                       called = true;
                       return {};
                     }};
    auto ctx = context_with_preload({url});
    EXPECT_FALSE(init_sql_plugin(ctx, paths, set));
  }
  EXPECT_FALSE(called);
}

// A damaged data.db no longer ends every start: it is kept aside and a new database made. What is
// not damage (a migration recorded with another text) still stops the start and moves nothing.
TEST(SqlPlugin, SetsADamagedDatabaseAsideAndStartsWithANewOne) {
  namespace fs = std::filesystem;
  const auto real = database_migrations();
  const auto write_bytes = [](const fs::path& f, const std::string& bytes) { std::ofstream(f, std::ios::binary) << bytes; };
  // ASSERT_* in a lambda leaves just the lambda, so a failure here is recorded but does not stop
  // the test body.
  const auto make_real = [&](const fs::path& f) {
    ASSERT_TRUE(real.apply(f));
    auto db = core::db::Database::open(f);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("BEGIN"));
    // 200 rows with names of 200 characters make at least 40,000 bytes, so the cut to 6000 bytes
    // in the "cut short" case is sure to remove stored data.
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(db->exec(fmt::format("INSERT INTO subscriptions (identifier, name) VALUES ('id{}', '{}')", i,
                                       std::string(200, 'n'))));
    ASSERT_TRUE(db->exec("COMMIT"));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool set_aside;
  };
  const Case cases[] = {
      {"garbage bytes", [&](const fs::path& f) { write_bytes(f, std::string(5000, '\x5a')); }, true},
      {"cut short",
       [&](const fs::path& f) {
         make_real(f);
         fs::resize_file(f, 6000);
       },
       true},
      {"a sound database", [&](const fs::path& f) { make_real(f); }, false},
      {"an empty file", [&](const fs::path& f) { write_bytes(f, ""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    core::AppPaths paths;
    paths.config_dir = dir.path();
    const auto file = dir.path() / "data.db";
    c.prepare(file);
    // Taken before the start runs, to prove later that the file set aside still has the same
    // bytes.
    const auto before = util::read_file(file);
    ASSERT_TRUE(before);

    std::optional<fs::path> aside;
    // SQLite takes a file of zero length as a new database, so "an empty file" must succeed here
    // without a move, just like the sound one.
    auto st = init_sql_plugin(context_with_preload({"sqlite:data.db"}), paths, real, &aside);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(aside.has_value(), c.set_aside);
    if (aside) {
      EXPECT_EQ(aside->parent_path(), dir.path());
      // rfind with position 0 matches at the start only, so this tests the prefix and leaves the
      // time in the name open.
      EXPECT_EQ(aside->filename().string().rfind("data.db.invalid-", 0), 0u) << *aside;
      auto kept = util::read_file(*aside);
      ASSERT_TRUE(kept);
      EXPECT_TRUE(*kept == *before);  // kept as it was
    }
    // data.db is usable now: the next start migrates nothing and moves nothing.
    std::optional<fs::path> again;
    ASSERT_TRUE(init_sql_plugin(context_with_preload({"sqlite:data.db"}), paths, real, &again));
    EXPECT_FALSE(again);
  }

  // A migration recorded with another text is refused, and the file stays where it is.
  test::TempDir dir;
  core::AppPaths paths;
  paths.config_dir = dir.path();
  const auto file = dir.path() / "data.db";
  ASSERT_TRUE(real.apply(file));
  {
    // The block closes this connection before the start below opens the file again.
    auto db = core::db::Database::open(file);
    ASSERT_TRUE(db);
    // Alters the recorded checksum, so migration 1 no longer matches its record while the file
    // itself stays a sound database.
    ASSERT_TRUE(db->exec("UPDATE _tavrix_migrations SET checksum = x'00' WHERE version = 1"));
  }
  std::optional<fs::path> aside;
  EXPECT_FALSE(init_sql_plugin(context_with_preload({"sqlite:data.db"}), paths, real, &aside));
  EXPECT_FALSE(aside);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace tavrix::app
