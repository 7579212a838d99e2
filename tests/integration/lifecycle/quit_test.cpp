// The quit routine and the clean-up at exit, with the stand-in engine running in SystemProxy mode.
#include "app/quit.hpp"

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "engine_harness.hpp"

namespace tavrix::app {
namespace {

using core::ProxyMode;
using core::engine::EngineStateKind;
using test::EngineHarness;

constexpr std::string_view kEngineTarget = "velmo_sing_box_lib::engine";

TEST(Quit, StopsTheEngineClearsTheSystemProxyAndExitsWithZero) {
  EngineHarness h;
  AppLifecycle lifecycle(h.app, h.control);
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  ASSERT_TRUE(h.proxy_on());
  EXPECT_EQ(h.proxy_server(), fmt::format("127.0.0.1:{}", h.proxy_port));
  const auto pid = h.engine_pid();
  ASSERT_TRUE(pid);

  std::vector<int> exit_requests;
  quit_application_blocking(h.app, &h.control, [&](int code) { exit_requests.push_back(code); });

  EXPECT_EQ(exit_requests, std::vector<int>{0});
  EXPECT_EQ(h.state().kind, EngineStateKind::Idle);
  EXPECT_FALSE(h.proxy_on());
  EXPECT_FALSE(h.control.runtime().process_manager_snapshot().mode);
  EXPECT_TRUE(h.events.has("status-changed", nullptr));
  // The engine's end reaches the process monitor; then the process is gone.
  ASSERT_TRUE(h.events.wait([&] { return h.events.payloads("status-changed").size() >= 2; }));
  EXPECT_TRUE(test::process_gone(*pid));

  // Opening line, the stop's lines, the two closing lines, in this order.
  auto shell = test::messages(h.logs, kShellCommandsTarget);
  EXPECT_EQ(shell, (std::vector<std::string>{"Quitting application...", "Proxy stopped successfully.",
                                              "Application stopped successfully."}));

  // The exit run event finds nothing recorded and nothing left to retry.
  lifecycle.on_exit();
  auto engine_lines = test::messages(h.logs, kEngineTarget);
  ASSERT_FALSE(engine_lines.empty());
  EXPECT_EQ(engine_lines.back(), "Skipping system proxy cleanup on shutdown; engine mode None did not set it");
  EXPECT_FALSE(h.proxy_on());
}

TEST(Quit, ProxyLeftSetByAFailedClearingIsClearedAtExit) {
  EngineHarness h;
  // The first clearing fails, as WinINet might; later ones go through.
  auto real_unset = h.control.carrier().unset_proxy;
  int unset_calls = 0;
  h.control.carrier().unset_proxy = [&]() -> util::Status {
    if (unset_calls++ == 0) return util::error("clear system proxy failed: system call failed: denied");
    return real_unset();
  };
  AppLifecycle lifecycle(h.app, h.control);
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));

  std::vector<int> exit_requests;
  quit_application_blocking(h.app, &h.control, [&](int code) { exit_requests.push_back(code); });
  EXPECT_EQ(exit_requests, std::vector<int>{0});
  EXPECT_TRUE(h.events.has("backend-log", test::Json::array(
                                              {2, "Failed to unset proxy: clear system proxy failed: system call "
                                                  "failed: denied"})));
  ASSERT_TRUE(h.proxy_on());  // left pointing at the engine that is gone

  lifecycle.on_exit();
  EXPECT_FALSE(h.proxy_on());
  EXPECT_FALSE(std::filesystem::exists(h.paths().data_dir / "system-proxy-owned.json"));
}

TEST(Quit, WithAnIdleEngineOrNoEngineControlStillExitsWithZero) {
  EngineHarness h;
  for (auto* control : {&h.control, static_cast<core::engine::EngineControl*>(nullptr)}) {
    std::vector<int> exit_requests;
    quit_application_blocking(h.app, control, [&](int code) { exit_requests.push_back(code); });
    EXPECT_EQ(exit_requests, std::vector<int>{0});
  }
  EXPECT_EQ(h.events.payloads("status-changed").size(), 1u);
  EXPECT_EQ(h.state().kind, EngineStateKind::Idle);
  EXPECT_EQ(test::messages(h.logs, kShellCommandsTarget).size(), 6u);
}

}  // namespace
}  // namespace tavrix::app
