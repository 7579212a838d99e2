/*
 * Runs the process control against real processes: it ends a waiting cmd.exe with kill, checks the
 * error for an id that names no process, and identifies both this test and a cmd.exe.
 * WaitingProcess supplies the child and ends it in its destructor, so a failed assertion does not
 * leave it running. The tests check started() first, since the child's handle and id mean
 * something only then.
 */
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "platform/process_control.hpp"

namespace tavrix::platform {
namespace {

// A process that waits on its standard input (a pipe this test keeps open) until it is ended.
class WaitingProcess {
 public:
  WaitingProcess() {
    // Handles made with these attributes can be inherited, which the child needs for its standard
    // handles. The write end is then taken out: a copy in the child would keep the pipe open after
    // this side closes it.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&in_read_, &in_write_, &sa, 0)) return;
    ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
    wchar_t sys[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    std::wstring exe = std::wstring(sys, n) + L"\\cmd.exe";
    // `pause` waits for standard input and nothing is written to the pipe, so the child stays
    // until it is ended.
    std::wstring cmd = L"\"" + exe + L"\" /c pause";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read_;
    nul_ = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    si.hStdOutput = nul_;
    si.hStdError = nul_;
    // The command line goes in as a writable buffer because CreateProcessW may change it.
    if (::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_)) {
      ::CloseHandle(pi_.hThread);
    }
  }
  ~WaitingProcess() {
    // Ending a process that kill has already ended just fails, and the result is not looked at.
    if (pi_.hProcess != nullptr) {
      ::TerminateProcess(pi_.hProcess, 1);
      ::CloseHandle(pi_.hProcess);
    }
    if (in_read_ != nullptr) ::CloseHandle(in_read_);
    if (in_write_ != nullptr) ::CloseHandle(in_write_);
    if (nul_ != INVALID_HANDLE_VALUE) ::CloseHandle(nul_);
  }
  bool started() const { return pi_.hProcess != nullptr; }
  std::uint32_t pid() const { return pi_.dwProcessId; }
  // Waits for the process to end; false if it has not ended within the bound.
  bool ended_within(DWORD ms) const { return ::WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE in_read_ = nullptr, in_write_ = nullptr, nul_ = INVALID_HANDLE_VALUE;
  // Zeroed so that a null hProcess marks a child that was never started.
  PROCESS_INFORMATION pi_{};
};

TEST(WinProcessControl, EndsAProcessWithTaskkill) {
  WaitingProcess p;
  ASSERT_TRUE(p.started());
  // A wait of zero only polls: the child must still run here, or its end below would prove nothing
  // about kill.
  EXPECT_FALSE(p.ended_within(0));
  auto pc = make_process_control();
  auto r = pc->kill(p.pid());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(p.ended_within(30'000));
}

TEST(WinProcessControl, FailureCarriesTheToolsMessage) {
  auto pc = make_process_control();
  // Process ids on Windows are multiples of 4; this one is not, so it names no process.
  auto r = pc->kill(999'999);
  ASSERT_FALSE(r.ok());
  // The fallback text of kill holds only the exit code, so finding the id shows that the tool's
  // own message came through.
  EXPECT_NE(r.error().find("999999"), std::string::npos) << r.error();
  EXPECT_EQ(pc->self_pid(), ::GetCurrentProcessId());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string narrow(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

TEST(WinProcessControl, IdentifiesTheProgramOfAProcess) {
  auto pc = make_process_control();

  wchar_t own[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  auto self = pc->identify(::GetCurrentProcessId());
  EXPECT_EQ(lower(self.path), lower(narrow(std::wstring(own, n))));
  const std::string own_path = narrow(std::wstring(own, n));
  EXPECT_EQ(lower(self.name), lower(own_path.substr(own_path.find_last_of('\\') + 1))) << self.name;

  WaitingProcess cmd;
  ASSERT_TRUE(cmd.started());
  auto child = pc->identify(cmd.pid());
  EXPECT_EQ(lower(child.name), "cmd.exe");
  const std::string tail = "\\cmd.exe";
  ASSERT_GE(child.path.size(), tail.size()) << child.path;
  // Only the end of the path is compared, so the test does not depend on where Windows is
  // installed.
  EXPECT_EQ(lower(child.path.substr(child.path.size() - tail.size())), tail) << child.path;

  // An id that names no process: nothing is known.
  auto none = pc->identify(999'999);
  EXPECT_TRUE(none.name.empty());
  EXPECT_TRUE(none.path.empty());
}

}  // namespace
}  // namespace tavrix::platform
