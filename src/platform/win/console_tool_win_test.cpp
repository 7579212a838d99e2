/*
 * Runs cmd.exe for real to check that the exit code and the two streams arrive apart, then that a
 * tool which does not exist gives an error with text.
 */
#include "platform/win/console_tool_win.hpp"

#include <gtest/gtest.h>

namespace tavrix::platform::win {
namespace {

TEST(ConsoleTool, RunsASystemToolAndCapturesBothStreams) {
  auto ok = run_console_tool(L"cmd.exe", L"/c echo out-line& echo err-line 1>&2& exit /b 3");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->exit_code, 3u);
  // Searched for, not compared whole, because echo adds a line break.
  EXPECT_NE(ok->out.find("out-line"), std::string::npos);
  EXPECT_NE(ok->err.find("err-line"), std::string::npos);
  EXPECT_EQ(ok->out.find("err-line"), std::string::npos);

  auto missing = run_console_tool(L"no-such-tool-here.exe", L"");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace tavrix::platform::win
