/*
 * Runs a tool from the system folder to its end, returns its exit code with both output streams,
 * and turns Windows error codes into text. run_console_tool makes two pipes, hands their write
 * ends to the child, drops its own copies, then drains both pipes at once before it waits for the
 * process. The pipe, process and thread handles sit in Handle objects, so an early return closes
 * what was opened so far.
 */
#include "platform/win/console_tool_win.hpp"
#include "platform/win/spawn_win.hpp"
#include "util/utf8.hpp"

#include <thread>
#include <vector>

#include <windows.h>

namespace tavrix::platform::win {
namespace {

// Owns a HANDLE.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose last write end is closed makes ReadFile fail, so a normal end and a read error look
// alike here: both return what was read so far.
std::string read_all(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

}  // namespace

std::string system_error_text(std::uint32_t code) {
  wchar_t* msg = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text;
  if (n != 0 && msg != nullptr) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (msg != nullptr) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string os_error_text(std::uint32_t code) {
  std::string text = system_error_text(code);
  // Swaps the fallback wording: if Windows has no text for 99999, the result is "system error
  // 99999 (os error 99999)".
  if (text == "error " + std::to_string(code)) text = "system error " + std::to_string(code);
  return text + " (os error " + std::to_string(code) + ")";
}


util::Result<ToolRun> run_console_tool(const std::wstring& tool, const std::wstring& args) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(out_read.out(), out_write.out(), &sa, 0) ||
      !::CreatePipe(err_read.out(), err_write.out(), &sa, 0)) {
    return util::error(system_error_text(::GetLastError()));
  }
  // Only the write ends go to the tool.
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(open_null_device());

  // By full path from the system folder: a bare name would be looked up in this program's
  // folder and the current folder first.
  const std::wstring exe = system_folder() + L"\\" + tool;
  auto created = create_process(exe, L"\"" + exe + L"\" " + args, {nul.get(), out_write.get(), err_write.get()});
  if (!created.ok()) return util::error(created.error());
  const PROCESS_INFORMATION pi = *created;
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Our copies of the write ends must go, or the reads never see the end.
  out_write.reset();
  err_write.reset();

  ToolRun run;
  // Both pipes are drained at the same time: read one after the other, a tool that fills the
  // stderr pipe would block while this side still waits for the end of stdout.
  std::thread err_reader([&] { run.err = read_all(err_read.get()); });
  run.out = read_all(out_read.get());
  // The end of both streams does not prove that the tool has ended, so the process is waited for
  // before its exit code is read; a running process would give STILL_ACTIVE (259).
  err_reader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  run.exit_code = code;
  // Converted only once the stream is whole, as a 4096-byte read can cut a multibyte character in
  // two.
  run.out = util::utf8_lossy(run.out);
  run.err = util::utf8_lossy(run.err);
  return run;
}

}  // namespace tavrix::platform::win
