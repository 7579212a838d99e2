// The LAN address from the output of "ipconfig", run without a console window. Standard output
// is read through a pipe; standard error goes to NUL (it is not looked at).
#include <windows.h>

#include <string>

#include "platform/ipconfig_output.hpp"
#include "platform/lan_address.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

class IpconfigLanAddress final : public LanAddress {
 public:
  util::Result<std::string> lan_ipv4() override {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end, nul;
    if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return util::error(win::os_error_text(GetLastError()));
    SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
    nul.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end.h;
    si.hStdError = nul.h != INVALID_HANDLE_VALUE ? nul.h : write_end.h;
    PROCESS_INFORMATION pi{};
    std::wstring command = L"ipconfig";
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
      return util::error(win::os_error_text(GetLastError()));
    }
    Handle process{pi.hProcess}, thread{pi.hThread};
    // Our copy of the write end must go, or the read never sees the end of the output.
    CloseHandle(write_end.h);
    write_end.h = nullptr;

    std::string output;
    char buf[4096];
    while (true) {
      DWORD got = 0;
      if (!ReadFile(read_end.h, buf, sizeof buf, &got, nullptr)) {
        const DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) break;
        return util::error(win::os_error_text(err));
      }
      if (got == 0) break;
      output.append(buf, got);
    }
    WaitForSingleObject(process.h, INFINITE);
    return ipconfig::lan_address_from_output(output);
  }
};

}  // namespace

std::unique_ptr<LanAddress> make_lan_address() { return std::make_unique<IpconfigLanAddress>(); }

}  // namespace tavrix::platform
