/*
 * Runs the two argument checks over tables of accepted and refused values, the folder check
 * against real entries in a temporary directory.
 */
#include "core/app/open_directory.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core {
namespace {

TEST(OpenDirectory, OnlyAbsolutePathsOfExistingFoldersPass) {
  test::TempDir dir;
  // This file serves two rows: by itself it exists but is no folder, and followed by ".." it shows
  // how the platform walks a path. POSIX needs a folder before "..", so the lookup fails there.
  std::ofstream(dir.path() / "run-me.sh") << "#!/bin/sh\n";
  std::filesystem::create_directories(dir.path() / "logs dir");
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {util::path_text(dir.path() / "logs dir"), false},
      {util::path_text(dir.path() / "not there yet"), true},
#ifdef _WIN32
      // Windows resolves "file\.." by its text, to the folder the file is in.
      {util::path_text(dir.path() / "run-me.sh" / ".."), false},
#else
      {util::path_text(dir.path() / "run-me.sh" / ".."), true},
#endif
      {util::path_text(dir.path() / "run-me.sh"), true},
      {"", true},
      {"logs", true},
      {"./logs", true},
      {"../..", true},
      {"--help", true},
      {"-e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(open_directory_refusal(c.path).has_value(), c.refused) << c.path;
}

// The lengths 128 and 129 lie on either side of the limit. The non-ASCII label fails because its
// UTF-8 bytes are checked one by one and none is in the allowed set.
TEST(WindowLabel, ShortLabelsOfTheAllowedCharactersPass) {
  struct Case {
    std::string label;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"sing-box-log", false},
      {"a/b:c_d-1", false},
      {std::string(128, 'x'), false},
      {std::string(129, 'x'), true},
      {std::string(100000, 'x'), true},
      {"", true},
      {"with space", true},
      {"日志", true},
      {"a\nb", true},
      {"a.b", true},
  };
  // The label is cut to 40 characters to keep a failure message readable; the size tells the long
  // rows apart.
  for (const auto& c : cases)
    EXPECT_EQ(window_label_refusal(c.label).has_value(), c.refused) << c.label.substr(0, 40) << " " << c.label.size();
  EXPECT_EQ(window_label_refusal(std::string(129, 'x')).value_or(""), "window labels may be at most 128 characters long");
}

}  // namespace
}  // namespace tavrix::core
