// The helper personality run as the real program: exit codes and the lines of tavrix-dns.log,
// against the Linux stand-ins of the service manager, the registry and elevation (one folder each
// per test).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/tun/service_client.hpp"
#include "platform/service_manager.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::app {
namespace {

namespace fs = std::filesystem;

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct HelperRun {
  test::TempDir dir;
  // The elevated helper logs into the protected service folder; an unelevated run (refused
  // before it acts) logs into the temporary folder. Both are read, the protected one first.
  std::string read_log() {
    return read(dir.path() / "ProgramData" / "Tavrix" / "service" / "tavrix-dns.log") +
           read(dir.path() / "tmp" / "tavrix-dns.log");
  }
  int run(const std::vector<std::string>& args, bool elevated = true, const std::string& program = TAVRIX_APP_EXE,
          const std::string& user_sid = "S-1-5-21-0-0-0-1001") {
    fs::create_directories(dir.path() / "tmp");
    std::string cmd = "env -u TAVRIX_STANDIN_ELEVATED -u TAVRIX_STANDIN_ELEVATION";
    cmd += " TAVRIX_STANDIN_USER_SID=" + sh_quote(user_sid);
    cmd += " TMPDIR=" + sh_quote((dir.path() / "tmp").string());
    cmd += " TAVRIX_STANDIN_SYSTEM_DIR=" + sh_quote((dir.path() / "system").string());
    cmd += " TAVRIX_SERVICE_STATE_DIR=" + sh_quote((dir.path() / "services").string());
    cmd += " TAVRIX_STANDIN_REGISTRY=" + sh_quote((dir.path() / "registry.json").string());
    cmd += " ProgramData=" + sh_quote((dir.path() / "ProgramData").string());
    if (elevated) cmd += " TAVRIX_STANDIN_ELEVATED=1";
    cmd += " " + sh_quote(program) + " --tavrix-tun-helper";
    for (const auto& a : args) cmd += " " + sh_quote(a);
    cmd += " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(TunHelperProgram, VerbsAnswerTheirExitCodesAndLogLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no verb", {}, 2, "helper: unknown subcommand None"},
      {"verb in another letter case", {"Stop"}, 2, "helper: unknown subcommand Some(\"Stop\")"},
      {"unknown verb with a quote", {"re\"start"}, 2, "helper: unknown subcommand Some(\"re\\\"start\")"},
      {"install without a path", {"install-service"}, 2, "install-service: missing bundled exe path"},
      {"install without a user", {"install-service", TAVRIX_TUN_SERVICE_EXE}, 2, "install-service: missing user SID"},
      {"install of another program", {"install-service", "/bin/sh", "S-1-5-21-0-0-0-1001"}, 1,
       "install-service FAILED: /bin/sh is not the service shipped with this program"},
      {"start with text behind the gateway", {"start", "/bin/sh", "c.json", "1.2.3.4,evil text"}, 2,
       "helper start: the gateway \"1.2.3.4,evil text\" is not an IPv4 address"},
      {"start with too few arguments", {"start", "a", "b"}, 2, "helper start: need <sidecar> <config> <gateway|->"},
      {"start of another engine", {"start", "/bin/sh", "c.json", "-"}, 1, "sing-box spawn failed: /bin/sh is not"},
      {"restore without a backup", {"restore-dns"}, 0, "restore-dns: ok=0 err=0"},
      {"uninstall with nothing installed", {"uninstall-service"}, 0, "uninstall-service: OK"},
  };
  for (const auto& c : cases) {
    HelperRun h;
    EXPECT_EQ(h.run(c.args), c.code) << c.name;
    const auto log = h.read_log();
    EXPECT_NE(log.find("] " + c.line), std::string::npos) << c.name << "\n" << log;
  }
}

// "stop" ends every process of the engine shipped beside the program: it runs here from a link
// of the program in a folder of its own, whose "sing-box" is a copy of sleep, so that the engines
// of other tests running at the same time are not touched.
TEST(TunHelperProgram, StopEndsOnlyTheShippedEngine) {
  HelperRun h;
  const fs::path bin = h.dir.path() / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(TAVRIX_APP_EXE, bin / "tavrix", ec);
  if (ec) fs::copy_file(TAVRIX_APP_EXE, bin / "tavrix");
  fs::copy_file("/bin/sleep", bin / "sing-box");
  fs::copy_file("/bin/sleep", bin / "other");
  ASSERT_EQ(std::system(("(" + sh_quote((bin / "sing-box").string()) + " 30 & " + sh_quote((bin / "other").string()) +
                         " 30 &)")
                            .c_str()),
            0);
  const auto running = [&](const char* name) {
    return std::system(("pgrep -x -f " + sh_quote((bin / name).string() + " 30") + " >/dev/null").c_str()) == 0;
  };
  for (int i = 0; i < 50 && !(running("sing-box") && running("other")); ++i) ::usleep(20'000);
  ASSERT_TRUE(running("sing-box") && running("other"));

  EXPECT_EQ(h.run({"stop"}, true, (bin / "tavrix").string()), 0);
  const auto log = h.read_log();
  EXPECT_NE(log.find("] stop: dns reset ok=0 err=0"), std::string::npos) << log;
  EXPECT_NE(log.find("killed=1 failed=0"), std::string::npos) << log;
  for (int i = 0; i < 50 && running("sing-box"); ++i) ::usleep(20'000);
  EXPECT_FALSE(running("sing-box"));
  EXPECT_TRUE(running("other"));
  std::system(("pkill -x -f " + sh_quote((bin / "other").string() + " 30")).c_str());
}

TEST(TunHelperProgram, InstallServiceNeedsElevationAndIsThenCurrent) {
  HelperRun h;
  const std::string shipped = TAVRIX_TUN_SERVICE_EXE;
  const std::string user = "S-1-5-21-0-0-0-1001";
  EXPECT_EQ(h.run({"install-service", shipped, user}, /*elevated=*/false), 1);
  EXPECT_NE(h.read_log().find("install-service FAILED: "), std::string::npos) << h.read_log();

  EXPECT_EQ(h.run({"install-service", shipped, user, "ignored extra"}), 0);
  EXPECT_NE(h.read_log().find("install-service: OK (" + shipped + "; user " + user + ")"), std::string::npos)
      << h.read_log();
  const auto folder = h.dir.path() / "ProgramData" / "Tavrix" / "service";
  EXPECT_TRUE(fs::exists(folder / "tun-service"));
  EXPECT_TRUE(fs::exists(folder / "binary.sha256"));
  // The engine beside the program, copied.
  EXPECT_EQ(read(folder / "sing-box"), read(fs::path(shipped).parent_path() / "sing-box"));
  EXPECT_EQ(read(folder / "engine.sha256").size(), 64u);
  EXPECT_EQ(read(folder / "allowed-users.txt"), user + "\n");
  EXPECT_EQ(h.run({"install-service", shipped, user}), 0);
  EXPECT_NE(read(folder / "service.log").find("ensure_installed: already up to date, no-op"), std::string::npos)
      << read(folder / "service.log");

  EXPECT_EQ(h.run({"uninstall-service"}), 0);
  EXPECT_FALSE(fs::exists(folder / "tun-service"));
  EXPECT_FALSE(fs::exists(folder / "sing-box"));
}

// The environment of this process set to the helper run's stand-ins, as another user, unelevated.
class AsUser {
 public:
  AsUser(HelperRun& h, const std::string& sid) {
    set("TAVRIX_STANDIN_SYSTEM_DIR", (h.dir.path() / "system").string());
    set("TAVRIX_SERVICE_STATE_DIR", (h.dir.path() / "services").string());
    set("ProgramData", (h.dir.path() / "ProgramData").string());
    set("TAVRIX_STANDIN_USER_SID", sid);
    ::unsetenv("TAVRIX_STANDIN_ELEVATED");
  }
  ~AsUser() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  std::vector<std::string> names_;
};

// Only the users on whose behalf the service was installed may start or stop it; a second user's
// installation adds that user and keeps the first.
TEST(TunHelperProgram, OnlyTheInstallingUsersMayStartOrStopTheService) {
  namespace sa = platform::service_access;
  HelperRun h;
  const std::string shipped = TAVRIX_TUN_SERVICE_EXE;
  const fs::path engine = fs::path(shipped).parent_path() / "sing-box";
  const std::string first = "S-1-5-21-0-0-0-1001";
  const std::string second = "S-1-5-21-0-0-0-1002";
  ASSERT_EQ(h.run({"install-service", shipped, first}, true, TAVRIX_APP_EXE, first), 0) << h.read_log();

  const auto open = [] {
    return platform::open_service_manager(sa::kManagerConnect)
        .value()
        ->open_service("TavrixTunService", sa::kStart | sa::kStop | sa::kQueryStatus);
  };
  {
    AsUser as(h, second);
    EXPECT_EQ(open().error().code, platform::service_error::kAccessDenied);
    core::engine::tun::ServiceClient client;
    EXPECT_EQ(client.start_service_with_args({"c.json", "-", engine.string()}).error(),
              "OpenServiceW(0x34) failed: Access is denied.");
    EXPECT_EQ(client.installed_service_status(shipped, engine, second),
              core::engine::tun::ServiceFreshness::UserNotAllowed);
    EXPECT_EQ(client.installed_service_status(shipped, engine, first), core::engine::tun::ServiceFreshness::UpToDate);
  }
  {
    AsUser as(h, first);
    // Past the access check: the service is just not running.
    EXPECT_EQ(open().value()->control_stop().error().code, platform::service_error::kServiceNotActive);
  }

  ASSERT_EQ(h.run({"install-service", shipped, second}, true, TAVRIX_APP_EXE, second), 0) << h.read_log();
  const auto folder = h.dir.path() / "ProgramData" / "Tavrix" / "service";
  EXPECT_EQ(read(folder / "allowed-users.txt"), first + "\n" + second + "\n");
  for (const auto& user : {first, second}) {
    AsUser as(h, user);
    EXPECT_EQ(open().value()->control_stop().error().code, platform::service_error::kServiceNotActive) << user;
    core::engine::tun::ServiceClient client;
    EXPECT_EQ(client.installed_service_status(shipped, engine, user), core::engine::tun::ServiceFreshness::UpToDate);
  }
  AsUser as(h, "S-1-5-21-0-0-0-1003");
  EXPECT_EQ(open().error().code, platform::service_error::kAccessDenied);
}

// A copy of the application elsewhere (links to the same programs) finds the installation current;
// a copy whose engine differs installs again, and the service then has that copy's engine.
TEST(TunHelperProgram, AMovedCopyIsCurrentAndADifferentEngineReinstalls) {
  HelperRun h;
  const fs::path built = fs::path(TAVRIX_TUN_SERVICE_EXE).parent_path();
  const std::string user = "S-1-5-21-0-0-0-1001";
  const auto copy_app = [&](const fs::path& bin) {
    fs::create_directories(bin);
    for (const char* name : {"tavrix", "tun-service", "sing-box"}) {
      std::error_code ec;
      fs::create_hard_link(built / name, bin / name, ec);
      if (ec) fs::copy_file(built / name, bin / name);
    }
  };
  const fs::path one = h.dir.path() / "one";
  const fs::path two = h.dir.path() / "two";
  copy_app(one);
  copy_app(two);
  const auto folder = h.dir.path() / "ProgramData" / "Tavrix" / "service";
  ASSERT_EQ(h.run({"install-service", (one / "tun-service").string(), user}, true, (one / "tavrix").string()), 0)
      << h.read_log();
  ASSERT_EQ(h.run({"install-service", (two / "tun-service").string(), user}, true, (two / "tavrix").string()), 0)
      << h.read_log();
  const auto log = read(folder / "service.log");
  EXPECT_NE(log.find("ensure_installed: already up to date, no-op"), std::string::npos) << log;
  // The path must name the service beside the program that runs: a copy elsewhere, even with the
  // same content, is not installed.
  const fs::path loose = h.dir.path() / "loose" / "tun-service";
  fs::create_directories(loose.parent_path());
  fs::copy_file(built / "tun-service", loose);
  EXPECT_EQ(h.run({"install-service", loose.string(), user}, true, (two / "tavrix").string()), 1);

  fs::remove(two / "sing-box");
  fs::copy_file("/bin/true", two / "sing-box");
  ASSERT_EQ(h.run({"install-service", (two / "tun-service").string(), user}, true, (two / "tavrix").string()), 0)
      << h.read_log();
  EXPECT_EQ(read(folder / "sing-box"), read("/bin/true"));
  // Swapping the engine beside the first copy changes nothing installed.
  fs::remove(one / "sing-box");
  fs::copy_file("/bin/false", one / "sing-box");
  EXPECT_EQ(read(folder / "sing-box"), read("/bin/true"));
}

}  // namespace
}  // namespace tavrix::app
