#include "core/net/dns_race.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/net/dns_message.hpp"
#include "support/fakes/net_log_capture.hpp"
#include "support/fakes/loopback_dns_server.hpp"
#include "support/fakes/run_task.hpp"

namespace tavrix::core::net {
namespace {

using namespace std::chrono_literals;
using test::DnsBehaviour;
using test::DnsStandIn;

std::string ok_line(const std::string& a) { return fmt::format("✓ DNS {:<20} responded successfully, latency: ", a); }
std::string failed_line(const std::string& a) { return fmt::format("✗ DNS {:<20} failed or timed out", a); }
std::string selected_line(const std::string& a) { return fmt::format("✓ DNS {:<20} is selected as the optimal server", a); }

class DnsRaceTest : public ::testing::Test {
 protected:
  DnsRace race_for(const test::DnsStandInGroup& group, const std::vector<DnsStandIn>& specs,
                   std::chrono::milliseconds timeout = 300ms) {
    DnsRace r;
    for (const auto& s : specs) r.candidates.push_back(s.address);
    r.default_server = "127.0.0.250";
    r.port = group.port();
    r.probe_timeout = timeout;
    return r;
  }
  std::string run_race(DnsRace r) {
    return test::run_task(runtime_, find_optimal_dns_server(runtime_.executor(), std::move(r)));
  }

  // Probes go on after the race has answered; each one that sent its query ends with a line.
  void wait_for_probe_lines(const std::vector<DnsStandIn>& specs) {
    auto all_done = [&] {
      for (const auto& s : specs) {
        if (logs_.starting_with(ok_line(s.address)).empty() && logs_.starting_with(failed_line(s.address)).empty())
          return false;
      }
      return true;
    };
    for (int i = 0; i < 500 && !all_done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(all_done()) << logs_.dump();
  }

  test::NetLogCapture logs_;
  util::Runtime runtime_{4, 2};
};

TEST_F(DnsRaceTest, FirstValidReplyWins) {
  if (auto gap = test::loopback_alias_gap()) GTEST_SKIP() << *gap;
  struct Case {
    const char* name;
    std::vector<DnsStandIn> servers;
    std::string want;
  };
  const Case cases[] = {
      {"fastest of several",
       {{"127.0.0.2", DnsBehaviour::Answer, 150ms}, {"127.0.0.3", DnsBehaviour::Answer, 0ms},
        {"127.0.0.4", DnsBehaviour::Silent}},
       "127.0.0.3"},
      {"error replies without answers still win",
       {{"127.0.0.5", DnsBehaviour::NoAnswers, 0ms}, {"127.0.0.6", DnsBehaviour::Silent}},
       "127.0.0.5"},
      {"wrong id and short replies lose to a slower good one",
       {{"127.0.0.7", DnsBehaviour::WrongId, 0ms}, {"127.0.0.8", DnsBehaviour::Short, 0ms},
        {"127.0.0.9", DnsBehaviour::Answer, 80ms}},
       "127.0.0.9"},
      {"nobody answers: the default",
       {{"127.0.0.10", DnsBehaviour::Silent}, {"127.0.0.11", DnsBehaviour::WrongId}, {"127.0.0.12", DnsBehaviour::Short}},
       "127.0.0.250"},
  };
  for (const auto& c : cases) {
    test::DnsStandInGroup group(c.servers);
    EXPECT_EQ(run_race(race_for(group, c.servers)), c.want) << c.name;
    wait_for_probe_lines(c.servers);
    // One probe datagram per resolver, carrying the probe query.
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      EXPECT_EQ(group.at(i).datagrams(), 1) << c.name;
      EXPECT_EQ(group.at(i).last_query(), dns_probe_query()) << c.name;
    }
  }
  EXPECT_EQ(logs_.starting_with("✗ All DNS servers failed, falling back to: 127.0.0.250         ").size(), 1u)
      << logs_.dump();
  EXPECT_EQ(logs_.starting_with(selected_line("127.0.0.3")).size(), 1u);
  EXPECT_EQ(logs_.starting_with(failed_line("127.0.0.7")).size(), 1u);
  EXPECT_EQ(logs_.starting_with(ok_line("127.0.0.2")).size(), 1u);
}

TEST_F(DnsRaceTest, UnusableCandidatesAndEmptyListFallBackQuietly) {
  DnsRace r;
  r.candidates = {"not-an-address", "::1"};  // a bare IPv6 text is not an address with a port
  r.default_server = "127.0.0.250";
  r.port = 53;
  EXPECT_EQ(run_race(r), "127.0.0.250");
  r.candidates.clear();
  EXPECT_EQ(run_race(r), "127.0.0.250");
  // Probes that never sent a query write no line of their own.
  EXPECT_FALSE(logs_.any_containing("failed or timed out"));
}

TEST_F(DnsRaceTest, SlowerProbesFinishAndLogAfterTheAnswer) {
  if (auto gap = test::loopback_alias_gap()) GTEST_SKIP() << *gap;
  std::vector<DnsStandIn> specs{{"127.0.0.13", DnsBehaviour::Answer, 0ms}, {"127.0.0.14", DnsBehaviour::Answer, 60ms},
                                {"127.0.0.15", DnsBehaviour::Silent}};
  {
    test::DnsStandInGroup group(specs);
    EXPECT_EQ(run_race(race_for(group, specs, 200ms)), "127.0.0.13");
    wait_for_probe_lines(specs);
  }
  EXPECT_EQ(logs_.starting_with(ok_line("127.0.0.14")).size(), 1u);
  EXPECT_EQ(logs_.starting_with(failed_line("127.0.0.15")).size(), 1u);
  EXPECT_EQ(logs_.starting_with(selected_line("127.0.0.13")).size(), 1u);
  // The winner was selected before the slower probe's own line was written.
  const auto lines = logs_.lines();
  const auto pos = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const test::NetLogLine& l) { return l.text.rfind(prefix, 0) == 0; });
  };
  EXPECT_LT(pos(selected_line("127.0.0.13")), pos(ok_line("127.0.0.14")));
}

TEST_F(DnsRaceTest, LookupReadsTheARecord) {
  if (auto gap = test::loopback_alias_gap()) GTEST_SKIP() << *gap;
  std::vector<DnsStandIn> specs{{"127.0.0.16", DnsBehaviour::Answer, 0ms, {198, 51, 100, 7}},
                                {"127.0.0.17", DnsBehaviour::NoAnswers}, {"127.0.0.18", DnsBehaviour::Silent}};
  test::DnsStandInGroup group(specs);
  auto lookup = [&](std::string host, std::string server) {
    return test::run_task(runtime_, resolve_a_record(std::move(host), std::move(server), group.port(), 200ms));
  };
  EXPECT_EQ(lookup("sub.example.test", "127.0.0.16"), (std::array<std::uint8_t, 4>{198, 51, 100, 7}));
  EXPECT_EQ(group.at(0).last_query(), build_dns_query("sub.example.test"));
  EXPECT_FALSE(lookup("sub.example.test", "127.0.0.17"));
  EXPECT_FALSE(lookup("sub.example.test", "127.0.0.18"));
  EXPECT_FALSE(lookup("sub.example.test.", "127.0.0.16"));  // cannot be encoded: nothing sent
  EXPECT_FALSE(lookup("sub.example.test", "::1"));
  EXPECT_FALSE(lookup("sub.example.test", "[::1]"));  // nothing listens there
  EXPECT_EQ(group.at(0).datagrams(), 1);
}

// A resolver address on which nothing listens: the system answers the query with an ICMP
// port-unreachable, which the probe's connected socket reports on its next receive (Linux:
// connection refused; Windows: connection reset). The race and the lookup go on as if that
// resolver had been silent, and it fails at once instead of waiting out its time.
class DnsRaceUnreachable : public DnsRaceTest {
 protected:
  // The working resolver is on 127.0.0.1 (the one loopback address Wine binds as asked); nothing
  // listens on 127.0.0.23 and 127.0.0.25 at its port.
  DnsRace race(std::vector<std::string> candidates) const {
    DnsRace r;
    r.candidates = std::move(candidates);
    r.default_server = "127.0.0.250";
    r.port = group_.port();
    r.probe_timeout = 3000ms;
    return r;
  }
  std::optional<std::array<std::uint8_t, 4>> lookup(const std::string& server) {
    return test::run_task(runtime_, resolve_a_record("sub.example.test", server, group_.port(), 3000ms));
  }
  test::DnsStandInGroup group_{{{"127.0.0.1", DnsBehaviour::Answer, 150ms, {198, 51, 100, 9}}}};
};

TEST_F(DnsRaceUnreachable, TheOtherResolversStillAnswer) {
  EXPECT_EQ(run_race(race({"127.0.0.23", "127.0.0.1"})), "127.0.0.1");
  EXPECT_EQ(lookup("127.0.0.1"), (std::array<std::uint8_t, 4>{198, 51, 100, 9}));
  EXPECT_EQ(group_.at(0).datagrams(), 2);
}

TEST_F(DnsRaceUnreachable, TheUnreachableResolverFailsAtOnce) {
  if (auto gap = test::port_unreachable_gap()) GTEST_SKIP() << *gap;
  auto elapsed = [t0 = std::chrono::steady_clock::now()]() mutable {
    const auto d = std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    return d;
  };
  EXPECT_EQ(run_race(race({"127.0.0.23", "127.0.0.1"})), "127.0.0.1");
  EXPECT_LT(elapsed(), 1500ms);
  // The unreachable one had failed before the slower resolver answered.
  const auto lines = logs_.lines();
  const auto pos = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const test::NetLogLine& l) { return l.text.rfind(prefix, 0) == 0; });
  };
  ASSERT_NE(pos(failed_line("127.0.0.23")), lines.end()) << logs_.dump();
  EXPECT_LT(pos(failed_line("127.0.0.23")), pos(selected_line("127.0.0.1")));

  // None listens: the default, long before the probe time.
  elapsed();
  EXPECT_EQ(run_race(race({"127.0.0.23", "127.0.0.25"})), "127.0.0.250");
  EXPECT_LT(elapsed(), 1500ms);
  EXPECT_FALSE(lookup("127.0.0.23"));
  EXPECT_LT(elapsed(), 1500ms);
}

// A datagram that does not answer the query (a forged or stray one: another ID, another
// question, no response bit) is ignored by both kinds of lookup, which keep waiting for the
// answer; a resolver that sends nothing else leaves the lookup without one.
TEST_F(DnsRaceTest, RepliesToAnotherQueryAreIgnoredByEveryLookup) {
  const std::array<std::uint8_t, 4> real{198, 51, 100, 7};
  struct Kind {
    const char* name;
    // The address the lookup settles on through resolver 127.0.0.x, or "none".
    std::function<std::string(const test::DnsStandInGroup&, const std::string&)> run;
  };
  const Kind kinds[] = {
      {"resolver race",
       [&](const test::DnsStandInGroup& g, const std::string& server) {
         DnsRace r;
         r.candidates = {server};
         r.default_server = "none";
         r.port = g.port();
         r.probe_timeout = 300ms;
         return run_race(std::move(r));
       }},
      {"A lookup",
       [&](const test::DnsStandInGroup& g, const std::string& server) {
         auto a = test::run_task(runtime_, resolve_a_record("sub.example.test", server, g.port(), 300ms));
         return a ? fmt::format("{}.{}.{}.{}", (*a)[0], (*a)[1], (*a)[2], (*a)[3]) : std::string("none");
       }},
  };
  struct Case {
    DnsBehaviour behaviour;
    const char* name;
    bool answered;  // the resolver's proper answer arrives too
  };
  const Case cases[] = {
      {DnsBehaviour::WrongId, "another ID", false},
      {DnsBehaviour::WrongQuestion, "another question", false},
      {DnsBehaviour::NotAResponse, "no response bit", false},
      {DnsBehaviour::ForgedFirst, "a forged reply before the answer", true},
  };
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", kind.name, c.name));
      std::vector<DnsStandIn> specs{{"127.0.0.1", c.behaviour, 0ms, real}};
      test::DnsStandInGroup group(specs);
      const std::string got = kind.run(group, "127.0.0.1");
      if (!c.answered) {
        EXPECT_EQ(got, "none");
      } else {
        EXPECT_EQ(got, std::string(kind.name) == "resolver race" ? "127.0.0.1" : "198.51.100.7");
      }
      EXPECT_EQ(group.at(0).datagrams(), 1);
    }
  }
}

TEST(DnsReply, AnswersOnlyItsOwnQuery) {
  const auto query = *build_dns_query("Sub.Example.test");
  auto reply = query;
  reply[2] |= 0x80;
  EXPECT_TRUE(dns_reply_answers(reply, query));
  auto upper = reply;
  upper[13] = 's';  // "sub.Example.test": letters compare without case
  EXPECT_TRUE(dns_reply_answers(upper, query));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"another ID", [](auto& r) { r[1] ^= 1; }},
      {"a query, not a response", [](auto& r) { r[2] &= 0x7F; }},
      {"two questions", [](auto& r) { r[5] = 2; }},
      {"another name", [](auto& r) { r[14] = 'z'; }},
      {"another type", [](auto& r) { r[r.size() - 3] = 28; }},
      {"another class", [](auto& r) { r[r.size() - 1] = 3; }},
      {"cut short", [](auto& r) { r.pop_back(); }},
      {"only a header", [](auto& r) { r.resize(12); }},
  };
  for (const auto& c : cases) {
    auto r = reply;
    c.spoil(r);
    EXPECT_FALSE(dns_reply_answers(r, query)) << c.name;
  }
  EXPECT_FALSE(dns_reply_answers(reply, dns_probe_query()));
}

TEST(DnsLatency, FormatsInTheLargestWholeUnit) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(format_latency(nanoseconds(23'456'700)), "23.4567ms");
  EXPECT_EQ(format_latency(nanoseconds(1'200'000'000)), "1.2s");
  EXPECT_EQ(format_latency(nanoseconds(2'000'000)), "2ms");
  EXPECT_EQ(format_latency(nanoseconds(1'500)), "1.5µs");
  EXPECT_EQ(format_latency(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_latency(nanoseconds(0)), "0ns");
  EXPECT_EQ(format_latency(nanoseconds(1'000'000'001)), "1.000000001s");
}

}  // namespace
}  // namespace tavrix::core::net
