// Runs a downloaded installer detached and silent ("/S"), with no handle of ours inherited and no
// console window.
#include <windows.h>

#include <string>

#include "platform/update_launcher.hpp"

namespace tavrix::platform {
namespace {

// Turns a system error code into UTF-8 text. The message is measured first and then converted,
// with n excluding the NUL, and its trailing line break and spaces are cut. A code without a
// message gives "error" and its number, so the result is never empty.
std::string last_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf != nullptr) LocalFree(buf);
  return out.empty() ? "error " + std::to_string(code) : out;
}

class InstallerLauncher final : public UpdateLauncher {
 public:
  util::Status launch(const std::filesystem::path& installer) override {
    const std::wstring program = installer.wstring();
    // The quotes keep a path with spaces together as the first argument. The string is not const
    // because CreateProcessW may write into its command-line buffer.
    std::wstring command = L"\"" + program + L"\" /S";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr,
                        installer.parent_path().wstring().c_str(), &si, &pi)) {
      return util::error("cannot start the installer: " + last_error_text(GetLastError()));
    }
    // Closing the handles does not end the installer; it runs on by itself. Success therefore
    // means only that the process started, not that the installation worked.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }
};

}  // namespace

std::unique_ptr<UpdateLauncher> make_update_launcher(const std::filesystem::path&) {
  return std::make_unique<InstallerLauncher>();
}

}  // namespace tavrix::platform
