/*
 * Runs the writing, checking and reading of runtime files against real folders and real child
 * processes, with small shell scripts in the engine's place. The fixture keeps the scripts in one
 * temporary folder and the configurations in another, so a listing of the second shows exactly
 * what a call left behind. Coroutines are driven to their result by run_task on the test's own run
 * time. The last test needs no engine: it covers the text form and the strict reader.
 */
#include "core/egress/runtime_config.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::egress {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A stand-in engine whose "check" runs the given shell body ($3 is the checked file).
fs::path engine_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

// Directory iteration has no defined order; sorting makes the list comparable with an expected
// one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh fixture, so the folders start empty and a changed ctx.check_limit does
// not carry over. `rt` is declared ahead of `ctx`, which holds a reference to it.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  util::Runtime rt{2, 2};
  test::TempDir engines;
  test::TempDir configs;
  RuntimeConfigContext ctx{rt};
  const json config = json::parse(R"({"inbounds":[{"type":"tun"}],"x":1.0})");
};

TEST_F(RuntimeConfigTest, SuccessLeavesExactlyOneCheckedFile) {
  // The script exits with 3 unless it is called as "check -c" with an existing regular file, so a
  // success also proves that the file was there when the engine looked.
  const auto ok = engine_script(engines.path(), "ok", "[ \"$1 $2\" = 'check -c' ] && [ -f \"$3\" ] || exit 3");
  auto first = test::run_task(rt, write_runtime_config(ctx, configs.path() / "config.json", ok, config));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), configs.path());
  // The whole name has to match, so a leftover temporary suffix would fail. The 4 is the UUID's
  // version digit, and [89ab] is its variant digit.
  EXPECT_TRUE(std::regex_match(first->filename().string(),
                               std::regex("runtime-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
      << *first;
  // config.json itself is never created here: the source path only supplies the folder, so the new
  // file is the sole entry.
  EXPECT_EQ(names_in(configs.path()), std::vector<std::string>{first->filename().string()});

  auto back = test::run_task(rt, read_config_file(ctx, *first));
  ASSERT_TRUE(back) << back.error();
  // The json type's == treats 1.0 and 1 as equal. Comparing the dumped text, and the number's type
  // below, catches a float that came back as an integer.
  EXPECT_EQ(back->dump(), config.dump());
  EXPECT_TRUE((*back)["x"].is_number_float());

  auto second = test::run_task(rt, write_runtime_config(ctx, configs.path() / "config.json", ok, config));
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

// The runtime copy holds the control secret and the nodes' passwords like config.json does, and
// is the form the TUN service runs: its cache file is named inside the service's run folder.
TEST_F(RuntimeConfigTest, TheCopyIsTheUsersAloneAndInTheServicesForm) {
  const auto ok = engine_script(engines.path(), "ok", "exit 0");
  ::umask(022);
  const json with_cache = json::parse(R"({"experimental":{"cache_file":{"enabled":true,"path":"/home/u/.config/t/tun-cache-rule-v2.db"},
    "clash_api":{"external_controller":"127.0.0.1:9191","secret":"s3cret"}}})");
  auto file = test::run_task(rt, write_runtime_config(ctx, configs.path() / "config.json", ok, with_cache));
  ASSERT_TRUE(file) << file.error();
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  // Under umask 022 a file created with the usual 0666 would end up as 0644, so 0600 has to come
  // from the writer itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = test::run_task(rt, read_config_file(ctx, *file));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["experimental"]["cache_file"]["path"], "tun-cache-rule-v2.db");
  EXPECT_EQ((*back)["experimental"]["clash_api"]["secret"], "s3cret");
}

TEST_F(RuntimeConfigTest, FailedChecksLeaveNoFile) {
  // Kept beside the scripts, because the configuration folder must list as empty after each case.
  const fs::path pid_file = engines.path() / "hang.pid";
  struct Case {
    const char* name;
    fs::path engine;
    std::string want;
  };
  // One case for each way to fail: a nonzero exit, no exit within the limit, and an engine that
  // cannot be started. In the hanging script `exec` replaces the shell under the same process id,
  // so the id written by `echo $$` is that of the sleep.
  const std::vector<Case> cases = {
      {"rejecting", engine_script(engines.path(), "reject", "exit 1"), "sing-box rejected the effective configuration"},
      {"hanging", engine_script(engines.path(), "hang", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"),
       "sing-box configuration validation timed out"},
      {"missing", engines.path() / "absent", "No such file or directory"},
  };
  // Far below the script's 60 seconds, yet the rejecting script also has to finish within it.
  ctx.check_limit = 500ms;
  for (const auto& c : cases) {
    auto r = test::run_task(rt, write_runtime_config(ctx, configs.path() / "config.json", c.engine, config));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_TRUE(names_in(configs.path()).empty()) << c.name;
  }
  // The hanging check is gone, not left running.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // A killed child that nobody has waited for keeps its /proc entry as a zombie, so a missing
  // entry shows that it was reaped too.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the hanging check still exists";
}

TEST_F(RuntimeConfigTest, PathsWithoutADirectory) {
  const auto ok = engine_script(engines.path(), "ok", "exit 0");
  // parent_path() of "/" is "/" again, not an empty path, so the root is a different case from the
  // empty source although both expect the same text.
  for (const fs::path& source : {fs::path(), fs::path("/")}) {
    auto r = test::run_task(rt, write_runtime_config(ctx, source, ok, config));
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error(), "configuration has no parent directory");
  }
  // A folder that does not exist fails with the system's text of the write.
  auto missing = test::run_task(rt, write_runtime_config(ctx, configs.path() / "nope" / "config.json", ok, config));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RuntimeConfigText, PrettyFormAndStrictReading) {
  EXPECT_EQ(runtime_config_text(json::object()), "{}");
  EXPECT_EQ(runtime_config_text(json::parse(R"({"b":1,"a":[]})")), "{\n  \"a\": [],\n  \"b\": 1\n}");
  // The parser turns the escape into the control character U+0001, which must be escaped again on
  // output, while é stays as plain UTF-8.
  EXPECT_EQ(runtime_config_text(json::parse(R"({"f":1.0,"s":"é\u0001"})")),
            "{\n  \"f\": 1.0,\n  \"s\": \"é\\u0001\"\n}");

  util::Runtime rt(1, 1);
  RuntimeConfigContext ctx{rt};
  test::TempDir dir;
  // The JSON library skips a leading byte-order mark on its own, so the first case fails only if
  // the reader refuses the mark itself.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"byte-order mark", "\xEF\xBB\xBF{}"}, {"comment", "{} // c"}, {"empty", ""}, {"two values", "{} {}"},
      {"trailing comma", "{\"a\":1,}"}};
  for (const auto& [name, text] : bad) {
    std::ofstream(dir.path() / "c.json", std::ios::binary | std::ios::trunc) << text;
    auto r = test::run_task(rt, read_config_file(ctx, dir.path() / "c.json"));
    EXPECT_FALSE(r) << name;
  }
  // Whitespace around the value is accepted, and a repeated key is no error: the last one wins, so
  // "a" reads as 2.
  std::ofstream(dir.path() / "c.json", std::ios::binary | std::ios::trunc) << " {\"a\":1,\"a\":2} \n";
  auto dup = test::run_task(rt, read_config_file(ctx, dir.path() / "c.json"));
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["a"], 2);
  auto missing = test::run_task(rt, read_config_file(ctx, dir.path() / "absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tavrix::core::egress
