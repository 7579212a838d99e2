#include "platform/folder_opener.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::platform {
namespace {

// A folder whose name holds non-ASCII characters is handed to the shell by its UTF-8 text.
TEST(FolderOpenerWin, OpensAFolderGivenAsUtf8) {
  test::TempDir dir;
  const auto folder = dir.path() / std::filesystem::path(u8"Jürgen 用户");
  std::filesystem::create_directories(folder);
  const auto u8 = folder.u8string();
  const std::string text(u8.begin(), u8.end());
  auto opened = open_folder(text);
  EXPECT_TRUE(opened.ok()) << opened.error();
}

// A file is never opened (that would start its default program), nor a path that names nothing.
TEST(FolderOpenerWin, RefusesWhatIsNoFolder) {
  test::TempDir dir;
  const auto file = dir.path() / "run-me.cmd";
  { std::ofstream(file) << "exit 3\n"; }
  for (const auto& p : {file, dir.path() / "missing"}) {
    const auto u8 = p.u8string();
    auto opened = open_folder(std::string(u8.begin(), u8.end()));
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("(os error 267)"), std::string::npos) << opened.error();
  }
}

}  // namespace
}  // namespace tavrix::platform
