#include "util/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix::util {
namespace {

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 中文", "plain 中文"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                     // four bytes
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"Zugriff verweigert \x84", "Zugriff verweigert \xEF\xBF\xBD"},  // a code-page byte
      {"\xC3", "\xEF\xBF\xBD"},                                     // cut short at the end
      {"\xE4\xB8", "\xEF\xBF\xBD"},                                 // cut-off sequence
      {"\xE4\xB8" "x", "\xEF\xBF\xBD" "x"},                         // cut off before ASCII
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogate half
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

}  // namespace
}  // namespace tavrix::util
