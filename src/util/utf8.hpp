// Text that must be valid UTF-8 (log lines, JSON strings) made from bytes that may not be.
#pragma once

#include <string>
#include <string_view>

namespace tavrix::util {

// Copies valid UTF-8 unchanged and replaces every invalid or cut-off sequence with U+FFFD, one
// replacement per maximal invalid subpart (the rule browsers use).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrix::util
