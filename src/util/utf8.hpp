// Text that must be valid UTF-8 (log lines, JSON strings) made from bytes that may not be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::util {

// Copies valid UTF-8 unchanged and replaces every invalid or cut-off sequence with U+FFFD, one
// replacement per maximal invalid subpart (the rule browsers use).
std::string utf8_lossy(std::string_view bytes);

// Decodes UTF-8 into code points, with the same U+FFFD rule as utf8_lossy.
std::vector<std::uint32_t> utf8_code_points(std::string_view s);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tavrix::util
