/*
 * Checks the quoting of single items against literal results, then the joined text by splitting it
 * again, and finally the splitter on text that the writer would not produce. The round trip alone
 * would miss a mistake made the same way on both sides, which is why the literal cases stand
 * beside it.
 */
#include "core/engine/tun/command_line.hpp"

#include <gtest/gtest.h>

namespace tavrix::core::engine::tun {
namespace {

struct QuoteCase {
  std::string item;
  std::string written;
};

TEST(HelperCommandLine, WritesEachItemByTheWindowsRules) {
  const std::vector<QuoteCase> cases = {
      {"install-service", "install-service"},
      {"", "\"\""},
      {"C:\\Program Files\\Tavrix\\tun-service.exe", "\"C:\\Program Files\\Tavrix\\tun-service.exe\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},                 // trailing backslash doubled before the closing quote
      {"C:\\a b\\\\", "\"C:\\a b\\\\\\\\\""},           // two trailing backslashes become four
      {"say \"hi\"", "\"say \\\"hi\\\"\""},             // a quote gets one backslash
      {"a\\\"b", "\"a\\\\\\\"b\""},                      // one backslash before a quote becomes three
      {"tab\there", "\"tab\there\""},
      {"C:\\no\\spaces", "\"C:\\no\\spaces\""},          // a backslash alone forces quotes, copied as it is
      {"\\\\server\\share x", "\"\\\\server\\share x\""},  // backslashes before other characters unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_arg(c.item), c.written) << c.item;
  }
}

// The lists gather the awkward items: empty ones at either end, a lone quote or backslash,
// backslash runs before a quote and at the end, and blanks at the edges.
TEST(HelperCommandLine, EveryItemListSurvivesTheRoundTrip) {
  const std::vector<std::vector<std::string>> lists = {
      {"--tavrix-tun-helper", "start", "C:\\Program Files\\sing-box.exe", "C:\\Users\\me\\cfg dir\\runtime.json", "-"},
      {"--tavrix-tun-helper", "install-service", "C:\\dir\\"},
      {"", "a", ""},
      {"\"", "\\", "\\\"", "\\\\\"\\\\", "x\ty", " lead", "trail ", "a\"\"b"},
      {"\\\\server\\share\\", "end\\\\"},
  };
  for (const auto& items : lists) {
    const auto text = join_windows_args(items);
    EXPECT_EQ(split_windows_args(text), items) << text;
  }
}

TEST(HelperCommandLine, ParametersStartWithTheFlagAndTheVerb) {
  EXPECT_EQ(helper_parameters("install-service", {"C:\\Program Files\\t.exe"}),
            "--tavrix-tun-helper install-service \"C:\\Program Files\\t.exe\"");
  // With no arguments there is no trailing space after the verb.
  EXPECT_EQ(helper_parameters("restore-dns", {}), "--tavrix-tun-helper restore-dns");
}

TEST(HelperCommandLine, SplitsTextWrittenByOthers) {
  // Runs of blanks, also at the edges, produce no empty items.
  EXPECT_EQ(split_windows_args("  a\t b  "), (std::vector<std::string>{"a", "b"}));
  // Backslashes not followed by a quote stay as they are, and a closing quote does not end the
  // item: "c d" followed by e is one item.
  EXPECT_EQ(split_windows_args("a\\\\b \"c d\"e"), (std::vector<std::string>{"a\\\\b", "c de"}));
  EXPECT_EQ(split_windows_args("\"a\"\"b\""), (std::vector<std::string>{"a\"b"}));
  EXPECT_TRUE(split_windows_args("").empty());
}

}  // namespace
}  // namespace tavrix::core::engine::tun
