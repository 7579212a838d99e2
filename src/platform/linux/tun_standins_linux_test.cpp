// The stand-ins under the TUN service's platform interfaces: registry file, elevation, digest,
// kill by image path, system paths.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "platform/file_digest.hpp"
#include "platform/image_kill.hpp"
#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh registry file and a caller without the elevation mark. The environment
// belongs to the whole process, so TearDown clears both variables to keep them from reaching later
// tests.
class StandInRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "hklm.json";
    // Objects are keys; strings and arrays are values. {B} stands before {A} on purpose: an
    // implementation that sorted names would return them the other way round.
    ASSERT_TRUE(util::write_file_atomic(file_, R"({"SYSTEM": {"Net": {
      "{B}": {"IPAddress": ["10.0.0.2", "10.0.0.3"], "Name": "second"},
      "{A}": {"IPAddress": "", "Sub": {}},
      "Plain": "a value, not a key"}}})"));
    ::setenv("TAVRIX_STANDIN_REGISTRY", file_.c_str(), 1);
    ::unsetenv("TAVRIX_STANDIN_ELEVATED");
    // Made only after the file exists and the variable points to it.
    reg_ = make_machine_registry();
  }
  void TearDown() override {
    ::unsetenv("TAVRIX_STANDIN_REGISTRY");
    ::unsetenv("TAVRIX_STANDIN_ELEVATED");
  }
  test::TempDir dir_;
  fs::path file_;
  std::unique_ptr<MachineRegistry> reg_;
};

TEST_F(StandInRegistry, ReadsKeysAndValuesTheWindowsWay) {
  auto keys = reg_->subkeys("system\\NET");  // names ignore ASCII case
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<std::string>{"{B}", "{A}"}));  // file order, values left out
  EXPECT_EQ(*reg_->read_string("SYSTEM\\Net\\{B}", "ipaddress"), "10.0.0.2");  // first string
  // An empty string is a successful read, unlike a missing value, which is error 2.
  EXPECT_EQ(*reg_->read_string("SYSTEM\\Net\\{A}", "IPAddress"), "");
  const std::pair<std::string, std::string> errors[] = {
      {"SYSTEM\\Nope", "RegOpenKeyExW(SYSTEM\\Nope) failed: 2"},
      {"SYSTEM\\Net\\Plain", "RegOpenKeyExW(SYSTEM\\Net\\Plain) failed: 2"},
  };
  // Both calls fail while opening the key, so read_string reports the key and never gets as far as
  // naming the value "x".
  for (const auto& [key, text] : errors) {
    EXPECT_EQ(reg_->subkeys(key).error(), text);
    EXPECT_EQ(reg_->read_string(key, "x").error(), text);
  }
  // Sub exists, but as a subkey; asked for as a value it is not found.
  EXPECT_EQ(reg_->read_string("SYSTEM\\Net\\{A}", "Sub").error(), "RegQueryValueExW(Sub) failed: 2");
  EXPECT_EQ(reg_->read_string("SYSTEM\\Net\\{A}", "Missing").error(), "RegQueryValueExW(Missing) failed: 2");
}

TEST_F(StandInRegistry, WritesNeedElevationAndAnExistingKey) {
  // The key exists, so code 5 can only come from the missing elevation. Once elevated, the absent
  // {C} below gives 2 instead.
  EXPECT_EQ(reg_->write_string("SYSTEM\\Net\\{A}", "NameServer", "1.1.1.1").error(),
            "RegOpenKeyExW(SYSTEM\\Net\\{A}) failed: 5");
  ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
  ASSERT_TRUE(reg_->write_string("SYSTEM\\Net\\{A}", "NameServer", "1.1.1.1"));
  // The name differs in case from the stored "IPAddress". It must replace that value, not add a
  // second one beside it, which the read through the other instance confirms.
  ASSERT_TRUE(reg_->write_string("SYSTEM\\Net\\{B}", "ipaddress", "10.0.0.9"));  // replaces the multi-string
  EXPECT_EQ(reg_->write_string("SYSTEM\\Net\\{C}", "NameServer", "x").error(),
            "RegOpenKeyExW(SYSTEM\\Net\\{C}) failed: 2");
  // Another reader (another process) sees the writes.
  auto other = make_machine_registry();
  EXPECT_EQ(*other->read_string("SYSTEM\\Net\\{A}", "NameServer"), "1.1.1.1");
  EXPECT_EQ(*other->read_string("SYSTEM\\Net\\{B}", "IPAddress"), "10.0.0.9");
  // The rewritten file keeps the key order, and the refused write to {C} has left no key behind.
  EXPECT_EQ(*other->subkeys("SYSTEM\\Net"), (std::vector<std::string>{"{B}", "{A}"}));
}

// A program that writes its arguments, one per line, and the elevation mark it saw, then exits
// with the code given as its first argument.
constexpr const char* kEcho = R"(#!/bin/sh
out="$(dirname "$0")/seen"
: > "$out"
for a in "$@"; do printf '[%s]\n' "$a" >> "$out"; done
printf 'elevated=%s\n' "$TAVRIX_STANDIN_ELEVATED" >> "$out"
exit "$1"
)";

TEST(StandInElevation, RunsMarkedAndSplitsParametersByWindowsRules) {
  test::TempDir dir;
  const fs::path prog = dir.path() / "echo.sh";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(prog) << kEcho;
  ::chmod(prog.c_str(), 0755);
  ::unsetenv("TAVRIX_STANDIN_ELEVATED");
  EXPECT_FALSE(running_elevated());
  auto code = run_elevated(prog.string(), R"(7 "a b" "" "q\"x" "tail\\" back\slash	tab)");
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(code->has_value());
  // The script exits with its first argument, so 7 travels back through the optional inside the
  // result.
  EXPECT_EQ(**code, 7u);
  auto seen = util::read_file(dir.path() / "seen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "[7]\n[a b]\n[]\n[q\"x]\n[tail\\]\n[back\\slash]\n[tab]\nelevated=1\n");
  EXPECT_FALSE(running_elevated());  // the caller itself is not marked

  ::setenv("TAVRIX_STANDIN_ELEVATION", "decline", 1);
  auto declined = run_elevated(prog.string(), "0");
  ::unsetenv("TAVRIX_STANDIN_ELEVATION");
  ASSERT_FALSE(declined);
  // rfind limited to position 0 can match only at the start, so this is a prefix test that leaves
  // the rest of the text open.
  EXPECT_EQ(declined.error().rfind("ShellExecuteExW failed: ", 0), 0u);
  // A NUL would cut the command line on Windows: nothing runs.
  std::filesystem::remove(dir.path() / "seen");
  // The length 20 is given explicitly: 18 visible characters, the NUL and the "x". Without it the
  // string would end at the NUL and the case would test nothing.
  auto cut = run_elevated(prog.string(), std::string("0 S-1-5-21-1-2-3-4\0x", 20));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "ShellExecuteExW failed: the command line contains a NUL character");
  EXPECT_FALSE(fs::exists(dir.path() / "seen"));
  auto missing = run_elevated((dir.path() / "none").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("ShellExecuteExW failed: ", 0), 0u);
}

TEST(FileDigest, Sha256OfKnownContents) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one 64 KiB chunk.
      {std::string(70000, 'a'), "66915c0872933db504e7578828dd85b7e74a4e0a061f9756793b89c4151bd4b5"},
  };
  // The same file is overwritten in each round. The 70000 bytes split into 65536 and 4464, so a
  // digest of the first chunk alone would not match.
  for (const auto& [content, digest] : cases) {
    ASSERT_TRUE(util::write_file_atomic(dir.path() / "f", content));
    auto d = sha256_file(dir.path() / "f");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, digest) << content.size();
  }
  EXPECT_FALSE(sha256_file(dir.path() / "missing"));
}

TEST(ImageKill, EndsOnlyProcessesOfThatExactImage) {
  test::TempDir dir;
  const fs::path mine = dir.path() / "a" / "sleeper";
  const fs::path other = dir.path() / "b" / "sleeper";  // same name, another file
  fs::create_directories(mine.parent_path());
  fs::create_directories(other.parent_path());
  // Copies, not links: a symbolic link would resolve to /bin/sleep, and both paths would then name
  // the same image.
  fs::copy_file("/bin/sleep", mine);
  fs::copy_file("/bin/sleep", other);
  auto spawn = [](const fs::path& p) {
    const pid_t pid = ::fork();
    // The child must never return into the test. If execl fails, _exit ends it at once without
    // running the parent's exit handlers or flushing its copied buffers.
    if (pid == 0) {
      ::execl(p.c_str(), "sleeper", "30", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  // Two processes of one image show that the search does not stop at the first match. All three
  // get the same argv[0], so only the full path tells them apart.
  const pid_t a1 = spawn(mine);
  const pid_t a2 = spawn(mine);
  const pid_t b = spawn(other);
  // Until then a child still runs the test program's own image and would not be matched.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the exec has happened
  auto report = kill_by_image_path(mine);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->killed, 2);
  EXPECT_EQ(report->failed, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(a1, &status, 0), a1);
  // Tells a death by signal from a sleep that simply ran out after 30 seconds.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(a2, &status, 0), a2);
  // With WNOHANG, 0 means the child exists but has not ended.
  EXPECT_EQ(::waitpid(b, &status, WNOHANG), 0);  // still running
  ::kill(b, SIGKILL);
  ::waitpid(b, &status, 0);
  // Finding no process is a success with a count of 0, not an error.
  EXPECT_EQ(kill_by_image_path(mine)->killed, 0);
}

TEST(SystemPaths, ProgramDataSeamAndProtectedFolder) {
  test::TempDir dir;
  ::setenv("ProgramData", (dir.path() / "pd").c_str(), 1);
  EXPECT_EQ(*tun_service_folder(), dir.path() / "pd" / "Tavrix" / "service");
  ::unsetenv("ProgramData");
  ::setenv("TAVRIX_STANDIN_SYSTEM_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(*program_data_folder(), dir.path() / "ProgramData");
  ::unsetenv("TAVRIX_STANDIN_SYSTEM_DIR");
  // Neither x nor y exists yet, so the parent has to be created too.
  const fs::path f = dir.path() / "x" / "y";
  ASSERT_TRUE(create_protected_folder(f));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Tied to the name of the test binary; renaming that target means changing this line.
  EXPECT_EQ(current_executable()->filename(), "platform_tests");
}

// Tavrix and service under ProgramData are ours: whatever stands in their place that is a link
// (the stand-in's reparse point), not a folder, or owned by another user is moved aside and made
// anew; ProgramData itself is the system's and left as it is.
TEST(SystemPaths, TheServiceFolderAndItsParentAreOursOrMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "making folders of another user needs root";
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros used inside some of these lambdas require it.
    std::function<void(const fs::path& pd, const fs::path& elsewhere)> arrange;
    std::vector<std::string> moved_aside;  // under ProgramData, relative
  };
  const std::vector<Case> cases = {
      {"nothing there yet", [](const fs::path&, const fs::path&) {}, {}},
      {"Tavrix is a link to a folder of the user",
       [](const fs::path& pd, const fs::path& elsewhere) {
         // The link's target already holds a "service" folder, so code that followed the link
         // would find everything seemingly in place.
         fs::create_directories(elsewhere / "service");
         fs::create_directory_symlink(elsewhere, pd / "Tavrix");
       },
       {"Tavrix"}},
      {"service is a link", [](const fs::path& pd, const fs::path& elsewhere) {
         fs::create_directories(pd / "Tavrix");
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, pd / "Tavrix" / "service");
       },
       {"Tavrix/service"}},
      {"Tavrix made by another user before the first installation",
       [](const fs::path& pd, const fs::path&) {
         // Only Tavrix changes owner. The service folder inside moves away with it, so just
         // "Tavrix" is expected aside.
         fs::create_directories(pd / "Tavrix" / "service");
         ASSERT_EQ(::chown((pd / "Tavrix").c_str(), kOtherUser, kOtherUser), 0);
       },
       {"Tavrix"}},
      {"service made by another user", [](const fs::path& pd, const fs::path&) {
         fs::create_directories(pd / "Tavrix" / "service");
         ASSERT_EQ(::chown((pd / "Tavrix" / "service").c_str(), kOtherUser, kOtherUser), 0);
       },
       {"Tavrix/service"}},
      {"service is a file", [](const fs::path& pd, const fs::path&) {
         fs::create_directories(pd / "Tavrix");
         std::ofstream(pd / "Tavrix" / "service") << "x";
       },
       {"Tavrix/service"}},
      {"our folders with rights for everyone are kept and closed", [](const fs::path& pd, const fs::path&) {
         fs::create_directories(pd / "Tavrix" / "service");
         // The marker file tells a kept folder from one made anew, which would be empty.
         std::ofstream(pd / "Tavrix" / "service" / "binary.sha256") << "kept";
         ::chmod((pd / "Tavrix").c_str(), 0777);
         ::chmod((pd / "Tavrix" / "service").c_str(), 0777);
       },
       {}},
      {"ProgramData of another user is not ours to check", [](const fs::path& pd, const fs::path&) {
         ASSERT_EQ(::chown(pd.c_str(), kOtherUser, kOtherUser), 0);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path pd = dir.path() / "ProgramData";
    const fs::path elsewhere = dir.path() / "user";
    fs::create_directories(pd);
    c.arrange(pd, elsewhere);
    std::error_code ec;
    // Set before the call, so that the 0755 meant for our folders would show up here if it were
    // applied through a link.
    if (fs::exists(elsewhere, ec)) ::chmod(elsewhere.c_str(), 0700);
    ::setenv("ProgramData", pd.c_str(), 1);
    auto made = create_tun_service_folder();
    ::unsetenv("ProgramData");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made.value(), pd / "Tavrix" / "service");
    for (const auto& f : {pd / "Tavrix", pd / "Tavrix" / "service"}) {
      struct stat st {};
      // lstat does not follow links, so a link left in place fails the folder check even when it
      // leads to a folder.
      ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
      EXPECT_EQ(st.st_uid, 0u) << f;
      // The mask 07777 also covers the set-id and sticky bits, so none of them may be set.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
    }
    std::vector<std::string> aside;
    // Moved items stay beside their replacement under a marked name. Cutting
    // "service.untrusted-..." at the mark and adding the parent gives "Tavrix/service", the form
    // used in moved_aside.
    for (const auto& parent : {pd, pd / "Tavrix"}) {
      for (const auto& entry : fs::directory_iterator(parent)) {
        const auto name = entry.path().filename().string();
        const auto at = name.find(".untrusted-");
        if (at != std::string::npos) aside.push_back(fs::relative(parent / name.substr(0, at), pd).string());
      }
    }
    EXPECT_EQ(aside, c.moved_aside);
    // Nothing was done to what a link led to.
    if (fs::exists(elsewhere, ec)) {
      struct stat st {};
      ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // Chosen by the start of the case name, so renaming that case would silently skip this check.
    if (std::string(c.name).starts_with("our folders")) {
      EXPECT_TRUE(fs::exists(pd / "Tavrix" / "service" / "binary.sha256"));
    }
  }
}

}  // namespace
}  // namespace tavrix::platform
