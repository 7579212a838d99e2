// The protected folders of the TUN service and the user's SID, on the real Win32 calls. Wine keeps
// some of what these set and not the rest: each step says what it needs, and what Wine does not
// keep is skipped with what it answered, so the log of a Wine run shows it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_paths.hpp"
#include "platform/user_identity.hpp"
#include "platform/win/wine.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserIdentityWin, TheTokenUsersSidInTextForm) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid) << sid.error();
  EXPECT_EQ(sid.value().rfind("S-1-5-", 0), 0u) << sid.value();
  // It converts back to the same SID.
  PSID bin = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(std::wstring(sid.value().begin(), sid.value().end()).c_str(), &bin));
  EXPECT_TRUE(::IsValidSid(bin));
  ::LocalFree(bin);
}

std::vector<std::string> moved_aside(const fs::path& parent) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(parent)) {
    const auto name = e.path().filename().string();
    const auto at = name.find(".untrusted-");
    if (at != std::string::npos) names.push_back(name.substr(0, at));
  }
  return names;
}

// A file where the service folder belongs, and the folders are made and protected. The rename
// aside does not depend on access lists; the protection is read back where the system keeps it.
TEST(ProtectedFolderWin, WhatIsNotAFolderIsMovedAsideAndTheFoldersAreProtected) {
  test::TempDir dir;
  const fs::path base = dir.path() / "ProgramData";
  fs::create_directories(base / "Tavrix");
  std::ofstream(base / "Tavrix" / "service") << "not a folder";

  auto made = create_protected_folder(base, fs::path("Tavrix") / "service");
  if (!made && win::wine_version()) {
    // Wine makes every folder owned by the user who runs it, whatever owner it is given, so the
    // first folder of ours is moved aside and, made anew, is still not ours: the check fails closed.
    EXPECT_EQ(moved_aside(base), std::vector<std::string>{"Tavrix"});
    EXPECT_NE(made.error().find("still not ours"), std::string::npos) << made.error();
    GTEST_SKIP() << "Wine does not keep the owner and protected access list: " << made.error();
  }
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(moved_aside(base / "Tavrix"), std::vector<std::string>{"service"});
  EXPECT_TRUE(moved_aside(base).empty());  // the Tavrix folder was a folder and ours
  for (const auto& f : {base / "Tavrix", base / "Tavrix" / "service"}) {
    EXPECT_TRUE(fs::is_directory(f)) << f.string();
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(f.wstring().c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring sddl(text);
    ::LocalFree(text);
    ::LocalFree(sd);
    EXPECT_EQ(sddl.rfind(L"O:BA", 0), 0u);
    EXPECT_NE(sddl.find(L"D:P"), std::wstring::npos);
    EXPECT_EQ(sddl.find(L";;;WD)"), std::wstring::npos);
    EXPECT_EQ(sddl.find(L";;;AU)"), std::wstring::npos);
  }
  // Made once, a second run keeps the folders and their content.
  std::ofstream(base / "Tavrix" / "service" / "binary.sha256") << "kept";
  ASSERT_TRUE(create_protected_folder(base, fs::path("Tavrix") / "service"));
  EXPECT_TRUE(fs::exists(base / "Tavrix" / "service" / "binary.sha256"));
}

}  // namespace
}  // namespace tavrix::platform
