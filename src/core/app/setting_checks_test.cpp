/*
 * Tests the text checks directly and through setting_value_problem, so that the forms accepted and
 * the keys they apply to are both covered.
 */
#include "core/app/setting_checks.hpp"

#include <gtest/gtest.h>

namespace tavrix::core {
namespace {

using Json = nlohmann::ordered_json;

TEST(SettingChecks, DirectDnsTakesTheFormsTheBuilderMaps) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"198.51.100.53", true},
           {" 198.51.100.53 ", true},
           {"198.51.100.53:5353", true},
           {"2001:db8::53", true},
           {"dns.example", true},
           {"udp://198.51.100.53", true},
           {"tcp://198.51.100.53:53", true},
           {"tls://dns.example", true},
           {"quic://dns.example:853", true},
           {"https://198.51.100.53/dns-query", true},
           {"h3://[2001:db8::53]:443/q", true},
           {"tls://[2001:db8::53]", true},
           {"dhcp://auto", false},
           {"tls://1.1.1.1/path", false},
           {"tcp://1.1.1.1:70000", false},
           {"udp://1.1.1.1:0", false},
           {"https://1.1.1.1/dns-query?x=1", false},
           {"tls://user@1.1.1.1", false},
           {"256.1.1.1", false},
           {"8.8.8", false},
           {"udp://bad host", false},
           {"1.1.1.1; rm -rf", false},
           {"[2001:db8::53", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_direct_dns_text(c.text), c.ok);
    EXPECT_EQ(!setting_value_problem("direct_dns", Json(c.text)).has_value(), c.ok);
  }
  // Here the two checks differ: empty text is no DNS server form, yet it may be stored as the
  // setting.
  EXPECT_FALSE(setting_value_problem("direct_dns", Json("")).has_value());
  EXPECT_TRUE(setting_value_problem("direct_dns", Json(53)).has_value());
}

TEST(SettingChecks, RuleIpEntriesAreAddressesOrRangesOfTheirFamily) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The prefix limits are tried one past the end, 33 for IPv4 and 129 for IPv6, as well as at 128.
  for (const auto& c : std::vector<Case>{{"192.0.2.0/24", true}, {"192.0.2.1", true}, {"0.0.0.0/0", true},
                                         {"2001:db8::/32", true}, {"::1", true}, {"2001:db8::/128", true},
                                         {"192.0.2.0/33", false}, {"2001:db8::/129", false}, {"not-an-ip", false},
                                         {"192.0.2.0/", false}, {"192.0.2.0/08", false}, {"fe80::1%eth0", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_ip_or_range_text(c.text), c.ok);
  }
  // Builds a JSON string that itself holds JSON. A valid range stands before the given one, so the
  // check has to look beyond the first entry.
  auto stored = [](const char* ip) {
    return Json(std::string(R"({"domain":["a.example"],"domain_suffix":[],"ip_cidr":["10.0.0.0/8",")") + ip + "\"]}");
  };
  EXPECT_FALSE(setting_value_problem("custom_ruleset_direct", stored("192.0.2.0/24")).has_value());
  auto problem = setting_value_problem("custom_ruleset_reject", stored("192.0.2.0/33"));
  ASSERT_TRUE(problem.has_value());
  // The quotes around the range come from dumping the entry as JSON.
  EXPECT_EQ(*problem, "custom_ruleset_reject: not an IP address or range: \"192.0.2.0/33\"");
}

TEST(SettingChecks, TunStackAndOtherKeys) {
  EXPECT_FALSE(setting_value_problem("tun_stack_key", Json("gvisor")).has_value());
  EXPECT_TRUE(setting_value_problem("tun_stack_key", Json("lwip")).has_value());
  // A key without a check of its own accepts the value as it is.
  EXPECT_FALSE(setting_value_problem("user_agent_key", Json("anything")).has_value());
}

}  // namespace
}  // namespace tavrix::core
