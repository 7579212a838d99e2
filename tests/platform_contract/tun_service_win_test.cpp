// Under Wine (or Windows): the machine registry calls, and the whole service cycle of the real
// tun-service.exe through the service manager interface: create, access rights, start with
// arguments, running (with the shutdown notifications accepted), stop, stopped, refusal of a
// swapped engine copy and of configurations the service's check refuses, delete.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "platform/file_digest.hpp"
#include "platform/image_kill.hpp"
#include "platform/machine_registry.hpp"
#include "platform/service_manager.hpp"
#include "platform/system_paths.hpp"
#include "platform/win/wine.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
namespace sa = service_access;

// Exercises the platform calls on real registry keys, files, processes and services, and often
// checks the outcome by a second route such as a plain Win32 call. The service tests share a
// fixture that lays out the service, its engine and the engine's digest in a temporary folder.
// They register the service under a random name, drive it through handles, and judge it by state,
// exit code and log. Cleanup stops and deletes it even when a test breaks off. Machine-wide keys
// and services are written, so the process needs administrator rights.
constexpr const char* kSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)(A;;LCRPWP;;;AU)";

// u8string gives UTF-8 whatever the code page is. Copying by iterators works whether its
// characters are char or char8_t.
std::string utf8(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

TEST(MachineRegistryWin, EnumeratesReadsAndWritesUnderHklm) {
  // The tree is deleted before the test as well as after it, so keys left by a run that broke off
  // cannot upset the count of two.
  const std::wstring base = L"SOFTWARE\\TavrixContractTest";
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, base.c_str());
  HKEY k = nullptr;
  // RegCreateKeyExW also creates the missing parent keys on the way.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (base + L"\\Interfaces\\{B}").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The written NULs end each string, and the literal's own NUL ends the list. sizeof counts them
  // all: 19 characters, 38 bytes.
  const wchar_t multi[] = L"10.0.0.2\0" L"10.0.0.3\0";
  ASSERT_EQ(::RegSetValueExW(k, L"IPAddress", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  ::RegCloseKey(k);
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (base + L"\\Interfaces\\{A}").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(k);

  auto reg = make_machine_registry();
  const std::string key = "SOFTWARE\\TavrixContractTest\\Interfaces";
  auto keys = reg->subkeys(key);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  // Of a multi-string value, read_string gives the first string.
  EXPECT_EQ(*reg->read_string(key + "\\{B}", "IPAddress"), "10.0.0.2");
  // Code 2 is ERROR_FILE_NOT_FOUND for a missing value and a missing key alike. The function named
  // in the text tells the two apart.
  EXPECT_EQ(reg->read_string(key + "\\{B}", "Missing").error(), "RegQueryValueExW(Missing) failed: 2");
  EXPECT_EQ(reg->subkeys(key + "\\{C}").error(), "RegOpenKeyExW(" + key + "\\{C}) failed: 2");
  ASSERT_TRUE(reg->write_string(key + "\\{A}", "NameServer", "172.19.0.2"));
  EXPECT_EQ(*reg->read_string(key + "\\{A}", "NameServer"), "172.19.0.2");
  // An empty string is a stored value and reads back without error, unlike the missing value
  // above.
  ASSERT_TRUE(reg->write_string(key + "\\{A}", "NameServer", ""));
  EXPECT_EQ(*reg->read_string(key + "\\{A}", "NameServer"), "");
  // Writing opens the key but does not create it, so an unknown interface is an error.
  EXPECT_EQ(reg->write_string(key + "\\{C}", "NameServer", "x").error(), "RegOpenKeyExW(" + key + "\\{C}) failed: 2");
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, base.c_str());
}

TEST(SystemPathsWin, ExecutableTempAndProtectedFolder) {
  EXPECT_EQ(current_executable()->filename(), "platform_contract_tests.exe");
  EXPECT_TRUE(fs::is_directory(*temp_folder()));
  auto pd = program_data_folder();
  ASSERT_TRUE(pd) << pd.error();
  EXPECT_EQ(*tun_service_folder(), *pd / "Tavrix" / "service");
  test::TempDir dir;
  const fs::path f = dir.path() / "Tavrix" / "service";
  // Neither "Tavrix" nor "service" exists in the new folder, so the call has to create the parent
  // too.
  auto made = create_protected_folder(f);
  // Only Wine is excused; on Windows the same failure goes on to the assertion below.
  if (!made && win::wine_version()) {
    GTEST_SKIP() << "Wine does not set this folder's owner and protected DACL: " << made.error();
  }
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(f));
  // Read back: owner Administrators, a protected DACL (nothing inherited from above).
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = f.wstring();
  // The call allocates the descriptor and the conversion below allocates the text. Both are
  // released with LocalFree, after the text has been copied into a string.
  ASSERT_EQ(::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::wstring sddl(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  if (sddl.find(L"D:P") == std::wstring::npos && win::wine_version()) {
    GTEST_SKIP() << "Wine does not keep the owner and protected DACL set on a folder (reads back "
                 << util::path_text(fs::path(sddl)) << ")";
  }
  // rfind with position 0 is a "starts with" test: the owner must be the Administrators group
  // (BA).
  EXPECT_EQ(sddl.rfind(L"O:BA", 0), 0u);
  // The P flag marks the DACL as protected. Further flags may follow it, so "D:PAI" matches too.
  EXPECT_NE(sddl.find(L"D:P"), std::wstring::npos);
  EXPECT_NE(sddl.find(L";;;BU)"), std::wstring::npos);
  EXPECT_EQ(sddl.find(L";;;WD)"), std::wstring::npos);  // no right for everyone
}

TEST(FileDigestWin, Sha256ThroughBcrypt) {
  test::TempDir dir;
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is hashed.
  std::ofstream(dir.path() / "abc", std::ios::binary) << "abc";
  EXPECT_EQ(*sha256_file(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 70000 bytes is more than 64 KiB, so a reader with a buffer of up to that size needs more than
  // one round.
  std::ofstream(dir.path() / "big", std::ios::binary) << std::string(70000, 'a');
  EXPECT_EQ(*sha256_file(dir.path() / "big"), "66915c0872933db504e7578828dd85b7e74a4e0a061f9756793b89c4151bd4b5");
  EXPECT_FALSE(sha256_file(dir.path() / "missing"));
}

// GoogleTest builds a new fixture for each test, so each has its own folder, files and service
// name. SetUp registers no service; the tests do that themselves.
class TunServiceCycleWin : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = current_executable()->parent_path();
    folder_ = dir_.path() / "service";
    fs::create_directories(folder_);
    exe_ = folder_ / "tun-service.exe";
    fs::copy_file(bin / "tun-service.exe", exe_);
    // The engine copy the installation puts beside the service, with its digest.
    engine_ = folder_ / "sing-box.exe";
    fs::copy_file(bin / "sing-box.exe", engine_);
    // Taken from the fresh copy, so engine and digest agree until a test changes the engine.
    std::ofstream(folder_ / "engine.sha256", std::ios::binary) << *sha256_file(engine_);
    config_ = write_config("runtime.json", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
      "outbounds":[{"type":"direct","tag":"direct"}]})");
    // A suffix from 0 to 99999 makes a clash with a service left by another run unlikely. The name
    // stays ASCII, which controls_accepted relies on when it widens it character by character.
    name_ = "TavrixTunTest" + std::to_string(std::random_device{}() % 100000);
  }
  // Runs after a failed assertion too. If the test has already deleted the service, opening it
  // fails and only the engine is dealt with. The engine must be ended because Windows does not
  // delete the file of a running program, and the folder is removed afterwards.
  void TearDown() override {
    if (auto m = open_service_manager(sa::kManagerConnect); m) {
      if (auto s = m.value()->open_service(name_, sa::kAllAccess); s) {
        (void)s.value()->control_stop();
        // The service manager removes a marked service only once it has stopped and its handles
        // are closed.
        wait(*s.value(), SERVICE_STOPPED, 10000);
        (void)s.value()->mark_for_delete();
      }
    }
    (void)kill_by_image_path(engine_);
  }
  // Polls every 100 ms and returns the last state seen, so a failed assertion shows where the
  // service got stuck. With 10000 it asks up to 101 times. A failed query gives 0, which is no
  // service state.
  static std::uint32_t wait(ServiceHandle& s, std::uint32_t want, int ms) {
    std::uint32_t st = 0;
    for (int waited = 0; waited <= ms; waited += 100) {
      auto q = s.query_status();
      if (!q) return 0;
      st = q->current_state;
      if (st == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return st;
  }
  // Opens the file anew on each call, so it sees what the service has written since. A missing
  // file gives empty text.
  std::string log() {
    std::ifstream in(folder_ / "tun-service.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path write_config(const std::string& name, const std::string& text) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The controls the running service accepts, as the service manager reports them.
  DWORD controls_accepted() {
    // Any failure leaves the result 0, so the bit checks in the test fail rather than pass by
    // chance.
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return 0;
    const std::wstring wname(name_.begin(), name_.end());
    SC_HANDLE svc = ::OpenServiceW(scm, wname.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (svc) {
      ::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed);
      ::CloseServiceHandle(svc);
    }
    ::CloseServiceHandle(scm);
    return st.dwControlsAccepted;
  }

  test::TempDir dir_;
  fs::path folder_, exe_, engine_, config_;
  std::string name_;
};

TEST_F(TunServiceCycleWin, CreateStartQueryStopDelete) {
  auto mgr = open_service_manager(sa::kManagerConnect | sa::kManagerCreateService);
  ASSERT_TRUE(mgr) << mgr.error().message;
  std::string bin_path = utf8(exe_);
  // Without quotes, a path with a space could be cut at the space when the service is started.
  if (bin_path.find(' ') != std::string::npos) bin_path = "\"" + bin_path + "\"";
  auto created = mgr.value()->create_service({name_, "Tavrix TUN Test", bin_path});
  ASSERT_TRUE(created) << created.error().message;
  // In the descriptor LC, RP and WP are the rights to query the status, start and stop. Its last
  // entry grants just these three to authenticated users (AU).
  auto dacl = created.value()->set_dacl_from_sddl(kSddl);
  if (!dacl) {
    ASSERT_TRUE(win::wine_version()) << dacl.error().message;
    std::printf("note: Wine refused the service DACL (%s); the cycle goes on without it\n",
                dacl.error().message.c_str());
  }
  EXPECT_EQ(created.value()->set_dacl_from_sddl("not a descriptor").ok(), false);
  // Closing the creator's handle makes the steps below depend on the rights asked for in the next
  // open. A handle left open would also hold up the deletion at the end.
  created.value().reset();

  auto svc = mgr.value()->open_service(name_, sa::kStart | sa::kStop | sa::kQueryStatus);
  ASSERT_TRUE(svc) << svc.error().message;
  auto& s = *svc.value();
  EXPECT_EQ(s.query_status()->current_state, static_cast<std::uint32_t>(SERVICE_STOPPED));
  // Stopping a stopped service must give its own error code, so that a caller can tell it from a
  // real failure.
  EXPECT_EQ(s.control_stop().error().code, service_error::kServiceNotActive);

  // The third argument no longer chooses the program: the installed copy runs.
  ASSERT_TRUE(s.start({utf8(config_), "-", utf8(dir_.path() / "elsewhere" / "sing-box.exe")}));
  ASSERT_EQ(wait(s, SERVICE_RUNNING, 15000), static_cast<std::uint32_t>(SERVICE_RUNNING)) << log();
  EXPECT_NE(s.query_status()->process_id, 0u);
  // A shutdown in TUN mode reaches the service, which then restores DNS like on a stop.
  const DWORD accepted = controls_accepted();
  EXPECT_EQ(accepted & SERVICE_ACCEPT_STOP, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(accepted & SERVICE_ACCEPT_SHUTDOWN, static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN)) << accepted;
  EXPECT_EQ(accepted & SERVICE_ACCEPT_PRESHUTDOWN, static_cast<DWORD>(SERVICE_ACCEPT_PRESHUTDOWN)) << accepted;
  // A second start must be refused with its own code and leave the running service alone.
  auto again = s.start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, service_error::kServiceAlreadyRunning);
  EXPECT_NE(log().find("engine running pid="), std::string::npos) << log();

  ASSERT_TRUE(s.control_stop());
  ASSERT_EQ(wait(s, SERVICE_STOPPED, 10000), static_cast<std::uint32_t>(SERVICE_STOPPED)) << log();
  EXPECT_NE(log().find("stopped"), std::string::npos) << log();
  // Nothing left to kill means no engine process remained. This holds only after the wait for the
  // stopped state.
  EXPECT_EQ(kill_by_image_path(engine_)->killed, 0);  // the service ended its engine

  // Configurations the service's check refuses: stopped with code 4, one line naming the member.
  // Each start names the engine: Wine hands service arguments on as one double-NUL-ended list,
  // so an empty argument would end the list there.
  const struct {
    // In order: the configuration file, the gateway address or "-" for none, and the engine path.
    std::vector<std::string> args;
    // 4 is expected for a refused configuration and 2 for a gateway argument that is not an
    // address.
    int code;
    // Each text differs from the others, so a line logged by an earlier start cannot satisfy a
    // later case.
    const char* logged;
  } refused[] = {
      {{utf8(write_config("out.json", R"({"log":{"output":"C:\\Windows\\Temp\\x.log"}})")), "-", utf8(engine_)}, 4,
       "log.output: \"C:\\Windows\\Temp\\x.log\" is absolute"},
      {{utf8(write_config("tor.json", R"({"outbounds":[{"type":"tor","tag":"t","executable_path":"C:\\x.exe"}]})")), "-", utf8(engine_)}, 4,
       "outbounds[0].type: a \"tor\" outbound starts a program"},
      {{utf8(write_config("api.json", R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9191"}}})")), "-", utf8(engine_)}, 4,
       "experimental.clash_api.external_controller: a control interface may listen on a loopback address only"},
      {{utf8(write_config("tun.json", R"({"inbounds":[{"type":"tun","tag":"tun","address":["172.19.0.1/30"]}]})")),
        "203.0.113.66", utf8(engine_)}, 4, "inbounds: the gateway \"203.0.113.66\" is not the TUN inbound's first IPv4 address"},
      {{"\\\\server\\share\\c.json", "-", utf8(engine_)}, 4, "not a local file named by its full path"},
      {{utf8(config_), "1.2.3.4,evil", utf8(engine_)}, 2, "the gateway 1.2.3.4,evil is not an IPv4 address"},
  };
  for (const auto& c : refused) {
    // The start itself succeeds even for a bad configuration. The refusal shows only in the state,
    // the exit code and the log.
    ASSERT_TRUE(s.start(c.args)) << c.logged;
    ASSERT_EQ(wait(s, SERVICE_STOPPED, 10000), static_cast<std::uint32_t>(SERVICE_STOPPED)) << c.logged;
    EXPECT_EQ(s.query_status()->exit_code, static_cast<std::uint32_t>(c.code)) << c.logged;
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged << "\n" << log();
  }
  EXPECT_EQ(kill_by_image_path(engine_)->killed, 0);

  // A swapped engine copy: refused with code 3 and not run.
  std::ofstream(engine_, std::ios::binary | std::ios::app) << "x";
  ASSERT_TRUE(s.start({utf8(config_), "-", utf8(engine_)}));
  ASSERT_EQ(wait(s, SERVICE_STOPPED, 10000), static_cast<std::uint32_t>(SERVICE_STOPPED));
  EXPECT_EQ(s.query_status()->exit_code, 3u);
  EXPECT_EQ(kill_by_image_path(engine_)->killed, 0);
  EXPECT_NE(log().find("refused engine"), std::string::npos) << log();

  // The handle in use has no delete right, so a second one is opened for it.
  auto del = mgr.value()->open_service(name_, sa::kDelete | sa::kQueryStatus);
  ASSERT_TRUE(del);
  ASSERT_TRUE(del.value()->mark_for_delete());
  // Both handles must close before the service manager can drop the entry.
  del.value().reset();
  svc.value().reset();
  bool gone = false;
  // Removal may lag behind the last close, so this asks up to 100 times, about 10 seconds. Only
  // "does not exist" counts as gone; any other error keeps the loop going.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto q = mgr.value()->open_service(name_, sa::kQueryStatus);
    gone = !q && q.error().code == service_error::kServiceDoesNotExist;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
}

// A physical test interface and a virtual one in the machine's TCP/IP interface list.
class DnsKeys {
 public:
  // Both prefixes end in a backslash so that an interface GUID can be appended directly.
  static constexpr const wchar_t* kItfs = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  static constexpr const wchar_t* kNames =
      L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
  static constexpr const wchar_t* kPhys = L"{7A5C0001-0000-4000-8000-00000000A001}";
  static constexpr const wchar_t* kVirt = L"{7A5C0001-0000-4000-8000-00000000A002}";
  // The two interfaces differ only in connection name and DNS server; the address is the same.
  // Different treatment by the service must come from these.
  DnsKeys() {
    add(kPhys, L"Test Ethernet", L"9.9.9.9");
    add(kVirt, L"Wintun Test Adapter", L"");
  }
  // Removes both trees of each interface, also when the test returns early on a failed assertion.
  ~DnsKeys() {
    for (const wchar_t* g : {kPhys, kVirt}) {
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kItfs) + g).c_str());
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kNames) + g).c_str());
    }
  }
  // A copy's destructor would delete the keys while the first object still needs them.
  DnsKeys(const DnsKeys&) = delete;
  DnsKeys& operator=(const DnsKeys&) = delete;
  // An error comes back in angle brackets, so a missing value cannot pass for the empty DNS server
  // expected on the virtual interface.
  static std::string name_server(const wchar_t* guid) {
    auto v = make_machine_registry()->read_string(utf8(fs::path(std::wstring(kItfs) + guid)), "NameServer");
    return v ? *v : "<" + v.error() + ">";
  }

 private:
  static void set(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
  }
  static void add(const wchar_t* guid, const wchar_t* conn, const wchar_t* dns) {
    set(std::wstring(kItfs) + guid, L"IPAddress", L"192.0.2.44");
    set(std::wstring(kItfs) + guid, L"NameServer", dns);
    set(std::wstring(kNames) + guid + L"\\Connection", L"Name", conn);
  }
};

TEST_F(TunServiceCycleWin, DnsOverrideAroundTheRunOnTheMachineRegistry) {
  // Made before the start, so both interfaces are in the list when the service runs.
  DnsKeys keys;
  auto mgr = open_service_manager(sa::kManagerConnect | sa::kManagerCreateService);
  ASSERT_TRUE(mgr) << mgr.error().message;
  std::string quoted(1, '"');
  quoted.append(utf8(exe_)).push_back('"');
  ASSERT_TRUE(mgr.value()->create_service({name_, "Tavrix TUN Test", quoted}));
  auto svc = mgr.value()->open_service(name_, sa::kStart | sa::kStop | sa::kQueryStatus);
  ASSERT_TRUE(svc);
  auto& s = *svc.value();
  const fs::path tun = write_config("tun.json", R"({"inbounds":[{"type":"tun","tag":"tun","address":["172.19.0.2/30"]},
      {"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],"outbounds":[{"type":"direct","tag":"direct"}]})");
  ASSERT_TRUE(s.start({utf8(tun), "172.19.0.2", utf8(engine_)}));
  ASSERT_EQ(wait(s, SERVICE_RUNNING, 15000), static_cast<std::uint32_t>(SERVICE_RUNNING)) << log();
  // Checked as soon as the service reports running, so the DNS server must be replaced before that
  // report.
  EXPECT_EQ(DnsKeys::name_server(DnsKeys::kPhys), "172.19.0.2") << log();
  // The virtual interface keeps its empty value.
  EXPECT_EQ(DnsKeys::name_server(DnsKeys::kVirt), "");
  ASSERT_TRUE(s.control_stop());
  ASSERT_EQ(wait(s, SERVICE_STOPPED, 10000), static_cast<std::uint32_t>(SERVICE_STOPPED)) << log();
  // Likewise the old server must be back before the service reports stopped.
  EXPECT_EQ(DnsKeys::name_server(DnsKeys::kPhys), "9.9.9.9") << log();
  EXPECT_FALSE(fs::exists(folder_ / "dns-backup.json"));
}

TEST(ElevationWin, RunsAndAnswersTheExitCode) {
  if (win::wine_version()) {
    GTEST_SKIP() << "under Wine 8 ShellExecuteExW with the runas verb never returns";
  }
  // The stand-in engine's check of a missing file ends with exit code 1.
  const std::string cmd = utf8(current_executable()->parent_path() / "sing-box.exe");
  auto code = run_elevated(cmd, "check -c \"no such file.json\"");
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(code->has_value());
  // The first star unwraps the result, the second the optional exit code inside it.
  EXPECT_EQ(**code, 1u);
  auto missing = run_elevated(cmd + ".missing", "");
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, since the rest depends on the system error.
  EXPECT_EQ(missing.error().rfind("ShellExecuteExW failed: ", 0), 0u);
}

TEST(ImageKillWin, EndsOnlyThatImage) {
  test::TempDir dir;
  const fs::path bin = current_executable()->parent_path();
  // Both copies have the same file name and differ only in folder, so ending processes by name
  // alone would hit both.
  const fs::path mine = dir.path() / "a" / "sing-box.exe";
  const fs::path other = dir.path() / "b" / "sing-box.exe";
  fs::create_directories(mine.parent_path());
  fs::create_directories(other.parent_path());
  fs::copy_file(bin / "sing-box.exe", mine);
  fs::copy_file(bin / "sing-box.exe", other);
  std::ofstream(dir.path() / "c.json") << R"({"inbounds":[],"outbounds":[{"type":"direct","tag":"direct"}]})";
  auto start = [&](const fs::path& exe) {
    // CreateProcessW may write into the command line, so it needs a string that can be changed,
    // not a literal.
    std::wstring line = L"\"" + exe.wstring() + L"\" run -c \"" + (dir.path() / "c.json").wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi));
    ::CloseHandle(pi.hThread);
    // The caller owns this handle and must close it.
    return pi.hProcess;
  };
  HANDLE a = start(mine);
  HANDLE b = start(other);
  // Gives both processes time to come up before the search.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto report = kill_by_image_path(mine);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->killed, 1);
  EXPECT_EQ(::WaitForSingleObject(a, 5000), WAIT_OBJECT_0);
  // A zero timeout only looks: WAIT_TIMEOUT means the other process still runs. It is then ended
  // and waited for, so its file can be deleted with the folder.
  EXPECT_EQ(::WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(b, 1);
  ::WaitForSingleObject(b, 5000);
  ::CloseHandle(a);
  ::CloseHandle(b);
}

}  // namespace
}  // namespace tavrix::platform
