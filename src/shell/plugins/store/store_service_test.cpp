/*
 * Drives the store plugin as pages do, through recorded calls, and checks each outcome in the
 * answer, through the back end's pointer to the same store, or in the file on disk. The
 * StoreFixture tests get a fresh temporary folder, registry, resource table and service per test.
 * The plain suites build their own registry because they destroy it early, nest its folder or
 * prepare a damaged file first. Background saves are awaited through the store's saved hook rather
 * than by sleeping, so the hook has to be in place before the change it should report.
 */
#include "shell/plugins/store/store_service.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/logging/app_log.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/plugin_call_driver.hpp"
#include "support/temp_dir.hpp"
#include "util/async.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as they are, which the comparison with a file put aside relies on. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing or damaged file makes the parse throw, which fails the test. The result is a plain
// json with sorted keys, so comparisons ignore the order of keys in the file.
json file_json(const fs::path& p) { return json::parse(slurp(p)); }

// Bare names, sorted because directory iteration has no fixed order. Comparing the whole list also
// catches a temporary file left behind.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The order of the members matters: they are destroyed from the last to the first, so the service
// and the registry go while the runtime and the temporary folder still exist. The registry writes
// pending changes as it goes and needs that folder.
struct StoreFixture : ::testing::Test {
  test::TempDir dir;
  util::Runtime runtime{1, 2};
  std::shared_ptr<StoreRegistry> registry = std::make_shared<StoreRegistry>(dir.path(), runtime.blocking_executor());
  ResourceTable resources;
  StoreService service{registry, resources, runtime.blocking_executor()};
  test::PluginCallDriver page{service, "store"};

  // Automatic saving is off unless a test passes its own options, so the file changes only when a
  // test asks. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value; after a failed load, get throws on the error text and ends the test.
  std::uint64_t load(const std::string& window, json options = {{"defaults", json::object()}, {"autoSave", false}}) {
    auto a = page.call("load", {{"path", "settings.json"}, {"options", options}}, window);
    EXPECT_TRUE(a.ok) << a.value;
    return a.value.get<std::uint64_t>();
  }
};

TEST_F(StoreFixture, OneStorePerFileSharedByBothWindowsAndTheBackEnd) {
  const auto main_rid = load("main");
  const auto log_rid = load("sing-box-log");
  // Two ids for one store: the different numbers show that the values read below cross from one
  // window's handle to the other's.
  EXPECT_NE(main_rid, log_rid);

  EXPECT_TRUE(page.call("set", {{"rid", main_rid}, {"key", "language"}, {"value", "zh"}}, "main").ok);
  // The answer is the pair (value, exists). Without the second part, a missing key and a stored
  // null would look alike.
  EXPECT_EQ(page.call("get", {{"rid", log_rid}, {"key", "language"}}, "sing-box-log").value, json::array({"zh", true}));
  EXPECT_EQ(page.call("get", {{"rid", log_rid}, {"key", "missing"}}).value, json::array({nullptr, false}));

  // The back end reaches the same store by its path, and what it writes the pages read.
  auto opened = registry->opener("settings.json")();
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<core::KeyValueStore> backend = *opened;
  EXPECT_EQ(backend->get("language"), json("zh"));
  backend->set("autostart_silent_args_migrated", true);
  EXPECT_EQ(page.call("get", {{"rid", main_rid}, {"key", "autostart_silent_args_migrated"}}).value,
            json::array({true, true}));
  auto opened_again = registry->open("settings.json");
  ASSERT_TRUE(opened_again.ok());
  // Compares addresses, not contents: an equal copy would pass a content check and still let the
  // two sides drift apart.
  EXPECT_EQ(opened_again->get(), registry->find("settings.json").get());
  EXPECT_EQ(static_cast<core::KeyValueStore*>(opened_again->get()), backend.get());

  // Keys come in the order they were first set. Sorted order would put
  // autostart_silent_args_migrated before language.
  EXPECT_EQ(page.call("keys", {{"rid", log_rid}}).value, json::array({"language", "autostart_silent_args_migrated"}));
  EXPECT_EQ(page.call("length", {{"rid", log_rid}}).value, 2);
  EXPECT_EQ(page.call("has", {{"rid", log_rid}, {"key", "language"}}).value, true);
  EXPECT_EQ(page.call("delete", {{"rid", main_rid}, {"key", "language"}}).value, true);
  EXPECT_EQ(page.call("delete", {{"rid", main_rid}, {"key", "language"}}).value, false);
  EXPECT_EQ(page.call("entries", {{"rid", main_rid}}).value,
            json::array({json::array({"autostart_silent_args_migrated", true})}));

  EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));  // not saved yet: no automatic saving
  // Saved through the other window's id, although main and the back end made the changes: a save
  // writes the whole store, not one window's part of it.
  EXPECT_TRUE(page.call("save", {{"rid", log_rid}}).ok);
  EXPECT_EQ(file_json(dir.path() / "settings.json"), json({{"autostart_silent_args_migrated", true}}));

  // get_store finds the open store by path and nothing for a file no one opened.
  auto found = page.call("get_store", {{"path", "settings.json"}});
  ASSERT_TRUE(found.value.is_number_unsigned());
  EXPECT_EQ(page.call("length", {{"rid", found.value}}).value, 1);
  EXPECT_EQ(page.call("get_store", {{"path", "other.json"}}).value, nullptr);
}

// Settings that reach the engine configuration are refused in a form the engine would refuse; the
// stored value stays as it was.
TEST_F(StoreFixture, SettingsTheEngineWouldRefuseAreNotStored) {
  const auto rid = load("main");
  struct Case {
    const char* key;
    json value;
    const char* error;  // empty: stored
  };
  // The rule sets are texts that contain JSON, not JSON objects. The pair /24 and /33 differs only
  // in the prefix length, and an IPv4 prefix ends at 32, so the second is refused for that alone.
  const std::vector<Case> cases = {
      {"direct_dns", "tls://dns.example", ""},
      {"direct_dns", "dhcp://auto", "direct_dns: not a DNS server form the engine can use"},
      {"custom_ruleset_direct", R"({"domain":[],"domain_suffix":[],"ip_cidr":["192.0.2.0/24"]})", ""},
      {"custom_ruleset_direct", R"({"domain":[],"domain_suffix":[],"ip_cidr":["192.0.2.0/33"]})",
       "custom_ruleset_direct: not an IP address or range: \"192.0.2.0/33\""},
      {"tun_stack_key", "lwip", "tun_stack_key: not one of system, gvisor, mixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    auto before = page.call("get", {{"rid", rid}, {"key", c.key}}).value;
    auto r = page.call("set", {{"rid", rid}, {"key", c.key}, {"value", c.value}}, "main");
    EXPECT_EQ(r.ok, std::string(c.error).empty());
    if (r.ok) {
      EXPECT_EQ(page.call("get", {{"rid", rid}, {"key", c.key}}).value, json::array({c.value, true}));
    } else {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(page.call("get", {{"rid", rid}, {"key", c.key}}).value, before);
    }
  }
}

// The first screen of a page reads its settings in one call: each key's (value, exists) in the
// order asked, what another window wrote included, an unknown key as absent, a key twice as twice.
TEST_F(StoreFixture, GetManyAnswersEveryKeyInOrderInOneCall) {
  const auto main_rid = load("main");
  const auto log_rid = load("sing-box-log");
  EXPECT_TRUE(page.call("set", {{"rid", log_rid}, {"key", "language"}, {"value", "zh"}}).ok);
  // A stored null counts as present, so it must come back as [null,true], next to [null,false] for
  // the key nobody set.
  EXPECT_TRUE(page.call("set", {{"rid", log_rid}, {"key", "theme_pref_key"}, {"value", nullptr}}).ok);
  EXPECT_TRUE(page.call("set", {{"rid", log_rid}, {"key", "proxy_port_key"}, {"value", 7890}}).ok);
  auto a = page.call("get_many",
                     {{"rid", main_rid}, {"keys", {"proxy_port_key", "missing", "theme_pref_key", "language", "language"}}},
                     "main");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json::parse(R"([[7890,true],[null,false],[null,true],["zh",true],["zh",true]])"));
  EXPECT_EQ(page.call("get_many", {{"rid", main_rid}, {"keys", json::array()}}).value, json::array());

  struct Case {
    json args;
    std::string error;
  };
  // One element of the wrong type refuses the whole request; the valid key beside it gets no
  // partial answer. The last case has valid keys, so its failure comes from the id alone.
  const Case cases[] = {
      {{{"rid", main_rid}}, "invalid args `keys` for command `get_many`: expected a list of strings"},
      {{{"rid", main_rid}, {"keys", "language"}}, "invalid args `keys` for command `get_many`: expected a list of strings"},
      {{{"rid", main_rid}, {"keys", {"language", 3}}}, "invalid args `keys` for command `get_many`: expected a list of strings"},
      {{{"rid", 999}, {"keys", {"language"}}}, "invalid resource id 999"},
  };
  for (const auto& c : cases) {
    auto r = page.call("get_many", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.value, c.error) << c.args;
  }
}

// Setup writes settings.json on the GUI thread's behalf without waiting for the disk: the write
// happens on the store's background executor, and what was set before is in the file.
TEST_F(StoreFixture, SaveSoonWritesOffTheCallersThread) {
  auto opened = registry->opener("settings.json")();
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<core::KeyValueStore> store = *opened;
  std::promise<std::thread::id> saved_on;
  auto saved = saved_on.get_future();
  // The hook runs after every successful save, but a promise can be fulfilled once and a second
  // set_value throws, hence the once_flag. It sits in a shared_ptr because std::function needs a
  // copyable target and a once_flag cannot be copied.
  static_cast<Store&>(*store).set_saved_hook([&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { saved_on.set_value(std::this_thread::get_id()); });
  });
  store->set("autostart_silent_args_migrated", true);
  store->save_soon();
  // The wait has a limit so that a save that never happens fails the test instead of hanging it.
  // The hook fires after the write, so the file can be read right after this.
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(saved.get(), std::this_thread::get_id());
  EXPECT_EQ(file_json(dir.path() / "settings.json"), json({{"autostart_silent_args_migrated", true}}));
}

TEST_F(StoreFixture, DefaultsUnderTheFileAndReset) {
  // The stream is a temporary: it is closed, and its text flushed, at the end of this statement,
  // before the load reads the file.
  std::ofstream(dir.path() / "prefs.json") << R"({"a": 1})";
  auto rid = page.call("load", {{"path", "prefs.json"}, {"options", {{"defaults", {{"a", 0}, {"b", 2}}}}}}).value;
  // Key a is 1 from the file and not its default 0; key b is missing in the file and takes its
  // default 2.
  EXPECT_EQ(page.call("entries", {{"rid", rid}}).value, json::parse(R"([["a",1],["b",2]])"));
  EXPECT_TRUE(page.call("clear", {{"rid", rid}}).ok);
  // Clearing leaves no keys at all. The defaults come back only with the reset below, which gives
  // 0 and 2 and ignores the file's 1.
  EXPECT_EQ(page.call("length", {{"rid", rid}}).value, 0);
  EXPECT_TRUE(page.call("reset", {{"rid", rid}}).ok);
  EXPECT_EQ(page.call("values", {{"rid", rid}}).value, json::array({0, 2}));
  // reload: the file's content again, over the defaults.
  EXPECT_TRUE(page.call("reload", {{"rid", rid}}).ok);
  // Neither the clear nor the reset was saved, so the file still holds a = 1 and the reload brings
  // it back.
  EXPECT_EQ(page.call("values", {{"rid", rid}}).value, json::array({1, 2}));
}

TEST_F(StoreFixture, CallErrors) {
  const auto rid = load("main");
  struct Case {
    const char* op;
    json args;
    const char* error;
  } cases[] = {
      {"get", {{"rid", 999}, {"key", "k"}}, "invalid resource id 999"},
      {"get", {{"key", "k"}}, "invalid args `rid` for command `get`: expected a resource id"},
      {"get", {{"rid", rid}}, "invalid args `key` for command `get`: expected a string"},
      {"load", {{"path", "../outside.json"}}, "path ../outside.json leaves its folder"},
      {"load", {{"path", "/etc/passwd"}}, "path /etc/passwd must be relative"},
      {"load", {{"path", "x.json"}, {"options", {{"autoSave", "soon"}}}},
       "invalid args `options.autoSave` for command `load`: expected a boolean or milliseconds"},
      {"no_such_op", {{"rid", rid}}, "unknown operation"},
  };
  for (const auto& c : cases) {
    auto a = page.call(c.op, c.args);
    EXPECT_FALSE(a.ok) << c.op << " " << c.args;
    EXPECT_EQ(a.error(), c.error) << c.op << " " << c.args;
  }
}

// Waits (without a time limit) until the store has written everything it holds.
struct SaveWatch {
  std::mutex mu;
  std::condition_variable cv;
  int saves = 0;
  // The hook keeps this object's address, so no save may finish after the watch is gone. The test
  // that uses it waits for a clean store before it ends.
  void attach(Store& s) {
    s.set_saved_hook([this] {
      std::lock_guard lock(mu);
      ++saves;
      cv.notify_all();
    });
  }
  // One save is not enough to stop on: it may have caught the first changes and not the later
  // ones. The wait then goes on until a further save leaves nothing unsaved.
  void until_clean(Store& s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return saves > 0 && !s.has_unsaved_changes(); });
  }
};

TEST_F(StoreFixture, AutomaticSaveWritesTheLastChangesAfterTheDebounce) {
  // A number for autoSave is the debounce in milliseconds.
  const auto rid = load("main", {{"defaults", json::object()}, {"autoSave", 20}});
  auto store = registry->find("settings.json");
  SaveWatch watch;
  // Attached before the first change; a save that finished earlier would not be counted, and the
  // wait could then last forever.
  watch.attach(*store);
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(page.call("set", {{"rid", rid}, {"key", "proxy_port_key"}, {"value", 7000 + i}}).ok);
  store->set("theme_pref_key", "dark");
  // The number of saves is not checked: on a slow machine the 20 ms can run out between two
  // changes. What counts is the final content, with 7005 as the last of the five ports.
  watch.until_clean(*store);
  EXPECT_EQ(file_json(dir.path() / "settings.json"), json({{"proxy_port_key", 7005}, {"theme_pref_key", "dark"}}));
  EXPECT_EQ(entries_of(dir.path()), std::vector<fs::path>{"settings.json"});  // no temporary left
}

TEST(StoreRegistry, PendingChangesAreWrittenWhenTheRegistryGoes) {
  test::TempDir dir;
  util::Runtime runtime{1, 1};
  {
    // A local object in its own block, so the closing brace runs the destructor at a known point,
    // while the runtime and the folder are still there.
    StoreRegistry registry(dir.path(), runtime.blocking_executor());
    // A debounce far beyond the test: only the exit flush can write this change.
    auto store = registry.open("settings.json", {json::object(), std::chrono::hours(1)});
    ASSERT_TRUE(store.ok());
    (*store)->set("update_suppress_argv_deeplink_at", {{"at", 1}});
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
  }
  EXPECT_EQ(file_json(dir.path() / "settings.json"), json({{"update_suppress_argv_deeplink_at", {{"at", 1}}}}));
}

TEST_F(StoreFixture, SaveReplacesTheFileInsteadOfRewritingIt) {
  std::ofstream(dir.path() / "settings.json") << R"({"old": "content"})";
  const auto rid = load("main");
  // A reader that has the old file open keeps reading the old file whole.
  std::ifstream reader(dir.path() / "settings.json", std::ios::binary);
  // Far longer than the old text, so writing into the existing file would show up in what the open
  // reader gets.
  ASSERT_TRUE(page.call("set", {{"rid", rid}, {"key", "new"}, {"value", std::string(100000, 'x')}}).ok);
  ASSERT_TRUE(page.call("save", {{"rid", rid}}).ok);
  std::ostringstream old;
  // The reader has read nothing until now. A rename only gives the name to another file, so the
  // reader's open handle still leads to the old content.
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), R"({"old": "content"})");
  EXPECT_EQ(file_json(dir.path() / "settings.json").at("new").get<std::string>().size(), 100000u);
  EXPECT_EQ(entries_of(dir.path()), std::vector<fs::path>{"settings.json"});
}

TEST_F(StoreFixture, AFailedSaveKeepsNothingItCouldNotWrite) {
  const auto main_rid = load("main");
  const auto log_rid = load("sing-box-log");
  auto set = [&](std::uint64_t rid, const char* key, json value) {
    EXPECT_TRUE(page.call("set", {{"rid", rid}, {"key", key}, {"value", std::move(value)}}).ok);
  };
  auto get = [&](const char* key) { return page.call("get", {{"rid", main_rid}, {"key", key}}).value; };
  set(main_rid, "theme_pref_key", "dark");
  set(main_rid, "proxy_port_key", 7890);
  // The starting point for the failure below: dark and 7890 are now what the file holds, and so
  // what a failed save goes back to.
  ASSERT_TRUE(page.call("save", {{"rid", main_rid}}).ok);

  // The file cannot be replaced now: a folder that is not empty stands in its place.
  const fs::path file = dir.path() / "settings.json";
  fs::remove(file);
  // A file cannot be renamed over a folder, whatever rights the user has. Removing write
  // permission would not stop a test run as root.
  fs::create_directories(file / "in-the-way");

  set(main_rid, "theme_pref_key", "light");
  set(main_rid, "rule_mode_key", "global");
  // Together with the two lines above, this covers the three kinds of change: a value replaced, a
  // key added and a key removed. Each is undone differently: dark returns, rule_mode_key
  // disappears, 7890 is back.
  EXPECT_TRUE(page.call("delete", {{"rid", main_rid}, {"key", "proxy_port_key"}}).value);
  set(log_rid, "language", "zh");  // the other window's change, waiting for its own save
  auto failed = page.call("save", {{"rid", main_rid}});
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error().find("settings.json"), std::string::npos) << failed.error();
  EXPECT_EQ(get("theme_pref_key"), json::array({"dark", true}));
  EXPECT_EQ(get("rule_mode_key"), json::array({nullptr, false}));
  EXPECT_EQ(get("proxy_port_key"), json::array({7890, true}));
  EXPECT_EQ(get("language"), json::array({nullptr, false}));
  // The other window's save covered a change that was taken back: it hears of the failure too.
  EXPECT_EQ(page.call("save", {{"rid", log_rid}}, "sing-box-log").error(), failed.error());
  // The changes taken back do not count as unsaved, so no later automatic or exit save tries to
  // write them again.
  EXPECT_FALSE(registry->find("settings.json")->has_unsaved_changes());

  // Once the file can be written again, a change is kept and saved as usual.
  fs::remove_all(file);
  set(main_rid, "theme_pref_key", "light");
  ASSERT_TRUE(page.call("save", {{"rid", main_rid}}).ok);
  // The port is in the new file although the old one was deleted: it was kept in memory, and a
  // save writes the whole object. The new change came after those taken back, so the earlier
  // failure is not answered again.
  EXPECT_EQ(file_json(file), json({{"theme_pref_key", "light"}, {"proxy_port_key", 7890}}));
}

TEST(StoreFile, TheFileIsTheUsersAlone) {
  test::TempDir dir;
  // With this mask, ordinary new files get 0644 and folders 0755, so the 0600 and 0700 below can
  // only come from modes the store sets itself. The mask belongs to the whole process and is put
  // back at the end.
  const auto old_umask = ::umask(022);
  util::Runtime runtime{1, 1};
  // Neither level exists yet, so the store has to create both, and the parent's mode is checked as
  // well as the folder's.
  const fs::path folder = dir.path() / "data" / "com.example.app";
  StoreRegistry registry(folder, runtime.blocking_executor());
  auto store = registry.open("settings.json");
  ASSERT_TRUE(store.ok());
  (*store)->set("clash_api_secret_key", "0123456789abcdef01234567");
  ASSERT_TRUE((*store)->save().ok());
  EXPECT_EQ(static_cast<int>(fs::status(folder / "settings.json").permissions()), 0600);
  EXPECT_EQ(static_cast<int>(fs::status(folder).permissions()), 0700);
  EXPECT_EQ(static_cast<int>(fs::status(folder.parent_path()).permissions()), 0700);
  ::umask(old_umask);
}

TEST(StoreFile, ContentThatIsNoObjectIsKeptAsideAndReported) {
  // Damaged text, an empty file and valid JSON of another kind are treated alike: parsing is not
  // enough, the top level has to be an object.
  for (const std::string content : {"[1, 2]", "not json", "", "\"text\"", "{\"a\": 1", "null"}) {
    SCOPED_TRACE(content);
    test::TempDir dir;
    test::LogCapture log;
    util::Runtime runtime{1, 1};
    StoreRegistry registry(dir.path(), runtime.blocking_executor());
    std::ofstream(dir.path() / "settings.json", std::ios::binary) << content;

    auto store = registry.open("settings.json", {{{"language", "en"}}, std::nullopt});
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ((*store)->keys(), std::vector<std::string>{"language"});  // the defaults

    auto names = entries_of(dir.path());
    // One entry shows that the file was moved and not copied, and that opening alone does not
    // write a new settings.json. The name is checked by its prefix because the rest is the time of
    // the rename.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].string().starts_with("settings.json.invalid-")) << names[0];
    EXPECT_EQ(slurp(dir.path() / names[0]), content);
    // Reported in the application log.
    auto kept = log.matching("velmo_sing_box_lib::shell::plugins::store", "store file ");
    ASSERT_EQ(kept.size(), 1u);
    // Capturing the line is not enough: the application's own filter must let its target and level
    // through, or the user's log would not show it.
    EXPECT_TRUE(core::logging::accepts(kept[0].target, kept[0].level));

    ASSERT_TRUE((*store)->save().ok());
    EXPECT_EQ(slurp(dir.path() / names[0]), content);  // the kept copy is never written over
    EXPECT_EQ(file_json(dir.path() / "settings.json"), json({{"language", "en"}}));
  }
}

}  // namespace
}  // namespace tavrix::shell::plugins
