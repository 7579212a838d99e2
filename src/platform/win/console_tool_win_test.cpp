#include "platform/win/console_tool_win.hpp"

#include <gtest/gtest.h>

namespace tavrix::platform::win {
namespace {

TEST(ConsoleTool, InvalidUtf8IsReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"\xE6\x8B\x92\xE7\xBB\x9D", "\xE6\x8B\x92\xE7\xBB\x9D"},   // valid Chinese stays
      {"Zugriff verweigert \x84", "Zugriff verweigert \xEF\xBF\xBD"},  // a code-page byte
      {"\xC3", "\xEF\xBF\xBD"},                                     // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                     // four bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(ConsoleTool, RunsASystemToolAndCapturesBothStreams) {
  auto ok = run_console_tool(L"cmd.exe", L"/c echo out-line& echo err-line 1>&2& exit /b 3");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->exit_code, 3u);
  EXPECT_NE(ok->out.find("out-line"), std::string::npos);
  EXPECT_NE(ok->err.find("err-line"), std::string::npos);
  EXPECT_EQ(ok->out.find("err-line"), std::string::npos);

  auto missing = run_console_tool(L"no-such-tool-here.exe", L"");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace tavrix::platform::win
