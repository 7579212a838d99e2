// Reading the LAN address out of the output of the Windows tool "ipconfig". Pure and header-only,
// so the Windows implementation and the tests on any system share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/utf8.hpp"

namespace tavrix::platform::ipconfig {

namespace detail {

inline bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace detail

// The address text of the first qualifying line, or the error "unknown".
inline util::Result<std::string> lan_address_from_output(std::string_view raw) {
  // Decode once (invalid bytes become U+FFFD) and work on the UTF-8 text.
  const std::string text = util::utf8_lossy(raw);

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.find("IPv4") == std::string_view::npos) continue;
    if (line.find("169.254.") != std::string_view::npos || line.find("100.127.") != std::string_view::npos) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view piece = line.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));

    const auto cps = util::utf8_code_points(piece);
    std::size_t b = 0, e = cps.size();
    while (b < e && detail::is_white_space(cps[b])) ++b;
    while (e > b && detail::is_white_space(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) util::append_utf8(out, cps[i]);
    return out;
  }
  return util::error("unknown");
}

}  // namespace tavrix::platform::ipconfig
