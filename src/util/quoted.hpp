// A text in double quotes for log lines and error texts, written as the program's other texts
// quote it: \", \\, \n, \r, \t and \0 escaped, other control characters as \u{hex}; everything
// else (UTF-8 included) stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace tavrix::util {

std::string debug_quoted(std::string_view s);

}  // namespace tavrix::util
