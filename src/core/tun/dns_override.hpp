// The DNS override of a TUN run: while the engine runs, the physical network interfaces ask the
// TUN gateway for names; afterwards each gets back exactly what it had.
//
// Interfaces live in the machine registry under
// SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces (one "{GUID}" subkey each, with
// "IPAddress", "DhcpIPAddress" and "NameServer"); their connection names under
// SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\{GUID}\Connection.
// Virtual adapters (the name contains "sing-box", "wintun", "utun", "tap-windows" or "tavrix",
// ASCII case ignored) are never touched.
//
// apply() first records each changed interface's previous NameServer in a backup file (JSON, in
// the protected service folder), then writes the gateway. restore() writes the previous value back
// only where NameServer still equals the gateway (a user's later change is kept), then deletes the
// backup; entries whose write failed stay in the backup for a later restore. Interfaces without a
// backup entry are left alone. An apply() over a backup that was never restored (the service was
// killed) keeps a recorded value where the interface still holds that run's gateway, and records
// the current value where the user has changed it since.
//
// Messages go to the `log` callback (the helper and the service send them to tavrix-dns.log).
// Thread-safety: one DnsOverride at a time per backup file; no lock is taken.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_registry.hpp"
#include "util/result.hpp"

namespace tavrix::core::tun {

inline constexpr std::string_view kInterfacesKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

struct TcpipInterface {
  std::string guid;  // the subkey name, "{...}"
  std::string name;  // connection display name; empty when unreadable
  bool has_address = false;
};

bool is_virtual_adapter(std::string_view name);

// Interfaces in registry order (only subkeys whose name begins with "{").
util::Result<std::vector<TcpipInterface>> enumerate_interfaces(platform::MachineRegistry& registry);

// Writes NameServer = the servers trimmed, empty ones dropped, joined with ",".
util::Status set_interface_dns(platform::MachineRegistry& registry, const std::string& guid,
                               const std::vector<std::string>& servers);

struct DnsCounts {
  int ok = 0;
  int failed = 0;
  int skipped = 0;  // restore: NameServer no longer equal to the gateway, left as the user set it
};

class DnsOverride {
 public:
  using Log = std::function<void(const std::string&)>;
  DnsOverride(platform::MachineRegistry& registry, std::filesystem::path backup_file, Log log);

  // Overrides every physical interface that has an address. An unreadable interface list is
  // logged and answers zero counts; a backup that cannot be written stops before any change.
  util::Result<DnsCounts> apply(const std::string& gateway);
  // Restores from the backup; without a backup nothing is touched (all counts zero).
  DnsCounts restore();
  bool backup_exists() const;

 private:
  platform::MachineRegistry& registry_;
  std::filesystem::path backup_file_;
  Log log_;
};

// The backup file's name inside the service folder.
inline constexpr std::string_view kDnsBackupFileName = "dns-backup.json";

// Appends "[{unix seconds}] {message}\n" ("?" for a clock before 1970) to tavrix-dns.log; every
// failure is ignored. An elevated process (the helper) writes into the protected service folder,
// as a privileged log (core/tun/privileged_log.hpp: administrators only, capped), and never into
// the temporary folder; the unelevated application keeps its own tavrix-dns.log in its
// temporary folder.
void append_dns_log(const std::string& message);
// Same, to an explicit file (tests, the service's own log folder), as a privileged log.
void append_dns_log_to(const std::filesystem::path& file, const std::string& message);

inline constexpr std::string_view kDnsLogFileName = "tavrix-dns.log";

}  // namespace tavrix::core::tun
