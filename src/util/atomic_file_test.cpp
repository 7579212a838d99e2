/*
 * Runs the file helpers against real temporary folders and checks contents, leftovers, error
 * results and, outside Windows, permission bits. Tests make their own folders and share no files;
 * the one process-wide setting touched is the umask, which a guard object sets and puts back.
 */
#include "util/atomic_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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
  // Counts every entry, hidden ones included, so a leftover temporary would make it 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
  test::TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  // A folder in the target's place cannot be replaced by a file.
  const auto blocked = dir.path() / "blocked";
  // The temporary is written without trouble beside this folder, so the failure comes from the
  // rename step.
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

#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0 after the reported failure. The mask below drops
  // the file type bits: 0100644 becomes 0644.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A usual umask for the length of a test.
struct Umask {
  // umask can only be read by setting it, so one call does both. With 022, 0666 becomes 0644 and
  // 0777 becomes 0755, while 0600 and 0700 pass unchanged.
  mode_t old = ::umask(022);
  ~Umask() { ::umask(old); }
};

TEST(AtomicFile, OwnerOnlyFilesAndTheFoldersMadeForThemAreTheUsersAlone) {
  Umask umask;
  struct Case {
    FileAccess access;
    unsigned file, folder;
  } cases[] = {
      {FileAccess::Default, 0644, 0755},
      {FileAccess::OwnerOnly, 0600, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.access));
    test::TempDir dir;
    // Gives the folder a known mode that differs from 0700, so the later check would notice a
    // change in the owner-only case.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto target = dir.path() / "app" / "config" / "config.json";
    ASSERT_TRUE(write_file_atomic(target, "{}", c.access).ok());
    EXPECT_EQ(mode_of(target), c.file);
    EXPECT_EQ(mode_of(target.parent_path()), c.folder);
    // The intermediate folder counts as well: a mode applied only to the innermost one would fail
    // here.
    EXPECT_EQ(mode_of(target.parent_path().parent_path()), c.folder);
    EXPECT_EQ(mode_of(dir.path()), 0755u);  // an existing folder keeps its mode

    // A replaced file takes the new file's mode: a readable copy of an older run is not kept.
    const auto old = dir.path() / "settings.json";
    std::ofstream(old) << "{\"secret\": 1}";
    // Set explicitly, as chmod ignores the umask; the old file thus starts wider than the
    // owner-only mode expected below.
    fs::permissions(old, fs::perms(0644));
    ASSERT_TRUE(write_file_atomic(old, "{}", c.access).ok());
    EXPECT_EQ(mode_of(old), c.file);

    const auto made = dir.path() / "made" / "deeper";
    ASSERT_TRUE(create_directories(made, c.access).ok());
    EXPECT_EQ(mode_of(made), c.folder);
    EXPECT_EQ(mode_of(made.parent_path()), c.folder);

    const auto db = dir.path() / "data.db";
    ASSERT_TRUE(create_file_if_missing(db, c.access).ok());
    EXPECT_EQ(mode_of(db), c.file);
    EXPECT_EQ(fs::file_size(db), 0u);
  }
}
#endif

TEST(AtomicFile, CreatingWhatIsThereAlreadyChangesNothing) {
  test::TempDir dir;
  const auto db = dir.path() / "data.db";
  // Any recognisable text would do; truncation or replacement would show in the read below.
  std::ofstream(db) << "SQLite format 3";
  ASSERT_TRUE(create_file_if_missing(db, FileAccess::OwnerOnly).ok());
  EXPECT_EQ(read_file(db).value(), "SQLite format 3");
  ASSERT_TRUE(create_directories(dir.path(), FileAccess::OwnerOnly).ok());

  // A file where a folder must go is an error, not a success.
  auto st = create_directories(db / "sub", FileAccess::OwnerOnly);
  EXPECT_FALSE(st.ok());
  // Fails while making the folder, before a temporary is opened.
  EXPECT_FALSE(write_file_atomic(db / "sub" / "x.json", "{}", FileAccess::OwnerOnly).ok());
}

}  // namespace
}  // namespace tavrix::util
