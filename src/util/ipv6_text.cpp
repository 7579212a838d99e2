/*
 * Turns 16 address bytes, high byte first, into lowercase IPv6 text: pairs become eight groups, a
 * mapped IPv4 address may leave early in dotted form, and otherwise the chosen zero run collapses
 * to a double colon.
 */
#include "util/ipv6_text.hpp"

#include <fmt/format.h>

namespace tavrix::util {

std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes, MappedIpv4 mapped) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  if (mapped == MappedIpv4::Dotted && groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
      groups[4] == 0 && groups[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }

  // The first longest run of zero groups; runs of one are not compressed.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // 8 is past the last index, so the output loop never meets it.
  if (best_len < 2) best_start = 8;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A preceding group has already written one colon: 2001:db8: plus this one, then 1, gives
      // 2001:db8::1.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xF;
      // Skips leading zeros but keeps the last digit, so a zero group prints 0.
      if (nibble == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace tavrix::util
