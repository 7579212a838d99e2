#include "platform/paths.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return {u8.begin(), u8.end()};
}

// Points a known folder elsewhere for one test and puts it back afterwards, through the user's
// shell-folder settings in the registry (which the known-folder lookup reads; Wine has no
// SHSetKnownFolderPath).
class KnownFolderRedirect {
 public:
  KnownFolderRedirect(const wchar_t* value, const fs::path& to) : value_(value) {
    wchar_t old[32768];
    DWORD size = sizeof old;
    had_ = ::RegGetValueW(HKEY_CURRENT_USER, kKey, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type_,
                          old, &size) == ERROR_SUCCESS;
    if (had_) original_ = old;
    const std::wstring w = to.wstring();
    ok_ = ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, value, REG_EXPAND_SZ, w.c_str(),
                            static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~KnownFolderRedirect() {
    if (!ok_) return;
    if (had_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, value_, type_, original_.c_str(),
                        static_cast<DWORD>((original_.size() + 1) * sizeof(wchar_t)));
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, value_);
    }
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const wchar_t* value_;
  bool had_ = false;
  bool ok_ = false;
  DWORD type_ = REG_EXPAND_SZ;
  std::wstring original_;
};

// A user whose profile folder holds non-ASCII characters: the folders come back as the same
// wide paths, read as UTF-8 they hold the same characters, and files can be made in them.
TEST(AppPathsWin, NonAsciiUserFoldersRoundTrip) {
  test::TempDir dir;
  const fs::path user = dir.path() / fs::path(u8"Jürgen Øst 用户");
  const fs::path roaming = user / "AppData" / "Roaming";
  const fs::path local = user / "AppData" / "Local";
  fs::create_directories(roaming);
  fs::create_directories(local);
  KnownFolderRedirect r(L"AppData", roaming);
  KnownFolderRedirect l(L"Local AppData", local);
  ASSERT_TRUE(r.ok() && l.ok());

  auto paths = resolve_app_paths("io.velmonet.tavrix");
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->config_dir, roaming / "io.velmonet.tavrix");
  EXPECT_EQ(paths->data_dir, roaming / "io.velmonet.tavrix");
  EXPECT_EQ(paths->cache_dir, local / "io.velmonet.tavrix");
  EXPECT_EQ(paths->local_data_dir, local / "io.velmonet.tavrix");
  EXPECT_EQ(paths->log_dir, local / "io.velmonet.tavrix" / "logs");
  EXPECT_NE(utf8(paths->log_dir).find("J\xc3\xbcrgen \xc3\x98st \xe7\x94\xa8\xe6\x88\xb7"), std::string::npos) << utf8(paths->log_dir);
  EXPECT_FALSE(fs::exists(paths->log_dir)) << "folders are computed, not created";

  // The UTF-8 text leads back to the same folder, and the folder works at the Windows API.
  const auto text = utf8(paths->log_dir);
  const fs::path back(std::u8string(text.begin(), text.end()));
  EXPECT_EQ(back, paths->log_dir);
  fs::create_directories(back);
  { std::ofstream(back / "Tavrix.log") << "line\n"; }
  std::ifstream in(paths->log_dir / "Tavrix.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "line\n");
}

TEST(AppPathsWin, ExecutableFolderAndIdentifierChecks) {
  auto paths = resolve_app_paths("io.velmonet.tavrix");
  ASSERT_TRUE(paths.ok()) << paths.error();
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  EXPECT_EQ(paths->exe_dir, fs::path(std::wstring(self, n)).parent_path());
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    SCOPED_TRACE(bad);
    auto r = resolve_app_paths(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("invalid application identifier `") + bad + "`");
  }
}

}  // namespace
}  // namespace tavrix::platform
