#include "core/app/open_directory.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::core {
namespace {

TEST(OpenDirectory, OnlyAbsoluteFoldersOrPathsNotThereYetPass) {
  test::TempDir dir;
  std::ofstream(dir.path() / "run-me.sh") << "#!/bin/sh\n";
  std::filesystem::create_directories(dir.path() / "logs dir");
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "logs dir").string(), false},
      {(dir.path() / "not there yet").string(), false},
      {(dir.path() / "run-me.sh").string(), true},
      {"", true},
      {"logs", true},
      {"./logs", true},
      {"../..", true},
      {"--help", true},
      {"-e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(open_directory_refusal(c.path).has_value(), c.refused) << c.path;
}

}  // namespace
}  // namespace tavrix::core
