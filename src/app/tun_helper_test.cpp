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

#include "support/temp_dir.hpp"

namespace tavrix::app {
namespace {

namespace fs = std::filesystem;

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct HelperRun {
  test::TempDir dir;
  std::string read_log() {
    std::ifstream in(dir.path() / "tmp" / "tavrix-dns.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  int run(const std::vector<std::string>& args, bool elevated = true, const std::string& program = TAVRIX_APP_EXE) {
    fs::create_directories(dir.path() / "tmp");
    std::string cmd = "env -u TAVRIX_STANDIN_ELEVATED -u TAVRIX_STANDIN_ELEVATION";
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
  EXPECT_EQ(h.run({"install-service", shipped}, /*elevated=*/false), 1);
  EXPECT_NE(h.read_log().find("install-service FAILED: "), std::string::npos) << h.read_log();

  EXPECT_EQ(h.run({"install-service", shipped, "ignored extra"}), 0);
  EXPECT_NE(h.read_log().find("install-service: OK (" + shipped + ")"), std::string::npos) << h.read_log();
  const auto folder = h.dir.path() / "ProgramData" / "Tavrix" / "service";
  EXPECT_TRUE(fs::exists(folder / "tun-service"));
  EXPECT_TRUE(fs::exists(folder / "binary.sha256"));
  EXPECT_EQ(h.run({"install-service", shipped}), 0);
  std::ifstream in(folder / "service.log");
  std::string service_log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(service_log.find("ensure_installed: already up to date, no-op"), std::string::npos) << service_log;

  EXPECT_EQ(h.run({"uninstall-service"}), 0);
  EXPECT_FALSE(fs::exists(folder / "tun-service"));
}

}  // namespace
}  // namespace tavrix::app
