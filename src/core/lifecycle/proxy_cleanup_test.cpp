// The clean-up at exit and session end with the "set by us, not yet cleared" mark, over the
// in-memory system proxy.
#include "core/lifecycle/proxy_cleanup.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fakes/fake_system_proxy.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::lifecycle {
namespace {

using test::FakeSystemProxy;
constexpr auto kProxyOn = platform::kProxyTypeDirect | platform::kProxyTypeProxy;

// Reads the LAN entry, which std::nullopt selects, and tests the proxy flag alone, so an entry
// left with just the direct flag counts as off even though its server text is still there.
bool proxy_on(FakeSystemProxy& fake) { return (fake.stored(std::nullopt).flags & platform::kProxyTypeProxy) != 0; }

// Clearing has two independent grounds: a recorded mode of SystemProxy, or a mark that still fits
// the current settings. Every case starts with the proxy on and gets its own folder, fake and
// mark, so no outcome leaks into the next.
TEST(ProxyCleanup, ClearsByRecordedModeOrByMark) {
  struct Case {
    const char* name;
    std::optional<ProxyMode> mode;
    std::optional<std::string> mark;  // the marked server, when there is a mark
    std::string current_server;       // what the LAN settings point at (proxy on)
    bool clearing_fails;
    bool proxy_on_after;
    bool mark_after;
  };
  const Case cases[] = {
      {"recorded SystemProxy, no mark", ProxyMode::SystemProxy, std::nullopt, "127.0.0.1:6789", false, false, false},
      {"recorded SystemProxy, mark removed once cleared", ProxyMode::SystemProxy, "127.0.0.1:6789", "127.0.0.1:6789",
       false, false, false},
      {"nothing recorded, no mark: left alone", std::nullopt, std::nullopt, "127.0.0.1:6789", false, true, false},
      {"TUN recorded, no mark: left alone", ProxyMode::TunProxy, std::nullopt, "127.0.0.1:6789", false, true, false},
      {"nothing recorded, mark still ours: cleared", std::nullopt, "127.0.0.1:6789", "127.0.0.1:6789", false, false,
       false},
      {"manual recorded, mark still ours: cleared", ProxyMode::ManualProxy, "127.0.0.1:7000", "127.0.0.1:7000", false,
       false, false},
      {"mark, user pointed the proxy elsewhere: left alone", std::nullopt, "127.0.0.1:6789", "10.0.0.1:3128", false,
       true, false},
      {"mark, clearing fails again: mark kept", std::nullopt, "127.0.0.1:6789", "127.0.0.1:6789", true, true, true},
      {"damaged mark, proxy on the local host: cleared", std::nullopt, "", "127.0.0.1:6789", false, false, false},
      {"damaged mark, proxy elsewhere: left alone", std::nullopt, "", "10.0.0.1:3128", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeSystemProxy fake;
    fake.set_lan({kProxyOn, c.current_server, "localhost"});
    SystemProxyMark mark(dir.path() / kProxyMarkFileName);
    if (c.mark) {
      // A mark that is present but empty chooses the damaged case: the file exists but does not
      // parse, so there is no server to compare and the outcome depends on whether the proxy
      // points at the local host.
      if (c.mark->empty()) {
        std::ofstream(mark.file()) << "{not json";
      } else {
        ASSERT_TRUE(mark.set(*c.mark));
      }
    }
    // The write failure is armed once the starting settings are in place. The proxy then stays on
    // and the mark must survive, so that a later run can try again.
    if (c.clearing_fails) fake.fail(FakeSystemProxy::Op::Write, "system call failed: access denied");
    ProxyCleanup cleanup(fake, mark, [&] { return c.mode; });
    cleanup.cleanup_on_shutdown();
    EXPECT_EQ(proxy_on(fake), c.proxy_on_after);
    EXPECT_EQ(mark.read().has_value(), c.mark_after);
    // Clearing switches only the flags; the stored server text stays.
    EXPECT_EQ(fake.stored(std::nullopt).proxy_server, c.current_server);
  }
}

// track() has to wrap the functions it finds in the carrier: the calls below still reach the
// lambdas of this test, while the mark changes around them.
TEST(ProxyCleanup, MarkFollowsTheCarriersSetAndSuccessfulUnset) {
  test::TempDir dir;
  FakeSystemProxy fake;
  SystemProxyMark mark(dir.path() / kProxyMarkFileName);
  ProxyCleanup cleanup(fake, mark, [] { return std::optional<ProxyMode>(); });
  engine::EngineCarrier carrier;
  // Filled inside the set function, so it holds the mark as it stood at the moment of setting;
  // reading the mark after the call could not prove the order.
  std::optional<std::string> mark_seen_by_set;
  bool unset_fails = true;
  carrier.set_proxy = [&](std::uint16_t) {
    mark_seen_by_set = mark.read();
    return util::Status{};
  };
  carrier.unset_proxy = [&]() -> util::Status {
    if (unset_fails) return util::error("clear system proxy failed: denied");
    return {};
  };
  cleanup.track(carrier);

  ASSERT_TRUE(carrier.set_proxy(6790));
  // Written before the proxy is set, so that a crash in between leaves the mark.
  EXPECT_EQ(mark_seen_by_set, "127.0.0.1:6790");

  // A failed unset may leave the proxy on, so the mark stays for a later clean-up; the second
  // call, with unset_fails now false, removes it.
  EXPECT_FALSE(carrier.unset_proxy());
  EXPECT_EQ(mark.read(), "127.0.0.1:6790");
  unset_fails = false;
  EXPECT_TRUE(carrier.unset_proxy());
  EXPECT_EQ(mark.read(), std::nullopt);
}

TEST(ProxyCleanup, LogsTheSkipLineWithTheRecordedMode) {
  test::LogCapture logs;
  test::TempDir dir;
  FakeSystemProxy fake;
  SystemProxyMark mark(dir.path() / kProxyMarkFileName);
  // Both pairs spell out std::optional<ProxyMode> because the elements of a braced list in a
  // range-for must have one type.
  for (auto [mode, text] : {std::pair{std::optional<ProxyMode>(), "None"},
                            std::pair{std::optional<ProxyMode>(ProxyMode::TunProxy), "Some(TunProxy)"}}) {
    ProxyCleanup cleanup(fake, mark, [mode = mode] { return mode; });
    cleanup.cleanup_on_shutdown();
    auto lines = logs.matching("velmo_sing_box_lib::engine",
                               fmt::format("Skipping system proxy cleanup on shutdown; engine mode {} did not set it", text));
    EXPECT_EQ(lines.size(), 1u) << text;
  }
  EXPECT_TRUE(fake.writes().empty());
}

// What a run that was killed while connected leaves behind is repaired by the next start.
TEST(ProxyCleanup, StartRepairsTheProxyAnEarlierRunLeftOn) {
  struct Case {
    const char* name;
    std::optional<std::string> mark;
    std::string current_server;
    bool proxy_on_before;
    bool clearing_fails;
    // The return value of the repair, which is separate from the end state of the proxy: when the
    // proxy is already off it is false, as nothing was cleared, although the mark is removed.
    bool cleared;
    bool proxy_on_after;
    bool mark_after;
  };
  const Case cases[] = {
      {"no mark: nothing looked at", std::nullopt, "127.0.0.1:6789", true, false, false, true, false},
      {"mark, proxy still ours: cleared", "127.0.0.1:6789", "127.0.0.1:6789", true, false, true, false, false},
      {"damaged mark, proxy on the local host: cleared", "", "127.0.0.1:7000", true, false, true, false, false},
      {"mark, user pointed the proxy elsewhere: left alone", "127.0.0.1:6789", "10.0.0.1:3128", true, false, false,
       true, false},
      {"mark, proxy already off: mark removed", "127.0.0.1:6789", "127.0.0.1:6789", false, false, false, false, false},
      {"mark, clearing fails: mark kept for the next try", "127.0.0.1:6789", "127.0.0.1:6789", true, true, false, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::TempDir dir;
    FakeSystemProxy fake;
    // An entry that is switched off still carries the server text, so a matching address alone
    // must not count as a proxy to clear.
    fake.set_lan({c.proxy_on_before ? kProxyOn : platform::kProxyTypeDirect, c.current_server, "localhost"});
    SystemProxyMark mark(dir.path() / kProxyMarkFileName);
    if (c.mark) {
      if (c.mark->empty()) {
        std::ofstream(mark.file()) << "{not json";
      } else {
        ASSERT_TRUE(mark.set(*c.mark));
      }
    }
    if (c.clearing_fails) fake.fail(FakeSystemProxy::Op::Write, "system call failed: access denied");
    EXPECT_EQ(repair_proxy_left_behind(fake, mark), c.cleared);
    EXPECT_EQ(proxy_on(fake), c.proxy_on_after);
    EXPECT_EQ(mark.read().has_value(), c.mark_after);
    // A mark that is found, even a damaged one, is announced exactly once; without a mark this
    // line must not appear.
    EXPECT_EQ(logs.matching("velmo_sing_box_lib::engine", "[sysproxy-mark] the system proxy set by an earlier run").size(),
              c.mark ? 1u : 0u);
    EXPECT_EQ(logs.matching("velmo_sing_box_lib::engine", "[sysproxy-mark] System proxy left by an earlier run unset at start")
                  .size(),
              c.cleared ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavrix::core::lifecycle
