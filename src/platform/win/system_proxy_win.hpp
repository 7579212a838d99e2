// The system proxy on Windows: WinINet per-connection options of the LAN settings and of the
// phone-book entries (RAS), as the signed-in user sees them in the Internet options.
//
// The WinINet and RAS entry points are taken through WinInetCalls so that tests can stand in for
// the system (a rejected flags option, a phone book that cannot be listed, unterminated names).
#pragma once

#include <functional>

#include <windows.h>
#include <ras.h>
#include <wininet.h>

#include "platform/system_proxy.hpp"

namespace tavrix::platform::win {

struct WinInetCalls {
  // InternetQueryOptionW(no handle, INTERNET_OPTION_PER_CONNECTION_OPTION, list, size)
  std::function<BOOL(INTERNET_PER_CONN_OPTION_LISTW* list, DWORD* size)> query_per_connection;
  // InternetSetOptionW(no handle, option, buffer, length)
  std::function<BOOL(DWORD option, void* buffer, DWORD length)> set_option;
  // RasEnumEntriesW(no reserved, default phone book, entries, bytes, count)
  std::function<DWORD(RASENTRYNAMEW* entries, DWORD* bytes, DWORD* count)> enum_entries;
  // GetLastError, read right after a failed call
  std::function<DWORD()> last_error;
  // GlobalFree of a text WinINet returned
  std::function<void(void*)> free_text;
};

WinInetCalls system_wininet_calls();

class WinSystemProxy final : public SystemProxy {
 public:
  explicit WinSystemProxy(WinInetCalls calls = system_wininet_calls());

  // Reads INTERNET_PER_CONN_FLAGS_UI, falling back to INTERNET_PER_CONN_FLAGS where the former
  // is rejected, with the server and bypass texts. A call that fails with last error 0 counts as
  // done.
  util::Result<ConnectionProxySettings> read_lan_settings() override;
  util::Status write_connection_options(const ConnectionName& connection,
                                        const ConnectionProxyWrite& options) override;
  util::Status announce_settings_changed() override;  // INTERNET_OPTION_PROXY_SETTINGS_CHANGED
  util::Status refresh() override;                    // INTERNET_OPTION_REFRESH
  // A size query that answers neither ERROR_BUFFER_TOO_SMALL nor ERROR_INSUFFICIENT_BUFFER means
  // an empty phone book; a failed
  // listing after that is the error "RasEnumEntriesW failed with code: {code}".
  util::Result<std::vector<std::string>> dial_up_entries() override;

  // Beyond the interface: the options stored for one connection (nullopt: the LAN settings).
  util::Result<ConnectionProxySettings> read_connection_settings(const ConnectionName& connection);

 private:
  WinInetCalls calls_;
};

// "system call failed: <system message> (os error <code>)"
std::string system_call_error(DWORD code);

}  // namespace tavrix::platform::win
