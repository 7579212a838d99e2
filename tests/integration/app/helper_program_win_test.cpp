// tavrix.exe run as the real program from a program folder whose name is outside every ANSI code
// page: the entry and the helper personality receive their arguments unchanged (read from the
// wide command line, whatever the code page), and start_detached hands them on the same way.
//
// The code page is the Wine process's: scripts/test-win.sh runs these cases again with
// LC_ALL=en_US.UTF-8 (1252) and LC_ALL=ja_JP.UTF-8 (932), naming the expected page in
// TAVRIX_EXPECT_ACP (Wine takes the ANSI code page from the locale; the registry's
// Nls\CodePage\ACP is overwritten at each start).
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/detached_process.hpp"
#include "platform/image_kill.hpp"
#include "platform/system_paths.hpp"
#include "platform/win/spawn_win.hpp"
#include "platform/win/startup_entries_win.hpp"
#include "platform/win/wine.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kText = "J\xC3\xB6rg \xD0\x96 \xE4\xB8\xAD \"q\" \\";  // Jörg Ж 中 "q" \ (UTF-8)
const std::string kFolder = "T\xC3\xA4vrix-\xE6\xB8\xAC\xE8\xA9\xA6";    // Tävrix-測試

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The programs copied into <temp>/Tävrix-測試/, and a temporary folder of their own there.
struct ProgramFolder {
  test::TempDir dir;
  fs::path folder = dir.path() / fs::path(std::u8string(kFolder.begin(), kFolder.end()));
  fs::path tmp = folder / "tmp";
  fs::path exe = folder / "tavrix.exe";
  std::wstring saved_temp;

  ProgramFolder() {
    fs::create_directories(tmp);
    const auto self = platform::current_executable();
    EXPECT_TRUE(self.ok());
    for (const char* name : {"tavrix.exe", "sing-box.exe"}) fs::copy_file(self->parent_path() / name, folder / name);
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"TEMP", buf, MAX_PATH);
    saved_temp.assign(buf, n < MAX_PATH ? n : 0);
    ::SetEnvironmentVariableW(L"TEMP", tmp.wstring().c_str());
    ::SetEnvironmentVariableW(L"TMP", tmp.wstring().c_str());
    if (const auto service = platform::tun_service_folder()) {  // an earlier case's lines
      std::error_code ec;
      fs::remove(*service / "tavrix-dns.log", ec);
    }
  }
  ~ProgramFolder() {
    ::SetEnvironmentVariableW(L"TEMP", saved_temp.c_str());
    ::SetEnvironmentVariableW(L"TMP", saved_temp.c_str());
  }
  // The helper's log: in the protected service folder when it runs elevated (as under Wine),
  // else in its temporary folder.
  std::string helper_log() {
    const auto service = platform::tun_service_folder();
    return read_file(tmp / "tavrix-dns.log") + (service ? read_file(*service / "tavrix-dns.log") : std::string());
  }

  struct Run {
    DWORD code = 0;
    std::string out;
  };
  // The program with these arguments (quoted the way CommandLineToArgvW reads them), its
  // standard output read to the end.
  Run run(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = platform::win::open_null_device();
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    for (const auto& a : args) line += L" " + platform::win::quote_command_argument(platform::win::to_wide(a));
    auto pi = platform::win::create_process(exe.wstring(), line, {null, write_end, null});
    ::CloseHandle(write_end);
    Run r;
    EXPECT_TRUE(pi.ok()) << (pi.ok() ? "" : pi.error());
    if (pi.ok()) {
      char buf[4096];
      DWORD got = 0;
      while (::ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) r.out.append(buf, got);
      ::WaitForSingleObject(pi->hProcess, 30000);
      ::GetExitCodeProcess(pi->hProcess, &r.code);
      ::CloseHandle(pi->hThread);
      ::CloseHandle(pi->hProcess);
    }
    ::CloseHandle(read_end);
    ::CloseHandle(null);
    return r;
  }
};

// The code page this run was meant to have (the script sets it from outside the process).
void expect_code_page() {
  const char* want = std::getenv("TAVRIX_EXPECT_ACP");
  std::cout << "ANSI code page " << ::GetACP() << "\n";
  if (want != nullptr && *want != '\0') ASSERT_EQ(std::to_string(::GetACP()), want);
}

// Under Wine, why the elevated helper can log nothing: it logs only into the protected service
// folder, and Wine makes every folder owned by the user who runs it, so that folder's check fails
// closed. Empty where the folder can be made (Windows).
std::string wine_keeps_no_service_folder() {
  if (!platform::win::wine_version()) return {};
  auto made = platform::create_tun_service_folder();
  return made ? std::string() : made.error();
}

TEST(ArgumentRoundTrip, EntryAndHelperReceiveTheTextUnchanged) {
  expect_code_page();
  ProgramFolder p;

  // The entry's desktop road lists what it was given: the program's own path first.
  const auto desktop = p.run({kText, "--silent", ""});
  EXPECT_EQ(desktop.code, 3u) << desktop.out;
  std::vector<std::string> got;
  std::size_t start = desktop.out.find('\n');
  while (start != std::string::npos && start + 1 < desktop.out.size()) {
    const auto end = desktop.out.find('\n', start + 1);
    std::string piece = desktop.out.substr(start + 1, end - start - 1);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    got.push_back(nlohmann::json::parse(piece).get<std::string>());
    start = end;
  }
  ASSERT_EQ(got.size(), 4u) << desktop.out;
  EXPECT_EQ(fs::path(std::u8string(got[0].begin(), got[0].end())), p.exe);
  EXPECT_EQ(got[1], kText);
  EXPECT_EQ(got[2], "--silent");
  EXPECT_EQ(got[3], "");

  // The helper logs the unknown verb as it arrived (quotes and backslash escaped).
  const auto helper = p.run({"--tavrix-tun-helper", kText});
  EXPECT_EQ(helper.code, 2u);
  if (const auto why = wine_keeps_no_service_folder(); !why.empty()) {
    GTEST_SKIP() << "Wine does not keep the owner and protected access list of the service folder, so the "
                    "elevated helper logs nothing: "
                 << why;
  }
  const std::string line = "] helper: unknown subcommand Some(\"J\xC3\xB6rg \xD0\x96 \xE4\xB8\xAD \\\"q\\\" \\\\\")";
  EXPECT_NE(p.helper_log().find(line), std::string::npos) << p.helper_log();
}

std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// start_detached: the program (named by a non-ASCII path) gets the arguments unchanged.
TEST(ArgumentRoundTrip, StartDetachedHandsTheArgumentsOn) {
  expect_code_page();
  ProgramFolder p;
  const auto missing = platform::start_detached(utf8(p.folder / "missing.exe"), {});
  ASSERT_FALSE(missing.ok());
  std::cout << "missing program: " << missing.error() << "\n";

  if (const auto why = wine_keeps_no_service_folder(); !why.empty()) {
    GTEST_SKIP() << "Wine does not keep the owner and protected access list of the service folder, so the "
                    "elevated helper logs nothing: "
                 << why;
  }
  ASSERT_TRUE(platform::start_detached(utf8(p.exe), {"--tavrix-tun-helper", kText, "x"}).ok());
  const std::string line = "] helper: unknown subcommand Some(\"J\xC3\xB6rg";
  std::string log;
  for (int i = 0; i < 200 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = p.helper_log();
  }
  EXPECT_NE(log.find(line + " \xD0\x96 \xE4\xB8\xAD \\\"q\\\" \\\\\")"), std::string::npos) << log;
}

// The detached program runs on after the call and holds no handle of this process: a pipe end
// this process made inheritable reaches its end as soon as this process closes its own copy,
// while the program (the stand-in engine) is still running.
TEST(StartDetached, InheritsNoHandle) {
  ProgramFolder p;
  const fs::path engine = p.folder / "sing-box.exe";
  { std::ofstream(p.folder / "c.json") << "{}"; }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  ASSERT_TRUE(platform::start_detached(utf8(engine), {"run", "-c", utf8(p.folder / "c.json")}).ok());
  std::this_thread::sleep_for(500ms);
  ::CloseHandle(write_end);
  auto ended = std::async(std::launch::async, [read_end] {
    char byte;
    DWORD got = 0;
    const BOOL ok = ::ReadFile(read_end, &byte, 1, &got, nullptr);
    return ok ? DWORD{0} : ::GetLastError();
  });
  const bool in_time = ended.wait_for(5s) == std::future_status::ready;
  const auto killed = platform::kill_by_image_path(engine);
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(killed->killed, 1) << "the engine was not running any more";
  EXPECT_TRUE(in_time) << "the detached program holds this process's pipe end";
  if (in_time) {
    EXPECT_EQ(ended.get(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  ::CloseHandle(read_end);
}

}  // namespace
}  // namespace tavrix::app
