/*
 * Points the DNS setting of physical network interfaces at a gateway and later puts the old values
 * back. apply() lists the interfaces, merges a leftover backup with the current values, saves the
 * result and only then writes the gateway. restore() works from that file and the registry, not
 * from memory, so it can run in a later process. The gateway stored in the backup links the two:
 * an interface whose NameServer still equals it counts as unchanged since the override. The
 * logging functions at the end choose their folder by whether the process is elevated.
 */
#include "core/tun/dns_override.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/tun/privileged_log.hpp"
#include "platform/elevation.hpp"
#include "platform/system_paths.hpp"
#include "util/atomic_file.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::tun {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::string_view kAdapterClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Changes only the bytes A to Z, whatever the locale, so the bytes of UTF-8 characters in adapter
// names pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Makes a missing or unreadable value look like an empty one. Callers that must tell the two
// apart, such as restore(), read the registry directly.
std::string read_or_empty(platform::MachineRegistry& registry, const std::string& key,
                          const std::string& value) {
  auto r = registry.read_string(key, value);
  return r ? *r : std::string();
}

// Whether a list of addresses (cut at ",", blank or NUL) holds one that is set.
bool holds_address(std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(std::string_view(", \0", 3), start);
    if (end == std::string_view::npos) end = list.size();
    const auto part = list.substr(start, end - start);
    if (!part.empty() && part != "0.0.0.0") return true;
    start = end + 1;
  }
  return false;
}

std::string interface_key(const std::string& guid) { return std::string(kInterfacesKey) + "\\" + guid; }

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// An empty name matches no marker, so an interface whose connection name cannot be read is treated
// as physical.
bool is_virtual_adapter(std::string_view name) {
  const std::string n = lower_ascii(name);
  for (std::string_view marker : {"sing-box", "wintun", "utun", "tap-windows", "tavrix"}) {
    if (n.find(marker) != std::string::npos) return true;
  }
  return false;
}

util::Result<std::vector<TcpipInterface>> enumerate_interfaces(platform::MachineRegistry& registry) {
  const std::string root(kInterfacesKey);
  auto names = registry.subkeys(root);
  if (!names) return util::error(names.error());
  std::vector<TcpipInterface> out;
  for (const auto& guid : *names) {
    if (guid.empty() || guid[0] != '{') continue;
    const std::string key = interface_key(guid);
    TcpipInterface itf;
    itf.guid = guid;
    itf.has_address = holds_address(read_or_empty(registry, key, "IPAddress")) ||
                      holds_address(read_or_empty(registry, key, "DhcpIPAddress"));
    itf.name = read_or_empty(registry,
                             "SYSTEM\\CurrentControlSet\\Control\\Network\\" + std::string(kAdapterClass) +
                                 "\\" + guid + "\\Connection",
                             "Name");
    out.push_back(std::move(itf));
  }
  return out;
}

util::Status set_interface_dns(platform::MachineRegistry& registry, const std::string& guid,
                               const std::vector<std::string>& servers) {
  std::string joined;
  for (const auto& s : servers) {
    const std::string t = trim(s);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += t;
  }
  // With no usable server, joined is empty and NameServer is written as an empty string, which
  // clears it.
  return registry.write_string(interface_key(guid), "NameServer", joined);
}

DnsOverride::DnsOverride(platform::MachineRegistry& registry, fs::path backup_file, Log log)
    : registry_(registry), backup_file_(std::move(backup_file)), log_(std::move(log)) {}

bool DnsOverride::backup_exists() const {
  std::error_code ec;
  return fs::exists(backup_file_, ec);
}

// Backup file: {"gateway": "...", "interfaces": {"{guid}": "previous NameServer", ...}}.
util::Result<DnsCounts> DnsOverride::apply(const std::string& gateway) {
  DnsCounts counts;
  auto interfaces = enumerate_interfaces(registry_);
  // Answers zero counts as a success rather than an error, and returns before the backup file is
  // touched.
  if (!interfaces) {
    log_("enumerate_interfaces failed: " + interfaces.error());
    return counts;
  }
  json backup = {{"gateway", gateway}, {"interfaces", json::object()}};
  // An override that was never restored (the service was killed) left its backup: where an
  // interface still holds that run's gateway, the recorded value is the user's own and stays;
  // where it holds something else, the user has set it since, and that is what to restore.
  json old_entries = json::object();
  std::string old_gateway;
  if (backup_exists()) {
    auto text = util::read_file(backup_file_);
    // With exceptions turned off, broken JSON gives a discarded value that is not an object. It
    // fails the check below, and the run goes on as if there were no earlier backup.
    auto old = text ? json::parse(*text, nullptr, false) : json();
    if (old.is_object() && old.contains("interfaces") && old["interfaces"].is_object() &&
        old.contains("gateway") && old["gateway"].is_string()) {
      old_entries = old["interfaces"];
      old_gateway = old["gateway"].get<std::string>();
    }
  }
  std::vector<TcpipInterface> targets;
  for (const auto& itf : *interfaces) {
    if (!itf.has_address || is_virtual_adapter(itf.name)) continue;
    targets.push_back(itf);
    const std::string current = read_or_empty(registry_, interface_key(itf.guid), "NameServer");
    if (old_entries.contains(itf.guid) && old_entries[itf.guid].is_string() && trim(current) == old_gateway) {
      backup["interfaces"][itf.guid] = old_entries[itf.guid];
    } else {
      backup["interfaces"][itf.guid] = current;
    }
  }
  // Entries of interfaces that are not overridden this time (no address now) stay for restore.
  for (auto it = old_entries.begin(); it != old_entries.end(); ++it) {
    if (!backup["interfaces"].contains(it.key())) backup["interfaces"][it.key()] = *it;
  }
  // The backup is on disk before anything changes.
  if (auto w = util::write_file_atomic(backup_file_, backup.dump(2)); !w) {
    log_("dns backup not written, no override: " + w.error());
    return util::error("dns backup: " + w.error());
  }
  for (const auto& itf : targets) {
    // One failed interface does not stop the others or undo them. Its backup entry stays, and
    // restore() skips it as long as its NameServer differs from the gateway.
    if (auto s = set_interface_dns(registry_, itf.guid, {gateway}); s) {
      ++counts.ok;
      log_("dns override " + itf.guid + " (" + itf.name + ") -> " + gateway);
    } else {
      ++counts.failed;
      log_("dns override " + itf.guid + " (" + itf.name + ") FAILED: " + s.error());
    }
  }
  return counts;
}

// Handles each backup entry in one of three ways: written back (ok), left alone (skipped), or kept
// for another try (failed). Only failed entries keep the backup file alive.
DnsCounts DnsOverride::restore() {
  DnsCounts counts;
  if (!backup_exists()) return counts;
  auto text = util::read_file(backup_file_);
  auto backup = text ? json::parse(*text, nullptr, false) : json();
  if (!backup.is_object() || !backup.contains("interfaces") || !backup["interfaces"].is_object() ||
      !backup.contains("gateway") || !backup["gateway"].is_string()) {
    // Nothing in it can be trusted; keeping it would make every later restore fail the same way.
    log_("dns restore: backup unreadable, removed");
    std::error_code ec;
    fs::remove(backup_file_, ec);
    return counts;
  }
  const std::string gateway = backup["gateway"].get<std::string>();
  json remaining = json::object();
  for (auto it = backup["interfaces"].begin(); it != backup["interfaces"].end(); ++it) {
    const std::string guid = it.key();
    // An entry that is not a string is restored as an empty NameServer.
    const std::string previous = it->is_string() ? it->get<std::string>() : std::string();
    auto current = registry_.read_string(interface_key(guid), "NameServer");
    if (!current) {
      // The interface is gone (or unreadable): nothing of ours to undo there.
      ++counts.skipped;
      log_("dns restore " + guid + ": left alone (" + current.error() + ")");
      continue;
    }
    if (trim(*current) != gateway) {
      ++counts.skipped;
      log_("dns restore " + guid + ": changed since the override, left alone");
      continue;
    }
    if (auto w = registry_.write_string(interface_key(guid), "NameServer", previous); w) {
      ++counts.ok;
      log_("dns restore " + guid + " -> \"" + previous + "\"");
    } else {
      ++counts.failed;
      remaining[guid] = previous;
      log_("dns restore " + guid + " FAILED: " + w.error());
    }
  }
  // The error_code form of remove() reports failure without throwing, so the counts still reach
  // the caller.
  std::error_code ec;
  if (remaining.empty()) {
    fs::remove(backup_file_, ec);
  } else {
    // Only the entries are replaced. The gateway stays in the file, because the next restore()
    // needs it for the same comparison.
    backup["interfaces"] = remaining;
    (void)util::write_file_atomic(backup_file_, backup.dump(2));
  }
  log_("dns restore: ok=" + std::to_string(counts.ok) + " err=" + std::to_string(counts.failed) +
       " skipped=" + std::to_string(counts.skipped));
  return counts;
}

void append_dns_log_to(const fs::path& file, const std::string& message) { append_privileged_log(file, message); }

void append_dns_log(const std::string& message) {
  if (platform::running_elevated()) {
    // The elevated side logs only into the protected service folder, made (and checked) first
    // when an elevated run comes before any installation.
    auto folder = platform::tun_service_folder();
    std::error_code ec;
    if (folder && !std::filesystem::is_directory(*folder, ec)) folder = platform::create_tun_service_folder();
    if (folder) append_privileged_log(*folder / util::u8path(kDnsLogFileName), message);
    return;
  }
  auto tmp = platform::temp_folder();
  if (!tmp) return;
  // Binary mode keeps '\n' as a single byte on Windows, where text mode would write "\r\n".
  std::ofstream out(*tmp / util::u8path(kDnsLogFileName), std::ios::app | std::ios::binary);
  if (!out) return;
  out << log_stamp() << message << '\n';
}

}  // namespace tavrix::core::tun
