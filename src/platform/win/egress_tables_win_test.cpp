/*
 * Reads the real tables of the machine it runs on, so the first test checks that the calls answer
 * and that the results have the right form, not which adapters or routes there are. The second
 * test checks the text helpers against fixed values.
 */
#include <gtest/gtest.h>

#include "platform/default_egress.hpp"
#include "platform/win/ip_helper_text_win.hpp"

namespace tavrix::platform {
namespace {

TEST(WinEgressTables, ReadsTheThreeTables) {
  auto tables = make_egress_tables();
  auto adapters = tables->adapters();
  ASSERT_TRUE(adapters) << adapters.error();
  EXPECT_FALSE(adapters->empty()) << "there is always a loopback adapter";
  for (const auto& a : *adapters) EXPECT_TRUE(a.friendly_name.has_value());

  // Wine's route and address tables are partial: they may be short, but the calls answer.
  auto routes = tables->routes();
  ASSERT_TRUE(routes) << routes.error();
  auto addresses = tables->ipv6_addresses();
  ASSERT_TRUE(addresses) << addresses.error();

  // The whole discovery answers a record or one of its own texts, nothing else.
  auto egress = select_default_egress(*tables, {});
  if (egress) {
    EXPECT_FALSE(egress->name.empty());
    EXPECT_NE(egress->fingerprint.find(":["), std::string::npos) << egress->fingerprint;
  } else {
    EXPECT_EQ(egress.error(), "no default egress interface");
  }
}

TEST(WinIpHelperText, ErrorTextAndUtf16) {
  // 87 is 0x57 and is placed under 0x80070000. Zero stays zero, and a negative input already is an
  // HRESULT, so it comes back unchanged.
  EXPECT_EQ(win::hresult_from_win32(87), 0x80070057u);
  EXPECT_EQ(win::hresult_from_win32(0), 0u);
  EXPECT_EQ(win::hresult_from_win32(-2147024809), 0x80070057u);
  const std::string text = win::hresult_error_text(87);
  EXPECT_NE(text.find("(0x80070057)"), std::string::npos) << text;
  EXPECT_EQ(win::utf16_strict(L"Wi-Fi \u00e9"), std::string("Wi-Fi \xc3\xa9"));
  // A high surrogate with no low one after it makes the whole string invalid; nothing is replaced
  // or cut out.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_FALSE(win::utf16_strict(lone).has_value());
  // 0xD83D 0xDE00 is the surrogate pair for U+1F600, which takes four bytes in UTF-8.
  const wchar_t pair[] = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), 0};
  EXPECT_EQ(win::utf16_strict(pair), std::string("\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace tavrix::platform
