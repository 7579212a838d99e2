/*
 * Feeds small configurations through the patch and compares whole JSON values, so an unwanted edit
 * anywhere shows up. The cases start from one shared TUN configuration and change a single part of
 * it. Where nothing should change, the strict comparison is used, which also notices a number that
 * changed its type.
 */
#include "core/egress/config_patch.hpp"

#include <gtest/gtest.h>

namespace tavrix::core::egress {
namespace {

using nlohmann::json;

// The address has two zero runs of equal length, written out in full; the patched text must
// shorten the first run only.
const EgressPolicy kBound = EgressPolicy::bound_source("Ethernet", *platform::parse_ipv6("2001:db8:0:0:1:0:0:1"));
const EgressPolicy kV4 = EgressPolicy::ipv4_fallback();
const EgressPolicy kDefault = EgressPolicy::system_default();

// Returns a fresh value on each call, so tests can edit it freely. The TUN inbound comes second,
// which makes the search go past the first entry, and the DNS strategy starts with another value
// so that the fallback's change is visible.
json tun_config() {
  return json::parse(R"({
    "inbounds": [{"type": "mixed", "listen_port": 6789}, {"type": "tun", "interface_name": "tavrix-tun"}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "dns": {"servers": [{"address": "local"}], "strategy": "prefer_ipv6"}
  })");
}

// Each case breaks one condition for patching and expects an equal configuration back, not an
// error. Only a root that is not an object is an error.
TEST(ConfigPatch, LeavesTheInputAloneWhereItDoesNotApply) {
  struct Case {
    const char* name;
    json config;
    EgressPolicy policy;
  };
  auto with = [](const char* key, json value) {
    json c = tun_config();
    // A discarded value serves as the signal to remove the key, since null is itself a value that
    // some cases need.
    if (value.is_discarded()) c.erase(key);
    else c[key] = std::move(value);
    return c;
  };
  const std::vector<Case> cases = {
      {"no inbounds", with("inbounds", json(json::value_t::discarded)), kBound},
      {"empty inbounds", with("inbounds", json::array()), kBound},
      {"only mixed", with("inbounds", json::parse(R"([{"type":"mixed"}])")), kBound},
      {"TUN in upper case", with("inbounds", json::parse(R"([{"type":"TUN"}])")), kBound},
      {"system default", tun_config(), kDefault},
      {"default_interface null", with("route", json::parse(R"({"default_interface":null})")), kBound},
      {"default_interface set", with("route", json::parse(R"({"default_interface":"eth0"})")), kBound},
      {"no outbounds", with("outbounds", json(json::value_t::discarded)), kBound},
      {"outbounds an object", with("outbounds", json::object({{"type", "direct"}})), kBound},
      {"fallback without a plain direct outbound",
       with("outbounds", json::parse(R"([{"type":"direct","bind_interface":"x"}])")), kV4},
  };
  for (const auto& c : cases) {
    auto r = patch_config_for_egress(c.config, c.policy);
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(json_strictly_equal(*r, c.config)) << c.name << ": " << r->dump();
  }
  for (const json& not_object : {json::array(), json("x"), json(1), json(nullptr)}) {
    auto r = patch_config_for_egress(not_object, kBound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "configuration must be a JSON object");
  }
}

TEST(ConfigPatch, BindsOnlyPlainDirectOutbounds) {
  json c = tun_config();
  // A "route" of the wrong type cannot pin an interface, so patching must still go ahead.
  c["route"] = "not an object";
  // Only the first entry is plain. The others fail on an existing key, a key that is present but
  // null, another type, and an entry that is not an object.
  c["outbounds"] = json::parse(R"([
    {"type": "direct", "tag": "d"},
    {"type": "direct", "bind_interface": "Wi-Fi"},
    {"type": "direct", "network_strategy": null},
    {"type": "selector", "tag": "s"},
    "direct"
  ])");
  // Kept from before the call, to compare both the skipped outbounds and the argument itself
  // afterwards.
  const json input = c;
  auto r = patch_config_for_egress(c, kBound);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["outbounds"][0],
            json::parse(R"({"type":"direct","tag":"d","bind_interface":"Ethernet","inet6_bind_address":"2001:db8::1:0:0:1"})"));
  for (int i = 1; i < 5; ++i) EXPECT_EQ((*r)["outbounds"][i], input["outbounds"][i]) << i;
  EXPECT_EQ(c, input) << "the input is untouched";

  // Fed back, the result comes back unchanged, and two calls agree.
  auto again = patch_config_for_egress(*r, kBound);
  // The first outbound now has "bind_interface", so the second pass finds no plain one left.
  ASSERT_TRUE(again);
  EXPECT_TRUE(json_strictly_equal(*again, *r));
  EXPECT_TRUE(json_strictly_equal(*patch_config_for_egress(c, kBound), *r));
}

// Covers the four shapes of "dns": an object keeps its servers and gets the new strategy, a
// missing or null one is created, and a string is left alone.
TEST(ConfigPatch, FallbackSetsTheDnsStrategy) {
  auto r = patch_config_for_egress(tun_config(), kV4);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["dns"], json::parse(R"({"servers":[{"address":"local"}],"strategy":"ipv4_only"})"));
  // The fallback works through DNS only; the outbounds must not gain any binding.
  EXPECT_EQ((*r)["outbounds"], tun_config()["outbounds"]);

  json no_dns = tun_config();
  no_dns.erase("dns");
  EXPECT_EQ((*patch_config_for_egress(no_dns, kV4))["dns"], json::parse(R"({"strategy":"ipv4_only"})"));
  json null_dns = tun_config();
  null_dns["dns"] = nullptr;
  EXPECT_EQ((*patch_config_for_egress(null_dns, kV4))["dns"], json::parse(R"({"strategy":"ipv4_only"})"));
  json odd_dns = tun_config();
  odd_dns["dns"] = "local";
  auto odd = patch_config_for_egress(odd_dns, kV4);
  ASSERT_TRUE(odd);
  EXPECT_TRUE(json_strictly_equal(*odd, odd_dns));
}

// The parser stores 1 as unsigned and 1.0 as floating, so they differ here despite their equal
// value. Array order matters as well.
TEST(ConfigPatch, StrictEqualityAndTunNames) {
  EXPECT_FALSE(json_strictly_equal(json::parse("1"), json::parse("1.0")));
  EXPECT_FALSE(json_strictly_equal(json::parse("-1"), json(static_cast<std::uint64_t>(1))));
  EXPECT_TRUE(json_strictly_equal(json::parse(R"({"a":[1,2.5,"x"]})"), json::parse(R"({"a":[1,2.5,"x"]})")));
  EXPECT_FALSE(json_strictly_equal(json::parse("[1,2]"), json::parse("[2,1]")));

  // Six inbounds give two names: those without a name, with a type in another case, with a numeric
  // name or that are not objects add nothing, and the repeated "a" stays.
  EXPECT_EQ(collect_tun_interface_names(json::parse(
                R"({"inbounds":[{"type":"tun","interface_name":"a"},{"type":"tun"},{"type":"tun","interface_name":"a"},
                   {"type":"Tun","interface_name":"b"},{"type":"tun","interface_name":1},"tun"]})")),
            (std::vector<std::string>{"a", "a"}));
  // Wrongly shaped input gives an empty list instead of an exception, down to a root that is an
  // array.
  EXPECT_TRUE(collect_tun_interface_names(json::parse(R"({"inbounds":{"type":"tun"}})")).empty());
  EXPECT_TRUE(collect_tun_interface_names(json::parse(R"({})")).empty());
  EXPECT_TRUE(collect_tun_interface_names(json::parse(R"([1])")).empty());
}

}  // namespace
}  // namespace tavrix::core::egress
