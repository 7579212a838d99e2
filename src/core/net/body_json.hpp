// A subscription body as the `data` of the download's answer: parsed once and written back once
// as compact JSON text, never held as a second tree.
//
// The body must be exactly one JSON text: only space, tab, LF and CR around it; no byte-order
// mark, comments or trailing commas; strings of valid UTF-8; arrays and objects nested at most
// 127 deep. The text written has every object's members in ascending byte order of their keys,
// the last value of a key that occurs twice, integers of the signed or unsigned 64-bit range
// exactly as they were, and every other number as the shortest text of its nearest double.
#pragma once

#include <string>
#include <string_view>

namespace tavrix::core::net {

inline constexpr std::size_t kBodyJsonMaxDepth = 127;

// Appends the body's JSON text to `out` and answers true; answers false and leaves `out` as it
// was when the body is not such a JSON text.
bool append_body_json(std::string_view body, std::string& out);
// The same with a body that is no longer needed: it is freed once parsed, before the text is
// written, so that body, tree and text are never held all at once.
bool append_body_json(std::string&& body, std::string& out);

}  // namespace tavrix::core::net
