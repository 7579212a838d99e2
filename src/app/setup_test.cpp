/*
 * Runs a table of tray menu ids through menu_action and, for the ids it leaves Unhandled, also
 * checks the text that quoted_id makes of them.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

namespace tavrix::app {
namespace {

TEST(TrayMenu, OnlyTheExactIdsShowAndQuitAreTheBackEndsAndEnableIsPassedOverSilently) {
  struct Case {
    std::string id;
    MenuAction action;
    std::string shown;  // how the warning names it
  };
  // The raw strings hold visible escapes: \n there is a backslash and an n, not a line break. The
  // last row expects printable non-ASCII text unescaped.
  const std::vector<Case> cases = {
      {"show", MenuAction::Show, ""},
      {"quit", MenuAction::Quit, ""},
      {"enable", MenuAction::Ignore, ""},
      {"Quit", MenuAction::Unhandled, R"("Quit")"},
      {" quit", MenuAction::Unhandled, R"(" quit")"},
      {"quit ", MenuAction::Unhandled, R"("quit ")"},
      {"SHOW", MenuAction::Unhandled, R"("SHOW")"},
      {"copy_proxy", MenuAction::Unhandled, R"("copy_proxy")"},
      {"", MenuAction::Unhandled, R"("")"},
      {"a\"b\\c\nd\te\x01", MenuAction::Unhandled, R"("a\"b\\c\nd\te\u{1}")"},
      {"中文", MenuAction::Unhandled, "\"中文\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menu_action(c.id), c.action) << c.id;
    if (c.action == MenuAction::Unhandled) {
      EXPECT_EQ(quoted_id(c.id), c.shown) << c.id;
    }
  }
}

}  // namespace
}  // namespace tavrix::app
