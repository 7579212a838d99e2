#include "core/engine/tun/service_client.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/fakes/fake_service_manager.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ServiceFreshness, DecidedInItsOrder) {
  struct Case {
    const char* name;
    FreshnessFacts facts;
    ServiceFreshness expected;
  };
  const std::string d = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"shipped missing", {false, false, "", true, d, true}, ServiceFreshness::MissingBinary},
      {"shipped unreadable", {true, false, "", true, d, true}, ServiceFreshness::MissingBinary},
      {"never installed", {true, true, d, false, std::nullopt, false}, ServiceFreshness::NeedsUpgrade},
      {"installed copy gone", {true, true, d, false, d, true}, ServiceFreshness::NeedsUpgrade},
      {"marker gone", {true, true, d, true, std::nullopt, true}, ServiceFreshness::NeedsUpgrade},
      {"registration removed", {true, true, d, true, d, false}, ServiceFreshness::MissingService},
      {"shipped changed", {true, true, d, true, std::string(64, 'b'), true}, ServiceFreshness::NeedsUpgrade},
      {"current", {true, true, d, true, d, true}, ServiceFreshness::UpToDate},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_freshness(c.facts), c.expected) << c.name;
}

struct ClientFixture {
  test::TempDir dir;
  fs::path app = dir.path() / "app dir";
  fs::path folder = dir.path() / "Program Data" / "Tavrix" / "service";
  fs::path shipped = app / "tun-service";
  fs::path engine = app / "sing-box";
  std::shared_ptr<test::FakeService> service = std::make_shared<test::FakeService>();
  int sleeps = 0;
  ServiceClient client;

  ClientFixture() : client(make_env(), ServiceClientSettings{}) {
    fs::create_directories(app);
    write_file(shipped, "service build 1");
  }
  ServiceClientEnv make_env() {
    auto env = ServiceClientEnv::platform_default();
    env.open_manager = test::fake_manager_opener(service);
    env.service_folder = [this]() -> util::Result<fs::path> { return folder; };
    env.create_folder = [](const fs::path& p) -> util::Status {
      fs::create_directories(p);
      return {};
    };
    env.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    env.installed_name = "tun-service";
    return env;
  }
  std::string log() { return read_file(folder / "service.log"); }
};

TEST(ServiceClient, InstallIsCompleteThenANoOpUntilTheShippedProgramChanges) {
  ClientFixture f;
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::NeedsUpgrade);
  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));

  EXPECT_TRUE(f.service->registered);
  EXPECT_EQ(f.service->dacl, kServiceSddl);
  EXPECT_EQ(f.service->binary_path, "\"" + util::path_text((f.folder / "tun-service")) + "\"");  // the path has a blank
  EXPECT_EQ(read_file(f.folder / "tun-service"), "service build 1");
  EXPECT_EQ(read_file(f.folder / "engine-path.txt"), util::path_text(f.engine));
  EXPECT_EQ(read_file(f.folder / "binary.sha256").size(), 64u);
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::UpToDate);
  EXPECT_NE(f.log().find("ensure_installed: OK ("), std::string::npos);

  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));
  EXPECT_EQ(f.service->creates, 1);
  EXPECT_NE(f.log().find("ensure_installed: already up to date, no-op"), std::string::npos);

  // A marker with a line end and blanks around it still matches.
  write_file(f.folder / "binary.sha256", "  " + read_file(f.folder / "binary.sha256") + "\r\n");
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::UpToDate);

  write_file(f.shipped, "service build 2");
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::NeedsUpgrade);
  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));
  EXPECT_EQ(f.service->deletes, 1);
  EXPECT_EQ(f.service->creates, 2);
  EXPECT_EQ(read_file(f.folder / "tun-service"), "service build 2");
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::UpToDate);

  // Registration removed by other means.
  f.service->registered = false;
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::MissingService);
  EXPECT_EQ(f.service->open_handles, 0);
}

TEST(ServiceClient, AFailedInstallationLeavesNoMarker) {
  ClientFixture f;
  f.service->refuse_dacl = platform::ServiceError{87, "The parameter is incorrect."};
  auto r = f.client.ensure_installed(f.shipped, f.engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SetServiceObjectSecurity failed: The parameter is incorrect.");
  EXPECT_FALSE(fs::exists(f.folder / "binary.sha256"));
  EXPECT_EQ(f.client.installed_service_status(f.shipped), ServiceFreshness::NeedsUpgrade);

  f.service->refuse_dacl.reset();
  f.service->elevated = false;  // an unelevated caller is refused by the manager
  r = f.client.ensure_installed(f.shipped, f.engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DeleteService failed: Access is denied.");

  auto missing = f.client.ensure_installed(f.app / "nothing", f.engine);
  EXPECT_EQ(missing.error(), "bundled service exe does not exist: " + util::path_text((f.app / "nothing")));
  EXPECT_EQ(f.client.installed_service_status(f.app / "nothing"), ServiceFreshness::MissingBinary);
}

TEST(ServiceClient, UninstallWithNothingInstalledSucceedsAndLogs) {
  ClientFixture f;
  EXPECT_TRUE(f.client.uninstall());
  EXPECT_NE(f.log().find("] uninstall: done\n"), std::string::npos);
  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));
  EXPECT_TRUE(f.client.uninstall());
  EXPECT_FALSE(f.service->registered);
  EXPECT_FALSE(fs::exists(f.folder / "tun-service"));
  EXPECT_FALSE(fs::exists(f.folder / "binary.sha256"));
  EXPECT_EQ(f.client.query_service_state(), ServiceState::NotInstalled);
}

TEST(ServiceClient, StartAndStop) {
  ClientFixture f;
  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));
  const std::vector<std::string> args = {"C:\\cfg dir\\runtime.json", "172.19.0.1", "C:\\app\\sing-box.exe"};

  ASSERT_TRUE(f.client.start_service_with_args(args));
  EXPECT_EQ(f.client.query_service_state(), ServiceState::Running);
  ASSERT_EQ(f.service->starts.size(), 1u);
  EXPECT_EQ(f.service->starts[0], args);

  // Found running: stopped first, then started with the new arguments.
  ASSERT_TRUE(f.client.start_service_with_args({"b", "-", "e"}));
  EXPECT_EQ(f.service->stop_controls, 1);
  EXPECT_EQ(f.service->starts.back(), (std::vector<std::string>{"b", "-", "e"}));

  EXPECT_TRUE(f.client.stop_service());
  EXPECT_EQ(f.client.query_service_state(), ServiceState::Stopped);
  EXPECT_TRUE(f.client.stop_service());  // already stopped

  f.service->registered = false;
  EXPECT_TRUE(f.client.stop_service());  // nothing to stop
  auto absent = f.client.start_service_with_args(args);
  EXPECT_EQ(absent.error(),
            "OpenServiceW(0x34) failed: The specified service does not exist as an installed service.");
  f.service->manager_unavailable = true;
  EXPECT_EQ(f.client.stop_service().error(), "OpenSCManagerW(0x1) failed: Access is denied.");
  EXPECT_EQ(f.client.query_service_state(), ServiceState::NotInstalled);
  EXPECT_EQ(f.service->open_handles, 0);
}

TEST(ServiceClient, AServiceThatStopsRightAfterStartFailsAtOnce) {
  ClientFixture f;
  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));
  f.service->after_start = test::FakeService::AfterStart::StopsAtOnce;
  f.sleeps = 0;
  const auto began = std::chrono::steady_clock::now();
  auto r = f.client.start_service_with_args({"c", "-", "e"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "service did not reach Running (state = Stopped)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_LE(f.sleeps, 1);  // one poll while start-pending, no waiting out the limit
}

TEST(ServiceClient, StartRetriesOnceWhenTheManagerSaysAlreadyRunning) {
  ClientFixture f;
  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine));
  // Seen stopped by the settle query, but running by the time of the request.
  f.service->state = 4;
  f.service->script = {1};
  ASSERT_TRUE(f.client.start_service_with_args({"c", "-", "e"}));
  EXPECT_EQ(f.service->starts.size(), 1u);
  EXPECT_EQ(f.service->stop_controls, 1);

  ASSERT_TRUE(f.client.stop_service());
  f.service->refuse_next_start = platform::ServiceError{1058, "The service cannot be started."};
  EXPECT_EQ(f.client.start_service_with_args({"c", "-", "e"}).error(),
            "StartServiceW failed: The service cannot be started.");
}

TEST(ServiceClient, APendingStartTimesOutWithTheStateNamed) {
  ClientFixture f;
  ServiceClientSettings quick;
  quick.running_limit = std::chrono::milliseconds(50);
  auto env = f.make_env();
  env.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ServiceClient client(env, quick);
  ASSERT_TRUE(client.ensure_installed(f.shipped, f.engine));
  f.service->after_start = test::FakeService::AfterStart::StaysPending;
  EXPECT_EQ(client.start_service_with_args({"c", "-", "e"}).error(),
            "service did not reach Running (state = StartPending)");
}

}  // namespace
}  // namespace tavrix::core::engine::tun
