/*
 * Drives the probe with a scripted fake in place of real connects and checks which policy comes
 * out. Scripts pair an outcome with a delay for a source address, "default" or "ipv4", so the
 * order of arrival at the deciding loop is set by the delays. Further tests check the limit on
 * parallel bound attempts, the overall time limit and the text form and equality of policies. The
 * timing cases run in real time, so their delays are kept well apart.
 */
#include "core/egress/probe.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_native_egress.hpp"
#include "support/fakes/run_task.hpp"

namespace tavrix::core::egress {
namespace {

using namespace std::chrono_literals;
using Outcome = ProbeOutcome;
using Script = test::FakeNativeEgress::Script;

// Addresses from the ranges reserved for documentation, so no real host is named.
const ProbeTargets kTargets{{"[2001:db8:ff::1]:443", "[2001:db8:ff::2]:443"}, {"203.0.113.1:443", "203.0.113.2:443"}};

// The parse result is dereferenced unchecked, so pass only valid IPv6 literals.
platform::Ipv6Bytes a6(const std::string& t) { return *platform::parse_ipv6(t); }

// Builds an adapter whose sources are sorted, so attempt indexes follow address order and not the
// order written in a case.
platform::DefaultEgress egress_with(std::vector<std::string> sources) {
  platform::DefaultEgress e;
  e.name = "Ethernet";
  for (const auto& s : sources) e.ipv6_sources.push_back(a6(s));
  std::sort(e.ipv6_sources.begin(), e.ipv6_sources.end());
  e.fingerprint = "fp";
  e.if_index = 3;
  e.ipv6_if_index = 3;
  return e;
}

// Each row is one full probe run. The name in a row is printed when its expectation does not hold.
TEST(ProbeDecision, FollowsTheRuleThroughScriptedConnects) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::map<std::string, Script> scripts;
    std::optional<EgressPolicy> previous;
    std::optional<EgressPolicy> want;
  };
  // The interface name must equal the one egress_with sets: it is part of the expected policy, and
  // as a previous policy it only takes effect on a matching name.
  const auto bound = [](const char* a) { return EgressPolicy::bound_source("Ethernet", a6(a)); };
  // In the second row ::3 connects at 20 ms and opens the grace period, then ::2 connects at 60 ms
  // and replaces it through its lower index. In the fourth row the previous address ::9 moves to
  // index 1 and beats ::1, though both connect at 0 ms; in the fifth the adapter differs, so ::1
  // keeps index 1 and wins.
  const std::vector<Case> cases = {
      {"default connects during the grace of a bound success",
       {"2001:db8::1"},
       {{"2001:db8::1", {Outcome::Connected, 0ms}}, {"default", {Outcome::Connected, 100ms}}},
       std::nullopt,
       EgressPolicy::system_default()},
      {"lowest bound success inside the grace wins; failed ones do not count",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3"},
       {{"2001:db8::1", {Outcome::Failed, 0ms}},
        {"2001:db8::2", {Outcome::Connected, 60ms}},
        {"2001:db8::3", {Outcome::Connected, 20ms}},
        {"default", {Outcome::Failed, 0ms}},
        {"ipv4", {Outcome::Connected, 0ms}}},
       std::nullopt,
       bound("2001:db8::2")},
      {"a lower bound success after the grace does not win",
       {"2001:db8::1", "2001:db8::3"},
       {{"2001:db8::1", {Outcome::Connected, 1200ms}}, {"2001:db8::3", {Outcome::Connected, 0ms}},
        {"default", {Outcome::Failed, 0ms}}},
       std::nullopt,
       bound("2001:db8::3")},
      {"the previous address on the same adapter is tried first",
       {"2001:db8::1", "2001:db8::9"},
       {{"2001:db8::1", {Outcome::Connected, 0ms}}, {"2001:db8::9", {Outcome::Connected, 0ms}}},
       bound("2001:db8::9"),
       bound("2001:db8::9")},
      {"a previous address on another adapter changes nothing",
       {"2001:db8::1", "2001:db8::9"},
       {{"2001:db8::1", {Outcome::Connected, 0ms}}, {"2001:db8::9", {Outcome::Connected, 0ms}}},
       EgressPolicy::bound_source("Wi-Fi", a6("2001:db8::9")),
       bound("2001:db8::1")},
      {"no sources: failed default and connected IPv4 fall back to IPv4",
       {},
       {{"default", {Outcome::Failed, 0ms}}, {"ipv4", {Outcome::Connected, 0ms}}},
       std::nullopt,
       EgressPolicy::ipv4_fallback()},
      {"an inconclusive default gives no decision",
       {},
       {{"default", {Outcome::Inconclusive, 0ms}}, {"ipv4", {Outcome::Connected, 0ms}}},
       std::nullopt,
       std::nullopt},
      {"one inconclusive bound attempt prevents the fallback",
       {"2001:db8::1", "2001:db8::2"},
       {{"default", {Outcome::Failed, 0ms}}, {"ipv4", {Outcome::Connected, 0ms}},
        {"2001:db8::1", {Outcome::Failed, 0ms}}, {"2001:db8::2", {Outcome::Inconclusive, 0ms}}},
       std::nullopt,
       std::nullopt},
      {"every bound attempt failed: IPv4 fallback",
       {"2001:db8::1", "2001:db8::2"},
       {{"default", {Outcome::Failed, 0ms}}, {"ipv4", {Outcome::Connected, 30ms}},
        {"2001:db8::1", {Outcome::Failed, 0ms}}, {"2001:db8::2", {Outcome::Failed, 10ms}}},
       std::nullopt,
       EgressPolicy::ipv4_fallback()},
      {"nothing works: no decision",
       {"2001:db8::1"},
       {},
       std::nullopt,
       std::nullopt},
  };
  util::Runtime rt(2, 1);
  ProbeTimings timings;
  // Long enough to take in the default connect at 100 ms, which the usual 50 ms would miss, and
  // short enough to shut out the bound success at 1200 ms.
  timings.success_grace = 300ms;
  for (const auto& c : cases) {
    auto fake = std::make_shared<test::FakeNativeEgress>();
    fake->scripts = c.scripts;
    auto got = test::run_task(rt, probe_egress(egress_with(c.sources), fake, c.previous, kTargets, timings));
    EXPECT_EQ(observation_text(got), observation_text(c.want)) << c.name;
  }
}

// Twenty sources make 22 attempts with the default and IPv4 ones, and two targets each give 44
// connects. The cap of eight comes from the default ProbeTimings.
TEST(ProbeDecision, RunsAtMostEightBoundAttemptsAtOnce) {
  std::vector<std::string> sources;
  // The decimal digits are read as hexadecimal groups, so "10" means 0x10; the twenty addresses
  // are still distinct.
  for (int i = 1; i <= 20; ++i) sources.push_back("2001:db8::" + std::to_string(i));
  auto fake = std::make_shared<test::FakeNativeEgress>();
  // Failed is needed for the exact connect count: a success would cancel its sibling and could end
  // the probe before later sources start. Three rounds of 30 ms stay far below the overall limit.
  for (const auto& s : sources) fake->scripts[s] = {Outcome::Failed, 30ms};
  fake->scripts["default"] = {Outcome::Failed, 0ms};
  fake->scripts["ipv4"] = {Outcome::Connected, 0ms};
  util::Runtime rt(4, 1);
  auto got = test::run_task(rt, probe_egress(egress_with(sources), fake, std::nullopt, kTargets));
  EXPECT_EQ(observation_text(got), "Some(Ipv4Fallback)");
  EXPECT_EQ(fake->max_bound_at_once(), 8u);
  EXPECT_EQ(fake->connects(), 2u * 22u) << "every attempt connects to both targets";
}

// Both attempts are scripted for 60 s and there are no bound sources, so the 200 ms deadline is
// the first report to reach the loop.
TEST(ProbeDecision, TheOverallLimitGivesNoDecision) {
  auto fake = std::make_shared<test::FakeNativeEgress>();
  fake->scripts["default"] = {Outcome::Connected, 60s};
  fake->scripts["ipv4"] = {Outcome::Connected, 60s};
  ProbeTimings timings;
  timings.overall = 200ms;
  util::Runtime rt(2, 1);
  const auto got = test::run_task(rt, probe_egress(egress_with({}), fake, std::nullopt, kTargets, timings));
  EXPECT_EQ(got, std::nullopt);
}

TEST(EgressPolicyText, WritesTheDebugForm) {
  EXPECT_EQ(observation_text(std::nullopt), "None");
  EXPECT_EQ(observation_text(EgressPolicy::ipv4_fallback()), "Some(Ipv4Fallback)");
  EXPECT_EQ(policy_text(EgressPolicy::system_default()), "SystemDefault");
  // Quotes and backslashes in the interface name are escaped. The address has two equally long
  // runs of zero groups, and only the first is shortened to "::".
  EXPECT_EQ(policy_text(EgressPolicy::bound_source("Eth \"1\"\\", a6("2001:db8:0:0:1:0:0:1"))),
            "BoundSource { interface: \"Eth \\\"1\\\"\\\\\", address: 2001:db8::1:0:0:1 }");
  // Policies of the same kind and interface still differ when their addresses do.
  EXPECT_NE(EgressPolicy::bound_source("a", a6("2001:db8::1")), EgressPolicy::bound_source("a", a6("2001:db8::2")));
  EXPECT_EQ(EgressPolicy::ipv4_fallback(), EgressPolicy::ipv4_fallback());
}

}  // namespace
}  // namespace tavrix::core::egress
