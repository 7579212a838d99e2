/*
 * Drives a real FsService through a call driver against a temporary folder tree, then compares the
 * answers and what is on disk afterwards. The fixture builds the tree, the path scope and the drop
 * grants anew for each test, so tests share no files or handles. The first test settles which
 * paths are refused; the others mainly check what permitted operations leave behind: whole
 * replacement, owner-only modes, and handles whose id one call returns and later calls pass back.
 * Symbolic links and permission bits are part of the expectations, so a POSIX file system is
 * needed.
 */
#include "shell/plugins/fs/fs_service.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/plugin_call_driver.hpp"
#include "support/temp_dir.hpp"
#include "util/async.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so
// comparing with non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is closed at the end of its statement, so the text is in the file before the
// next line runs. An existing file is emptied first but keeps its mode.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The fs scope the windows are granted: the five app folders with their direct entries and
// everything below, and the web engine's own data folder denied.
Scope app_scope() {
  Scope s;
  for (const char* folder : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"})
    for (const char* suffix : {"", "/*", "/**"}) s.allow.push_back({{"path", std::string(folder) + suffix}});
  // This folder lies below $APPLOCALDATA, which the loop above allows in full, so the refusals
  // under webview rest on this entry alone.
  s.deny.push_back({{"path", "$APPLOCALDATA/webview/**"}});
  return s;
}

// Members are built in the order written and later ones use earlier ones: root needs dir, folders
// needs root, and the service keeps references to resources and drops. Destruction runs backwards,
// so the service goes before what it refers to. Keep this order when adding members.
struct FsFixture : ::testing::Test {
  test::TempDir dir;
  // The service resolves links before it checks a path, so the root must be free of links too;
  // otherwise a temporary folder reached through a link would not match the scope.
  fs::path root = fs::weakly_canonical(dir.path());
  // The log folder sits inside local data, while Documents, made in SetUp, belongs to none of
  // these folders and is therefore out of scope.
  FsFolders folders{{root / "config", root / "data", root / "local", root / "cache", root / "local" / "logs"},
                    root / "resources",
                    root / "tmp"};
  util::Runtime runtime{1, 2};
  ResourceTable resources;
  // A separate object instead of the default FileDropGrants::shared(), so a drop granted in one
  // test cannot open a file in another.
  FileDropGrants drops;
  FsService service{folders, resources, runtime.blocking_executor(), drops};
  test::PluginCallDriver page{service, "fs"};
  Scope scope = app_scope();

  void SetUp() override {
    for (const auto* p : {&folders.app.app_config, &folders.app.app_data, &folders.app.app_local_data,
                          &folders.app.app_cache, &folders.app.app_log})
      fs::create_directories(*p);
    put(root / "config" / "settings.json", "{}");
    put(root / "local" / "a" / "b" / "file.txt", "deep");
    put(root / "local" / "webview" / "Default" / "Cookies", "cookies");
    put(root / "Documents" / "secret.txt", "secret");
    put(root / "Documents" / "dropped.json", R"({"outbounds":[]})");
    put(root / "local" / "webview" / "dropped-too.json", "{}");
    // The link itself lies in an allowed folder and its target does not, so a check of the
    // unresolved path would let it through.
    fs::create_symlink(root / "Documents", root / "config" / "docs");
    // The target does not exist. Creating a file through this link would make
    // Documents/not-yet.txt, which the first test looks for.
    fs::create_symlink(root / "Documents" / "not-yet.txt", root / "config" / "dangling");
    // Both grants go to the window "main" alone. The second file is also below the denied webview
    // folder, which sets a drop against the deny list.
    drops.grant("main", {root / "Documents" / "dropped.json", root / "local" / "webview" / "dropped-too.json"});
  }

  // Passes the fixture's scope with the call; a test that wants a call without one uses page.call
  // directly.
  test::PluginAnswer call(const std::string& op, json args, const std::string& window = "main") {
    return page.call(op, std::move(args), window, &scope);
  }
};

TEST_F(FsFixture, PathsAreCheckedAgainstTheScopeAndTheWindowsDrops) {
  const std::string r = root.string();
  struct Case {
    const char* what;
    const char* op;
    json args;
    // Each case runs with the same scope, so the window label makes a difference only for dropped
    // files.
    const char* window;
    bool allowed;
  } cases[] = {
      {"config.json in the config folder", "write_file",
       {{"path", "config.json"}, {"data", "{}"}, {"options", {{"baseDir", "app_config"}}}}, "main", true},
      {"two folders below local data", "read_text_file", {{"path", r + "/local/a/b/file.txt"}}, "main", true},
      {"the log window has the same scope", "exists", {{"path", r + "/config/settings.json"}}, "sing-box-log", true},
      {"inside the web engine's folder", "read_text_file", {{"path", r + "/local/webview/Default/Cookies"}},
       "main", false},
      {"web engine folder by base folder", "exists",
       {{"path", "webview/Default/Cookies"}, {"options", {{"baseDir", "app_local_data"}}}}, "main", false},
      {"documents", "read_text_file", {{"path", r + "/Documents/secret.txt"}}, "main", false},
      {"documents through ..", "read_text_file", {{"path", r + "/config/../Documents/secret.txt"}}, "main", false},
      {".. below a base folder", "read_text_file",
       {{"path", "../Documents/secret.txt"}, {"options", {{"baseDir", "app_config"}}}}, "main", false},
      {"a link out of the scope", "read_text_file", {{"path", r + "/config/docs/secret.txt"}}, "main", false},
      {"a dangling link out of the scope", "create", {{"path", r + "/config/dangling"}}, "main", false},
      {"a relative path without base folder", "read_text_file", {{"path", "config/settings.json"}}, "main", false},
      {"an unknown base folder", "exists", {{"path", "x"}, {"options", {{"baseDir", "home"}}}}, "main", false},
      {"the temp folder is not in the scope", "write_file",
       {{"path", "x"}, {"data", "x"}, {"options", {{"baseDir", "temp"}}}}, "main", false},
      {"a file dropped onto this window", "read_text_file", {{"path", r + "/Documents/dropped.json"}}, "main", true},
      {"dropped, through ..", "exists", {{"path", r + "/config/../Documents/dropped.json"}}, "main", true},
      {"dropped onto another window", "read_text_file", {{"path", r + "/Documents/dropped.json"}}, "sing-box-log",
       false},
      {"a dropped file is not writable", "write_file", {{"path", r + "/Documents/dropped.json"}, {"data", "x"}},
       "main", false},
      {"a drop does not open its folder", "read_text_file", {{"path", r + "/Documents/secret.txt"}}, "main", false},
      {"the deny list beats a drop", "read_text_file", {{"path", r + "/local/webview/dropped-too.json"}}, "main",
       false},
  };
  for (const auto& c : cases) {
    auto a = call(c.op, c.args, c.window);
    EXPECT_EQ(a.ok, c.allowed) << c.what << ": " << a.value;
    // The message is compared as well, because a missing file would also answer with an error and
    // could hide a path that passed the check.
    if (!c.allowed) {
      EXPECT_TRUE(a.error().starts_with("forbidden path: ") || a.error().starts_with("unknown base directory"))
          << c.what << ": " << a.error();
    }
  }
  // Refused calls must have no effect either: neither the write to the dropped file nor the create
  // through the dangling link may have touched the disk.
  EXPECT_EQ(slurp(root / "Documents" / "secret.txt"), "secret");
  EXPECT_EQ(slurp(root / "Documents" / "dropped.json"), R"({"outbounds":[]})");
  EXPECT_FALSE(fs::exists(root / "Documents" / "not-yet.txt"));
  EXPECT_FALSE(fs::exists(folders.temp / "x"));
  EXPECT_EQ(call("read_text_file", {{"path", root.string() + "/Documents/secret.txt"}}).error(),
            "forbidden path: " + root.string() + "/Documents/secret.txt");
  // Without a scope (a call the table gave none) nothing is allowed.
  EXPECT_FALSE(page.call("exists", {{"path", root.string() + "/config/settings.json"}}).ok);
}

TEST_F(FsFixture, WriteFileReplacesTheFileWhole) {
  const fs::path target = root / "config" / "config.json";
  put(target, "old configuration");
  // Nothing is read from it until after the write. A rename leaves the old file to whoever has it
  // open, whereas rewriting in place would show this reader the new bytes.
  std::ifstream reader(target, std::ios::binary);  // a reader that has the old file open
  const std::string big(200000, 'x');
  auto a = call("write_file", {{"path", "config.json"}, {"data", big}, {"options", {{"baseDir", "app_config"}}}});
  ASSERT_TRUE(a.ok) << a.value;
  std::ostringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "old configuration");
  EXPECT_EQ(slurp(target), big);
  // The temporary file is made in the target's own folder, so a leftover would show up here.
  for (const auto& e : fs::directory_iterator(root / "config"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // Text and bytes read back as written; a missing file is reported by exists, not as an error.
  ASSERT_TRUE(call("write_text_file", {{"path", "nested/b.txt"}, {"data", "é"}, {"options", {{"baseDir", "app_data"}}}}).ok);
  // read_file answers with an array of byte values: é is U+00E9, which UTF-8 stores as C3 A9. The
  // write also had to make the folder "nested" first.
  EXPECT_EQ(call("read_file", {{"path", (root / "data" / "nested" / "b.txt").string()}}).value, json::array({0xC3, 0xA9}));
  EXPECT_EQ(call("exists", {{"path", "gone.txt"}, {"options", {{"baseDir", "app_data"}}}}).value, false);
  EXPECT_FALSE(call("read_text_file", {{"path", "gone.txt"}, {"options", {{"baseDir", "app_data"}}}}).ok);

  // A size limit refuses a larger file before reading it; a file within it reads as usual.
  const json limited = {{"baseDir", "app_config"}, {"maxBytes", 1000}};
  // config.json now holds 200000 bytes, well over the limit of 1000.
  auto over = call("read_text_file", {{"path", "config.json"}, {"options", limited}});
  EXPECT_FALSE(over.ok);
  EXPECT_TRUE(over.value.get<std::string>().starts_with("file is larger than 1000 bytes")) << over.value;
  // The text is exactly two bytes long, so the limit is inclusive.
  auto within = call("read_text_file", {{"path", "nested/b.txt"}, {"options", {{"baseDir", "app_data"}, {"maxBytes", 2}}}});
  EXPECT_EQ(within.value, "é");
}

TEST_F(FsFixture, WhatThePagesCreateIsTheUsersAlone) {
  // With this mask new files would normally get 0644 and folders 0755, so 0600 and 0700 must come
  // from the service. The mask belongs to the whole process and is put back on the last line; use
  // EXPECT rather than ASSERT in this test, since an early return would skip that.
  const auto old_umask = ::umask(022);
  put(root / "config" / "config.json", "a copy of an older run");
  // Starts readable by others, to show that a replacement does not take over the mode of the file
  // it replaces.
  fs::permissions(root / "config" / "config.json", fs::perms(0644));
  const json in_config = {{"baseDir", "app_config"}};
  struct Case {
    const char* op;
    json args;
    // The entry whose mode is checked, relative to the config folder. It can be a parent the
    // operation had to make, such as "new" for new/sub.json.
    fs::path made;
    bool folder;
  } cases[] = {
      {"write_text_file", {{"path", "config.json"}, {"data", "{}"}, {"options", in_config}}, "config.json", false},
      {"write_file", {{"path", "new/sub.json"}, {"data", "{}"}, {"options", in_config}}, "new/sub.json", false},
      {"write_file", {{"path", "new/sub.json"}, {"data", "{}"}, {"options", in_config}}, "new", true},
      {"write_text_file",
       {{"path", "log.txt"}, {"data", "x"}, {"options", {{"baseDir", "app_config"}, {"append", true}}}},
       "log.txt",
       false},
      {"create", {{"path", "handle.txt"}, {"options", in_config}}, "handle.txt", false},
      {"copy_file",
       {{"fromPath", "settings.json"},
        {"toPath", "copy.json"},
        {"options", {{"fromPathBaseDir", "app_config"}, {"toPathBaseDir", "app_config"}}}},
       "copy.json",
       false},
      {"mkdir", {{"path", "one"}, {"options", in_config}}, "one", true},
      {"mkdir", {{"path", "two/three"}, {"options", {{"baseDir", "app_config"}, {"recursive", true}}}}, "two", true},
      {"mkdir", {{"path", "two/three"}, {"options", {{"baseDir", "app_config"}, {"recursive", true}}}}, "two/three",
       true},
  };
  // Cases run in order on one tree. The second mkdir of two/three finds the folder already there
  // and still succeeds, because it is recursive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto a = call(c.op, c.args);
    EXPECT_TRUE(a.ok) << a.value;
    // A failure prints these modes in decimal: 0600 appears as 384 and 0700 as 448.
    EXPECT_EQ(static_cast<int>(fs::status(root / "config" / c.made).permissions()), c.folder ? 0700 : 0600);
  }
  EXPECT_EQ(slurp(root / "config" / "config.json"), "{}");
  // A folder that exists already is left as it is; creating it again without `recursive` fails.
  EXPECT_FALSE(call("mkdir", {{"path", "one"}, {"options", in_config}}).ok);
  // The parent "four" does not exist, and without `recursive` it is not made.
  EXPECT_FALSE(call("mkdir", {{"path", "four/five"}, {"options", in_config}}).ok);
  ::umask(old_umask);
}

TEST_F(FsFixture, HandlesAndFolderOperations) {
  const json in_cache = {{"baseDir", "app_cache"}};
  auto rid = call("create", {{"path", "out.log"}, {"options", in_cache}});
  ASSERT_TRUE(rid.ok) << rid.value;
  // The answer is the number of bytes written: 6 + 2 for the first line with \r\n, 6 + 1 for the
  // second, 15 in all.
  EXPECT_EQ(call("write", {{"rid", rid.value}, {"data", "line 1\r\nline 2\n"}}).value, 15);
  // Data may also be an array of byte values; 108 and 51 are "l3", left without a line ending on
  // purpose.
  EXPECT_EQ(call("write", {{"rid", rid.value}, {"data", json::array({108, 51})}}).value, 2);

  // The writing handle is still open here, so its data must reach the file without a close.
  auto lines = call("read_text_file_lines", {{"path", "out.log"}, {"options", in_cache}});
  ASSERT_TRUE(lines.ok) << lines.value;
  std::vector<json> got;
  // Each answer is a pair of line and end flag. The end comes as a separate [null,true] after the
  // last line, so "l3" still arrives with false.
  for (;;) {
    auto next = call("read_text_file_lines_next", {{"rid", lines.value}});
    ASSERT_TRUE(next.ok) << next.value;
    got.push_back(next.value);
    if (next.value.at(1) == true) break;
  }
  EXPECT_EQ(json(got), json::parse(R"([["line 1",false],["line 2",false],["l3",false],[null,true]])"));

  // Works through the handle from create and cuts the 17 bytes written down to 4.
  ASSERT_TRUE(call("ftruncate", {{"rid", rid.value}, {"len", 4}}).ok);
  EXPECT_EQ(slurp(root / "cache" / "out.log"), "line");

  ASSERT_TRUE(call("mkdir", {{"path", "d/e"}, {"options", {{"baseDir", "app_cache"}, {"recursive", true}}}}).ok);
  EXPECT_FALSE(call("mkdir", {{"path", "d/e"}, {"options", in_cache}}).ok);  // already there
  ASSERT_TRUE(call("copy_file", {{"fromPath", "out.log"},
                                 {"toPath", "d/copy.log"},
                                 {"options", {{"fromPathBaseDir", "app_cache"}, {"toPathBaseDir", "app_cache"}}}})
                  .ok);
  ASSERT_TRUE(call("rename", {{"oldPath", "d/copy.log"},
                              {"newPath", "d/e/moved.log"},
                              {"options", {{"oldPathBaseDir", "app_cache"}, {"newPathBaseDir", "app_cache"}}}})
                  .ok);
  // Copy and rename carried the text "line" along, so a length of 2 leaves "li".
  ASSERT_TRUE(call("truncate", {{"path", "d/e/moved.log"}, {"len", 2}, {"options", in_cache}}).ok);
  EXPECT_EQ(slurp(root / "cache" / "d" / "e" / "moved.log"), "li");
  // The rename took copy.log out of d, and the listing does not descend, so moved.log inside e is
  // absent.
  EXPECT_EQ(call("read_dir", {{"path", "d"}, {"options", in_cache}}).value,
            json::parse(R"([{"name":"e","isDirectory":true,"isFile":false,"isSymlink":false}])"));
  EXPECT_FALSE(call("remove", {{"path", "d"}, {"options", in_cache}}).ok);  // not empty
  ASSERT_TRUE(call("remove", {{"path", "d"}, {"options", {{"baseDir", "app_cache"}, {"recursive", true}}}}).ok);
  EXPECT_FALSE(fs::exists(root / "cache" / "d"));

  // A copy out of the scope, or of a file outside it, is refused.
  EXPECT_FALSE(call("copy_file", {{"fromPath", (root / "Documents" / "secret.txt").string()},
                                  {"toPath", "stolen.txt"},
                                  {"options", {{"toPathBaseDir", "app_cache"}}}})
                   .ok);
  // Here the source is in the scope and only the target is outside, so both paths of a rename have
  // to be checked.
  EXPECT_FALSE(call("rename", {{"oldPath", "out.log"},
                               {"newPath", (root / "Documents" / "out.log").string()},
                               {"options", {{"oldPathBaseDir", "app_cache"}}}})
                   .ok);
  EXPECT_EQ(call("write", {{"rid", 4242}, {"data", "x"}}).error(), "invalid resource id 4242");
}

}  // namespace
}  // namespace tavrix::shell::plugins
