// Which plugin operations a page may call, by the calling window's label and the page's origin,
// and with which scopes. Built once from the constant rows of the permission table; read-only
// afterwards, so it is safe to share between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/host/capability_data.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

class CapabilityTable {
 public:
  struct Entry {
    std::string permission;
    std::vector<std::string> windows;  // label patterns: `*` matches any run of characters
    int command_scope = 0;             // 0: none
  };

  // What an allowed call carries to its plugin.
  struct Grant {
    const Scope* command_scope = nullptr;
    const Scope* plugin_scope = nullptr;
  };

  // Throws std::invalid_argument when a row names a command scope that the data does not hold or
  // an empty window pattern.
  explicit CapabilityTable(const CapabilityData& data);

  // The check of one plugin call (`key` is the whole command, "plugin:store|get"). Allowed when a
  // grant entry of the key names the window's label, the key is not denied and the page is of the
  // application's origin; the error names the key and why it was refused.
  util::Result<Grant> check(std::string_view key, std::string_view window_label, bool app_origin) const;

  const std::map<std::string, std::vector<Entry>, std::less<>>& allowed() const { return allow_; }
  const Scope* command_scope(int number) const;
  const Scope* plugin_scope(std::string_view plugin) const;

 private:
  std::map<std::string, std::vector<Entry>, std::less<>> allow_;
  std::map<std::string, std::vector<Entry>, std::less<>> deny_;
  std::map<int, Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> plugin_scopes_;
};

// The plugin's name of an operation key: "store" for "plugin:store|get"; empty when the text is
// not of that form.
std::string_view plugin_of(std::string_view key);
std::string_view operation_of(std::string_view key);

}  // namespace tavrix::shell::plugins
