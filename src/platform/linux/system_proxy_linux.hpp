// The Linux stand-in for the system proxy. Linux has no per-user system proxy of this kind, so the
// stand-in keeps what Windows would keep in one JSON state file, "system-proxy.json" in the folder
// it is given:
//
//   {"lan": {"flags": 3, "proxy_server": "127.0.0.1:6789", "proxy_bypass": "localhost;..."},
//    "phone_book": ["Office VPN"],
//    "connections": {"Office VPN": {"flags": 3, "proxy_server": "...", "proxy_bypass": "..."}},
//    "settings_changed": 2, "refreshed": 2}
//
// A missing file is a fresh user (LAN direct, nothing stored, empty phone book). Every write goes
// through a temporary file and a rename. Calls within one process are serialised; two processes
// sharing the folder are not ordered against each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/system_proxy.hpp"

namespace tavrix::platform {

class LinuxSystemProxy final : public SystemProxy {
 public:
  explicit LinuxSystemProxy(std::filesystem::path folder);

  util::Result<ConnectionProxySettings> read_lan_settings() override;
  util::Status write_connection_options(const ConnectionName& connection,
                                        const ConnectionProxyWrite& options) override;
  util::Status announce_settings_changed() override;
  util::Status refresh() override;
  util::Result<std::vector<std::string>> dial_up_entries() override;

  // Beyond the interface, for reading the effects back and for setting up a user's phone book.
  util::Result<ConnectionProxySettings> read_connection_settings(const ConnectionName& connection);
  util::Status add_dial_up_entry(const std::string& name);
  util::Result<std::uint64_t> settings_changed_count();
  util::Result<std::uint64_t> refresh_count();

  const std::filesystem::path& state_file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex mu_;
};

}  // namespace tavrix::platform
