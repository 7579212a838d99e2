/*
 * Tests the setup steps and the settings store beneath them against temporary folders, a fake
 * autostart, a fake TUN service and a loopback server. Steps that need the store go through
 * Profile, whose opener reads settings.json anew on each use, so the tests check what a step saved
 * by reading the file afterwards. Time is fixed at kNow and marker ages are subtracted from it,
 * which makes the marker's lifetime testable to the millisecond. Captured log lines are compared
 * by target, so their wording, and in many tests their order and number, are part of the expected
 * behaviour.
 */
#include "core/app/setup_steps.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fakes/fake_autostart.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/loopback_http_server.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::setup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::LogCapture;
using test::TempDir;

// A fixed present makes ages exact: kNow - 299'999 lies just inside the marker's lifetime and kNow
// - 300'000 is the first value outside it.
constexpr std::uint64_t kNow = 1'750'000'000'000;

// Creates the parent folders, so a test can name a nested path directly. The stream is a temporary
// that closes at the end of its statement, so the text is in the file when this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be read yields a fixed text instead of a failure, so a before-and-after
// comparison also works where no file exists.
std::string read(const fs::path& p) {
  auto r = util::read_file(p);
  return r ? *r : std::string("<missing>");
}

// Keeps the order in which the lines were logged and drops those of other targets, so an unrelated
// message cannot disturb an exact comparison.
std::vector<std::string> messages(const LogCapture& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

// A temporary profile: settings.json in its own folder, opened anew for every use as the store
// facility would.
struct Profile {
  // Has to stay ahead of settings: members are initialised in the order of declaration, and the
  // path below is built from this folder.
  TempDir dir;
  fs::path settings = dir.path() / "data" / "settings.json";
  // Makes the opener fail while the file on disk stays intact, so a test can still check that its
  // content was not touched.
  bool unreadable = false;

  // The returned opener captures this, so it is valid only while the profile lives and stays in
  // place.
  OpenStore store() {
    return [this]() -> util::Result<std::shared_ptr<KeyValueStore>> {
      if (unreadable) return util::error("settings.json is not valid JSON");
      auto s = JsonFileStore::open(settings);
      if (!s) return util::error(s.error());
      // The concrete store is handed out through the interface pointer that the steps work with.
      return std::shared_ptr<KeyValueStore>(*s);
    };
  }
  void put(const std::string& json) { write(settings, json); }
  Json content() const {
    // Parsing runs without exceptions. Text that is no JSON, including the substitute for a
    // missing file, gives a null value, on which contains() is false.
    auto j = Json::parse(read(settings), nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
};

// ---- settings file ------------------------------------------------------------------------

TEST(SettingsFile, KeepsTheFrontEndsKeysAndTheirOrderAcrossASave) {
  Profile p;
  // The keys are deliberately not in alphabetical order and the marker sits between two others, so
  // a store that sorted or regrouped them would fail the comparison below.
  p.put(R"({"zeta":1,"theme":"dark","update_suppress_argv_deeplink_at":{"at":5},"alpha":[1,2]})");
  auto store = p.store()();
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE((*store)->erase("update_suppress_argv_deeplink_at"));
  // The second erase finds nothing: the return value tells whether the key was there.
  EXPECT_FALSE((*store)->erase("update_suppress_argv_deeplink_at"));
  (*store)->set("autostart_silent_args_migrated", true);
  ASSERT_TRUE((*store)->save().ok());
  // Compares the whole text: the remaining keys keep their places and the new one goes to the end.
  EXPECT_EQ(p.content().dump(), R"({"zeta":1,"theme":"dark","alpha":[1,2],"autostart_silent_args_migrated":true})");
  for (const auto& e : fs::directory_iterator(p.settings.parent_path()))
    EXPECT_EQ(e.path().filename(), "settings.json") << "temporary file left: " << e.path();
  // The file holds the engine's control secret: the user's alone.
  EXPECT_EQ(static_cast<int>(fs::status(p.settings).permissions()), 0600);
}

TEST(SettingsFile, MissingFileIsEmptyAndBrokenFileIsAnError) {
  Profile p;
  auto empty = JsonFileStore::open(p.settings);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE((*empty)->get("x"));
  // Valid JSON is not enough: an array and a bare string parse, yet both must be refused, because
  // the store needs an object at the top.
  for (const std::string broken : {"{", "[1,2]", "\"text\"", ""}) {
    p.put(broken);
    EXPECT_FALSE(JsonFileStore::open(p.settings).ok()) << broken;
  }
}

// ---- housekeeping -------------------------------------------------------------------------

TEST(LegacyCache, RemovesEachKnownFileAndGoesOnPastOneThatCannotBeRemoved) {
  TempDir dir;
  write(dir.path() / "mixed-cache-rule-v1.db", "x");
  write(dir.path() / "tun-cache-global-v1.db-shm", "x");
  write(dir.path() / "mixed-cache-gloabl-v1.db-wal", "x");
  // Differs from a legacy name only in the spelling of "global", so it shows that names are
  // matched exactly and not by pattern.
  write(dir.path() / "mixed-cache-global-v1.db", "not a legacy name");
  write(dir.path() / "config.json", "{}");
  // A non-empty folder under a legacy name cannot be removed.
  write(dir.path() / "tun-cache-rule-v1.db" / "inner", "x");
  LogCapture log;
  remove_legacy_cache_files(dir.path());

  const auto p = [&](const char* n) { return (dir.path() / n).string(); };
  EXPECT_FALSE(fs::exists(dir.path() / "mixed-cache-rule-v1.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "tun-cache-global-v1.db-shm"));
  EXPECT_FALSE(fs::exists(dir.path() / "mixed-cache-gloabl-v1.db-wal"));
  EXPECT_TRUE(fs::exists(dir.path() / "mixed-cache-global-v1.db"));
  EXPECT_TRUE(fs::exists(dir.path() / "config.json"));
  const auto lines = messages(log, kUtilsTarget);
  // Four of the twelve names exist here; the eight absent ones must add no line. The lines follow
  // the order of kLegacyCacheFiles, not the order in which the files were written above.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[cache-migrate] removed legacy cache file: " + p("mixed-cache-rule-v1.db"));
  // Only the start is compared, because the rest of the line is the system's own error text. The
  // two removals after it show that the loop went on.
  EXPECT_EQ(lines[1].rfind("[cache-migrate] failed to remove " + p("tun-cache-rule-v1.db") + ": ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "[cache-migrate] removed legacy cache file: " + p("tun-cache-global-v1.db-shm"));
  EXPECT_EQ(lines[3], "[cache-migrate] removed legacy cache file: " + p("mixed-cache-gloabl-v1.db-wal"));
}

TEST(BundledResources, CopiesOnlyNewDatabasesAndNeverReplacesTheUsersCopy) {
  TempDir dir;
  const auto src = dir.path() / "app" / "resources";
  const auto cfg = dir.path() / "config" / "io.velmonet.tavrix";
  write(src / "geo.db", "shipped geo v2");
  write(src / "rules.db", "shipped rules");
  write(src / "notes.txt", "not a database");
  // The four entries from notes.txt to folder.db are each turned away for a different reason:
  // another extension, capitals, a deeper folder, and a folder instead of a file.
  write(src / "UPPER.DB", "extension in capitals");
  write(src / "nested" / "deep.db", "not directly inside");
  fs::create_directories(src / "folder.db");
  // Its text differs from the shipped file's, so a replacement would show in the content.
  write(cfg / "geo.db", "the user's own geo");

  LogCapture log;
  ASSERT_TRUE(copy_bundled_resources(src, cfg).ok());
  EXPECT_EQ(read(cfg / "geo.db"), "the user's own geo");
  EXPECT_EQ(read(cfg / "rules.db"), "shipped rules");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cfg)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison. Comparing the
  // full list catches both a leftover temporary and a file that should not have been copied.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"geo.db", "rules.db"})) << "only the databases, no temporary file";

  const auto lines = messages(log, kUtilsTarget);
  EXPECT_EQ(lines.front(), "Copying database files from " + src.string() + " to " + cfg.string());
  // Searched for instead of expected at a fixed position, since the order of the messages follows
  // the order in which the folder is listed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Database file already exists, skipping: " + (cfg / "geo.db").string()),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Copying " + (src / "rules.db").string() + " to " + (cfg / "rules.db").string()),
            lines.end());

  // A second start copies nothing; a database added to a later version is copied then.
  write(src / "added.db", "new in this version");
  // By now rules.db is in the target as well, so added.db is the only database left to copy.
  ASSERT_TRUE(copy_bundled_resources(src, cfg).ok());
  EXPECT_EQ(read(cfg / "rules.db"), "shipped rules");
  EXPECT_EQ(read(cfg / "added.db"), "new in this version");
}

TEST(BundledResources, MissingSourceIsOnlyAWarningAndAnUnusableTargetIsAnError) {
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(copy_bundled_resources(dir.path() / "none", dir.path() / "cfg").ok());
  // The warning is the last line because the step returns right after it.
  EXPECT_EQ(messages(log, kUtilsTarget).back(), "Resources directory does not exist: " + (dir.path() / "none").string());

  write(dir.path() / "src" / "a.db", "x");
  write(dir.path() / "blocked", "a file where the folder should be");
  // The target path is a plain file, so creating the folder fails and the step ends before it
  // looks at the source.
  EXPECT_FALSE(copy_bundled_resources(dir.path() / "src", dir.path() / "blocked").ok());
}

// ---- the update marker and the silent decision ---------------------------------------------

TEST(UpdateMarker, FreshStaleAndMalformedMarkers) {
  struct Case {
    const char* name;
    std::optional<std::string> json;
    UpdateMarker::Kind kind;
    // Compared only for Fresh and Stale, so the malformed and absent rows leave it out.
    std::uint64_t age = 0;
  };
  // Doubled braces are fmt's escape for a literal one: at(5) gives {"at":5}.
  const auto at = [](std::uint64_t ms) { return fmt::format(R"({{"at":{}}})", ms); };
  // The rows sit on both sides of each limit. 18446744073709551615 is 2^64-1 and still fits; as it
  // lies in the future its age is 0, so it is Fresh. One more no longer fits an integer, is parsed
  // as floating point and ends as Malformed. The epoch row has an age of kNow itself.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, UpdateMarker::Kind::Absent},
      {"a minute old", at(kNow - 60'000), UpdateMarker::Kind::Fresh, 60'000},
      {"just below the lifetime", at(kNow - 299'999), UpdateMarker::Kind::Fresh, 299'999},
      {"exactly the lifetime", at(kNow - 300'000), UpdateMarker::Kind::Stale, 300'000},
      {"in the future", at(kNow + 5'000), UpdateMarker::Kind::Fresh, 0},
      {"the epoch", at(0), UpdateMarker::Kind::Stale, kNow},
      {"largest u64", R"({"at":18446744073709551615})", UpdateMarker::Kind::Fresh, 0},
      {"beyond u64", R"({"at":18446744073709551616})", UpdateMarker::Kind::Malformed},
      {"text", R"({"at":"1750000000000"})", UpdateMarker::Kind::Malformed},
      {"fraction", R"({"at":1749999990000.5})", UpdateMarker::Kind::Malformed},
      {"whole number with a fraction part", R"({"at":1749999990000.0})", UpdateMarker::Kind::Malformed},
      {"exponent", R"({"at":1.7e12})", UpdateMarker::Kind::Malformed},
      {"negative", R"({"at":-1})", UpdateMarker::Kind::Malformed},
      {"no at", R"({"when":1})", UpdateMarker::Kind::Malformed},
      {"not an object", "1749999990000", UpdateMarker::Kind::Malformed},
      {"null", "null", UpdateMarker::Kind::Malformed},
  };
  for (const auto& c : cases) {
    // An empty optional stands for a missing key. That differs from the "null" row, where the key
    // is there with a value of the wrong type.
    std::optional<Json> value;
    if (c.json) value = Json::parse(*c.json);
    const auto got = judge_update_marker(value, kNow);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    if (c.kind == UpdateMarker::Kind::Fresh || c.kind == UpdateMarker::Kind::Stale) {
      EXPECT_EQ(got.age_ms, c.age) << c.name;
    }
  }
  // Five milliseconds before the epoch must give 0 and not wrap round to a huge unsigned number.
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
}

TEST(SilentDecision, SilentArgumentUnlessAFreshMarkerWaits) {
  // One row is a complete start: the arguments, the stored settings, whether the store opens, and
  // the decision expected.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> settings;  // none: no file
    bool unreadable = false;
    bool silent;
  };
  const std::vector<std::string> with{"tavrix", "--silent"};
  const std::vector<std::string> without{"tavrix"};
  const std::string fresh = fmt::format(R"({{"update_suppress_argv_deeplink_at":{{"at":{}}}}})", kNow - 60'000);
  const std::string stale = fmt::format(R"({{"update_suppress_argv_deeplink_at":{{"at":{}}}}})", kNow - 300'000);
  // The unreadable row has a fresh marker on disk, so its result can only come from the failed
  // opening. The row with .5 uses a time one second back, which would be fresh if fractions were
  // accepted.
  const std::vector<Case> cases = {
      {"no --silent", without, std::nullopt, false, false},
      {"no --silent, fresh marker", without, fresh, false, false},
      {"--silent, no store file", with, std::nullopt, false, true},
      {"--silent, no marker", with, R"({"theme":"dark"})", false, true},
      {"--silent, fresh marker", with, fresh, false, false},
      {"--silent, stale marker", with, stale, false, true},
      {"--silent, marker as text", with, R"({"update_suppress_argv_deeplink_at":{"at":"1"}})", false, true},
      {"--silent, marker with a fraction", with,
       fmt::format(R"({{"update_suppress_argv_deeplink_at":{{"at":{}.5}}}})", kNow - 1000), false, true},
      {"--silent, store unreadable", with, fresh, true, true},
      {"--silent in any position", {"tavrix", "velmo-networktools://config?data=x", "--silent"}, std::nullopt, false, true},
      {"--SILENT is another argument", {"tavrix", "--SILENT"}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Profile p;
    if (c.settings) p.put(*c.settings);
    p.unreadable = c.unreadable;
    // Where a row has no settings this holds the substitute text, so the last check also proves
    // that the decision creates no file.
    const std::string before = read(p.settings);
    LogCapture log;
    EXPECT_EQ(decide_silent(c.args, p.store(), kNow), c.silent) << c.name;
    // Exactly one line is expected in each row, so a store that cannot be opened adds no message
    // of its own here.
    EXPECT_EQ(messages(log, kSetupTarget), (std::vector<std::string>{fmt::format("[startup] silent={}", c.silent)}))
        << c.name;
    EXPECT_EQ(read(p.settings), before) << c.name << ": the decision changes nothing in the store";
  }
}

// ---- autostart migration ------------------------------------------------------------------

TEST(AutostartMigration, RewritesAnEnabledEntryOnceAndRecordsIt) {
  // The fail fields hold the error text the fake is to return from that call. calls lists the
  // expected calls in order, which shows how far the migration got.
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    bool enabled;
    std::optional<std::string> fail_query, fail_disable, fail_enable;
    std::vector<std::string> calls;
    bool key_written;
    bool enabled_after;
    std::optional<std::string> line;  // the one setup line expected, if any
  };
  // The first two rows differ only in the stored value, true and false, and both must stop the
  // migration before it touches autostart. A failed query or disable leaves the entry in place and
  // the key unwritten.
  const std::vector<Case> cases = {
      {"already migrated", R"({"autostart_silent_args_migrated":true})", true, {}, {}, {}, {}, false, true, {}},
      {"flag false still counts", R"({"autostart_silent_args_migrated":false})", true, {}, {}, {}, {}, false, true, {}},
      {"not enabled", std::nullopt, false, {}, {}, {}, {"is_enabled"}, true, false, {}},
      {"enabled", R"({"theme":"dark"})", true, {}, {}, {}, {"is_enabled", "disable", "enable"}, true, true,
       "[startup] autostart re-registered with --silent"},
      {"query fails", std::nullopt, true, "access denied", {}, {}, {"is_enabled"}, false, true,
       "[startup] autostart state unreadable: access denied"},
      {"disable fails", std::nullopt, true, {}, "access denied", {}, {"is_enabled", "disable"}, false, true,
       "[startup] autostart re-register failed: access denied"},
      {"enable fails", std::nullopt, true, {}, {}, "disk full", {"is_enabled", "disable", "enable"}, false, false,
       "[startup] autostart re-register failed: disk full"},
  };
  for (const auto& c : cases) {
    Profile p;
    if (c.settings) p.put(*c.settings);
    test::FakeAutostart autostart;
    if (c.enabled) autostart.written = std::vector<std::string>{"/opt/tavrix/tavrix"};  // an old entry without --silent
    autostart.fail_is_enabled = c.fail_query;
    autostart.fail_disable = c.fail_disable;
    autostart.fail_enable = c.fail_enable;
    LogCapture log;
    migrate_autostart(p.store(), util::Result<platform::Autostart*>(&autostart));
    EXPECT_EQ(autostart.calls, c.calls) << c.name;
    // Read straight after the step, so the write requested through save_soon has to be on disk by
    // now.
    const auto content = p.content();
    // No calls means the key was found at once, so the file must still hold exactly the text put
    // there. Both rows of that kind have settings, so the dereference is valid.
    if (c.calls.empty()) {
      EXPECT_EQ(read(p.settings), *c.settings) << c.name << ": the store is left alone";
    } else {
      // When nothing was saved there may be no file at all and content is null, hence the type
      // test first.
      const bool key = content.is_object() && content.contains("autostart_silent_args_migrated");
      EXPECT_EQ(key, c.key_written) << c.name;
      if (key) {
        EXPECT_EQ(content["autostart_silent_args_migrated"], true) << c.name;
      }
    }
    EXPECT_EQ(autostart.written.has_value(), c.enabled_after) << c.name;
    // The name is a C string; without the std::string on one side this would compare pointers. The
    // extra checks show that the old command was replaced by the current one and that an unrelated
    // setting survived the save.
    if (c.name == std::string("enabled")) {
      EXPECT_EQ(*autostart.written, autostart.launch_command());
      EXPECT_EQ(content["theme"], "dark");
    }
    const auto lines = messages(log, kSetupTarget);
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.line}) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << ::testing::PrintToString(lines);
    }
  }
}

TEST(AutostartMigration, StoreOrFacilityUnavailable) {
  {
    Profile p;
    p.unreadable = true;
    test::FakeAutostart autostart;
    LogCapture log;
    migrate_autostart(p.store(), util::Result<platform::Autostart*>(&autostart));
    // The store is opened first, so when that fails the autostart entry is not even queried.
    EXPECT_TRUE(autostart.calls.empty());
    EXPECT_EQ(messages(log, kSetupTarget),
              std::vector<std::string>{
                  "[startup] autostart migration skipped, store unavailable: settings.json is not valid JSON"});
  }
  {
    Profile p;
    LogCapture log;
    // The argument holds an error in place of a pointer, so the step has to test it before any
    // use.
    migrate_autostart(p.store(), util::Result<platform::Autostart*>(util::error("no home folder")));
    EXPECT_EQ(messages(log, kSetupTarget), std::vector<std::string>{"[startup] autostart state unreadable: no home folder"});
    // The store opened as empty because no file existed, and nothing was marked as done, so no
    // file may appear.
    EXPECT_FALSE(fs::exists(p.settings));
  }
}

// ---- cold-start deep link ------------------------------------------------------------------

TEST(ColdStartDeepLink, MarkerDecidesAndIsDeletedOnceALinkWasExamined) {
  const std::string link = "velmo-networktools://config?data=c2VjcmV0LXVybA&apply=1";
  // unreadable makes the store fail to open, stored tells whether the link must reach AppData, and
  // marker_left whether the marker is still in the file afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::optional<std::string> settings;
    bool unreadable = false;
    bool stored;
    std::vector<std::string> lines;
    bool marker_left;
  };
  const auto with_marker = [](const std::string& m) {
    return fmt::format(R"({{"theme":"dark","update_suppress_argv_deeplink_at":{}}})", m);
  };
  // Ages of 10 and 400 seconds lie clearly on either side of the 300-second lifetime.
  const std::string fresh = with_marker(fmt::format(R"({{"at":{}}})", kNow - 10'000));
  const std::string stale = with_marker(fmt::format(R"({{"at":{}}})", kNow - 400'000));
  const std::string malformed = with_marker(R"({"at":-3})");
  // The length counts the 14 characters of the data parameter as it stands in the link.
  const std::string stored_line = "Cold-start deep link config data: data-len=14 apply=true";
  // The marker survives in the last three rows: an unreadable store cannot be changed, and without
  // a usable first link the step returns before opening the store, which is also why those two
  // rows expect no log line. In the "no marker" row marker_left is false because there was none to
  // begin with.
  const std::vector<Case> cases = {
      {"fresh marker suppresses", {link}, fresh, false, false,
       {"[update-suppress] marker age=10000ms < ttl=300000ms → suppressing argv deep link",
        "Cold-start deep link suppressed (post-update replay): data-len=14 apply=true"},
       false},
      {"no marker", {link}, R"({"theme":"dark"})", false, true,
       {"[update-suppress] no marker present → not suppressing", stored_line}, false},
      {"stale marker", {link}, stale, false, true,
       {"[update-suppress] marker age=400000ms ≥ ttl=300000ms → not suppressing (stale residue)", stored_line}, false},
      {"malformed marker", {link}, malformed, false, true,
       {"[update-suppress] marker malformed (no u64 `at`) → not suppressing", stored_line}, false},
      {"store unreadable", {link}, fresh, true, true,
       {"[update-suppress] failed to load settings.json, not suppressing: settings.json is not valid JSON", stored_line},
       true},
      {"only the first link counts", {"velmo-networktools://other?data=x", link}, fresh, false, false, {}, true},
      {"no link", {}, fresh, false, false, {}, true},
  };
  for (const auto& c : cases) {
    Profile p;
    if (c.settings) p.put(*c.settings);
    p.unreadable = c.unreadable;
    AppData data;
    LogCapture log;
    const auto got = store_cold_start_deep_link(c.urls, p.store(), kNow, data);
    EXPECT_EQ(got.has_value(), c.stored) << c.name;
    // The returned link and the one kept in AppData have to agree, so each is checked.
    const auto pending = data.take_pending_deep_link();
    EXPECT_EQ(pending.has_value(), c.stored) << c.name;
    if (pending) {
      EXPECT_EQ(*pending, (PendingDeepLink{"c2VjcmV0LXVybA", true})) << c.name;
    }
    EXPECT_EQ(messages(log, kSetupTarget), c.lines) << c.name;
    const auto content = p.content();
    EXPECT_EQ(content.contains("update_suppress_argv_deeplink_at"), c.marker_left) << c.name;
    // Each row starts with this key, so its presence shows that erasing the marker took nothing
    // else with it.
    EXPECT_EQ(content["theme"], "dark") << c.name;
    // Covers the records of every target, not only the setup one, so the link's data must not turn
    // up in a message from elsewhere either.
    for (const auto& r : log.records()) EXPECT_EQ(r.message.find("c2VjcmV0"), std::string::npos) << r.message;
  }
}

// ---- start-up tasks and settings ----------------------------------------------------------

TEST(CaptiveHost, UserAgentCarriesTheVersionAndALanguageTag) {
  // These cover a region, a script with a region, and a region made of digits; each must appear
  // unchanged in the result.
  for (const char* tag : {"de-CH", "zh-Hans-CN", "es-419"})
    EXPECT_EQ(captive_user_agent("Tavrix", "1.4.43", "Qt", tag), fmt::format("Tavrix/1.4.43 (Qt; windows/x86_64; {})", tag));
  // Each of these has to fall back as a whole, without being trimmed or repaired. C.UTF-8 splits
  // into C.UTF and 8 and fails on the dot; "-US" has an empty language. The last one would
  // otherwise carry a line break into the header.
  for (const char* bad : {"", "C", "C.UTF-8", "en_US", "en-", "-US", "en-US\r\nX-Injected: 1"})
    EXPECT_EQ(captive_user_agent("Tavrix", "1.4.43", "Qt", bad), "Tavrix/1.4.43 (Qt; windows/x86_64; en-US)") << bad;
}

TEST(CaptiveHost, LogsTheStatusOrTheRequestError) {
  util::Runtime runtime;
  test::LoopbackHttpServer server([](const test::SeenRequest&) { return test::HttpReply::status(204, "No Content"); });
  {
    // This capture ends with its block, so the second half of the test starts with a record of its
    // own.
    LogCapture log;
    // The trailing slash makes the request target the root path, which is checked on the server
    // side below.
    test::run_task(runtime, captive_host_check(runtime, server.base_url() + "/", "captive.tavrix.example",
                                               "Tavrix/1.4.43 (Qt; windows/x86_64; en-US)", {}));
    EXPECT_EQ(messages(log, kSetupTarget),
              (std::vector<std::string>{"User-Agent: Tavrix/1.4.43 (Qt; windows/x86_64; en-US)",
                                        "captive.tavrix.example status: 204 No Content"}));
    // Exactly one request must arrive: the check does not repeat itself.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/");
    EXPECT_EQ(server.requests()[0].header("user-agent"), "Tavrix/1.4.43 (Qt; windows/x86_64; en-US)");
  }
  // Nothing answers on this port, so the exchange yields a failure instead of a response and takes
  // the error branch.
  test::RefusingPort refused;
  LogCapture log;
  test::run_task(runtime, captive_host_check(runtime, fmt::format("http://127.0.0.1:{}/", refused.port()),
                                             "captive.tavrix.example", "UA", {}));
  const auto lines = messages(log, kSetupTarget);
  ASSERT_EQ(lines.size(), 2u);
  // The text after the prefix comes from the HTTP client, so only the part written by the step is
  // compared.
  EXPECT_EQ(lines[1].rfind("captive.tavrix.example request error: ", 0), 0u) << lines[1];
}

TEST(UpdaterSettings, EndpointsMustBeHttpsAndAKeyMustBeNamed) {
  // Wraps the text under test as the updater entry beside another plugin's entry, so the function
  // has to pick its own by name.
  const auto plugins = [](const char* updater) {
    return nlohmann::json::parse(fmt::format(R"({{"sql":{{}},"updater":{}}})", updater));
  };
  auto ok = updater_settings(plugins(R"({"endpoints":["https://u.example/latest"],"pubkey":"K"})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->endpoints, std::vector<std::string>{"https://u.example/latest"});
  EXPECT_EQ(ok->pubkey, "K");
  // Each entry breaks one rule: a plain http endpoint, an empty list, a missing key, and settings
  // that are an array.
  for (const char* bad : {R"({"endpoints":["http://u.example/latest"],"pubkey":"K"})", R"({"endpoints":[],"pubkey":"K"})",
                          R"({"endpoints":["https://u.example/"]})", R"([])"})
    EXPECT_FALSE(updater_settings(plugins(bad)).ok()) << bad;
  // The entry is missing altogether here, which is a different error path from an entry of the
  // wrong shape.
  EXPECT_FALSE(updater_settings(nlohmann::json::object()).ok());
}

// Answers with whatever the test sets and counts the stops. A stop leaves state as it is, so the
// count is the only trace of it.
class FakeTunService final : public TunServiceClient {
 public:
  TunServiceState state = TunServiceState::NotInstalled;
  std::optional<std::string> stop_error;
  int stops = 0;
  TunServiceState query_service_state() override { return state; }
  std::optional<std::string> stop_service() override {
    ++stops;
    return stop_error;
  }
};

TEST(OrphanTunService, StopsOnlyAServiceStartingOrRunning) {
  using S = TunServiceState;
  // Lists all six values of the enum with the expected answer; a state added later needs its own
  // row here.
  const std::map<S, bool> stops = {{S::NotInstalled, false}, {S::Stopped, false}, {S::StopPending, false},
                                   {S::Other, false},        {S::StartPending, true}, {S::Running, true}};
  for (const auto& [state, stopped] : stops) {
    FakeTunService service;
    service.state = state;
    // Set for each state, so whenever a stop is attempted it also fails and both messages can be
    // checked in one run.
    service.stop_error = "access denied";
    LogCapture log;
    stop_orphan_tun_service(service);
    EXPECT_EQ(service.stops, stopped ? 1 : 0) << static_cast<int>(state);
    if (stopped) {
      // The announcement comes before the stop and the failure after it, so the order shows the
      // attempt was logged first.
      EXPECT_EQ(messages(log, kSetupTarget),
                (std::vector<std::string>{
                    "[service] TavrixTunService was running before engine-state ownership; stopping orphan",
                    "[service] failed to stop orphan TavrixTunService: access denied"}));
    }
  }
}

}  // namespace
}  // namespace tavrix::core::setup
