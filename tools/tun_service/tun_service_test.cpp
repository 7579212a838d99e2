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
#include "platform/file_digest.hpp"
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

// A runtime configuration as the application hands it over: a TUN inbound whose first IPv4
// address is the gateway, the control API on loopback, the cache file in the run folder.
std::string config_text(const std::string& extra = "") {
  return R"({"log":{"level":"info"},
      "inbounds":[{"type":"tun","tag":"tun","address":["172.19.0.2/30"]},
                  {"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
      "outbounds":[{"type":"direct","tag":"direct"}],
      "experimental":{"cache_file":{"enabled":true,"path":"tun-cache.db"}})" + extra + "}";
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The processes whose executable is `image`.
std::vector<pid_t> pids_of(const fs::path& image) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == image && !ec) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

class TunServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "ProgramData" / "Tavrix" / "service";
    fs::create_directories(folder_);
    service_exe_ = folder_ / "tun-service";
    fs::copy_file(TAVRIX_TUN_SERVICE_EXE, service_exe_);
    // The engine copy that the installation puts beside the service, with its digest.
    engine_ = folder_ / "sing-box";
    fs::copy_file(TAVRIX_STANDIN_ENGINE_EXE, engine_);
    ASSERT_TRUE(util::write_file_atomic(folder_ / "engine.sha256", *platform::sha256_file(engine_)));
    config_ = dir_.path() / "runtime.json";
    ASSERT_TRUE(util::write_file_atomic(config_, config_text()));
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

TEST_F(TunServiceRun, RunsTheEngineCopyOnACheckedCopyWithDnsOverrideAndRestoresOnStop) {
  // The third argument names the application's engine; wherever the application lies, the
  // installed copy runs (a moved or second copy of the application starts TUN all the same).
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", (dir_.path() / "elsewhere" / "sing-box").string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  const auto engines = pids_of(engine_);
  ASSERT_EQ(engines.size(), 1u) << service_log();
  EXPECT_EQ(name_server(), "172.19.0.2");
  // The engine runs the copy in the run folder, which is its working folder; the copy and the
  // folder are the administrators' alone (they hold the user's secrets).
  const fs::path run = folder_ / "run";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engines[0]) + "/cwd"), run);
  std::ifstream cmdline("/proc/" + std::to_string(engines[0]) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_NE(args.find((run / "config.json").string()), std::string::npos) << args;
  EXPECT_EQ(*util::read_file(run / "config.json"), config_text());
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_EQ(mode_of(run / "config.json"), 0600u);
  // The engine's own output goes to the service's log, which only administrators may read.
  for (int i = 0; i < 100 && service_log().find("sing-box started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(service_log().find("sing-box started"), std::string::npos) << service_log();
  EXPECT_EQ(mode_of(folder_ / "tun-service.log"), 0600u);

  ASSERT_TRUE(service_->control_stop());
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_EQ(count_processes(engine_), 0);
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
  // The DNS log is in the protected service folder; nothing goes to the temporary folder.
  auto dns_log = util::read_file(folder_ / "tavrix-dns.log");
  ASSERT_TRUE(dns_log);
  EXPECT_NE(dns_log->find("dns override " + std::string(kEth) + " () -> 172.19.0.2"), std::string::npos);
  EXPECT_EQ(mode_of(folder_ / "tavrix-dns.log"), 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "tavrix-dns.log"));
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

// A killed service leaves the override and its backup; the next start of the service, of either
// form, restores it before anything else.
TEST_F(TunServiceRun, ABackupLeftByAKilledServiceIsRestoredFirstAtTheNextStart) {
  const auto kill_running = [&] {
    ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
    ASSERT_EQ(wait_state(4), 4u) << service_log();
    ASSERT_EQ(::kill(static_cast<pid_t>(service_->query_status()->process_id), SIGKILL), 0);
    EXPECT_EQ(wait_state(1), 1u);
    for (int i = 0; i < 100 && count_processes(engine_) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count_processes(engine_), 0);  // the engine goes with its service
    EXPECT_EQ(name_server(), "172.19.0.2");
    ASSERT_TRUE(fs::exists(folder_ / "dns-backup.json"));
  };

  // The restore-only start: DNS back, backup gone, stopped without running anything.
  kill_running();
  ASSERT_TRUE(service_->start({"restore-dns"}));
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
  EXPECT_EQ(count_processes(engine_), 0);
  EXPECT_NE(service_log().find("restore-dns: done; service ends"), std::string::npos) << service_log();

  // A start with a configuration that is then refused still restores first.
  kill_running();
  ASSERT_TRUE(service_->start({config_.string(), "203.0.113.66", engine_.string()}));
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
  const auto log = service_log();
  EXPECT_LT(log.rfind("dns backup left by an earlier run found"), log.rfind("refused configuration")) << log;
}

TEST_F(TunServiceRun, RefusesEnginesConfigurationsAndArgumentsItCannotTrust) {
  const fs::path big = dir_.path() / "big.json";
  ASSERT_TRUE(util::write_file_atomic(big, config_text() + std::string(16u * 1024u * 1024u, ' ')));
  const fs::path own_log = dir_.path() / "own-log.json";
  std::string with_output = config_text();
  with_output.replace(with_output.find(R"("level":"info")"), 14, R"("level":"info","output":"/etc/x")");
  ASSERT_TRUE(util::write_file_atomic(own_log, with_output));
  const fs::path tor = dir_.path() / "tor.json";
  ASSERT_TRUE(util::write_file_atomic(
      tor, R"({"inbounds":[],"outbounds":[{"type":"tor","tag":"t","executable_path":"/bin/sh"}]})"));
  const fs::path open_api = dir_.path() / "api.json";
  ASSERT_TRUE(util::write_file_atomic(open_api, R"({"inbounds":[],"outbounds":[{"type":"direct","tag":"direct"}],
      "experimental":{"clash_api":{"external_controller":"0.0.0.0:9191","external_ui":"/"}}})"));
  struct Case {
    std::vector<std::string> args;
    std::string logged;  // the one refusal line names this
  };
  const std::vector<Case> cases = {
      {{config_.string(), "172.19.0.2", engine_.string(), "extra"}, "got 4 arguments"},
      {{config_.string(), "172.19.0.2"}, "got 2 arguments"},
      {{"restore-dns", "x"}, "got 2 arguments"},
      {{config_.string(), "172.19.0.2,203.0.113.9", engine_.string()}, "the gateway 172.19.0.2,203.0.113.9 is not"},
      {{config_.string(), "", engine_.string()}, "the gateway  is not an IPv4 address"},
      {{config_.string(), "203.0.113.66", engine_.string()}, "inbounds: the gateway \"203.0.113.66\" is not the TUN inbound's"},
      {{config_.string(), "-", engine_.string()}, "inbounds: the gateway \"-\""},
      {{own_log.string(), "172.19.0.2", engine_.string()}, "log.output: \"/etc/x\" is absolute"},
      {{tor.string(), "-", engine_.string()}, "outbounds[0].type: a \"tor\" outbound starts a program"},
      {{open_api.string(), "-", engine_.string()}, "experimental.clash_api.external_controller: "},
      {{big.string(), "172.19.0.2", engine_.string()}, "larger than 16777216 bytes"},
      {{"runtime.json", "172.19.0.2", engine_.string()}, "not a local file named by its full path"},
      {{dir_.path().string(), "172.19.0.2", engine_.string()}, "not a regular file"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service_->start(c.args));
    EXPECT_EQ(wait_state(1), 1u);
    EXPECT_EQ(count_processes(engine_), 0);
    EXPECT_EQ(name_server(), "9.9.9.9");
    EXPECT_NE(service_log().find(c.logged), std::string::npos) << c.logged << "\n" << service_log();
  }
  EXPECT_FALSE(fs::exists(folder_ / "run" / "config.json"));  // a refused copy is not kept

  // An engine that is not the installed one is not run: swapped, or without its digest.
  std::ofstream(engine_, std::ios::app) << "\n";
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_EQ(count_processes(engine_), 0);
  EXPECT_NE(service_log().find("refused engine " + engine_.string() + ": not the installed engine"), std::string::npos);
  fs::remove(folder_ / "engine.sha256");
  ASSERT_TRUE(service_->start({config_.string(), "172.19.0.2", engine_.string()}));
  EXPECT_EQ(wait_state(1), 1u);
  EXPECT_NE(service_log().find("no digest recorded at installation"), std::string::npos);
  EXPECT_EQ(name_server(), "9.9.9.9");
}

TEST_F(TunServiceRun, NoGatewayMeansNoOverride) {
  const fs::path plain = dir_.path() / "plain.json";
  ASSERT_TRUE(util::write_file_atomic(plain, R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
      "outbounds":[{"type":"direct","tag":"direct"}]})"));
  ASSERT_TRUE(service_->start({plain.string(), "-", engine_.string()}));
  ASSERT_EQ(wait_state(4), 4u) << service_log();
  EXPECT_EQ(name_server(), "9.9.9.9");
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
}

}  // namespace
}  // namespace tavrix::tun_service
