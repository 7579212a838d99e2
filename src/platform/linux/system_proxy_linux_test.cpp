/*
 * Checks that proxy settings, dial-up entries and two notice counters live in one JSON state file
 * inside the folder given to LinuxSystemProxy. The tests act through its public calls and then
 * look at the disk: a second instance must read back what the first stored, reads on a missing
 * folder must create nothing, and damaged state must make calls fail without changing a byte. Each
 * case works in its own temporary folder, so no state passes between them.
 */
#include "platform/linux/system_proxy_linux.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(LinuxSystemProxy, StateIsKeptInTheFolderAndSurvivesANewInstance) {
  test::TempDir dir;
  {
    // The inner block ends this instance before the second is made, so the values read later can
    // only come from the folder.
    LinuxSystemProxy first(dir.path());
    ASSERT_TRUE(first.add_dial_up_entry("Office VPN").ok());
    // nullopt addresses the LAN settings, a name that dial-up entry. Flags and server are equal in
    // both writes, so the differing bypass lists are what would show a mix-up.
    ASSERT_TRUE(first.write_connection_options(std::nullopt, {3, "127.0.0.1:6789", "localhost;<local>"}).ok());
    ASSERT_TRUE(first.write_connection_options(std::string("Office VPN"), {3, "127.0.0.1:6789", "x"}).ok());
    ASSERT_TRUE(first.announce_settings_changed().ok());
    ASSERT_TRUE(first.refresh().ok());
    ASSERT_TRUE(first.refresh().ok());
  }
  LinuxSystemProxy second(dir.path());
  auto lan = second.read_lan_settings();
  ASSERT_TRUE(lan.ok()) << lan.error();
  EXPECT_EQ(lan->flags, 3u);
  EXPECT_EQ(lan->proxy_server, "127.0.0.1:6789");
  EXPECT_EQ(lan->bypass_list, "localhost;<local>");
  EXPECT_EQ(second.read_connection_settings(std::string("Office VPN"))->bypass_list, "x");
  EXPECT_EQ(*second.dial_up_entries(), std::vector<std::string>{"Office VPN"});
  // One announcement and two refreshes must give 1 and 2, so swapped counters would fail here.
  EXPECT_EQ(*second.settings_changed_count(), 1u);
  EXPECT_EQ(*second.refresh_count(), 2u);

  // one state file, valid JSON, no temporaries left beside it
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"system-proxy.json"});
  auto text = util::read_file(second.state_file());
  ASSERT_TRUE(text.ok());
  auto json = nlohmann::json::parse(*text);
  EXPECT_EQ(json["lan"]["proxy_server"], "127.0.0.1:6789");
}

TEST(LinuxSystemProxy, MissingStateIsAFreshUserWithoutCreatingAnything) {
  test::TempDir dir;
  LinuxSystemProxy proxy(dir.path() / "not-yet");
  auto lan = proxy.read_lan_settings();
  ASSERT_TRUE(lan.ok()) << lan.error();
  EXPECT_EQ(lan->flags, kProxyTypeDirect);
  EXPECT_EQ(lan->proxy_server, "");
  EXPECT_TRUE(proxy.dial_up_entries()->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "not-yet"));
  // the first write creates the folder
  ASSERT_TRUE(proxy.refresh().ok());
  EXPECT_TRUE(fs::exists(proxy.state_file()));
}

TEST(LinuxSystemProxy, UnusableStateIsReportedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "{\"lan\": "},
      {"JSON of another shape", R"({"lan": {"flags": "on"}})"},
      {"phone book of numbers",
       R"({"lan":{"flags":1,"proxy_server":"","proxy_bypass":""},"phone_book":[1],"connections":{},"settings_changed":0,"refreshed":0})"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    LinuxSystemProxy proxy(dir.path());
    ASSERT_TRUE(util::write_file_atomic(proxy.state_file(), c.content).ok());
    // Each operation is reduced to its error text. The reads give an empty string on success,
    // which cannot contain the file name and so fails the check.
    const std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
        {"read", [&] { auto r = proxy.read_lan_settings(); return r.ok() ? std::string() : r.error(); }},
        {"write", [&] { return proxy.write_connection_options(std::nullopt, {1, std::nullopt, std::nullopt}).error(); }},
        {"notice", [&] { return proxy.announce_settings_changed().error(); }},
        {"refresh", [&] { return proxy.refresh().error(); }},
        {"phone book", [&] { auto r = proxy.dial_up_entries(); return r.ok() ? std::string() : r.error(); }},
    };
    for (const auto& [op, run] : ops) {
      EXPECT_THAT(run(), HasSubstr("system-proxy.json")) << c.name << ": " << op << " reported success";
    }
    // Compared after all five operations have run, so a replacement of the damaged file by any of
    // them is caught.
    EXPECT_EQ(*util::read_file(proxy.state_file()), c.content) << c.name;
  }
}

TEST(LinuxSystemProxy, WriteIntoAFolderThatCannotBeMadeFails) {
  test::TempDir dir;
  ASSERT_TRUE(util::write_file_atomic(dir.path() / "occupied", "a file, not a folder").ok());
  LinuxSystemProxy proxy(dir.path() / "occupied");
  // The braced list runs all four writes before the first check. The folder path is itself a
  // regular file, so no state file can be made beneath it.
  for (auto status : {proxy.write_connection_options(std::nullopt, {3, "h:1", "b"}), proxy.refresh(),
                      proxy.announce_settings_changed(), proxy.add_dial_up_entry("x")}) {
    EXPECT_FALSE(status.ok());
  }
}

}  // namespace
}  // namespace tavrix::platform
