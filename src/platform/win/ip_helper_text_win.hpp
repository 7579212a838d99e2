// Texts for IP Helper answers: the error text of a Win32 status as an HRESULT, and strict
// UTF-16 decoding of adapter names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrix::platform::win {

// HRESULT_FROM_WIN32: a positive code c becomes (c & 0xFFFF) | 0x80070000; zero and negative
// values stay as they are.
std::uint32_t hresult_from_win32(std::int32_t code);

// The system's message for the code's HRESULT and the HRESULT as "(0xHHHHHHHH)"; only
// "0xHHHHHHHH" when the system has no message for it.
std::string hresult_error_text(std::int32_t win32_code);

// UTF-8 of a NUL-terminated UTF-16 text; nothing when it holds a lone surrogate.
std::optional<std::string> utf16_strict(const wchar_t* text);

}  // namespace tavrix::platform::win
