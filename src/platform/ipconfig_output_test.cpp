#include "platform/ipconfig_output.hpp"

#include <gtest/gtest.h>

namespace tavrix::platform::ipconfig {
namespace {

// Output of "ipconfig" on an English Windows 10 machine with a Wi-Fi adapter that has no
// address of its own yet and an Ethernet adapter that has one.
constexpr std::string_view kEnglish =
    "\r\n"
    "Windows IP Configuration\r\n"
    "\r\n"
    "\r\n"
    "Ethernet adapter Ethernet:\r\n"
    "\r\n"
    "   Connection-specific DNS Suffix  . : lan\r\n"
    "   Link-local IPv6 Address . . . . . : fe80::1c2d:3e4f:5a6b:7c8d%12\r\n"
    "   IPv4 Address. . . . . . . . . . . : 192.168.1.23\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
    "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n"
    "\r\n"
    "Wireless LAN adapter Wi-Fi:\r\n"
    "\r\n"
    "   Media State . . . . . . . . . . . : Media disconnected\r\n"
    "   Connection-specific DNS Suffix  . :\r\n";

// The same machine when the first adapter fell back to an autoconfiguration address.
constexpr std::string_view kAutoconfigFirst =
    "Ethernet adapter Ethernet 2:\r\n"
    "\r\n"
    "   Autoconfiguration IPv4 Address. . : 169.254.10.20\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n"
    "\r\n"
    "Ethernet adapter Ethernet:\r\n"
    "\r\n"
    "   IPv4 Address. . . . . . . . . . . : 10.0.0.15(Preferred) \r\n";

// Chinese Windows prints its labels in the console code page (GBK): not UTF-8.
const std::string kChineseGbk =
    "\xCE\xDE\xCF\xDF\xBE\xD6\xD3\xF2\xCD\xF8\xCA\xCA\xC5\xE4\xC6\xF7 WLAN:\r\n"
    "\r\n"
    "   \xC1\xAC\xBD\xD3\xCC\xD8\xB6\xA8\xB5\xC4 DNS \xBA\xF3\xD7\xBA . . . . . . . :\r\n"
    "   IPv4 \xB5\xD8\xD6\xB7 . . . . . . . . . . . . : 192.168.31.8\r\n";

TEST(IpconfigOutput, PicksTheFirstQualifyingLine) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // "!unknown" for the error
  };
  const Case cases[] = {
      {"english output", std::string(kEnglish), "192.168.1.23"},
      {"autoconfiguration address passed over", std::string(kAutoconfigFirst), "10.0.0.15(Preferred)"},
      {"localised labels in another code page", kChineseGbk, "192.168.31.8"},
      {"100.127 block ruled out", "IPv4 Address : 100.127.0.9\nIPv4 Address : 10.1.1.1\n", "10.1.1.1"},
      {"substring test on the whole line", "IPv4 Address : 10.100.127.5\nIPv4 : 172.16.0.2", "172.16.0.2"},
      {"line without a colon passed over", "IPv4 Address 10.0.0.1\nIPv4 Address: 10.0.0.2\n", "10.0.0.2"},
      {"colon at the end answers empty", "IPv4 Address . . :\r\nIPv4 Address : 10.0.0.3\r\n", ""},
      {"second colon ends the piece", "IPv4 Address : 10.0.0.4 : extra\n", "10.0.0.4"},
      {"no final line feed", "IPv4 Address : 10.0.0.5", "10.0.0.5"},
      {"unicode blanks trimmed", "IPv4 Address :\xC2\xA0\xE3\x80\x80" "10.0.0.6\t\r\n", "10.0.0.6"},
      {"case-sensitive label", "ipv4 address : 10.0.0.7\n", "!unknown"},
      {"no IPv4 line", "Windows IP Configuration\r\n\r\n", "!unknown"},
      {"empty output", "", "!unknown"},
  };
  for (const auto& c : cases) {
    auto r = lan_address_from_output(c.output);
    if (c.want == "!unknown") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "unknown") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrix::platform::ipconfig
