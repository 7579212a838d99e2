/*
 * Checks the permission table through the calls a host makes: which keys are granted, to which
 * window labels and page origin, and which scopes an allowed call carries. The scopes taken from
 * the table are fed on to url_allowed and path_allowed, so the behaviour of the built-in URL and
 * path patterns is pinned here too, not just their presence. Tests of the built-in rows share one
 * static table, while those of malformed rows and of deny rows build small tables of their own.
 */
#include "shell/plugins/host/capability_table.hpp"

#include <map>

#include <gtest/gtest.h>

#include "shell/plugins/host/scope_match.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Built on first use and handed out by reference, so the scope pointers compared in different
// tests all point into the same table.
const CapabilityTable& table() {
  static const CapabilityTable t(builtin_capability_data());
  return t;
}

TEST(CapabilityTable, BuiltInTableHasTheGrantedKeysPerPlugin) {
  std::map<std::string, int> per_plugin;
  // Maps a number of grant entries to how many keys have that many; a row that is lost or doubled
  // shows up here even when the set of keys stays the same.
  std::map<std::size_t, int> by_entries;
  for (const auto& [key, entries] : table().allowed()) {
    ASSERT_FALSE(plugin_of(key).empty()) << key;
    ++per_plugin[std::string(plugin_of(key))];
    ++by_entries[entries.size()];
    // Vector comparison includes order, so an entry with the two labels swapped, or with a third
    // one, fails as well.
    for (const auto& e : entries) EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "sing-box-log"})) << key;
  }
  // Adding or removing a grant means changing three expectations together: the plugin's count
  // here, the total of 173 that these counts add up to, and the histogram, whose 132 + 38 + 3 keys
  // give the same 173.
  const std::map<std::string, int> expected{
      {"app", 9},   {"autostart", 3}, {"clipboard-manager", 1}, {"deep-link", 1}, {"dialog", 3},   {"event", 4},
      {"fs", 16},   {"http", 5},      {"image", 5},             {"menu", 22},     {"opener", 3},   {"os", 7},
      {"path", 8},  {"process", 2},   {"resources", 1},         {"shell", 5},     {"sql", 4},      {"store", 15},
      {"tray", 12}, {"updater", 4},   {"webview", 4},           {"window-state", 3}, {"window", 36}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(table().allowed().size(), 173u);
  EXPECT_EQ(by_entries, (std::map<std::size_t, int>{{1, 132}, {2, 38}, {3, 3}}));
}

TEST(CapabilityTable, GrantsByWindowLabelAndOrigin) {
  // The cases start from an allowed call and change the label, the origin or the key. The last
  // ones have no operation, no plugin name, or no plugin prefix, and must be refused even on
  // "main" with the right origin.
  struct Case {
    std::string key;
    std::string window;
    bool app_origin;
    bool allowed;
  } cases[] = {
      {"plugin:store|get", "main", true, true},
      {"plugin:store|get", "sing-box-log", true, true},
      {"plugin:sql|select", "sing-box-log", true, true},
      {"plugin:store|get", "other", true, false},
      {"plugin:event|emit", "other", true, false},
      {"plugin:store|get", "", true, false},
      {"plugin:store|get", "main*", true, false},   // a label is matched, not used as a pattern
      {"plugin:store|get", "main", false, false},   // only the application's own pages
      {"plugin:window|create", "main", true, false},
      {"plugin:window|create", "sing-box-log", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|set_theme", "main", true, true},
      {"plugin:fs|open", "main", true, false},
      {"plugin:fs|read", "sing-box-log", true, false},
      {"plugin:fs|write_file", "main", true, true},
      {"plugin:window-state|filename", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:store", "main", true, false},
      {"plugin:|get", "main", true, false},
      {"get_app_version", "main", true, false},  // own commands never come here
  };
  for (const auto& c : cases) {
    auto got = table().check(c.key, c.window, c.app_origin);
    // The error text is read only when the call was refused, since an allowed result carries a
    // Grant instead.
    EXPECT_EQ(got.ok(), c.allowed) << c.key << " on " << c.window << (got.ok() ? "" : ": " + got.error());
    if (!got.ok()) {
      // The refusal has to name the key, because this text is what the page and the log get to
      // see.
      EXPECT_NE(got.error().find(c.key), std::string::npos) << got.error();
    }
  }
}

TEST(CapabilityTable, AllowedCallsCarryTheirScopes) {
  const auto fetch = table().check("plugin:http|fetch", "main", true);
  // Stops the test here on a refusal, since the lines below read the Grant through the result.
  ASSERT_TRUE(fetch.ok());
  ASSERT_NE(fetch->command_scope, nullptr);
  // Compares addresses, not contents: the Grant has to point at the scope held by the table rather
  // than at a copy.
  EXPECT_EQ(fetch->command_scope, table().command_scope(1));
  // The scope number belongs to the operation, not to the plugin: three http operations carry
  // numbers 5, 3 and, above, 1.
  EXPECT_EQ(table().check("plugin:http|fetch_cancel_body", "main", true)->command_scope, table().command_scope(5));
  EXPECT_EQ(table().check("plugin:http|fetch_send", "main", true)->command_scope, table().command_scope(3));
  // Null stands for "no scope of its own", as for store operations here and for the path plugin's
  // plugin-wide scope below.
  EXPECT_EQ(table().check("plugin:store|get", "main", true)->command_scope, nullptr);
  EXPECT_EQ(table().check("plugin:fs|exists", "main", true)->plugin_scope, table().plugin_scope("fs"));
  EXPECT_EQ(table().check("plugin:opener|open_url", "main", true)->plugin_scope, table().plugin_scope("opener"));
  EXPECT_EQ(table().check("plugin:path|join", "main", true)->plugin_scope, nullptr);

  // Runs the two kinds of scope through the same matcher: the http scope taken from the grant and
  // the opener's plugin-wide one. Both must refuse file: URLs, and the opener also takes mailto:
  // and tel:.
  struct UrlCase {
    const Scope* scope;
    const char* url;
    bool allowed;
  } urls[] = {
      {fetch->command_scope, "http://127.0.0.1:9191/configs", true},
      {fetch->command_scope, "https://update.example/latest", true},
      {fetch->command_scope, "ftp://example.com/x", false},
      {fetch->command_scope, "file:///etc/passwd", false},
      {table().plugin_scope("opener"), "mailto:help@example.com", true},
      {table().plugin_scope("opener"), "tel:+4912345", true},
      {table().plugin_scope("opener"), "https://example.com/", true},
      {table().plugin_scope("opener"), "file:///C:/Windows/notepad.exe", false},
  };
  for (const auto& c : urls) EXPECT_EQ(url_allowed(c.scope, c.url), c.allowed) << c.url;
}

TEST(CapabilityTable, FsScopeCoversTheAppFoldersButNotTheWebEngineProfile) {
  test::TempDir dir;
  // Resolving the root gives the folders and the case paths one spelling, even where the temporary
  // directory is reached through a link.
  const auto root = fs::weakly_canonical(dir.path());
  ScopeFolders f{root / "config", root / "data", root / "local", root / "cache", root / "logs"};
  for (const auto* p : {&f.app_config, &f.app_data, &f.app_local_data, &f.app_cache, &f.app_log})
    fs::create_directories(*p);
  fs::create_directories(root / "local" / "webview" / "Default");
  fs::create_directories(root / "cache" / "webview");
  fs::create_directories(root / "Documents");
  const Scope* scope = table().plugin_scope("fs");
  ASSERT_NE(scope, nullptr);
  // The files named here are not created. Resolving takes the existing leading part from disk and
  // normalises the rest, so "config/../local/webview/x" is judged as "local/webview/x" and
  // "config/../Documents/secret.txt" as "Documents/secret.txt".
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {root / "config" / "config.json", true},
      {root / "config", true},
      {root / "local" / "a" / "b" / "file.txt", true},
      {root / "logs" / "Tavrix.log", true},
      {root / "local" / "webview" / "Default" / "Cookies", false},
      {root / "local" / "webview", false},
      {root / "cache" / "webview" / "index", false},
      {root / "config" / ".." / "local" / "webview" / "x", false},
      {root / "Documents" / "secret.txt", false},
      {root / "config" / ".." / "Documents" / "secret.txt", false},
  };
  for (const auto& c : cases) {
    auto got = path_allowed(scope, f, c.path);
    EXPECT_EQ(got.ok(), c.allowed) << c.path << (got.ok() ? "" : ": " + got.error());
  }
}

TEST(CapabilityTable, MalformedDataIsRefusedWhenTheTableIsBuilt) {
  const std::string_view windows[] = {"main"};
  const std::string_view empty_window[] = {""};
  // The row asks for command scope 7 while the data below holds no scopes at all, so the table
  // cannot be built.
  const CapabilityRow rows[] = {{"plugin:http|fetch", "http:default", 7}};
  EXPECT_THROW(CapabilityTable(CapabilityData{windows, "app", rows, {}, {}, {}}), std::invalid_argument);
  // There are no rows here, so the empty window pattern must be refused by itself, not just when a
  // grant uses it.
  EXPECT_THROW(CapabilityTable(CapabilityData{empty_window, "app", {}, {}, {}, {}}), std::invalid_argument);
  // The table keys command scopes by int, and an owner spelled "one" must make the constructor
  // throw.
  const ScopeRow bad_owner[] = {{"one", false, "url", "http://*"}};
  EXPECT_THROW(CapabilityTable(CapabilityData{windows, "app", {}, {}, bad_owner, {}}), std::invalid_argument);
}

TEST(CapabilityTable, DenyBeatsAllow) {
  // "log-*" needs the hyphen: it matches "log-2" but not "logs", which is what the last
  // expectation relies on.
  const std::string_view windows[] = {"main", "log-*"};
  const CapabilityRow allow[] = {{"plugin:store|get", "store:default", 0}, {"plugin:store|set", "store:default", 0}};
  // The same key stands in both lists, so the refusal of set on "main" can come only from the deny
  // row; get, allowed by the same permission, must stay usable.
  const CapabilityRow deny[] = {{"plugin:store|set", "store:deny-set", 0}};
  CapabilityTable t(CapabilityData{windows, "app", allow, deny, {}, {}});
  EXPECT_TRUE(t.check("plugin:store|get", "log-2", true).ok());
  EXPECT_FALSE(t.check("plugin:store|set", "main", true).ok());
  EXPECT_FALSE(t.check("plugin:store|get", "logs", true).ok());
}

}  // namespace
}  // namespace tavrix::shell::plugins
