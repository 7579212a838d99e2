// Opens addresses in the default browser through the shell's "open" verb.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/browser_launcher.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

std::wstring widen(const std::string& s) {
  // MultiByteToWideChar fails on a length of zero, so empty text is answered here.
  if (s.empty()) return {};
  // The explicit byte count keeps a terminating null out of len: the two bytes of "é" give 1.
  const int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}


class ShellBrowserLauncher final : public BrowserLauncher {
 public:
  util::Status open_url(const std::string& url) override {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without SEE_MASK_NOASYNC the launch may still need this thread after the call returns;
    // SEE_MASK_FLAG_NO_UI leaves the returned status to report an error.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    // lpFile only borrows this buffer, so it must outlive the call.
    const std::wstring target = widen(url);
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return util::error(win::os_error_text(GetLastError()));
    return {};
  }
};

}  // namespace

std::unique_ptr<BrowserLauncher> make_browser_launcher() { return std::make_unique<ShellBrowserLauncher>(); }

}  // namespace tavrix::platform
