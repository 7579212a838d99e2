#include "core/tun/dns_override.hpp"

namespace tavrix::core::tun {

bool is_virtual_adapter(std::string_view) { return false; }

util::Result<std::vector<TcpipInterface>> enumerate_interfaces(platform::MachineRegistry&) {
  return util::error("not built yet");
}

util::Status set_interface_dns(platform::MachineRegistry&, const std::string&,
                               const std::vector<std::string>&) {
  return util::error("not built yet");
}

DnsOverride::DnsOverride(platform::MachineRegistry& registry, std::filesystem::path backup_file, Log log)
    : registry_(registry), backup_file_(std::move(backup_file)), log_(std::move(log)) {}

util::Result<DnsCounts> DnsOverride::apply(const std::string&) { return util::error("not built yet"); }
DnsCounts DnsOverride::restore() { return {}; }
bool DnsOverride::backup_exists() const { return false; }

void append_dns_log(const std::string&) {}
void append_dns_log_to(const std::filesystem::path&, const std::string&) {}

}  // namespace tavrix::core::tun
