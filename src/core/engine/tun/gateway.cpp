/*
 * Picks the gateway address out of an engine configuration, either from parsed JSON or from a file
 * that is read whole, parsed and handed to the same search. Each failure ends in nullopt, so a
 * caller cannot tell a broken file from a configuration without a gateway.
 */
#include "core/engine/tun/gateway.hpp"

#include <fstream>
#include <iterator>

namespace tavrix::core::engine::tun {

std::optional<std::string> tun_gateway_of(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto type = inbound.find("type");
    // The is_string test must come before get_ref, which throws on a value of another type.
    if (type == inbound.end() || !type->is_string() || type->get_ref<const std::string&>() != "tun") continue;
    auto addresses = inbound.find("address");
    if (addresses == inbound.end() || !addresses->is_array()) return std::nullopt;
    for (const auto& address : *addresses) {
      if (!address.is_string()) return std::nullopt;
      const auto& text = address.get_ref<const std::string&>();
      auto host = text.substr(0, text.find('/'));
      // The dot is what marks an IPv4 address here: "fd00::1" has none and is passed over.
      if (!host.empty() && host.find('.') != std::string::npos) return host;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_tun_gateway(const std::filesystem::path& config_path) {
  std::ifstream in(config_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off by the last argument, a syntax error comes back as a discarded
  // value.
  auto config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded()) return std::nullopt;
  return tun_gateway_of(config);
}

}  // namespace tavrix::core::engine::tun
