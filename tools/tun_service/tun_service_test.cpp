// The tun-service program run as a service by the stand-in service manager, with the stand-in
// engine and a registry fixture: the whole road of a TUN run as the application drives it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "core/tun/dns_override.hpp"
#include "core/tun/engine_record.hpp"
#include "platform/image_kill.hpp"
#include "platform/machine_registry.hpp"
#include "platform/service_manager.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::tun_service {
namespace {

namespace fs = std::filesystem;
namespace sa = platform::service_access;
using json = nlohmann::ordered_json;

constexpr const char* kEth = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* kInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)(A;;LCRPWP;;;AU)";

// Processes whose executable is `image`.
int count_processes(const fs::path& image) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == image && !ec) {
      std::ifstream stat(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(stat)), {});
      const auto close = s.rfind(')');
      if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') continue;
      ++n;
    }
  }
  return n;
}

class TunServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "ProgramData" / "Tavrix" / "service";
    fs::create_directories(folder_);
    service_exe_ = folder_ / "tun-service";
    fs::copy_file(TAVRIX_TUN_SERVICE_EXE, service_exe_);
    // The engine copy is this test's own, so that counting its processes sees no other test's.
    engine_ = dir_.path() / "app dir" / "sing-box";
    fs::create_directories(engine_.parent_path());
    fs::copy_file(TAVRIX_STANDIN_ENGINE_EXE, engine_);
    ASSERT_TRUE(core::tun::write_engine_record(folder_, engine_));
    config_ = dir_.path() / "runtime.json";
    ASSERT_TRUE(util::write_file_atomic(config_, R"({"log":{"level":"info"},
      "inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
      "outbounds":[{"type":"direct","tag":"direct"}]})"));
    json itfs = json::object();
    itfs[kEth] = {{"IPAddress", json::array({"192.0.2.10"})}, {"NameServer", "9.9.9.9"}};
    json reg = {{"SYSTEM", {{"CurrentControlSet", {{"Services", {{"Tcpip", {{"Parameters", {{"Interfaces", itfs}}}}}}}}}}}};
    ASSERT_TRUE(util::write_file_atomic(dir_.path() / "hklm.json", reg.dump()));
    ::setenv("TAVRIX_STANDIN_REGISTRY", (dir_.path() / "hklm.json").c_str(), 1);
    ::setenv("TAVRIX_SERVICE_STATE_DIR", (dir_.path() / "services").c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);

    ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
    auto mgr = platform::open_service_manager(sa::kManagerConnect | sa::kManagerCreateService);
    ASSERT_TRUE(mgr);
    auto svc = mgr.value()->create_service({"TavrixTunService", "Tavrix TUN Service", service_exe_.string()});
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc.value()->set_dacl_from_sddl(kSddl));
    ::unsetenv("TAVRIX_STANDIN_ELEVATED");
    registry_ = platform::make_machine_registry();
    auto opened = platform::open_service_manager(sa::kManagerConnect)
                      .value()->open_service("TavrixTunService", sa::kStart | sa::kStop | sa::kQueryStatus);
    ASSERT_TRUE(opened);
    service_ = std::move(opened.value());
  }
  void TearDown() override {
    if (service_) {
      (void)service_->control_stop();
      wait_state(1);
    }
    (void)platform::kill_by_image_path(engine_);
    ::unsetenv("TAVRIX_STANDIN_REGISTRY");
    ::unsetenv("TAVRIX_SERVICE_STATE_DIR");
    ::unsetenv("TMPDIR");
  }
  std::uint32_t wait_state(std::uint32_t want, int ms = 5000) {
    std::uint32_t st = 0;
    for (int waited = 0; waited < ms; waited += 50) {
      auto q = service_->query_status();
      if (!q) return 0;
      st = q->current_state;
      if (st == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
  }
  std::string name_server() {
    auto v = registry_->read_string(std::string(kInterfaces) + "\\" + kEth, "NameServer");
    return v ? *v : "<" + v.error() + ">";
  }
  std::string service_log() {
    auto t = util::read_file(folder_ / "tun-service.log");
    return t ? *t : "";
  }

  test::TempDir dir_;
  fs::path folder_, service_exe_, engine_, config_;
  std::unique_ptr<platform::MachineRegistry> registry_;
  std::unique_ptr<platform::ServiceHandle> service_;
};

TEST_F(TunServiceRun, RunsTheEngineWithDnsOverrideAndRestoresOnStop) {
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  EXPECT_EQ(count_processes(engine_), 1);
  EXPECT_EQ(name_server(), "172.19.0.2");
  // The engine's own output goes to the service's log.
  for (int i = 0; i < 100 && service_log().find("sing-box started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(service_log().find("sing-box started"), std::string::npos) << service_log();

  ASSERT_TRUE(service_->control_stop());
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_EQ(count_processes(engine_), 0);
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
  auto dns_log = util::read_file(dir_.path() / "tavrix-dns.log");
  ASSERT_TRUE(dns_log);
  EXPECT_NE(dns_log->find("dns override " + std::string(kEth) + " () -> 172.19.0.2"), std::string::npos);
}

TEST_F(TunServiceRun, EngineThatEndsByItselfEndsTheServiceAndRestoresDns) {
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  ASSERT_EQ(name_server(), "172.19.0.2");
  auto killed = platform::kill_by_image_path(engine_);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->killed, 1);
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_NE(service_log().find("engine ended by itself"), std::string::npos);
}

TEST_F(TunServiceRun, KilledServiceLeavesTheBackupForTheCrashRestore) {
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  ASSERT_EQ(::kill(static_cast<pid_t>(service_->query_status()->process_id), SIGKILL), 0);
  EXPECT_EQ(wait_state(1), 1u);
  // The engine goes with its service.
  for (int i = 0; i < 100 && count_processes(engine_) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count_processes(engine_), 0);
  EXPECT_EQ(name_server(), "172.19.0.2");
  ASSERT_TRUE(fs::exists(folder_ / "dns-backup.json"));

  // A new run over the leftover override keeps the user's value as the one to restore.
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  ASSERT_EQ(::kill(static_cast<pid_t>(service_->query_status()->process_id), SIGKILL), 0);
  EXPECT_EQ(wait_state(1), 1u);

  // The application's crash road: an elevated restore from the backup.
  ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
  core::tun::DnsOverride dns(*registry_, folder_ / "dns-backup.json", [](const std::string&) {});
  const auto restored = dns.restore();
  ::unsetenv("TAVRIX_STANDIN_ELEVATED");
  EXPECT_EQ(restored.ok, 1);
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_FALSE(dns.backup_exists());
}

TEST_F(TunServiceRun, RefusesOtherEnginesAndBadArguments) {
  const fs::path other = dir_.path() / "other" / "sing-box";
  fs::create_directories(other.parent_path());
  fs::copy_file(engine_, other);
  const std::vector<std::vector<std::string>> refused = {
      {config_.string(), "172.19.0.2", other.string()},
      {config_.string(), "172.19.0.2", "sing-box"},
      {config_.string(), "172.19.0.2", engine_.string(), "extra"},
      {config_.string(), "172.19.0.2"},
      {config_.string(), "172.19.0.2,203.0.113.9", engine_.string()},
      {config_.string(), "172.19.0.256", engine_.string()},
      {config_.string(), "172.19.0", engine_.string()},
      {config_.string(), " 172.19.0.2", engine_.string()},
  };
  for (const auto& args : refused) {
    ASSERT_TRUE(service_->start(args));
    EXPECT_EQ(wait_state(1), 1u);
    EXPECT_EQ(count_processes(other), 0);
    EXPECT_EQ(count_processes(engine_), 0);
    EXPECT_EQ(name_server(), "9.9.9.9");
  }
  EXPECT_NE(service_log().find("refused engine " + other.string()), std::string::npos) << service_log();
  EXPECT_NE(service_log().find("the gateway 172.19.0.256 is not an IPv4 address"), std::string::npos);
}

TEST_F(TunServiceRun, NoGatewayMeansNoOverride) {
  ASSERT_TRUE(service_->start({config_.string(), "-", engine_.string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
}

}  // namespace
}  // namespace tavrix::tun_service
