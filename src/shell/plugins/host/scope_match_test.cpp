/*
 * Checks the URL and path rules of a scope with tables of cases, each pairing an input with the
 * answer expected. The path tests build folders in a temporary directory, because path_allowed
 * resolves links against what really exists, while path_pattern_matches is also tried on plain
 * text. A new rule usually needs just a new row, and the failing row is printed with its input.
 */
#include "shell/plugins/host/scope_match.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Builds a scope whose entries each hold a single "url" pattern. With no second argument the deny
// list stays empty.
Scope url_scope(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  Scope s;
  for (auto& a : allow) s.allow.push_back({{"url", a}});
  for (auto& d : deny) s.deny.push_back({{"url", d}});
  return s;
}

TEST(UrlScope, HttpAndOpenerPatterns) {
  const Scope http = url_scope({"http://*", "https://*", "http://*:*", "https://*:*"});
  const Scope opener = url_scope({"mailto:*", "tel:*", "http://*", "https://*"});
  struct Case {
    const Scope* scope;
    std::string url;
    bool allowed;
  } cases[] = {
      {&http, "http://127.0.0.1:9191/proxies", true},
      {&http, "https://example.com/a?b=c", true},
      {&http, "ftp://example.com/", false},
      {&http, "file:///etc/passwd", false},
      {&http, "HTTP://example.com/", false},
      {&http, "javascript:alert(1)", false},
      {&opener, "mailto:someone@example.com", true},
      {&opener, "tel:+123", true},
      {&opener, "file:///C:/Windows/system32/calc.exe", false},
      {&opener, "https://example.com", true},
      {nullptr, "https://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.scope, c.url), c.allowed) << c.url;
  // The first address matches both lists and is refused, the second matches only the allow list
  // and passes.
  const Scope denied = url_scope({"https://*"}, {"https://evil.example/*"});
  EXPECT_FALSE(url_allowed(&denied, "https://evil.example/x"));
  EXPECT_TRUE(url_allowed(&denied, "https://good.example/x"));
}

TEST(PathScope, FoldersGlobsDenyAndLinks) {
  test::TempDir dir;
  // path_allowed returns paths with links resolved. The root is resolved too, otherwise the
  // comparison with root / "config" below would fail wherever the temporary directory is itself
  // reached through a link.
  const auto root = fs::weakly_canonical(dir.path());
  // The folders are given by position, so they must follow the field order of ScopeFolders. The
  // flag for Windows rules is left at false.
  ScopeFolders f{root / "config", root / "data", root / "local", root / "cache", root / "logs"};
  for (const auto* p : {&f.app_config, &f.app_data, &f.app_local_data, &f.app_cache, &f.app_log})
    fs::create_directories(*p);
  fs::create_directories(root / "local" / "webview" / "Default");
  fs::create_directories(root / "local" / "a" / "b");
  fs::create_directories(root / "Documents");
  // A path through this link resolves to the Documents folder, which no allow pattern covers.
  fs::create_symlink(root / "Documents", root / "config" / "docs");

  Scope s;
  for (const char* p : {"$APPCONFIG", "$APPCONFIG/*", "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPLOG/*"})
    s.allow.push_back({{"path", p}});
  // Since `**` also matches no segment at all, this denies the webview folder as well as
  // everything below it.
  s.deny.push_back({{"path", "$APPLOCALDATA/webview/**"}});

  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {root / "config" / "config.json", true},
      {root / "config", true},
      {root / "config" / "sub" / "deeper.json", false},  // only direct entries of the folder
      {root / "local" / "a" / "b" / "file.db", true},
      {root / "local" / "webview" / "Default" / "Cookies", false},  // deny beats allow
      {root / "local" / "webview", false},
      {root / "Documents" / "secret.txt", false},
      {root / "config" / ".." / "Documents" / "secret.txt", false},
      {root / "logs" / ".." / "config" / "settings.json", true},
      {root / "config" / "docs" / "secret.txt", false},  // a link out of the scope
      {"config/config.json", false},                     // relative
      {root / "configx" / "a.json", false},
  };
  for (const auto& c : cases) {
    auto r = path_allowed(&s, f, c.path);
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    // Each refusal, including the one for a relative path, must carry this wording in its error.
    if (!r.ok()) {
      EXPECT_NE(r.error().find("forbidden path"), std::string::npos);
    }
  }
  // The answer must be the normalised path and not the one passed in:
  // "logs/../config/settings.json" comes back as "config/settings.json". The file need not exist,
  // as only the existing leading part is resolved.
  auto r = path_allowed(&s, f, root / "logs" / ".." / "config" / "settings.json");
  // This has to stop the test on failure, because the next line reads the result's value.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, root / "config" / "settings.json");
  EXPECT_FALSE(path_allowed(nullptr, f, root / "config" / "a").ok());
}

// Windows opens a file whatever the letter case of its name and drops a name's trailing dots and
// blanks: under Windows rules a deny pattern holds for every such spelling. The rules are a flag,
// so they are tested here on Linux too.
TEST(PathScope, WindowsRulesDenyEverySpelling) {
  test::TempDir dir;
  const auto root = fs::weakly_canonical(dir.path());
  fs::create_directories(root / "local" / "webview" / "Default");
  fs::create_directories(root / "config");
  Scope s;
  for (const char* p : {"$APPCONFIG/*", "$APPLOCALDATA/**"}) s.allow.push_back({{"path", p}});
  // The second pattern denies by file ending inside a folder that is otherwise allowed, so letter
  // case and trailing dots are also tried on a segment with a wildcard.
  for (const char* p : {"$APPLOCALDATA/webview/**", "$APPCONFIG/*.key"}) s.deny.push_back({{"path", p}});
  struct Case {
    fs::path path;
    bool posix_allowed;    // a file system that tells cases apart: another file
    bool windows_allowed;
  } cases[] = {
      {root / "local" / "webview" / "Default" / "Cookies", false, false},
      {root / "local" / "WebView" / "Default" / "Cookies", true, false},
      {root / "local" / "WEBVIEW" / "Default" / "Cookies", true, false},
      {root / "local" / "webview." / "Default" / "Cookies", true, false},
      {root / "local" / "webview .." / "Default" / "Cookies", true, false},
      {root / "config" / "secret.key", false, false},
      {root / "config" / "secret.KEY", true, false},
      {root / "config" / "secret.Key. ", true, false},
      {root / "config" / "config.json:stream", true, false},  // an alternate data stream
      {root / "config" / "config.json", true, true},
      {root / "local" / "web" / "file.db", true, true},
      {root / "Local" / "a.db", false, true},  // the allow list folds the same way
  };
  for (const auto& c : cases) {
    // The folders are built anew for each row, because the flag set further down would otherwise
    // carry over into the next row's check without Windows rules.
    ScopeFolders f{root / "config", root / "data", root / "local", root / "cache", root / "logs"};
    EXPECT_EQ(path_allowed(&s, f, c.path).ok(), c.posix_allowed) << c.path;
    f.windows_rules = true;
    EXPECT_EQ(path_allowed(&s, f, c.path).ok(), c.windows_allowed) << "windows rules: " << c.path;
  }
  EXPECT_TRUE(path_pattern_matches("/A/*.JSON", "/a/x.json", true));
  EXPECT_FALSE(path_pattern_matches("/A/*.JSON", "/a/x.json", false));
  EXPECT_TRUE(path_pattern_matches("/a/..", "/a/..", true));  // dot segments keep their dots
}

TEST(PathScope, PatternSegments) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/a/*", "/a/b", true},        {"/a/*", "/a/b/c", false}, {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", true},         {"/a/*.json", "/a/x.json", true}, {"/a/*.json", "/a/x.txt", false},
      {"/a/**/z", "/a/b/c/z", true}, {"/a", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_pattern_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tavrix::shell::plugins
