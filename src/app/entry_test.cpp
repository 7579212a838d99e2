/*
 * Runs helper_mode_args over a table of argument lists and compares the optional as a whole, so
 * "no answer" and "an empty list" count as different results.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

namespace tavrix::app {
namespace {

using Args = std::vector<std::string>;

TEST(HelperSwitch, TableOfArgumentLists) {
  struct Case {
    const char* name;
    Args args;
    // nullopt expects an ordinary start. An empty list expects the helper with nothing behind the
    // flag, as in "flag alone".
    std::optional<Args> helper;
  };
  const Case cases[] = {
      {"no arguments", {}, std::nullopt},
      {"ordinary arguments", {"--silent", "velmo-networktools://config?data=x"}, std::nullopt},
      {"flag first", {"--tavrix-tun-helper", "install", "C:\\a b"}, Args{"install", "C:\\a b"}},
      {"flag alone", {"--tavrix-tun-helper"}, Args{}},
      {"later flags are arguments", {"--tavrix-tun-helper", "start", "--tavrix-tun-helper", "x"},
       Args{"start", "--tavrix-tun-helper", "x"}},
      // Only the first position counts.
      {"flag in the middle", {"--silent", "--tavrix-tun-helper", "restore-dns"}, std::nullopt},
      {"flag last", {"--silent", "--tavrix-tun-helper"}, std::nullopt},
      {"flag behind a deep link", {"velmo-networktools://config?data=x", "--tavrix-tun-helper", "stop"}, std::nullopt},
      {"other letter case", {"--Tavrix-Tun-Helper", "install"}, std::nullopt},
      {"value joined by =", {"--tavrix-tun-helper=install"}, std::nullopt},
      {"flag inside a longer argument", {"x--tavrix-tun-helper", "--tavrix-tun-helper "}, std::nullopt},
      {"single dash", {"-tavrix-tun-helper"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message: EXPECT_EQ does not stop the loop, so several rows can
    // fail in one run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper_mode_args(c.args), c.helper);
  }
}

}  // namespace
}  // namespace tavrix::app
