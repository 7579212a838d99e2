/*
 * Turns Win32 status codes into readable error texts and UTF-16 into UTF-8. An error code is first
 * mapped to its HRESULT, which is used both to look up the system's message and as the hex suffix;
 * the message then passes through the strict decoder.
 */
#include "platform/win/ip_helper_text_win.hpp"

#include <windows.h>

#include <cstdio>

namespace tavrix::platform::win {

std::uint32_t hresult_from_win32(std::int32_t code) {
  // Code 5 becomes 0x80070005, while -1 stays 0xFFFFFFFF, so a value that is already an HRESULT
  // passes through unchanged.
  if (code <= 0) return static_cast<std::uint32_t>(code);
  return (static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u;
}

std::string hresult_error_text(std::int32_t win32_code) {
  const std::uint32_t hr = hresult_from_win32(win32_code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  wchar_t* msg = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, hr, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text;
  // A message that does not decode counts as no message, which leaves the hex code alone as the
  // answer.
  if (n != 0 && msg != nullptr) text = utf16_strict(msg).value_or(std::string());
  // FormatMessageW allocated this buffer itself, so it must go back through LocalFree.
  if (msg != nullptr) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return hex;
  return text + " (" + hex + ")";
}

std::optional<std::string> utf16_strict(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    std::uint32_t cp = static_cast<std::uint16_t>(*p);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Reading p[1] stays within the text: at worst it is the terminator, which fails the range
      // check.
      const std::uint32_t low = static_cast<std::uint16_t>(p[1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00FC becomes C3 BC: the upper bits go in the lead byte, the low six in the continuation
      // byte.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace tavrix::platform::win
