/*
 * Checks the two-sighting rule at two levels: directly on track_egress_change with a slot held by
 * the test, and through observe_egress with fake tables and a scripted probe. Each scripted case
 * fixes what the probes answer and what the second discovery finds, then compares the result and
 * the previous policy each probe was given.
 */
#include "core/egress/observation.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "support/fakes/fake_egress_tables.hpp"
#include "support/fakes/run_task.hpp"

namespace tavrix::core::egress {
namespace {

using nlohmann::json;
using Obs = std::optional<EgressPolicy>;

EgressPolicy bound(const char* address, const char* name = "eth") {
  return EgressPolicy::bound_source(name, *platform::parse_ipv6(address));
}

TEST(TrackEgressChange, ConfirmsOnTheSecondEqualSighting) {
  platform::DefaultEgress e;
  e.fingerprint = "fp1";
  std::optional<PendingEgressChange> slot;
  const auto in_effect = EgressPolicy::system_default();
  EXPECT_EQ(track_egress_change(slot, e, EgressPolicy::ipv4_fallback(), in_effect), std::nullopt);
  ASSERT_TRUE(slot);
  EXPECT_EQ(track_egress_change(slot, e, EgressPolicy::ipv4_fallback(), in_effect), EgressPolicy::ipv4_fallback());
  EXPECT_FALSE(slot) << "a confirmation empties the slot";

  // Fills the slot again, since only a pending sighting can show that the next call clears it.
  track_egress_change(slot, e, EgressPolicy::ipv4_fallback(), in_effect);
  EXPECT_EQ(track_egress_change(slot, e, std::nullopt, in_effect), std::nullopt);
  EXPECT_FALSE(slot) << "no decision starts the count again";
  track_egress_change(slot, e, EgressPolicy::ipv4_fallback(), in_effect);
  // The answer equals the policy in effect, so there is nothing to change, and the pending
  // fallback is dropped too.
  EXPECT_EQ(track_egress_change(slot, e, in_effect, in_effect), std::nullopt);
  EXPECT_FALSE(slot) << "the policy in effect starts the count again";
}

TEST(ObserveEgress, ReturnsAPolicyOnlyWhenBothAttemptsAgree) {
  struct Case {
    const char* name;
    std::vector<Obs> observations;
    bool second_fingerprint_differs;
    bool second_discovery_fails;
    Obs want;
  };
  // Only the first case has two equal sightings on one fingerprint that differ from
  // system_default. With different addresses the second answer merely replaces the first in the
  // slot, and no third attempt comes to confirm it.
  const std::vector<Case> cases = {
      {"same bound source twice", {bound("2001:db8::1"), bound("2001:db8::1")}, false, false, bound("2001:db8::1")},
      {"different addresses", {bound("2001:db8::1"), bound("2001:db8::2")}, false, false, std::nullopt},
      {"fallback then nothing", {EgressPolicy::ipv4_fallback(), std::nullopt}, false, false, std::nullopt},
      {"nothing then fallback", {std::nullopt, EgressPolicy::ipv4_fallback()}, false, false, std::nullopt},
      {"the current policy twice", {EgressPolicy::system_default(), EgressPolicy::system_default()}, false, false,
       std::nullopt},
      {"another fingerprint the second time", {bound("2001:db8::1"), bound("2001:db8::1")}, true, false,
       std::nullopt},
      {"no egress the second time", {bound("2001:db8::1"), bound("2001:db8::1")}, false, true, std::nullopt},
  };
  util::Runtime rt(2, 1);
  for (const auto& c : cases) {
    auto tables = test::FakeEgressTables::one_egress(5);
    tables.before_discovery = [&](test::FakeEgressTables& t) {
      // The count already includes the discovery in progress, so 2 is the second attempt. Another
      // next hop gives another fingerprint, and the equal policy then counts as a first sighting.
      if (t.reads == 2 && c.second_fingerprint_differs) t.route_rows[0].next_hop.bytes[3] = 2;
      if (t.reads == 2 && c.second_discovery_fails) t.route_rows.clear();
    };
    // Each probe takes one answer from the front. When the second discovery finds no egress, one
    // answer is left over.
    std::deque<Obs> script(c.observations.begin(), c.observations.end());
    std::vector<Obs> previous_seen;
    EgressProbing probing{tables, [&](platform::DefaultEgress, Obs previous) -> util::Task<Obs> {
                            previous_seen.push_back(previous);
                            Obs o = script.front();
                            script.pop_front();
                            co_return o;
                          }};
    auto got = test::run_task(rt, observe_egress(probing, json::parse(R"({"inbounds":{}})"),
                                                 EgressPolicy::system_default()));
    EXPECT_EQ(observation_text(got), observation_text(c.want)) << c.name;
    ASSERT_FALSE(previous_seen.empty()) << c.name;
    EXPECT_EQ(previous_seen[0], EgressPolicy::system_default()) << c.name;
    // Left out when the second probe did not run, and when the first was undecided: previous then
    // stays at system_default.
    if (previous_seen.size() == 2 && c.observations[0])
      EXPECT_EQ(previous_seen[1], c.observations[0]) << c.name << ": a decision becomes the previous policy";
  }
}

TEST(ObserveEgress, NoEgressEndsAtOnce) {
  util::Runtime rt(2, 1);
  auto tables = test::FakeEgressTables::one_egress(5);
  tables.route_rows.clear();
  int probes = 0;
  EgressProbing probing{tables, [&](platform::DefaultEgress, Obs) -> util::Task<Obs> {
                          ++probes;
                          co_return std::nullopt;
                        }};
  EXPECT_EQ(test::run_task(rt, observe_egress(probing, json::object(), EgressPolicy::system_default())),
            std::nullopt);
  // One read and no probe: a failed discovery returns at once and does not use up the second
  // attempt.
  EXPECT_EQ(tables.reads, 1);
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace tavrix::core::egress
