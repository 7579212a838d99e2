// Reading the arguments of a plugin call: typed getters whose errors name the key and the
// operation, as pages expect.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

inline std::string missing_key(const PluginCall& call, const char* key, const char* what) {
  return fmt::format("invalid args `{}` for command `{}|{}`: expected {}", key, call.plugin, call.op, what);
}

inline util::Result<std::string> string_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return util::error(missing_key(call, key, "a string"));
  return it->get<std::string>();
}

// Absent or null gives nothing; any other non-string is an error.
inline util::Result<std::optional<std::string>> optional_string_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return util::error(missing_key(call, key, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

inline util::Result<double> number_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_number()) return util::error(missing_key(call, key, "a number"));
  return it->get<double>();
}

}  // namespace tavrix::shell::plugins
