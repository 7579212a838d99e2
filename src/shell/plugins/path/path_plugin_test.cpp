/*
 * Checks PathPlugin by sending it calls and comparing what it answers. Most cases sit in one table
 * that a single loop runs against one plugin built from fixed folders. `resolve` and an unknown
 * operation are checked on their own after the loop, since the first depends on the working folder
 * and the second gets no answer to compare.
 */
#include "shell/plugins/path/path_plugin.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/testing/plugin_call_testing.hpp"

namespace tavrix::shell::plugins {
namespace {

using plugin_testing::make_call;

// The folders are only compared as text and need not exist on the machine that runs the test.
core::AppPaths paths() {
  core::AppPaths p;
  p.config_dir = "/home/u/.config/io.example.app";
  p.data_dir = "/home/u/.local/share/io.example.app";
  p.local_data_dir = "/home/u/.local/share/io.example.app";
  p.cache_dir = "/home/u/.cache/io.example.app";
  p.log_dir = "/home/u/.local/share/io.example.app/logs";
  p.exe_dir = "/opt/app";
  return p;
}

// The expected answers assume POSIX paths: on Windows "/a" names no drive and is not absolute.
TEST(PathPlugin, OperationsAnswerPathsOrErrors) {
  PathPlugin plugin(paths());
  struct Case {
    std::string op;
    nlohmann::json args;
    // JSON and not a string, because `is_absolute` answers a real true or false, which must not
    // match the text "true".
    nlohmann::json answer;  // a string error fragment when !ok
    bool ok;
  } cases[] = {
      {"resolve_directory", {{"directory", "app_config"}}, "/home/u/.config/io.example.app", true},
      {"resolve_directory", {{"directory", "app_log"}}, "/home/u/.local/share/io.example.app/logs", true},
      {"resolve_directory", {{"directory", "app_cache"}, {"path", "templates/a.json"}},
       "/home/u/.cache/io.example.app/templates/a.json", true},
      {"resolve_directory", {{"directory", "resource"}}, "/opt/app", true},
      {"resolve_directory", {{"directory", "app_data"}, {"path", nullptr}}, "/home/u/.local/share/io.example.app", true},
      {"resolve_directory", {{"directory", "document"}}, "unknown base directory document", false},
      {"resolve_directory", {{"directory", 3}}, "`directory`", false},
      {"resolve_directory", {{"directory", "app_config"}, {"path", "/etc/passwd"}}, "`path`", false},
      {"join", {{"paths", nlohmann::json::array({"/home/u/.config/x", "config.json"})}}, "/home/u/.config/x/config.json", true},
      {"join", {{"paths", nlohmann::json::array({"/a/b/", "./c", "../d"})}}, "/a/b/d", true},
      {"join", {{"paths", nlohmann::json::array({"a", "", "b"})}}, "a/b", true},
      {"join", {{"paths", "a/b"}}, "`paths`", false},
      {"join", {{"paths", nlohmann::json::array({"a", 1})}}, "`paths`", false},
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c", true},
      {"normalize", {{"path", ""}}, ".", true},
      {"basename", {{"path", "/a/b/config.json"}}, "config.json", true},
      {"basename", {{"path", "/a/b/config.json"}, {"ext", ".json"}}, "config", true},
      {"basename", {{"path", "/"}}, "no file name", false},
      {"dirname", {{"path", "/a/b/config.json"}}, "/a/b", true},
      {"dirname", {{"path", "config.json"}}, "no parent folder", false},
      {"extname", {{"path", "/a/b/archive.tar.gz"}}, "gz", true},
      {"extname", {{"path", "/a/b/README"}}, "no extension", false},
      {"is_absolute", {{"path", "/a"}}, true, true},
      {"is_absolute", {{"path", "a/b"}}, false, true},
  };
  for (const auto& c : cases) {
    auto t = make_call("path", c.op, c.args);
    // These two stop the test at once, since the checks below read an answer that must be there.
    ASSERT_TRUE(plugin.handle(t.call)) << c.op;
    ASSERT_TRUE(t.answered()) << c.op;
    EXPECT_EQ(t.ok(), c.ok) << c.op << " " << c.args << " -> " << t.payload();
    if (c.ok) {
      EXPECT_EQ(t.payload(), c.answer) << c.op << " " << c.args;
    } else {
      // Only a fragment is looked for, so the wording around it may change; the argument's name in
      // backquotes shows which argument was refused.
      EXPECT_NE(t.error().find(c.answer.get<std::string>()), std::string::npos) << t.error();
    }
  }
  // "x" followed by "../y" cancels out to "y" under the working folder, so the expected text is
  // built from current_path at run time.
  auto resolved = make_call("path", "resolve", {{"paths", nlohmann::json::array({"x", "../y"})}});
  plugin.handle(resolved.call);
  EXPECT_EQ(resolved.payload(), (std::filesystem::current_path() / "y").string());
  // An operation the plugin does not know must return false.
  auto unknown = make_call("path", "sep");
  EXPECT_FALSE(plugin.handle(unknown.call));
}

}  // namespace
}  // namespace tavrix::shell::plugins
