// The parts of an engine configuration document that this engine acts on, read and checked the
// way the engine reads them: `log`, `inbounds`, `outbounds`, `endpoints`, `route.final`, the
// `clash_mode` values of the rules and `experimental.clash_api`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_log.hpp"
#include "util/result.hpp"

namespace tavrix::standin {

struct InboundSpec {
  std::string type;
  std::string tag;
  std::string listen;            // as configured
  std::uint16_t listen_port = 0;  // 0: any free port
  bool served = false;           // mixed, socks and http inbounds are served
};

struct OutboundSpec {
  std::string type;
  std::string tag;
  std::vector<std::string> members;  // selector and urltest groups
  std::string default_member;        // selector: `default`
};

struct ControlSpec {
  std::string host;  // as configured in `external_controller`
  std::uint16_t port = 0;
  std::string secret;
  std::string default_mode = "Rule";
  std::vector<std::string> modes;  // default mode first, then the rules' `clash_mode` values
  std::vector<std::string> allow_origins;
  bool allow_private_network = false;
};

struct EngineConfig {
  LogOptions log;
  std::vector<InboundSpec> inbounds;
  std::vector<OutboundSpec> outbounds;  // outbounds, then endpoints
  std::string final_outbound;           // `route.final`, else the first outbound
  std::optional<ControlSpec> control;   // absent without `external_controller`
};

// Reading for a run: what the engine checks when it starts (group members, `route.final`, detours,
// the TUN stack, ...) beyond the strict decoding that `check` applies.
util::Result<EngineConfig> parse_engine_config(std::string_view text);
util::Result<EngineConfig> read_engine_config(const nlohmann::json& document);

// `check`: reads the file and decodes it strictly ("read config at ...", "decode config at ...").
util::Result<nlohmann::json> decode_engine_config(const std::filesystem::path& path);
// `run`: decode_engine_config, then read_engine_config ("start service: ..." on a start failure).
util::Result<EngineConfig> load_engine_config(const std::filesystem::path& path);

// Whether an outbound type is a group with members.
bool is_group_type(std::string_view type);

}  // namespace tavrix::standin
