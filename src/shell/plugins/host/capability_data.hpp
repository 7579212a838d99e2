// The page permission table as constant rows, generated at build time from
// app-config/capabilities.json (see CapabilityTable for its meaning).
#pragma once

#include <span>
#include <string_view>

namespace tavrix::shell::plugins {

// One grant entry of an operation key ("plugin:store|get"): the permission that grants it and the
// number of its command scope (0: none). A key with several entries has several rows, in order.
struct CapabilityRow {
  std::string_view key;
  std::string_view permission;
  int command_scope = 0;
};

// One pattern of a scope: owner is the command scope's number as text ("1") or the plugin's name
// ("fs"); kind is "url" or "path".
struct ScopeRow {
  std::string_view owner;
  bool deny = false;
  std::string_view kind;
  std::string_view pattern;
};

struct CapabilityData {
  std::span<const std::string_view> windows;  // label patterns every grant entry names
  std::string_view origin;                    // "app": the application's own pages only
  std::span<const CapabilityRow> allow;
  std::span<const CapabilityRow> deny;
  std::span<const ScopeRow> command_scopes;
  std::span<const ScopeRow> plugin_scopes;
};

const CapabilityData& builtin_capability_data();

}  // namespace tavrix::shell::plugins
