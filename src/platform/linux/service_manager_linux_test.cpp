#include "platform/service_manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::platform {
namespace {

namespace sa = service_access;
namespace fs = std::filesystem;

// The last entry matters most here: LC, RP and WP let authenticated users query, start and stop,
// so a test that sets this list can drive the service unelevated. The entries for IU and SU carry
// neither RP nor WP, and deletion stays with BA.
constexpr const char* kSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)(A;;LCRPWP;;;AU)";

// A service binary: records its arguments, reports running, and on the stop control (SIGTERM)
// reports stopped and ends.
constexpr const char* kServiceScript = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
printf 4 > "$TAVRIX_SERVICE_STATUS_FILE"
trap 'printf 1 > "$TAVRIX_SERVICE_STATUS_FILE"; exit 0' TERM
while :; do sleep 0.05; done
)";

class StandInServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVRIX_SERVICE_STATE_DIR", (dir_.path() / "state").c_str(), 1);
    // The space in "bin dir" is deliberate input: the program path has to survive as one word,
    // which is why install() puts quotes around it.
    binary_ = dir_.path() / "bin dir" / "svc.sh";
    fs::create_directories(binary_.parent_path());
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before anything runs it.
    std::ofstream(binary_) << kServiceScript;
    ::chmod(binary_.c_str(), 0755);
    // The environment belongs to the whole test process, so each test begins from a known,
    // unelevated state.
    elevated(false);
  }
  void TearDown() override {
    // Nothing of a test may keep running.
    elevated(true);
    // Being elevated gets past whatever access list the test left behind. If the test deleted the
    // service or never had one, opening fails and there is nothing to stop.
    if (auto m = open_service_manager(sa::kManagerConnect); m) {
      if (auto s = m.value()->open_service("TestSvc", sa::kAllAccess); s) {
        (void)s.value()->control_stop();
        // Stopping is asynchronous: the process gets time to end before the variables are cleared
        // and dir_ is destroyed. The result of the stop itself is ignored, since the service may
        // well be stopped already.
        wait_state(*s.value(), 1);
      }
    }
    ::unsetenv("TAVRIX_STANDIN_ELEVATED");
    ::unsetenv("TAVRIX_SERVICE_STATE_DIR");
    ::unsetenv("TAVRIX_STANDIN_USER_SID");
  }
  static void elevated(bool on) {
    if (on) {
      ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
    } else {
      ::unsetenv("TAVRIX_STANDIN_ELEVATED");
    }
  }
  // Polls up to 100 times, 50 ms apart, so about five seconds, and returns the last state seen; a
  // timeout therefore shows as a mismatch at the caller. A failed query gives 0, which differs
  // from both states the tests wait for, 1 (stopped) and 4 (running).
  static std::uint32_t wait_state(ServiceHandle& s, std::uint32_t want) {
    std::uint32_t st = 0;
    for (int i = 0; i < 100; ++i) {
      auto q = s.query_status();
      if (!q) return 0;
      st = q->current_state;
      if (st == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
  }
  // Creating the service and setting its access list both need elevation, so it is raised here and
  // dropped before returning. A caller that wants to change the service through the returned
  // handle has to raise it again.
  std::unique_ptr<ServiceHandle> install(bool with_dacl) {
    elevated(true);
    auto m = open_service_manager(sa::kManagerConnect | sa::kManagerCreateService);
    EXPECT_TRUE(m);
    auto s = m.value()->create_service({"TestSvc", "Test Service", "\"" + binary_.string() + "\""});
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(s) << s.error().message;
    if (with_dacl) {
      EXPECT_TRUE(s.value()->set_dacl_from_sddl(kSddl));
    }
    elevated(false);
    return std::move(s.value());
  }

  test::TempDir dir_;
  fs::path binary_;
};

TEST_F(StandInServiceManager, ChangesNeedElevationAsOnWindows) {
  auto m = open_service_manager(sa::kManagerConnect | sa::kManagerCreateService);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, service_error::kAccessDenied);

  auto svc = install(/*with_dacl=*/false);
  auto mgr = open_service_manager(sa::kManagerConnect);
  ASSERT_TRUE(mgr);
  // Before its access rights are set, an unelevated caller may query but not start.
  auto refused = mgr.value()->open_service("TestSvc", sa::kStart | sa::kQueryStatus);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, service_error::kAccessDenied);
  auto unelevated = mgr.value()->open_service("TestSvc", sa::kQueryStatus);
  ASSERT_TRUE(unelevated);
  // The service was created but not started, so it reads as stopped.
  EXPECT_EQ(unelevated.value()->query_status()->current_state, 1u);
  EXPECT_EQ(unelevated.value()->mark_for_delete().error().code, service_error::kAccessDenied);
  EXPECT_EQ(unelevated.value()->set_dacl_from_sddl(kSddl).error().code, service_error::kAccessDenied);
  EXPECT_EQ(mgr.value()->open_service("TestSvc", sa::kDelete).error().code, service_error::kAccessDenied);
  // A text that is no DACL is refused before anything else.
  elevated(true);
  // The first text has an owner and a group but no "D:" part. The second has one, but its entry
  // has five fields where an access entry has six.
  EXPECT_EQ(svc->set_dacl_from_sddl("O:BAG:SY").error().code, 1336u);
  EXPECT_EQ(svc->set_dacl_from_sddl("D:(A;;RPWP;;AU)").error().code, 1336u);
  // The service already exists.
  auto again = open_service_manager(sa::kManagerConnect | sa::kManagerCreateService)
                   .value()->create_service({"TestSvc", "x", binary_.string()});
  // The name alone makes the clash: display name and command line both differ from the installed
  // ones.
  EXPECT_EQ(again.error().code, service_error::kServiceExists);
}

TEST_F(StandInServiceManager, CycleStartQueryStopDelete) {
  // The returned handle is dropped at once; the service stays registered and is reopened by name
  // below.
  install(/*with_dacl=*/true);
  auto mgr = open_service_manager(sa::kManagerConnect);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr.value()->open_service("Other", sa::kQueryStatus).error().code,
            service_error::kServiceDoesNotExist);
  auto svc = mgr.value()->open_service("TestSvc", sa::kStart | sa::kStop | sa::kQueryStatus);
  ASSERT_TRUE(svc);
  auto& s = *svc.value();

  EXPECT_EQ(s.control_stop().error().code, service_error::kServiceNotActive);
  // A space, a lone dash and an empty string show that arguments arrive one by one, neither split,
  // interpreted nor dropped.
  ASSERT_TRUE(s.start({"a b", "-", ""}));
  // The script writes "args" before it reports 4, so the file can be read once this wait succeeds.
  EXPECT_EQ(wait_state(s, 4), 4u);
  EXPECT_NE(s.query_status()->process_id, 0u);
  std::ifstream args(binary_.parent_path() / "args");
  std::string a1, a2, a3;
  std::getline(args, a1);
  std::getline(args, a2);
  std::getline(args, a3);
  EXPECT_EQ(a1, "a b");
  EXPECT_EQ(a2, "-");
  EXPECT_EQ(a3, "");
  EXPECT_EQ(s.start({}).error().code, service_error::kServiceAlreadyRunning);

  ASSERT_TRUE(s.control_stop());
  // The shell runs its trap only after the current sleep ends, so the stop shows a little later
  // than control_stop() returns.
  EXPECT_EQ(wait_state(s, 1), 1u);
  EXPECT_EQ(s.query_status()->process_id, 0u);

  // Deletion of a running service waits for its stop; a stopped one goes at once.
  ASSERT_TRUE(s.start({}));
  EXPECT_EQ(wait_state(s, 4), 4u);
  elevated(true);
  // Opened while elevated, because kSddl gives ordinary callers no right to delete.
  auto del = mgr.value()->open_service("TestSvc", sa::kDelete | sa::kStop | sa::kQueryStatus);
  ASSERT_TRUE(del);
  ASSERT_TRUE(del.value()->mark_for_delete());
  // While the process runs, the marked service can still be opened and queried, but the next line
  // shows that it takes no new start.
  EXPECT_TRUE(mgr.value()->open_service("TestSvc", sa::kQueryStatus));
  EXPECT_EQ(del.value()->start({}).error().code, service_error::kServiceMarkedForDelete);
  ASSERT_TRUE(del.value()->control_stop());
  // The result is not compared: once the service is gone the query may fail and give 0. Reopening
  // by name is what decides.
  wait_state(*del.value(), 1);
  EXPECT_EQ(mgr.value()->open_service("TestSvc", sa::kQueryStatus).error().code,
            service_error::kServiceDoesNotExist);
}

TEST_F(StandInServiceManager, ProcessThatDiedReadsAsStopped) {
  install(/*with_dacl=*/true);
  auto svc = open_service_manager(sa::kManagerConnect).value()->open_service(
      "TestSvc", sa::kStart | sa::kStop | sa::kQueryStatus);
  ASSERT_TRUE(svc);
  auto& s = *svc.value();
  ASSERT_TRUE(s.start({}));
  // An ASSERT, because the process id is used for a kill next, and an id of 0 would address the
  // test's own process group.
  ASSERT_EQ(wait_state(s, 4), 4u);
  // It last reported running; killed without a word it reads as stopped all the same.
  ASSERT_EQ(::kill(static_cast<pid_t>(s.query_status()->process_id), SIGKILL), 0);
  // SIGKILL cannot be trapped, so the script never writes 1 and its last report stays 4. Reading 1
  // means that the manager noticed the missing process.
  EXPECT_EQ(wait_state(s, 1), 1u);
  // And starts again.
  ASSERT_TRUE(s.start({}));
  EXPECT_EQ(wait_state(s, 4), 4u);
}

// The access list names users by SID: an unelevated caller may start and stop only when an entry
// names the caller's own SID or a group every caller belongs to.
TEST_F(StandInServiceManager, StartAndStopFollowTheCallersSid) {
  // The entries shared by all cases. Among them only SY and BA hold RP and WP, so whether an
  // ordinary caller may start or stop depends on what a case appends.
  const std::string base =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)";
  const std::string installer = "S-1-5-21-0-0-0-1001";
  const std::string other = "S-1-5-21-0-0-0-1002";
  struct Case {
    const char* name;
    std::string sddl;
    std::string caller;
    bool allowed;
  };
  // The third case guards against comparing prefixes: the entry names "...-10010" while the caller
  // is "...-1001", so only a comparison of the whole SID refuses it.
  const Case cases[] = {
      {"the installing user", base + "(A;;LCRPWP;;;" + installer + ")", installer, true},
      {"another user", base + "(A;;LCRPWP;;;" + installer + ")", other, false},
      {"a SID that only begins like the caller's", base + "(A;;LCRPWP;;;" + installer + "0)", installer, false},
      {"either of two allowed users", base + "(A;;LCRPWP;;;" + installer + ")(A;;LCRPWP;;;" + other + ")", other, true},
      {"a deny entry grants nothing", base + "(D;;LCRPWP;;;" + other + ")", other, false},
      {"all authenticated users (the old list)", base + "(A;;LCRPWP;;;AU)", other, true},
  };
  auto svc = install(/*with_dacl=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    elevated(true);
    // Each case replaces the list of the one before. The third case relies on it: the same caller
    // was allowed by the first.
    ASSERT_TRUE(svc->set_dacl_from_sddl(c.sddl));
    elevated(false);
    ::setenv("TAVRIX_STANDIN_USER_SID", c.caller.c_str(), 1);
    auto mgr = open_service_manager(sa::kManagerConnect);
    // Anyone may look.
    auto look = mgr.value()->open_service("TestSvc", sa::kQueryStatus);
    ASSERT_TRUE(look);
    // Asking for the right to start or to stop is checked at the opening already.
    for (const auto access : {sa::kStart, sa::kStop}) {
      auto opened = mgr.value()->open_service("TestSvc", access | sa::kQueryStatus);
      EXPECT_EQ(opened.ok(), c.allowed) << access;
      if (!opened) {
        EXPECT_EQ(opened.error().code, service_error::kAccessDenied);
      }
    }
    // An allowed caller goes through a whole cycle and ends stopped, so the next case starts from
    // the same state as this one.
    if (c.allowed) {
      auto s = mgr.value()->open_service("TestSvc", sa::kStart | sa::kStop | sa::kQueryStatus);
      EXPECT_EQ(s.value()->control_stop().error().code, service_error::kServiceNotActive);
      ASSERT_TRUE(s.value()->start({}));
      EXPECT_EQ(wait_state(*s.value(), 4), 4u);
      ASSERT_TRUE(s.value()->control_stop());
      EXPECT_EQ(wait_state(*s.value(), 1), 1u);
    }
    // Holds for both outcomes: a refused caller started nothing, and an allowed one has stopped
    // the service again. The handle was opened before that cycle, so it has to report the present
    // state.
    EXPECT_EQ(look.value()->query_status()->current_state, 1u);
  }
  // A caller playing another user cannot stop the installing user's running service either.
  ::setenv("TAVRIX_STANDIN_USER_SID", installer.c_str(), 1);
  elevated(true);
  ASSERT_TRUE(svc->set_dacl_from_sddl(base + "(A;;LCRPWP;;;" + installer + ")"));
  elevated(false);
  auto mine = open_service_manager(sa::kManagerConnect).value()->open_service("TestSvc", sa::kStart | sa::kStop | sa::kQueryStatus);
  ASSERT_TRUE(mine.value()->start({}));
  ASSERT_EQ(wait_state(*mine.value(), 4), 4u);
  ::setenv("TAVRIX_STANDIN_USER_SID", other.c_str(), 1);
  EXPECT_EQ(open_service_manager(sa::kManagerConnect).value()->open_service("TestSvc", sa::kStop).error().code,
            service_error::kAccessDenied);
  // Nor with a handle opened by someone allowed.
  EXPECT_EQ(mine.value()->control_stop().error().code, service_error::kAccessDenied);
  // Both refusals left the process running; TearDown stops it with elevation.
  EXPECT_EQ(mine.value()->query_status()->current_state, 4u);
  ::unsetenv("TAVRIX_STANDIN_USER_SID");
}

// Creation accepts a program path that does not exist. Only the start fails, and it leaves the
// service stopped rather than in some half-started state.
TEST_F(StandInServiceManager, MissingBinaryFailsTheStart) {
  elevated(true);
  auto m = open_service_manager(sa::kManagerConnect | sa::kManagerCreateService);
  auto s = m.value()->create_service({"TestSvc", "x", (dir_.path() / "none").string()});
  ASSERT_TRUE(s);
  auto started = s.value()->start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 2u);
  EXPECT_EQ(s.value()->query_status()->current_state, 1u);
}

}  // namespace
}  // namespace tavrix::platform
