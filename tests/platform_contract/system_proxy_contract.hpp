// The behaviour every SystemProxy implementation shares, as one table of cases. Each test binary
// instantiates it for the implementations it can build (fake and Linux stand-in natively, the
// Win32 one in the Windows cross build under Wine).
//
// Instances write the settings they are given: the Win32 subject writes the current user's
// settings, so run it only in a throw-away profile (the Wine prefix of the test script).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_proxy.hpp"

namespace tavrix::test {

struct SystemProxySubject {
  std::unique_ptr<platform::SystemProxy> proxy;
  // Adds an entry to the phone book; empty when the test cannot make one.
  std::function<util::Status(const std::string&)> add_dial_up_entry;
  // Reads the options stored for one connection.
  std::function<util::Result<platform::ConnectionProxySettings>(const platform::ConnectionName&)> read_connection;
  // Reasons to skip cases this implementation's environment cannot do ("" = run).
  std::string skip_refresh;
  std::string skip_bypass;
  std::string skip_dial_up;
  std::string skip_direct_bit;  // the direct bit is not read back
  std::string skip_notice;      // the settings-changed notice is not supported
  std::string skip_named;       // options are not kept per connection name
  std::shared_ptr<void> keep_alive;  // whatever the instance needs to outlive it (a folder)
};

struct SystemProxyImplementation {
  std::string name;
  std::function<SystemProxySubject()> make;
};

inline std::string PrintToString(const SystemProxyImplementation& impl) { return impl.name; }

class SystemProxyContract : public ::testing::TestWithParam<SystemProxyImplementation> {
 protected:
  void SetUp() override { s_ = GetParam().make(); }
  platform::SystemProxy& proxy() { return *s_.proxy; }
  SystemProxySubject s_;
};

inline constexpr std::uint32_t kDirectAndProxy = platform::kProxyTypeDirect | platform::kProxyTypeProxy;

TEST_P(SystemProxyContract, ProxyWriteReadsBack) {
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {kDirectAndProxy, "127.0.0.1:6789", std::nullopt}).ok());
  auto got = proxy().read_lan_settings();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_NE(got->flags & platform::kProxyTypeProxy, 0u);
  EXPECT_EQ(got->proxy_server, "127.0.0.1:6789");
  if (s_.skip_direct_bit.empty()) {
    EXPECT_EQ(got->flags, kDirectAndProxy);
  }
}

TEST_P(SystemProxyContract, FlagsOnlyWriteSwitchesOffAndKeepsTheServer) {
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {kDirectAndProxy, "10.0.0.1:3128", std::nullopt}).ok());
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {platform::kProxyTypeDirect, std::nullopt, std::nullopt}).ok());
  auto got = proxy().read_lan_settings();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->flags & platform::kProxyTypeProxy, 0u);
  EXPECT_EQ(got->proxy_server, "10.0.0.1:3128");
}

TEST_P(SystemProxyContract, BypassListReadsBack) {
  if (!s_.skip_bypass.empty()) GTEST_SKIP() << s_.skip_bypass;
  const std::string bypass = "localhost;127.*;192.168.*;<local>";
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {kDirectAndProxy, "127.0.0.1:1", bypass}).ok());
  // a later write without the bypass keeps it
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {platform::kProxyTypeDirect, std::nullopt, std::nullopt}).ok());
  auto got = proxy().read_lan_settings();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->bypass_list, bypass);
}

TEST_P(SystemProxyContract, SettingsChangedNoticeSucceeds) {
  if (!s_.skip_notice.empty()) GTEST_SKIP() << s_.skip_notice;
  auto s = proxy().announce_settings_changed();
  EXPECT_TRUE(s.ok()) << s.error();
}

TEST_P(SystemProxyContract, RefreshSucceeds) {
  if (!s_.skip_refresh.empty()) GTEST_SKIP() << s_.skip_refresh;
  auto s = proxy().refresh();
  EXPECT_TRUE(s.ok()) << s.error();
}

TEST_P(SystemProxyContract, FreshPhoneBookIsEmpty) {
  auto entries = proxy().dial_up_entries();
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_TRUE(entries->empty());
}

TEST_P(SystemProxyContract, PhoneBookListsEntriesInOrder) {
  if (!s_.skip_dial_up.empty()) GTEST_SKIP() << s_.skip_dial_up;
  const std::vector<std::string> names = {"Office VPN", "拨号连接", "Home"};
  for (const auto& n : names) ASSERT_TRUE(s_.add_dial_up_entry(n).ok());
  auto entries = proxy().dial_up_entries();
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(*entries, names);
}

TEST_P(SystemProxyContract, NamedConnectionIsWrittenApartFromTheLan) {
  if (!s_.skip_named.empty()) GTEST_SKIP() << s_.skip_named;
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {platform::kProxyTypeDirect, "lan:1", std::nullopt}).ok());
  ASSERT_TRUE(proxy().write_connection_options(std::string("Office VPN"), {kDirectAndProxy, "vpn:2", std::nullopt}).ok());
  auto lan = proxy().read_lan_settings();
  ASSERT_TRUE(lan.ok()) << lan.error();
  EXPECT_EQ(lan->proxy_server, "lan:1");
  EXPECT_EQ(lan->flags & platform::kProxyTypeProxy, 0u);
  auto vpn = s_.read_connection(std::string("Office VPN"));
  ASSERT_TRUE(vpn.ok()) << vpn.error();
  EXPECT_EQ(vpn->proxy_server, "vpn:2");
  EXPECT_NE(vpn->flags & platform::kProxyTypeProxy, 0u);
}

TEST_P(SystemProxyContract, NonAsciiTextsSurviveTheRoundTrip) {
  ASSERT_TRUE(proxy().write_connection_options(std::nullopt, {kDirectAndProxy, "代理.example:8080", std::nullopt}).ok());
  auto got = proxy().read_lan_settings();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->proxy_server, "代理.example:8080");
}

}  // namespace tavrix::test
