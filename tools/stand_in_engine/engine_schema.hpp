// The engine's configuration decoder, driven by data: schema/members-1.14.json (every object the
// engine decodes and the types of its members) and schema/decoding-1.14.json (how those types are
// read, the unions and what they dispatch on, checks of values, and the forms the engine still
// decodes but refuses). Both are embedded at build time.
//
// It refuses what the engine's `check` refuses: an unknown member anywhere (`json: unknown field
// "x"`), a value of the wrong kind, an unknown or removed type, an enum value outside its list, an
// address or prefix that does not parse, a refused legacy member, duplicate tags, a group without
// members, a DNS server whose host name has no domain resolver. What the engine finds only when it
// starts (a missing detour, a `final` naming nothing, ...) is not its business.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrix::standin {

// The error text names the place ("outbounds[3].tls: json: unknown field \"x\"").
util::Status decode_strictly(const nlohmann::json& document);

// Whether a value is in one of the engine's enums (`enums` of members-1.14.json, e.g. "tun.stack").
bool engine_enum_has(const std::string& name, const std::string& value);

}  // namespace tavrix::standin
