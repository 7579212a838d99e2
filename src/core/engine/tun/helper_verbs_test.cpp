/*
 * Runs run_tun_helper against a HelperEnv whose functions only record what they are given, so no
 * service, DNS setting or process is touched. One test feeds arguments that must be refused and
 * checks the exit code, the last log line and that no action was recorded. The other feeds valid
 * arguments and checks that they arrive at the right action.
 */
#include "core/engine/tun/helper_verbs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The helper's arguments come from a command line that someone else may have written: what it
// refuses, and what it does with what it accepts.
struct VerbFixture {
  // Members are initialized in the order of declaration, so dir must stand before app, which is
  // built from it.
  test::TempDir dir;
  fs::path app = dir.path() / "app";
  std::vector<std::string> lines;
  std::vector<std::string> installs;  // user SIDs
  std::vector<std::string> dns;       // gateways
  // Only the program path is kept; the engine's arguments are not recorded.
  std::vector<std::string> spawns;
  HelperEnv env;

  // The functions set here capture this, so a fixture must stay where it was built and must not be
  // copied or moved.
  VerbFixture() {
    fs::create_directories(app);
    env.shipped_engine = platform::executable_path(app, "sing-box");
    env.shipped_service = platform::executable_path(app, "tun-service");
    // Both files must exist, because the helper compares paths by asking the file system about
    // them. Their content plays no part.
    std::ofstream(env.shipped_engine) << "engine";
    std::ofstream(env.shipped_service) << "service";
    env.log = [this](const std::string& m) { lines.push_back(m); };
    env.install_service = [this](const std::string& sid) -> util::Status {
      installs.push_back(sid);
      return {};
    };
    env.uninstall_service = [] {};
    env.apply_dns = [this](const std::string& g) -> util::Result<core::tun::DnsCounts> {
      dns.push_back(g);
      return core::tun::DnsCounts{};
    };
    env.restore_dns = [] { return core::tun::DnsCounts{}; };
    env.kill_image = [](const fs::path&) -> util::Result<platform::ImageKillReport> { return platform::ImageKillReport{}; };
    env.spawn_detached = [this](const std::string& program, const Args&) -> util::Status {
      spawns.push_back(program);
      return {};
    };
  }
  // With nothing logged this is an empty text, so a missing message shows up as a failed
  // comparison.
  std::string last() const { return lines.empty() ? std::string() : lines.back(); }
};

TEST(HelperVerbs, RefusedArguments) {
  // A well-formed user SID: authority 5 followed by the five sub-authorities 21, 1, 2, 3 and 1001.
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const auto service = [](VerbFixture& f) { return f.env.shipped_service.string(); };
  const auto engine = [](VerbFixture& f) { return f.env.shipped_engine.string(); };
  struct Case {
    const char* name;
    // The arguments are built from the fixture because the shipped paths are known only once its
    // temporary folder exists.
    std::function<Args(VerbFixture&)> args;
    int code;
    std::string line;
  };
  // Texts with a NUL are given with their length, since a plain literal would be cut at the NUL.
  // "restore-dns" has 11 characters, so with the NUL and the x the length is 13; cut short, it
  // would be a valid verb and the case would test nothing.
  const std::vector<Case> cases = {
      {"NUL in the verb", [](VerbFixture&) { return Args{std::string("restore-dns\0x", 13)}; }, 2,
       "helper: an argument contains a NUL character; refused"},
      {"NUL in the service path",
       [&](VerbFixture& f) { return Args{"install-service", service(f) + std::string("\0.txt", 5), sid}; }, 2,
       "helper: an argument contains a NUL character; refused"},
      {"NUL in the gateway", [&](VerbFixture& f) { return Args{"start", engine(f), "c.json", std::string("1.2.3.4\0", 8)}; },
       2, "helper: an argument contains a NUL character; refused"},
      {"NUL in an ignored extra argument", [&](VerbFixture& f) { return Args{"install-service", service(f), sid, std::string("\0", 1)}; },
       2, "helper: an argument contains a NUL character; refused"},
      {"install without a SID", [&](VerbFixture& f) { return Args{"install-service", service(f)}; }, 2,
       "install-service: missing user SID"},
      {"install for all authenticated users", [&](VerbFixture& f) { return Args{"install-service", service(f), "S-1-5-11"}; },
       2, "install-service: not a user SID: \"S-1-5-11\""},
      {"install for an SDDL alias", [&](VerbFixture& f) { return Args{"install-service", service(f), "AU"}; }, 2,
       "install-service: not a user SID: \"AU\""},
      {"install of another program", [&](VerbFixture&) { return Args{"install-service", "/bin/sh", sid}; }, 1,
       "install-service FAILED: /bin/sh is not the service shipped with this program"},
      {"gateway with text behind it", [&](VerbFixture& f) { return Args{"start", engine(f), "c.json", "1.2.3.4,evil text"}; },
       2, "helper start: the gateway \"1.2.3.4,evil text\" is not an IPv4 address"},
      {"gateway with a prefix length", [&](VerbFixture& f) { return Args{"start", engine(f), "c.json", "172.19.0.1/30"}; }, 2,
       "helper start: the gateway \"172.19.0.1/30\" is not an IPv4 address"},
      {"IPv6 gateway", [&](VerbFixture& f) { return Args{"start", engine(f), "c.json", "fdfe:dcba:9876::1"}; }, 2,
       "helper start: the gateway \"fdfe:dcba:9876::1\" is not an IPv4 address"},
      {"gateway with a blank", [&](VerbFixture& f) { return Args{"start", engine(f), "c.json", "1.2.3.4 "}; }, 2,
       "helper start: the gateway \"1.2.3.4 \" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the records of one case out of the next.
    VerbFixture f;
    EXPECT_EQ(run_tun_helper(c.args(f), f.env), c.code);
    EXPECT_EQ(f.last(), c.line);
    // The exit code alone would not show an action that ran before the refusal, so the three
    // records must be empty as well.
    EXPECT_TRUE(f.installs.empty());
    EXPECT_TRUE(f.dns.empty());
    EXPECT_TRUE(f.spawns.empty());
  }
}

TEST(HelperVerbs, AcceptedArgumentsReachTheirAction) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  {
    VerbFixture f;
    // The fourth argument is beyond what the verb takes and must not change the result.
    EXPECT_EQ(run_tun_helper({"install-service", f.env.shipped_service.string(), sid, "extra"}, f.env), 0);
    EXPECT_EQ(f.installs, std::vector<std::string>{sid});
    EXPECT_EQ(f.last(), "install-service: OK (" + f.env.shipped_service.string() + "; user " + sid + ")");
  }
  // All three gateway forms must start the engine.
  for (const std::string gateway : {"172.19.0.1", "-", ""}) {
    VerbFixture f;
    EXPECT_EQ(run_tun_helper({"start", f.env.shipped_engine.string(), "c.json", gateway}, f.env), 0) << gateway;
    EXPECT_EQ(f.spawns, std::vector<std::string>{f.env.shipped_engine.string()});
    // Only the real address reaches apply_dns; "-" and the empty text skip it.
    EXPECT_EQ(f.dns.size(), gateway == "172.19.0.1" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavrix::core::engine::tun
