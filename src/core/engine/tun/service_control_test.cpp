/*
 * Tests ServiceControl against a real ServiceClient that talks to a fake service manager, with the
 * application and service folders in a temporary directory. The elevated helper is a function that
 * records its calls and, for an installation, runs the client's own installation in this process,
 * so a later freshness check sees its effect. The tests then compare three records: helper calls,
 * service starts and captured log lines. Both restart and crash restore sleep for real, so tests
 * that reach their polling pass short limits.
 */
#include "core/engine/tun/service_control.hpp"

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/fakes/fake_service_manager.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HelperCall {
  std::string verb;
  std::vector<std::string> args;
};

// The member order matters: app and folder are built from dir, and engine from app. The lambdas
// capture this, so a fixture must stay where it was constructed; control comes last and is
// destroyed first, while all that it refers to still exists.
struct ControlFixture {
  test::LogCapture logs;
  test::TempDir dir;
  fs::path app = dir.path() / "app";
  fs::path folder = dir.path() / "service";
  fs::path engine = platform::executable_path(app, "sing-box");
  std::shared_ptr<test::FakeService> service = std::make_shared<test::FakeService>();
  std::shared_ptr<ServiceClient> client;
  std::vector<HelperCall> helper_calls;
  int helper_exit = 0;  // what the elevated run answers; it installs when 0
  std::string user = "S-1-5-21-1-2-3-1001";  // who runs the application
  std::unique_ptr<ServiceControl> control;

  explicit ControlFixture(ServiceControlSettings settings = {}) {
    fs::create_directories(app);
    auto env = ServiceClientEnv::platform_default();
    env.open_manager = test::fake_manager_opener(service);
    env.service_folder = [this]() -> util::Result<fs::path> { return folder; };
    env.create_folder = [](const fs::path& p) -> util::Status {
      fs::create_directories(p);
      return {};
    };
    // Takes the waiting out of the client's own sleeps; the polling in ServiceControl does not go
    // through this hook.
    env.sleep = [](std::chrono::milliseconds) {};
    client = std::make_shared<ServiceClient>(env);
    auto helper = [this](const std::string& verb, const std::vector<std::string>& args) -> util::Status {
      // Recorded before the answer is chosen, so a failing run is counted as well.
      helper_calls.push_back({verb, args});
      if (helper_exit != 0) return util::error(fmt::format("elevated helper exited with code {}", helper_exit));
      // args holds the service path and then the user's SID, the order in which ServiceControl
      // passes them. Any other verb succeeds without doing anything, so "restore-dns" leaves the
      // backup file in place.
      if (verb == "install-service") return client->ensure_installed(util::u8path(args.at(0)), engine, args.at(1));
      return {};
    };
    // The SID lookup reads user at each call, so a test can change the user between two starts.
    control = std::make_unique<ServiceControl>(client, app, helper, folder / "dns-backup.json", settings,
                                               [this]() -> util::Result<std::string> { return user; });
    // The engine has to exist beside the service executable, since an installation copies it from
    // there.
    std::ofstream(engine) << "engine build";
  }
  fs::path ship(const std::string& name) {
    auto p = platform::executable_path(app, name);
    std::ofstream(p) << "service build";
    return p;
  }
  // Every call writes the same file, so a second call replaces the text behind a path returned
  // earlier.
  fs::path config(const std::string& text) {
    auto p = dir.path() / "runtime-1.json";
    std::ofstream(p) << text;
    return p;
  }
};

TEST(ServiceControl, FindsTheShippedServiceByItsCandidateNames) {
  ControlFixture f;
  auto none = f.control->locate_shipped_service();
  ASSERT_FALSE(none);
  // rfind with position 0 is a prefix test; together with ends_with below it checks both ends of
  // the message and leaves the middle open.
  EXPECT_EQ(none.error().rfind("cannot locate bundled tun-service.exe next to Tavrix.exe; release bundling via ", 0), 0u);
  EXPECT_TRUE(none.error().ends_with(" is still TODO"));
  const auto target_named = f.ship("tun-service-x86_64-pc-windows-msvc");
  EXPECT_EQ(f.control->locate_shipped_service().value(), target_named);
  // Both builds now exist, and the plain name is expected because it comes first in the candidate
  // list.
  const auto plain = f.ship("tun-service");
  EXPECT_EQ(f.control->locate_shipped_service().value(), plain);
}

TEST(ServiceControl, InstallsOnlyWhenNotCurrentThenStartsWithTheThreeArguments) {
  ControlFixture f;
  const auto shipped = f.ship("tun-service");
  const auto cfg = f.config(R"({"inbounds":[{"type":"tun","address":["fd00::1/126","172.19.0.1/30"]}]})");

  const auto first = f.control->start_tun_service(util::path_text(f.engine), util::path_text(cfg));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(f.helper_calls.size(), 1u);
  EXPECT_EQ(f.helper_calls[0].verb, "install-service");
  EXPECT_EQ(f.helper_calls[0].args, (std::vector<std::string>{util::path_text(shipped), f.user}));
  EXPECT_EQ(f.service->starts.back(), (std::vector<std::string>{util::path_text(cfg), "172.19.0.1", util::path_text(f.engine)}));
  EXPECT_EQ(f.logs.matching(std::string(kServiceLogTarget), "[service] freshness = NeedsUpgrade").size(), 1u);

  // Current now: no elevation; no TUN address gives "-" and a warning.
  const auto bare = f.config(R"({"inbounds":[{"type":"tun"},{"type":"tun","address":["10.0.0.1/30"]}]})");
  ASSERT_TRUE(f.control->start_tun_service(util::path_text(f.engine), util::path_text(bare)));
  EXPECT_EQ(f.helper_calls.size(), 1u);
  EXPECT_EQ(f.service->starts.back()[1], "-");
  EXPECT_EQ(f.logs.matching(std::string(kServiceLogTarget), "[dns] could not extract TUN gateway from ").size(), 1u);

  EXPECT_TRUE(f.control->stop_tun_service());
  EXPECT_EQ(f.control->query_service_state(), egress::ServiceState::Stopped);

  // Another user of the machine: the first start installs again, for that user.
  f.user = "S-1-5-21-1-2-3-1002";
  // cfg and bare are the same path, so this start reads the text written for bare. Only the
  // installation for the new user is checked here.
  ASSERT_TRUE(f.control->start_tun_service(util::path_text(f.engine), util::path_text(cfg)));
  ASSERT_EQ(f.helper_calls.size(), 2u);
  EXPECT_EQ(f.helper_calls[1].args, (std::vector<std::string>{util::path_text(shipped), f.user}));
  EXPECT_EQ(f.logs.matching(std::string(kServiceLogTarget), "[service] freshness = UserNotAllowed").size(), 1u);
  // The second installation adds the new user and keeps the first, so both may use the service
  // afterwards.
  EXPECT_EQ(f.service->dacl, service_sddl({"S-1-5-21-1-2-3-1001", f.user}));
}

TEST(ServiceControl, AFailedElevatedRunFailsTheStart) {
  ControlFixture f;
  f.ship("tun-service");
  f.helper_exit = 1;
  // "{}" passes the configuration check, so the failure comes from the helper. The start puts its
  // own prefix before the helper's text, while ensure_installed_now hands it on unchanged.
  auto r = f.control->start_tun_service(util::path_text(f.engine), util::path_text(f.config("{}")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "elevated install-service failed: elevated helper exited with code 1");
  EXPECT_TRUE(f.service->starts.empty());
  EXPECT_EQ(f.control->ensure_installed_now().error(), "elevated helper exited with code 1");
}

TEST(ServiceControl, ElevatedRunsRefuseArgumentsWithANul) {
  // The explicit length is needed, as a string built from the bare literal would end at the NUL:
  // 16 characters of SID, the NUL and "x" make 18. Below, 11 characters and the NUL make 12.
  EXPECT_EQ(run_elevated_helper("install-service", {"C:\\app\\tun-service.exe", std::string("S-1-5-21-1-2-3-4\0x", 18)})
                .error(),
            "helper argument contains a NUL character");
  EXPECT_EQ(run_elevated_helper(std::string("restore-dns\0", 12), {}).error(), "helper argument contains a NUL character");
}

TEST(ServiceControl, RestartOfAServiceThatIsNotInstalledTimesOut) {
  ServiceControlSettings quick;
  quick.restart_stop_limit = 50ms;
  quick.restart_poll = 5ms;
  ControlFixture f(quick);
  // The error is the timeout and not a stop failure, so stopping a service that is not installed
  // succeeds; its state then never becomes Stopped, and the 50 ms run out.
  EXPECT_EQ(f.control->restart_tun_service(util::path_text(f.engine), util::path_text(f.config("{}"))).error(),
            "TUN service stop timed out");
}

TEST(ServiceControl, TheCrashRoadAsksForElevationOnlyWhileADnsBackupExists) {
  ControlFixture f;
  f.control->restore_dns_after_crash();
  EXPECT_TRUE(f.helper_calls.empty());
  fs::create_directories(f.folder);
  std::ofstream(f.folder / "dns-backup.json") << "{}";
  // No service is installed in this fixture, so the restore-only start is passed over and the
  // helper is asked at once.
  f.control->restore_dns_after_crash();
  ASSERT_EQ(f.helper_calls.size(), 1u);
  EXPECT_EQ(f.helper_calls[0].verb, "restore-dns");
  EXPECT_TRUE(f.helper_calls[0].args.empty());
}

// The service refuses what its check refuses; the application runs the same check first, so the
// start fails with a text that names the member, before any installation prompt or service start.
TEST(ServiceControl, AConfigurationTheServiceWouldRefuseFailsTheStartByName) {
  ControlFixture f;
  // With a service executable in place, the start would go on to the installation if the check let
  // a case through, and the empty helper_calls below would catch it.
  f.ship("tun-service");
  const struct {
    const char* config;
    const char* text;
  } cases[] = {
      {R"({"log":{"output":"C:\\Windows\\System32\\x.dll"}})", "the TUN service refuses this configuration: log.output: "},
      {R"({"outbounds":[{"type":"tor","tag":"t"}]})", "the TUN service refuses this configuration: outbounds[0].type: "},
      {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9191"}}})",
       "the TUN service refuses this configuration: experimental.clash_api.external_controller: "},
  };
  for (const auto& c : cases) {
    auto r = f.control->start_tun_service(util::path_text(f.engine), util::path_text(f.config(c.config)));
    ASSERT_FALSE(r) << c.config;
    // Each expected text ends after the member's name, so the wording of the reason is left open.
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
  }
  EXPECT_TRUE(f.helper_calls.empty());
  EXPECT_TRUE(f.service->starts.empty());
}

// With the service installed, a DNS backup left behind is restored by a restore-only start of the
// service, without elevation; the elevated helper only when the service leaves the backup.
TEST(ServiceControl, ADnsBackupLeftBehindGoesToARestoreOnlyStartOfTheService) {
  ServiceControlSettings quick;
  quick.restart_stop_limit = 50ms;
  quick.restart_poll = 5ms;
  ControlFixture f(quick);
  f.ship("tun-service");
  const auto installed = f.control->ensure_installed_now();
  ASSERT_TRUE(installed) << installed.error();
  // Drops the installation call, so the count below covers the DNS restore alone.
  f.helper_calls.clear();
  fs::create_directories(f.folder);
  std::ofstream(f.folder / "dns-backup.json") << "{}";
  // Plays a run that stops without reporting Running, as a restore-only run does; ServiceControl
  // must not take that for a failed start.
  f.service->after_start = test::FakeService::AfterStart::StopsAtOnce;
  f.control->restore_dns_after_crash();
  ASSERT_EQ(f.service->starts.size(), 1u);
  EXPECT_EQ(f.service->starts[0], std::vector<std::string>{"restore-dns"});
  // This fake service restores nothing: the helper is the fallback.
  ASSERT_EQ(f.helper_calls.size(), 1u);
  EXPECT_EQ(f.helper_calls[0].verb, "restore-dns");
  EXPECT_EQ(f.logs.matching(std::string(kServiceLogTarget), "[dns] the TUN service left the DNS backup in place").size(), 1u);
}

}  // namespace
}  // namespace tavrix::core::engine::tun
