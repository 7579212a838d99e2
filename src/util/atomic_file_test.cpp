#include "util/atomic_file.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::util {
namespace {
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto target = dir.path() / "nested" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}").ok());
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":2}").ok());
  EXPECT_EQ(read_file(target).value(), "{\"a\":2}");
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
  test::TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  // A folder in the target's place cannot be replaced by a file.
  const auto blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "child");
  auto st = write_file_atomic(blocked, "new");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(read_file(target).value(), "old");
}

TEST(AtomicFile, ReadMissingFileIsAnError) {
  test::TempDir dir;
  auto r = read_file(dir.path() / "missing.json");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("missing.json"), std::string::npos);
}

}  // namespace
}  // namespace tavrix::util
