/*
 * Exercises the filter, the line format, the size rule and the installation against real files in
 * temporary folders. Records go through a spdlog logger into a sink and the file is then read
 * back; this works while the sink is still open because it flushes after each line. Size limits
 * are derived from the length of a sample line, so they follow the line format. Only the
 * formatting test compares dates and times, and it sets the time zone itself.
 */
#include "core/logging/app_log.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavrix::core::logging {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line feeds untranslated, so the length of the result equals the file size. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the full size is on disk when the
// function returns.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A logger of one target writing only to the given sink.
void log_to(const spdlog::sink_ptr& sink, const std::string& target, spdlog::level::level_enum level,
            const std::string& message) {
  spdlog::logger logger(target, sink);
  // A new spdlog logger drops anything below info by itself; lowering its level makes sure that
  // the filter of the sink is what gets tested.
  logger.set_level(spdlog::level::trace);
  logger.log(level, message);
}

// The line as the sink writes it; the time part has a fixed width of 22 bytes.
std::string line_with(const std::string& target, const std::string& message) {
  // Used for its length alone. INFO has four letters, so the length holds for info records and not
  // for a five-letter level such as ERROR.
  return "[0000-00-00][00:00:00][INFO][" + target + "] " + message + "\n";
}

// All cases write to one file in turn, so a record wrongly kept, lost or out of order shows up in
// the final comparison.
TEST(AppLog, KeepsOnlyOwnTargetsAtInfoAndAbove) {
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
    bool kept;
  };
  const Case cases[] = {
      {"velmo_sing_box_lib::core", spdlog::level::info, true},
      {"velmo_sing_box_lib::app::setup", spdlog::level::warn, true},
      {"velmo_sing_box_lib::engine::windows", spdlog::level::err, true},
      {"velmo_sing_box_lib", spdlog::level::critical, true},
      {"velmo_sing_box_lib::core", spdlog::level::debug, false},
      {"velmo_sing_box_lib::core", spdlog::level::trace, false},
      {"tavrix_plugin_deep_link", spdlog::level::info, true},
      {"tavrix_plugin_deep_link::imp", spdlog::level::warn, true},
      {"tavrix_plugin_deep_link", spdlog::level::debug, false},
      {"hyper::client::pool", spdlog::level::info, false},
      {"tavrix_plugin_single_instance", spdlog::level::err, false},
      {"tavrix_sysproxy::windows", spdlog::level::warn, false},
      {"Velmo_sing_box_lib::core", spdlog::level::info, false},
      {"", spdlog::level::info, false},
  };
  test::TempDir dir;
  auto sink = SizeLimitedFileSink::open(dir.path() / "Tavrix.log");
  ASSERT_TRUE(sink) << sink.error();
  std::string expected_targets;
  for (const auto& c : cases) {
    log_to(*sink, c.target, c.level, "m");
    if (c.kept) expected_targets += std::string("[") + c.target + "] m\n";
  }
  // Strip the date, time and level brackets; what remains must be the kept targets in order.
  std::istringstream lines(read_file(dir.path() / "Tavrix.log"));
  std::string got, line;
  while (std::getline(lines, line)) {
    // Each search steps over the two characters of the previous "][", so the three hits are the
    // borders date/time, time/level and level/target. The last hit is the closing bracket of the
    // level, and one past it starts "[target] m".
    const auto after_date = line.find("][");
    const auto after_time = line.find("][", after_date + 2);
    const auto after_level = line.find("][", after_time + 2);
    ASSERT_NE(after_level, std::string::npos) << line;
    got += line.substr(after_level + 1) + "\n";
  }
  EXPECT_EQ(got, expected_targets);
}

// POSIX counts TZ offsets westward, so "XST-8" means UTC+8 and 06:05:09 UTC is shown as 14:05:09.
TEST(AppLog, LineShowsLocalDateTimeLevelTargetAndMessage) {
  // Eight hours east of UTC, written the POSIX way so no zone database is needed.
  ::setenv("TZ", "XST-8", 1);
  ::tzset();
  const auto at = [](std::time_t t) { return std::chrono::system_clock::from_time_t(t); };
  struct Case {
    std::time_t utc;
    spdlog::level::level_enum level;
    const char* expected;
  };
  // The debug and trace rows get a line because format_line() does not filter; that is left to
  // accepts(). The err and critical rows share the text ERROR.
  const Case cases[] = {
      // 2025-03-01 06:05:09 UTC
      {1740809109, spdlog::level::info,
       "[2025-03-01][14:05:09][INFO][velmo_sing_box_lib::app::setup] [startup] 启动\n"},
      // 2025-02-28 20:00:00 UTC is already the next day in local time
      {1740772800, spdlog::level::warn, "[2025-03-01][04:00:00][WARN][velmo_sing_box_lib::app::setup] [startup] 启动\n"},
      {1740772800, spdlog::level::err, "[2025-03-01][04:00:00][ERROR][velmo_sing_box_lib::app::setup] [startup] 启动\n"},
      {1740772800, spdlog::level::critical, "[2025-03-01][04:00:00][ERROR][velmo_sing_box_lib::app::setup] [startup] 启动\n"},
      {1740772800, spdlog::level::debug, "[2025-03-01][04:00:00][DEBUG][velmo_sing_box_lib::app::setup] [startup] 启动\n"},
      {1740772800, spdlog::level::trace, "[2025-03-01][04:00:00][TRACE][velmo_sing_box_lib::app::setup] [startup] 启动\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(at(c.utc), c.level, "velmo_sing_box_lib::app::setup", "[startup] 启动"), c.expected);
  }
  // A message with its own line feeds is written as it is, closed by one line feed.
  EXPECT_EQ(format_line(at(1740809109), spdlog::level::info, "velmo_sing_box_lib", "a\nb"),
            "[2025-03-01][14:05:09][INFO][velmo_sing_box_lib] a\nb\n");
}

// With a limit of 200, a file of 199 bytes is kept and one of exactly 200 is already replaced.
TEST(AppLog, FileAtOrOverTheLimitIsReplacedWhenOpened) {
  const std::uint64_t limit = 200;
  struct Case {
    std::size_t existing;
    bool replaced;
  };
  for (const Case c : {Case{199, false}, Case{200, true}, Case{350, true}}) {
    test::TempDir dir;
    const auto file = dir.path() / "Tavrix.log";
    write_file(file, std::string(c.existing, 'x'));
    auto sink = SizeLimitedFileSink::open(file, limit);
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_EQ(fs::file_size(file), c.replaced ? 0u : c.existing) << c.existing;
    // Compares the count held by the sink with the disk: a kept file must start at 199, or its old
    // bytes would not weigh against the limit.
    EXPECT_EQ((*sink)->size(), c.replaced ? 0u : c.existing) << c.existing;
  }
}

TEST(AppLog, WriteThatWouldPassTheLimitStartsANewFileWithThatLine) {
  test::TempDir dir;
  const auto file = dir.path() / "Tavrix.log";
  const std::string target = "velmo_sing_box_lib::core";
  // The sample message has ten characters, like the four logged below. That makes 66 bytes a line:
  // 22 for date and time, 6 for the level, 26 for the target, a space, the message and the line
  // feed.
  const std::size_t line_len = line_with(target, "0123456789").size();

  // Three lines fit exactly into the limit: the third reaches it without passing it.
  auto sink = SizeLimitedFileSink::open(file, 3 * line_len);
  ASSERT_TRUE(sink) << sink.error();
  for (const char* m : {"first-line", "second-ln!", "third-line"}) log_to(*sink, target, spdlog::level::info, m);
  EXPECT_EQ(fs::file_size(file), 3 * line_len);

  // The file holds 198 bytes, its limit; another 66 would make 264, so it is deleted and this line
  // stands alone.
  log_to(*sink, target, spdlog::level::info, "fourth-one");
  const std::string content = read_file(file);
  EXPECT_EQ(content.size(), line_len);
  EXPECT_TRUE(content.ends_with("] fourth-one\n")) << content;
  EXPECT_EQ(content.find("first-line"), std::string::npos);

  // A line longer than the limit still goes into an empty file.
  auto small = SizeLimitedFileSink::open(dir.path() / "small.log", 10);
  ASSERT_TRUE(small) << small.error();
  log_to(*small, target, spdlog::level::info, "longer than ten bytes");
  EXPECT_TRUE(read_file(dir.path() / "small.log").ends_with("] longer than ten bytes\n"));
  // The file is no longer empty and is already past its limit of 10, so even this shorter line
  // replaces it.
  log_to(*small, target, spdlog::level::info, "next");
  EXPECT_TRUE(read_file(dir.path() / "small.log").ends_with("] next\n"));
  EXPECT_EQ(read_file(dir.path() / "small.log").find("longer"), std::string::npos);
}

TEST(AppLog, RealLimitAppliesToSparseFiles) {
  test::TempDir dir;
  const auto file = dir.path() / "Tavrix.log";
  const std::string target = "velmo_sing_box_lib::core";
  const std::size_t line_len = line_with(target, "0123456789").size();

  // Exactly the limit at open: replaced.
  write_file(file, "");
  // Sets the length without writing the bytes, which keeps a file of 50 MiB cheap on file systems
  // that support sparse files.
  fs::resize_file(file, kLogSizeLimit);
  // The sink lives only until the end of this statement, so the file is closed again before it is
  // resized below.
  ASSERT_TRUE(SizeLimitedFileSink::open(file)) << "open";
  EXPECT_EQ(fs::file_size(file), 0u);

  // Room for one line exactly: appended; the next line starts a new file.
  fs::resize_file(file, kLogSizeLimit - line_len);
  auto sink = SizeLimitedFileSink::open(file);
  ASSERT_TRUE(sink) << sink.error();
  // The count starts at 52,428,800 - 66 = 52,428,734, and this 66-byte line brings it exactly to
  // the limit without passing it.
  log_to(*sink, target, spdlog::level::info, "fits-right");
  EXPECT_EQ(fs::file_size(file), kLogSizeLimit);
  log_to(*sink, target, spdlog::level::info, "new-file!!");
  EXPECT_EQ(fs::file_size(file), line_len);
  EXPECT_TRUE(read_file(file).ends_with("] new-file!!\n"));
}

TEST(AppLog, InstallCreatesTheFolderAndRoutesEveryLogger) {
  test::TempDir dir;
  const auto log_dir = dir.path() / "a" / "logs";
  // Neither "a" nor "logs" exists yet, so both levels have to be created.
  ASSERT_TRUE(install_app_log({.log_dir = log_dir, .product_name = "Tavrix", .to_stdout = false}));
  util::log::info("velmo_sing_box_lib::app::setup", "[startup] ready {}", 1);
  util::log::info("reqwest::connect", "dropped");
  util::log::debug("velmo_sing_box_lib::app::setup", "dropped too");
  const std::string content = read_file(log_dir / "Tavrix.log");
  EXPECT_TRUE(content.ends_with("[INFO][velmo_sing_box_lib::app::setup] [startup] ready 1\n")) << content;
  EXPECT_EQ(content.find("dropped"), std::string::npos);

  // A log folder that cannot be created is an error, not a silent loss of the log.
  write_file(dir.path() / "blocker", "");
  // The parent "blocker" is a regular file, so no folder can be made beneath it and the call has
  // to fail before any sink is installed.
  auto failed = install_app_log({.log_dir = dir.path() / "blocker" / "logs", .product_name = "Tavrix"});
  EXPECT_FALSE(failed);
  // The installed sinks are shared by the whole process; clearing them stops later tests from
  // logging into the file of this one.
  util::log::set_sinks({});
}

}  // namespace
}  // namespace tavrix::core::logging
