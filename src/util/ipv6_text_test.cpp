#include "util/ipv6_text.hpp"

#include <gtest/gtest.h>

namespace tavrix::util {
namespace {

std::array<std::uint8_t, 16> bytes_of(std::array<std::uint16_t, 8> groups) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return b;
}

TEST(Ipv6Text, WritesTheRecommendedForm) {
  const std::pair<std::array<std::uint16_t, 8>, const char*> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x2001, 0x0db8, 0, 0, 0, 0xff00, 0x0042, 0x8329}, "2001:db8::ff00:42:8329"},
      // A single zero group is written out, never compressed.
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      {{1, 0, 1, 0, 1, 0, 1, 0}, "1:0:1:0:1:0:1:0"},
      // The longest run wins; of equal runs, the first.
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 1, 0, 0, 1, 0, 0}, "::1:0:0:1:0:0"},
      // IPv4-mapped and -compatible addresses stay in hex.
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:c000:201"},
      {{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::c000:201"},
      {{0xfe80, 0, 0, 0, 0xa, 0xb, 0xc, 0xd}, "fe80::a:b:c:d"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [groups, want] : cases) EXPECT_EQ(format_ipv6(bytes_of(groups)), want) << want;

  // Asked for, a mapped address takes the dotted tail; nothing else changes.
  EXPECT_EQ(format_ipv6(bytes_of({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), MappedIpv4::Dotted), "::ffff:192.0.2.1");
  EXPECT_EQ(format_ipv6(bytes_of({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), MappedIpv4::Dotted), "::c000:201");
  EXPECT_EQ(format_ipv6(bytes_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), MappedIpv4::Dotted), "2001:db8::1");
}

}  // namespace
}  // namespace tavrix::util
