#include <windows.h>

#include <gtest/gtest.h>

#include "platform/process_control.hpp"

namespace tavrix::platform {
namespace {

// A process that waits on its standard input (a pipe this test keeps open) until it is ended.
class WaitingProcess {
 public:
  WaitingProcess() {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&in_read_, &in_write_, &sa, 0)) return;
    ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
    wchar_t sys[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    std::wstring exe = std::wstring(sys, n) + L"\\cmd.exe";
    std::wstring cmd = L"\"" + exe + L"\" /c pause";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read_;
    nul_ = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    si.hStdOutput = nul_;
    si.hStdError = nul_;
    if (::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_)) {
      ::CloseHandle(pi_.hThread);
    }
  }
  ~WaitingProcess() {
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
  PROCESS_INFORMATION pi_{};
};

TEST(WinProcessControl, EndsAProcessWithTaskkill) {
  WaitingProcess p;
  ASSERT_TRUE(p.started());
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
  EXPECT_NE(r.error().find("999999"), std::string::npos) << r.error();
  EXPECT_EQ(pc->self_pid(), ::GetCurrentProcessId());
}

}  // namespace
}  // namespace tavrix::platform
