/*
 * Tests the engine record in two parts: the file written and read back in a temporary folder, and
 * the path comparison on a table of pairs that needs no files.
 */
#include "core/tun/engine_record.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::tun {
namespace {

namespace fs = std::filesystem;

TEST(EngineRecord, WrittenThenReadBack) {
  test::TempDir dir;
  EXPECT_FALSE(read_engine_record(dir.path()));
  // The blank in the folder name checks that the path comes back whole; the engine file itself
  // need not exist.
  const fs::path engine = dir.path() / "app dir" / "sing-box";
  ASSERT_TRUE(write_engine_record(dir.path(), engine));
  auto back = read_engine_record(dir.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, engine);
  ASSERT_TRUE(util::write_file_atomic(dir.path() / kEngineRecordFileName, "  \n"));
  EXPECT_FALSE(read_engine_record(dir.path()));
}

TEST(EngineRecord, PathComparison) {
  struct Case {
    const char* recorded;
    const char* requested;
    bool windows;
    bool same;
  };
  // Dots are resolved before comparing, so "x/../sing-box" matches, while a trailing blank makes a
  // different path even under the Windows rules.
  const Case cases[] = {
      {"/opt/tavrix/sing-box", "/opt/tavrix/sing-box", false, true},
      {"/opt/tavrix/sing-box", "/opt/tavrix/./sing-box", false, true},
      {"/opt/tavrix/sing-box", "/opt/tavrix/x/../sing-box", false, true},
      {"/opt/tavrix/sing-box", "/opt/Tavrix/sing-box", false, false},
      {"/opt/tavrix/sing-box", "/tmp/sing-box", false, false},
      {"/opt/tavrix/sing-box", "sing-box", false, false},
      {"/opt/tavrix/sing-box", "", false, false},
      {"", "/opt/tavrix/sing-box", false, false},
      {"C:/Program Files/Tavrix/sing-box.exe", "c:/program files/tavrix/SING-BOX.EXE", true, true},
      {"C:/Program Files/Tavrix/sing-box.exe", "C:/Program Files/Tavrix/sing-box.exe ", true, false},
  };
  for (const auto& c : cases) {
    // Each system's cases use its own absolute paths; the others' are not absolute there.
    const fs::path recorded = fs::u8path(c.recorded);
    // On Linux this skips the "C:/" rows and on Windows the "/opt" rows. The row with an empty
    // recorded path runs on both, because it must answer false everywhere.
    if (!recorded.empty() && !recorded.is_absolute()) continue;
    EXPECT_EQ(same_engine_path(recorded, fs::u8path(c.requested), c.windows), c.same)
        << c.recorded << " vs " << c.requested;
  }
}

}  // namespace
}  // namespace tavrix::core::tun
