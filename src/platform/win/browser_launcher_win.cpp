// Opens addresses in the default browser through the shell's "open" verb.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/browser_launcher.hpp"

namespace tavrix::platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = "system error " + std::to_string(code);
  return out + " (os error " + std::to_string(code) + ")";
}

class ShellBrowserLauncher final : public BrowserLauncher {
 public:
  util::Status open_url(const std::string& url) override {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    const std::wstring target = widen(url);
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return util::error(error_text(GetLastError()));
    return {};
  }
};

}  // namespace

std::unique_ptr<BrowserLauncher> make_browser_launcher() { return std::make_unique<ShellBrowserLauncher>(); }

}  // namespace tavrix::platform
