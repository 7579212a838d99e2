/*
 * Checks the log housekeeping on real files in temporary folders. A table gives each file a size,
 * a write time and an expected outcome; write_file creates them, prepare and prune_app_logs run
 * over the folder, and what is left is compared with the table, with gunzip_size proving that a
 * compressed copy unpacks to its full length. Two further tests cover appending over repeated
 * starts and a folder that cannot be created.
 */
#include "core/engine/engine_logs.hpp"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/fakes/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

void write_file(const fs::path& p, std::uintmax_t size, Clock::time_point written) {
  {
    // The inner block closes the stream before the time is set, since a later flush would replace
    // the backdated time with the present one.
    std::ofstream out(p, std::ios::binary);
    std::string block(8192, 'x');
    for (std::uintmax_t left = size; left > 0;) {
      auto n = std::min<std::uintmax_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  fs::last_write_time(p, std::chrono::file_clock::from_sys(written));
}

// The size of what the gzip file holds. The file is read through the path (wide names on
// Windows): zlib's gzopen takes narrow text, which loses a non-ASCII folder there.
std::uintmax_t gunzip_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return 0;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16 /* gzip wrapper */) != Z_OK) return 0;
  std::uintmax_t total = 0;
  char ibuf[65536];
  char obuf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    in.read(ibuf, sizeof ibuf);
    // Running out of input before the end of the stream means a truncated file, which is answered
    // with 0 like a damaged one.
    if (in.gcount() == 0) break;
    z.next_in = reinterpret_cast<Bytef*>(ibuf);
    z.avail_in = static_cast<uInt>(in.gcount());
    // Goes on while input is left or the output buffer came back full, as more may be waiting in
    // either case.
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf);
      z.avail_out = sizeof obuf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        return 0;
      }
      total += sizeof obuf - z.avail_out;
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? total : 0;
}

// The folder as the housekeeping of an engine start and the application-log pruning leave it.
TEST(EngineLogHousekeeping, DeletesOldAndCompressesLargeFinishedDays) {
  test::TempDir dir;
  test::LogCapture logs;
  // One moment serves for the names, the write times and both clean-ups, so a midnight during the
  // test cannot shift a case.
  const auto now = Clock::now();
  const auto today = engine_log_file_name(now);
  const auto yesterday = engine_log_file_name(now - 24h);
  const auto last_week = engine_log_file_name(now - 8 * 24h);
  constexpr std::uintmax_t kTwelveMiB = 12 * 1024 * 1024;

  struct Case {
    std::string name;
    std::uintmax_t size;
    Clock::time_point written;
    const char* outcome;  // kept, deleted, compressed
  };
  // Names dated 2001 with recent write times show that age is taken from the file's time and not
  // from its name. Two sizes sit on both sides of the limit: 10485760 bytes stays plain and one
  // byte more is compressed.
  const std::vector<Case> cases = {
      {yesterday, kTwelveMiB, now - 24h, "compressed"},
      {today, kTwelveMiB, now, "kept"},
      {"sing-box-2001-01-01.log", kEngineLogCompressAbove, now - 2 * 24h, "kept"},
      {"sing-box-2001-01-02.log", kEngineLogCompressAbove + 1, now - 2 * 24h, "compressed"},
      {last_week, 100, now - 8 * 24h, "deleted"},
      {"sing-box-2001-01-03.log.gz", 100, now - 8 * 24h, "deleted"},
      {"sing-box-2001-01-04.log", 100, now - 6 * 24h, "kept"},
      {"sing-box.log", 100, now - 30 * 24h, "kept"},
      {"sing-box-notes.txt", 100, now - 30 * 24h, "kept"},
      {"Tavrix_2001-01-01.log", 100, now - 8 * 24h, "deleted"},
      {"Tavrix_2001-01-02.log", 100, now - 6 * 24h, "kept"},
      {"Tavrix.log", 100, now - 30 * 24h, "kept"},
  };
  for (const auto& c : cases) write_file(dir.path() / c.name, c.size, c.written);

  auto file = EngineLogFile::prepare(dir.path(), now);
  prune_app_logs(dir.path(), now);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), dir.path() / today);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir.path() / c.name;
    const auto gz = util::u8path(util::path_text(p) + ".gz");
    const std::string outcome = c.outcome;
    if (outcome == "kept") {
      EXPECT_TRUE(fs::exists(p));
      EXPECT_FALSE(fs::exists(gz));
    } else if (outcome == "deleted") {
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_FALSE(fs::exists(p));
      ASSERT_TRUE(fs::exists(gz));
      EXPECT_EQ(gunzip_size(gz), c.size);
      // A run of one letter shrinks to roughly a thousandth, so a copy above one hundredth would
      // mean the data was merely stored.
      EXPECT_LT(fs::file_size(gz), c.size / 100);
    }
  }
  EXPECT_FALSE(logs.matching("velmo_sing_box_lib::core::log", "Removed old sing-box log: " + last_week).empty());
  EXPECT_FALSE(logs.matching("velmo_sing_box_lib::core::log", "Removed old Tavrix log: Tavrix_2001-01-01.log").empty());
  EXPECT_FALSE(logs.matching("velmo_sing_box_lib::core::log",
                             "Compressed sing-box log to: " + util::path_text((dir.path() / (yesterday + ".gz"))))
                   .empty());
}

TEST(EngineLogFile, AppendsLinesToTheDaysFileAcrossStarts) {
  test::TempDir dir;
  const auto now = Clock::now();
  for (const char* line : {"first", "second"}) {
    // The folder is two levels deep and missing at first. Each round drops its file before the
    // next one opens it, so the first line survives only through append mode.
    auto file = EngineLogFile::prepare(dir.path() / "logs" / "nested", now);
    ASSERT_TRUE(file);
    file->write_line(line);
  }
  std::ifstream in(dir.path() / "logs" / "nested" / engine_log_file_name(now), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "first\nsecond\n");
}

TEST(EngineLogFile, FolderThatCannotBeMadeGivesNoFile) {
  test::TempDir dir;
  test::LogCapture logs;
  // A regular file stands where a parent folder is needed, which makes the creation fail whatever
  // rights the test runs with.
  write_file(dir.path() / "plain", 1, Clock::now());
  EXPECT_EQ(EngineLogFile::prepare(dir.path() / "plain" / "logs", Clock::now()), nullptr);
  EXPECT_FALSE(logs.matching("velmo_sing_box_lib::core::monitor", "[sing-box] prepare log dir failed: ").empty());
}

}  // namespace
}  // namespace tavrix::core::engine
