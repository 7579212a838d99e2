#include "app/plugins.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::app {
namespace {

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
  auto ctx = context_with_preload({"sqlite:data.db", "sqlite:other.db"});
  ASSERT_TRUE(init_sql_plugin(ctx, paths, ok));
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{paths.config_dir / "data.db"}));
  EXPECT_TRUE(std::filesystem::is_directory(paths.config_dir));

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
    MigrationSet set{url, [&](const std::filesystem::path&) -> util::Status {
                       called = true;
                       return {};
                     }};
    auto ctx = context_with_preload({url});
    EXPECT_FALSE(init_sql_plugin(ctx, paths, set));
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tavrix::app
