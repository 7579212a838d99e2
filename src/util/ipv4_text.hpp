// A dotted IPv4 address: four decimal parts 0-255, no leading zeros, nothing else (no blanks, no
// prefix length, no other number forms). Used wherever an address becomes a DNS server setting.
#pragma once

#include <string_view>

namespace tavrix::util {

inline bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 3) value = value * 10 + (text[j++] - '0');
    if (j == i || value > 255 || (j - i > 1 && text[i] == '0')) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace tavrix::util
