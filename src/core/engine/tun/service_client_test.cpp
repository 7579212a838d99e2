/*
 * Runs the service client against a fake service manager and real files in a temporary folder. The
 * first tests give tables of input to the functions that need no machine state: the freshness
 * decision, the SID check and the descriptor text. The others go through ClientFixture, which
 * writes two small shipped files, swaps the client's manager, folder and sleep functions, and
 * keeps hold of the fake service, so that a test can set a condition on it and read back what the
 * client did. Tests of starting and stopping install first, because a start needs the
 * registration. Digests come from the files' contents, so rewriting a shipped file is how a test
 * makes an installation outdated.
 */
#include "core/engine/tun/service_client.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/file_digest.hpp"
#include "support/fakes/fake_service_manager.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison and not as an exception. Binary mode keeps line ends as they are on disk.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on disk before the next call reads or hashes it. The parent folder must exist, and a
// failed write is not reported.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The rows pin parts of the order. "never installed" lacks both the copies and the registration
// and expects NeedsUpgrade, so the copies are looked at before the registration. In "installed for
// other users" all else matches, so UserNotAllowed is given only to an installation that would
// otherwise be current.
TEST(ServiceFreshness, DecidedInItsOrder) {
  struct Case {
    const char* name;
    // The rows fill this by position, so a field added to or moved within FreshnessFacts shifts
    // the meaning of the values here, and two swapped bools would still compile.
    FreshnessFacts facts;
    ServiceFreshness expected;
  };
  // The service and engine digests differ on purpose: code that compared a marker with the wrong
  // one of the two would fail the "current" row. The third value matches neither and stands for a
  // changed file.
  const std::string d = std::string(64, 'a');
  const std::string e = std::string(64, 'e');
  const std::string x = std::string(64, 'b');
  // shipped exists, digests ok, service digest, engine digest, installed copies exist, marker,
  // engine marker, registered, user allowed
  const std::vector<Case> cases = {
      {"shipped missing", {false, false, "", "", true, d, e, true, true}, ServiceFreshness::MissingBinary},
      {"shipped unreadable", {true, false, "", "", true, d, e, true, true}, ServiceFreshness::MissingBinary},
      {"never installed", {true, true, d, e, false, std::nullopt, std::nullopt, false, false},
       ServiceFreshness::NeedsUpgrade},
      {"installed copy gone", {true, true, d, e, false, d, e, true, true}, ServiceFreshness::NeedsUpgrade},
      {"marker gone", {true, true, d, e, true, std::nullopt, e, true, true}, ServiceFreshness::NeedsUpgrade},
      {"engine marker gone", {true, true, d, e, true, d, std::nullopt, true, true}, ServiceFreshness::NeedsUpgrade},
      {"registration removed", {true, true, d, e, true, d, e, false, true}, ServiceFreshness::MissingService},
      {"shipped service changed", {true, true, d, e, true, x, e, true, true}, ServiceFreshness::NeedsUpgrade},
      {"shipped engine changed", {true, true, d, e, true, d, x, true, true}, ServiceFreshness::NeedsUpgrade},
      {"installed for other users", {true, true, d, e, true, d, e, true, false}, ServiceFreshness::UserNotAllowed},
      {"current", {true, true, d, e, true, d, e, true, true}, ServiceFreshness::UpToDate},
  };
  // EXPECT, not ASSERT, lets the remaining rows run after a failure, and the row's name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(decide_freshness(c.facts), c.expected) << c.name;
}

// The limits are tested at their edges: 4294967296 is 2^32 and 281474976710656 is 2^48, each the
// first value refused. In the long rows 21 counts as a sub-authority, so 21 followed by 1 to 14
// makes fifteen and 21 followed by 1 to 15 makes sixteen. S-1-5-32-545 has two sub-authorities and
// so passes the count; it is the 32 that rules it out. Signs, blanks and brackets must fail
// because an accepted text is placed inside a descriptor entry.
TEST(ServiceAccess, OnlyUserSidsAreAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-5-21-0-0-0-1000", true},
      {"S-1-12-1-1234567890-1234567890-1234567890-1234567890", true},  // a cloud account
      {"S-1-5-18", false},           // SYSTEM: one sub-authority
      {"S-1-1-0", false},            // everyone
      {"S-1-5-11", false},           // authenticated users
      {"S-1-5-4", false},            // interactive users
      {"S-1-5-32-545", false},       // the built-in Users group
      {"S-1-5-32-544", false},       // Administrators
      {"AU", false},                 // an SDDL alias
      {"", false},
      {"S-1-5-21-1-2-3-", false},    // empty part
      {"S-1-5-21--2-3-4", false},
      {"s-1-5-21-1-2-3-4", false},   // lower case
      {"S-2-5-21-1-2-3-4", false},   // another revision
      {"S-1-5-21-1-2-3-4294967296", false},  // sub-authority too large
      {"S-1-281474976710656-21-1-2", false},  // authority too large
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", false},  // sixteen sub-authorities
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", true},     // fifteen
      {"S-1-5-21-1-2-3-4)(A;;RPWP;;;WD", false},  // SDDL smuggled behind a SID
      {"S-1-5-21-1-2-3-4 ", false},
      {"S-1-5-21-1-2-3-+4", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_user_sid_text(text), ok) << text;
}

TEST(ServiceAccess, TheDescriptorNamesTheAllowedUsersInsteadOfAllAuthenticatedUsers) {
  const std::string one = service_sddl({"S-1-5-21-1-2-3-1001"});
  // The expected text is written out in full instead of being built from kServiceSddlBase, so a
  // change to that constant fails here and has to be made knowingly.
  EXPECT_EQ(one,
            "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
            "(A;;CCLCSWLOCRRC;;;SU)(A;;LCRPWP;;;S-1-5-21-1-2-3-1001)");
  // AU is the SDDL alias for authenticated users; an entry for it would extend rights to every
  // account that can sign in.
  EXPECT_EQ(one.find(";;;AU)"), std::string::npos);
  // Entries follow the order of the list, one bracketed entry per SID with nothing between them.
  EXPECT_TRUE(service_sddl({"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"})
                  .ends_with("(A;;LCRPWP;;;S-1-5-21-1-2-3-1001)(A;;LCRPWP;;;S-1-5-21-1-2-3-1002)"));
}

// Members are initialized in the order they are declared, and the order matters: the paths are
// built from dir, and client comes last because make_env() reads service. The environment's
// functions capture this, so a fixture must not be copied or moved while its client is in use.
struct ClientFixture {
  test::TempDir dir;
  fs::path app = dir.path() / "app dir";
  // The blank in "Program Data" makes the registration need a quoted path. The constructor creates
  // only the application folder, so this one is absent until the client has it created.
  fs::path folder = dir.path() / "Program Data" / "Tavrix" / "service";
  fs::path shipped = platform::executable_path(app, "tun-service");
  fs::path engine = platform::executable_path(app, "sing-box");
  fs::path installed = platform::executable_path(folder, "tun-service");
  fs::path installed_engine = platform::executable_path(folder, "sing-box");
  std::string user = "S-1-5-21-1-2-3-1001";
  std::shared_ptr<test::FakeService> service = std::make_shared<test::FakeService>();
  // Counts the pauses the client asks for; none of them takes real time under the fixture's own
  // environment.
  int sleeps = 0;
  ServiceClient client;

  ClientFixture() : client(make_env(), ServiceClientSettings{}) {
    fs::create_directories(app);
    write_file(shipped, "service build 1");
    write_file(engine, "engine build 1");
  }
  ServiceFreshness status() { return client.installed_service_status(shipped, engine, user); }
  util::Status install() { return client.ensure_installed(shipped, engine, user); }
  // Runs inside the constructor, before client exists, so it may use only the members declared
  // above client. Tests that need other limits call it again to build a second client on the same
  // fake service and folder. The digest function is left as the platform's.
  ServiceClientEnv make_env() {
    auto env = ServiceClientEnv::platform_default();
    env.open_manager = test::fake_manager_opener(service);
    // Gives the path whether or not the folder exists, as the lookup is meant to; creating it is
    // left to the function below.
    env.service_folder = [this]() -> util::Result<fs::path> { return folder; };
    // An existing folder is no error here, which repeated installations rely on.
    env.create_folder = [](const fs::path& p) -> util::Status {
      fs::create_directories(p);
      return {};
    };
    env.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    return env;
  }
  std::string log() { return read_file(folder / "service.log"); }
};

TEST(ServiceClient, InstallIsCompleteThenANoOpUntilTheShippedProgramChanges) {
  ClientFixture f;
  // Nothing is registered yet, but the answer is NeedsUpgrade and not MissingService, since the
  // missing copies decide first.
  EXPECT_EQ(f.status(), ServiceFreshness::NeedsUpgrade);
  ASSERT_TRUE(f.install());

  EXPECT_TRUE(f.service->registered);
  EXPECT_EQ(f.service->dacl, service_sddl({f.user}));
  EXPECT_EQ(f.service->binary_path, "\"" + util::path_text(f.installed) + "\"");  // the path has a blank
  EXPECT_EQ(read_file(f.installed), "service build 1");
  EXPECT_EQ(read_file(f.installed_engine), "engine build 1");
  EXPECT_EQ(read_file(f.folder / "engine.sha256"), *platform::sha256_file(f.installed_engine));
  EXPECT_EQ(read_file(f.folder / "allowed-users.txt"), f.user + "\n");
  EXPECT_FALSE(fs::exists(f.folder / "engine-path.txt"));
  // Exactly 64 characters means the marker is written without a line end, unlike
  // allowed-users.txt.
  EXPECT_EQ(read_file(f.folder / "binary.sha256").size(), 64u);
  EXPECT_EQ(f.status(), ServiceFreshness::UpToDate);
  EXPECT_NE(f.log().find("ensure_installed: OK ("), std::string::npos);

  ASSERT_TRUE(f.install());
  // Still one creation after two installations: the second left the registration alone.
  EXPECT_EQ(f.service->creates, 1);
  EXPECT_NE(f.log().find("ensure_installed: already up to date, no-op"), std::string::npos);

  // A marker with a line end and blanks around it still matches.
  write_file(f.folder / "binary.sha256", "  " + read_file(f.folder / "binary.sha256") + "\r\n");
  EXPECT_EQ(f.status(), ServiceFreshness::UpToDate);

  // The new text is as long as the old one, so a comparison by size would miss the change; only
  // the digest shows it.
  write_file(f.shipped, "service build 2");
  EXPECT_EQ(f.status(), ServiceFreshness::NeedsUpgrade);
  ASSERT_TRUE(f.install());
  // An upgrade replaces the registration instead of editing it: one deletion, and the second
  // creation.
  EXPECT_EQ(f.service->deletes, 1);
  EXPECT_EQ(f.service->creates, 2);
  EXPECT_EQ(read_file(f.installed), "service build 2");
  EXPECT_EQ(f.status(), ServiceFreshness::UpToDate);

  // Registration removed by other means.
  f.service->registered = false;
  // The copies and markers still match, which leaves the registration as the only thing missing.
  EXPECT_EQ(f.status(), ServiceFreshness::MissingService);
  // Every manager and service handle opened along the way has been closed again, also on the no-op
  // and upgrade paths.
  EXPECT_EQ(f.service->open_handles, 0);
}

// A second user's first start installs again, which adds that user; the first one keeps the right.
// A text that is not a user SID never reaches the descriptor.
TEST(ServiceClient, EachInstallationAddsItsUserToTheAccessList) {
  ClientFixture f;
  const std::string second = "S-1-5-21-1-2-3-1002";
  ASSERT_TRUE(f.install());
  EXPECT_EQ(f.client.installed_service_status(f.shipped, f.engine, second), ServiceFreshness::UserNotAllowed);

  ASSERT_TRUE(f.client.ensure_installed(f.shipped, f.engine, second));
  // The programs had not changed, yet a new user brings a full registration, because the access
  // list is part of it.
  EXPECT_EQ(f.service->creates, 2);
  EXPECT_EQ(f.service->dacl, service_sddl({f.user, second}));
  EXPECT_EQ(f.client.allowed_users(), (std::vector<std::string>{f.user, second}));
  EXPECT_EQ(f.status(), ServiceFreshness::UpToDate);
  EXPECT_EQ(f.client.installed_service_status(f.shipped, f.engine, second), ServiceFreshness::UpToDate);

  for (const std::string bad : {"S-1-5-11", "S-1-1-0", "AU", "S-1-5-21-1-2-3-4)(A;;RPWP;;;WD"}) {
    auto refused = f.client.ensure_installed(f.shipped, f.engine, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "not a user SID: " + bad);
  }
  // The count has not moved since the second user's installation, so the refusals came before any
  // change to the registration.
  EXPECT_EQ(f.service->creates, 2);
  // What someone wrote into the record by hand is dropped, not put into the descriptor.
  write_file(f.folder / "allowed-users.txt", f.user + "\nS-1-5-11\n(A;;RPWP;;;WD)\n");
  // Of the three lines only the first is kept: S-1-5-11 has a single sub-authority, and the last
  // line is no SID at all.
  EXPECT_EQ(f.client.allowed_users(), std::vector<std::string>{f.user});
}

// The engine the service runs is the copy made at installation. A moved or second copy of the
// application with the same programs is current; one whose engine differs is not, and neither is
// the application whose engine was swapped, until an installation copies and hashes the new one.
TEST(ServiceClient, TheInstalledEngineIsACopyRecordedByItsDigest) {
  ClientFixture f;
  ASSERT_TRUE(f.install());
  const auto recorded = read_file(f.folder / "engine.sha256");

  const fs::path moved = f.dir.path() / "moved app";
  fs::create_directories(moved);
  fs::copy_file(f.shipped, platform::executable_path(moved, "tun-service"));
  fs::copy_file(f.engine, platform::executable_path(moved, "sing-box"));
  // The status depends on what the files contain, not on where they lie: the moved copies have the
  // same digests as the recorded ones.
  EXPECT_EQ(f.client.installed_service_status(platform::executable_path(moved, "tun-service"),
                                              platform::executable_path(moved, "sing-box"), f.user),
            ServiceFreshness::UpToDate);

  write_file(platform::executable_path(moved, "sing-box"), "engine build 2");
  EXPECT_EQ(f.client.installed_service_status(platform::executable_path(moved, "tun-service"),
                                              platform::executable_path(moved, "sing-box"), f.user),
            ServiceFreshness::NeedsUpgrade);

  // Swapped next to the first application: what is installed stays as it was.
  write_file(f.engine, "a swapped engine");
  EXPECT_EQ(read_file(f.installed_engine), "engine build 1");
  EXPECT_EQ(read_file(f.folder / "engine.sha256"), recorded);
  EXPECT_EQ(f.status(), ServiceFreshness::NeedsUpgrade);
  ASSERT_TRUE(f.install());
  EXPECT_EQ(read_file(f.installed_engine), "a swapped engine");
  EXPECT_EQ(read_file(f.folder / "engine.sha256"), *platform::sha256_file(f.installed_engine));
  EXPECT_EQ(f.status(), ServiceFreshness::UpToDate);

  // Without an engine beside the application nothing can be installed.
  fs::remove(f.engine);
  // The installation itself is intact here, but the shipped files are looked at first.
  EXPECT_EQ(f.status(), ServiceFreshness::MissingBinary);
  EXPECT_EQ(f.install().error(), "bundled engine does not exist: " + f.engine.string());
}

TEST(ServiceClient, AFailedInstallationLeavesNoMarker) {
  ClientFixture f;
  // Makes the installation fail late, when the access rights are set on the service that has just
  // been created.
  f.service->refuse_dacl = platform::ServiceError{87, "The parameter is incorrect."};
  auto r = f.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SetServiceObjectSecurity failed: The parameter is incorrect.");
  // The absent marker is what makes the next status NeedsUpgrade, and with no user record the
  // failed attempt grants nobody a place on the list.
  EXPECT_FALSE(fs::exists(f.folder / "binary.sha256"));
  EXPECT_FALSE(fs::exists(f.folder / "allowed-users.txt"));
  EXPECT_EQ(f.status(), ServiceFreshness::NeedsUpgrade);

  f.service->refuse_dacl.reset();
  f.service->elevated = false;  // an unelevated caller is refused by the manager
  r = f.install();
  ASSERT_FALSE(r);
  // The failing call is the deletion because the first attempt left its registration behind, and a
  // new installation removes that before it creates its own.
  EXPECT_EQ(r.error(), "DeleteService failed: Access is denied.");

  // The manager would still refuse this caller, yet the error names the file, so the shipped files
  // are checked before the manager is asked for a change.
  auto missing = f.client.ensure_installed(f.app / "nothing", f.engine, f.user);
  EXPECT_EQ(missing.error(), "bundled service exe does not exist: " + util::path_text(f.app / "nothing"));
  EXPECT_EQ(f.client.installed_service_status(f.app / "nothing", f.engine, f.user), ServiceFreshness::MissingBinary);
}

TEST(ServiceClient, UninstallWithNothingInstalledSucceedsAndLogs) {
  ClientFixture f;
  EXPECT_TRUE(f.client.uninstall());
  // The service folder did not exist before this call, so writing the log must also have had it
  // created.
  EXPECT_NE(f.log().find("] uninstall: done\n"), std::string::npos);
  ASSERT_TRUE(f.install());
  EXPECT_TRUE(f.client.uninstall());
  EXPECT_FALSE(f.service->registered);
  for (const auto& p : {f.installed, f.installed_engine, f.folder / "binary.sha256", f.folder / "engine.sha256",
                           f.folder / "allowed-users.txt"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_EQ(f.client.query_service_state(), ServiceState::NotInstalled);
}

TEST(ServiceClient, StartAndStop) {
  ClientFixture f;
  ASSERT_TRUE(f.install());
  // The first argument contains a blank and must arrive as one argument, without quotes or
  // splitting.
  const std::vector<std::string> args = {"C:\\cfg dir\\runtime.json", "172.19.0.1", "C:\\app\\sing-box.exe"};

  ASSERT_TRUE(f.client.start_service_with_args(args));
  EXPECT_EQ(f.client.query_service_state(), ServiceState::Running);
  // ASSERT, because the next line indexes the first start.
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
  // 0x34 is the sum of query status (0x4), start (0x10) and stop (0x20), the same three rights
  // that kUserRights grants. Asking for more when opening the service would shut out the
  // unelevated users on the list.
  EXPECT_EQ(absent.error(),
            "OpenServiceW(0x34) failed: The specified service does not exist as an installed service.");
  f.service->manager_unavailable = true;
  // The same condition gives two answers: stopping reports the error, while the state query, which
  // has no way to fail, says NotInstalled.
  EXPECT_EQ(f.client.stop_service().error(), "OpenSCManagerW(0x1) failed: Access is denied.");
  EXPECT_EQ(f.client.query_service_state(), ServiceState::NotInstalled);
  EXPECT_EQ(f.service->open_handles, 0);
}

TEST(ServiceClient, AServiceThatStopsRightAfterStartFailsAtOnce) {
  ClientFixture f;
  ASSERT_TRUE(f.install());
  f.service->after_start = test::FakeService::AfterStart::StopsAtOnce;
  // Drops whatever pauses the installation took, so that only those of the start are counted.
  f.sleeps = 0;
  const auto began = std::chrono::steady_clock::now();
  auto r = f.client.start_service_with_args({"c", "-", "e"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "service did not reach Running (state = Stopped)");
  // The default limit for reaching Running is 15 seconds, so ending within one shows that Stopped
  // is taken as final and not polled further.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_LE(f.sleeps, 1);  // one poll while start-pending, no waiting out the limit
}

TEST(ServiceClient, StartRetriesOnceWhenTheManagerSaysAlreadyRunning) {
  ClientFixture f;
  ASSERT_TRUE(f.install());
  // Seen stopped by the settle query, but running by the time of the request.
  f.service->state = 4;
  // The scripted 1 is Stopped, while the state set above, 4, is Running. The client therefore asks
  // for a start, is told the service already runs, stops it once and asks again; only the accepted
  // request appears in starts.
  f.service->script = {1};
  ASSERT_TRUE(f.client.start_service_with_args({"c", "-", "e"}));
  EXPECT_EQ(f.service->starts.size(), 1u);
  EXPECT_EQ(f.service->stop_controls, 1);

  ASSERT_TRUE(f.client.stop_service());
  // Any refusal other than "already running" is expected to come back to the caller with the
  // manager's message.
  f.service->refuse_next_start = platform::ServiceError{1058, "The service cannot be started."};
  EXPECT_EQ(f.client.start_service_with_args({"c", "-", "e"}).error(),
            "StartServiceW failed: The service cannot be started.");
}

TEST(ServiceClient, APendingStartTimesOutWithTheStateNamed) {
  ClientFixture f;
  ServiceClientSettings quick;
  quick.running_limit = std::chrono::milliseconds(50);
  auto env = f.make_env();
  // Unlike the fixture's sleep, which returns at once, this one lets real time pass, and the limit
  // is cut from 15 seconds to 50 milliseconds to keep the test short.
  env.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ServiceClient client(env, quick);
  ASSERT_TRUE(client.ensure_installed(f.shipped, f.engine, f.user));
  // Set only after the installation, so it affects just the start under test.
  f.service->after_start = test::FakeService::AfterStart::StaysPending;
  EXPECT_EQ(client.start_service_with_args({"c", "-", "e"}).error(),
            "service did not reach Running (state = StartPending)");
}

TEST(ServiceClient, AStopTheServiceDoesNotAnswerFailsWithTheStateNamed) {
  ClientFixture f;
  ServiceClientSettings quick;
  quick.stop_limit = std::chrono::milliseconds(50);
  auto env = f.make_env();
  env.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ServiceClient client(env, quick);
  ASSERT_TRUE(client.ensure_installed(f.shipped, f.engine, f.user));
  ASSERT_TRUE(client.start_service_with_args({"c", "-", "e"}));
  f.service->ignores_stop = true;
  // Here the state is named by its Windows number: 4 is Running, meaning the service never even
  // reported that it was stopping.
  EXPECT_EQ(client.stop_service().error(), "the TUN service did not stop: wait_until_stopped timeout, current=4");
  EXPECT_EQ(client.query_service_state(), ServiceState::Running);
}

}  // namespace
}  // namespace tavrix::core::engine::tun
