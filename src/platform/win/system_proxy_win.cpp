/*
 * Reads and writes per-connection proxy settings through WinINet and lists the RAS phone-book
 * entries, holding texts as UTF-8 towards the caller and as UTF-16 towards the system.
 * WinSystemProxy reaches WinINet and RAS through the callables in calls_, and each text WinINet
 * hands out is converted and released by take_text. A WinINet call that returns false is an error
 * only when the last error, read straight after it, is nonzero. Writing options, announcing the
 * change and refreshing are separate steps, and none of them triggers another.
 */
#include "platform/win/system_proxy_win.hpp"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <raserror.h>

namespace tavrix::platform::win {
namespace {

std::string to_utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  // The first call only measures. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the whole
  // conversion, so such a text comes back empty, not partly replaced. The length is explicit, so n
  // counts no terminating NUL.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  // With flags 0, invalid UTF-8 is replaced instead of failing the call, unlike the strict
  // direction in to_utf8.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A NUL-terminated text that WinINet allocated: converted, then released.
std::string take_text(const WinInetCalls& calls, LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = to_utf8(text, std::wcslen(text));
  // Released even when the conversion gave an empty result, since the text is ours either way.
  calls.free_text(text);
  return out;
}

}  // namespace

std::string system_call_error(DWORD code) {
  wchar_t* buffer = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 in the message as they are; no arguments are
  // passed to fill them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE wininet = GetModuleHandleW(L"wininet.dll");  // the 12xxx messages live there
  // With both sources set, the module's table is searched first and the system's after it, so
  // ordinary codes still resolve.
  if (wininet != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  // ALLOCATE_BUFFER makes the call store a pointer it allocated, hence the address of buffer under
  // a cast; that memory goes back through LocalFree.
  const DWORD n = FormatMessageW(flags, wininet, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = to_utf8(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", which fits in front of "(os error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "unknown error";
  return fmt::format("system call failed: {} (os error {})", message, code);
}

WinInetCalls system_wininet_calls() {
  WinInetCalls calls;
  calls.query_per_connection = [](INTERNET_PER_CONN_OPTION_LISTW* list, DWORD* size) {
    return InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, list, size);
  };
  calls.set_option = [](DWORD option, void* buffer, DWORD length) {
    return InternetSetOptionW(nullptr, option, buffer, length);
  };
  calls.enum_entries = [](RASENTRYNAMEW* entries, DWORD* bytes, DWORD* count) {
    return RasEnumEntriesW(nullptr, nullptr, entries, bytes, count);
  };
  calls.last_error = [] { return GetLastError(); };
  calls.free_text = [](void* p) { (void)GlobalFree(p); };
  return calls;
}

WinSystemProxy::WinSystemProxy(WinInetCalls calls) : calls_(std::move(calls)) {}

util::Result<ConnectionProxySettings> WinSystemProxy::read_lan_settings() {
  return read_connection_settings(std::nullopt);
}

util::Result<ConnectionProxySettings> WinSystemProxy::read_connection_settings(const ConnectionName& connection) {
  // The list holds a raw pointer into this string, so it has to live until the last query below.
  std::wstring name = connection ? to_wide(*connection) : std::wstring();
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS_UI;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof(list);
  list.pszConnection = connection ? name.data() : nullptr;
  list.dwOptionCount = 4;
  list.pOptions = options;

  DWORD size = sizeof(list);
  if (!calls_.query_per_connection(&list, &size)) {
    // A failure with last error 0 skips both the retry and the error. The values cleared above are
    // then read as they stand, giving flags 0 and empty texts if the call wrote nothing.
    if (const DWORD first = calls_.last_error(); first != 0) {
      // Older systems reject the UI flags: ask for the plain flags instead.
      for (auto& o : options) o.Value = {};
      options[0].dwOption = INTERNET_PER_CONN_FLAGS;
      // The size is an in-out argument, so it is set again before the retry.
      size = sizeof(list);
      if (!calls_.query_per_connection(&list, &size)) {
        if (const DWORD second = calls_.last_error(); second != 0) return util::error(system_call_error(second));
      }
    }
  }
  ConnectionProxySettings s;
  // Value is a union: slot 0 is read as a number whichever flags option was answered, the other
  // slots as text pointers.
  s.flags = options[0].Value.dwValue;
  s.proxy_server = take_text(calls_, options[1].Value.pszValue);
  s.bypass_list = take_text(calls_, options[2].Value.pszValue);
  (void)take_text(calls_, options[3].Value.pszValue);  // the configuration script is not used
  return s;
}

util::Status WinSystemProxy::write_connection_options(const ConnectionName& connection,
                                                      const ConnectionProxyWrite& write) {
  // These three strings back the raw pointers in the option list and must outlive set_option.
  std::wstring name = connection ? to_wide(*connection) : std::wstring();
  std::wstring server = write.proxy_server ? to_wide(*write.proxy_server) : std::wstring();
  std::wstring bypass = write.bypass_list ? to_wide(*write.bypass_list) : std::wstring();

  INTERNET_PER_CONN_OPTIONW options[3] = {};
  // Slots are filled without gaps, and an absent text is left out of the list instead of being
  // sent as empty. Flags and a bypass list without a server give count 2, with the bypass in slot
  // 1.
  DWORD count = 0;
  options[count].dwOption = INTERNET_PER_CONN_FLAGS;
  options[count++].Value.dwValue = write.flags;
  if (write.proxy_server) {
    options[count].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[count++].Value.pszValue = server.data();
  }
  if (write.bypass_list) {
    options[count].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[count++].Value.pszValue = bypass.data();
  }
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof(list);
  list.pszConnection = connection ? name.data() : nullptr;
  list.dwOptionCount = count;
  list.pOptions = options;

  if (!calls_.set_option(INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
    if (const DWORD e = calls_.last_error(); e != 0) return util::error(system_call_error(e));
  }
  return {};
}

util::Status WinSystemProxy::announce_settings_changed() {
  if (!calls_.set_option(INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0)) {
    if (const DWORD e = calls_.last_error(); e != 0) return util::error(system_call_error(e));
  }
  return {};
}

util::Status WinSystemProxy::refresh() {
  if (!calls_.set_option(INTERNET_OPTION_REFRESH, nullptr, 0)) {
    if (const DWORD e = calls_.last_error(); e != 0) return util::error(system_call_error(e));
  }
  return {};
}

util::Result<std::vector<std::string>> WinSystemProxy::dial_up_entries() {
  DWORD bytes = 0;
  DWORD count = 0;
  // RAS documents ERROR_BUFFER_TOO_SMALL (603) for "entries exist, give me a buffer"; the
  // generic ERROR_INSUFFICIENT_BUFFER (122) is taken the same way. Anything else: no entries.
  const DWORD sized = calls_.enum_entries(nullptr, &bytes, &count);
  if (sized != ERROR_BUFFER_TOO_SMALL && sized != ERROR_INSUFFICIENT_BUFFER) return std::vector<std::string>{};

  // Rounds down to whole entries: with entries of 1048 bytes, 2100 bytes prepare 2. Fewer bytes
  // than one entry prepare none, and the listing call then gets a null buffer and 0 bytes.
  const std::size_t prepared = bytes / sizeof(RASENTRYNAMEW);
  std::vector<RASENTRYNAMEW> entries(prepared);
  for (auto& e : entries) {
    std::memset(&e, 0, sizeof(e));
    // RAS tells the structure's version by dwSize, so it must be set before the listing call.
    e.dwSize = sizeof(RASENTRYNAMEW);
  }
  bytes = static_cast<DWORD>(prepared * sizeof(RASENTRYNAMEW));
  count = 0;
  if (const DWORD r = calls_.enum_entries(entries.empty() ? nullptr : entries.data(), &bytes, &count); r != 0)
    return util::error(fmt::format("RasEnumEntriesW failed with code: {}", r));

  std::vector<std::string> names;
  // The reported count may exceed the buffer, for instance 5 entries against 2 prepared; only
  // prepared ones are read.
  const std::size_t n = std::min<std::size_t>(count, prepared);
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const wchar_t* text = entries[i].szEntryName;
    // The bound keeps the scan inside szEntryName when a name fills the array without a NUL.
    names.push_back(to_utf8(text, wcsnlen(text, RAS_MaxEntryName + 1)));
  }
  return names;
}

}  // namespace tavrix::platform::win

namespace tavrix::platform {

std::unique_ptr<SystemProxy> make_system_proxy(const std::filesystem::path& /*data_dir*/) {
  return std::make_unique<win::WinSystemProxy>();
}

}  // namespace tavrix::platform
