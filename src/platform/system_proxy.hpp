// The signed-in user's system proxy: the per-connection proxy options of the LAN settings and of
// each dial-up/VPN entry of the user's phone book, and the notifications that make running
// programs pick up a change.
//
// Implementations:
//  - Windows: WinINet per-connection options (InternetQueryOptionW/InternetSetOptionW) and the
//    RAS phone book (RasEnumEntriesW). The settings are the user's and outlive the process.
//  - Linux: a stand-in that keeps the same options and the phone book in a JSON state file in the
//    folder it is given (the application's data folder), so the logic above runs and its effects
//    can be read back.
//  - Tests: an in-memory fake with failure injection (tests/support/fakes).
//
// Thread-safety: every operation may be called from any thread; an implementation serialises
// what it must. Nothing orders two callers against each other: a read followed by a write is not
// atomic against another writer.
//
// Failures: every operation answers what it did or an error text; none reports success for a
// write, notification or listing it did not make. Error texts are complete messages:
//  - Windows: "system call failed: <system message> (os error <code>)";
//  - Linux stand-in: the I/O error's own text (folder or state file not readable/writable,
//    state file not understood).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::platform {

// Bits of the per-connection flags.
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;  // direct connections allowed
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;   // the proxy server is in use

// The options of one connection as stored.
struct ConnectionProxySettings {
  std::uint32_t flags = kProxyTypeDirect;
  std::string proxy_server;  // e.g. "127.0.0.1:6789" or "http=host:80;https=host:443"; "" if none
  std::string bypass_list;   // entries separated by ";"; "" if none
};

// One write of per-connection options: the flags always; the server and bypass texts only when
// present (an absent one keeps what is stored).
struct ConnectionProxyWrite {
  std::uint32_t flags = kProxyTypeDirect;
  std::optional<std::string> proxy_server;
  std::optional<std::string> bypass_list;

  bool operator==(const ConnectionProxyWrite&) const = default;
};

// The connection a write goes to: the LAN settings (nullopt) or a phone-book entry by name.
using ConnectionName = std::optional<std::string>;

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // Reads the LAN settings.
  virtual util::Result<ConnectionProxySettings> read_lan_settings() = 0;

  // Writes the options to one connection. Writing to a name that is not in the phone book is
  // allowed (the options are stored under that name).
  virtual util::Status write_connection_options(const ConnectionName& connection,
                                                const ConnectionProxyWrite& options) = 0;

  // Tells the system that the proxy settings changed.
  virtual util::Status announce_settings_changed() = 0;

  // Makes running programs reload the settings.
  virtual util::Status refresh() = 0;

  // Names of the dial-up and VPN entries of the user's phone book, in the system's order (an
  // empty list when there are none). An error means the list could not be read.
  virtual util::Result<std::vector<std::string>> dial_up_entries() = 0;
};

// The implementation of the platform the program was built for. data_dir is the application's
// data folder; only the Linux stand-in uses it (its state file lives there). Never null.
std::unique_ptr<SystemProxy> make_system_proxy(const std::filesystem::path& data_dir);

}  // namespace tavrix::platform
