// plugin:os — facts about the operating system, gathered once when the plugin is made.
#pragma once

#include <optional>
#include <string>

#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins {

struct OsFacts {
  std::optional<std::string> locale;  // BCP-47 tag such as "zh-CN"; none when the system names none
  std::string os_type;                // "windows", "linux", "macos"
  std::string platform;               // the same names
  std::string family;                 // "windows" or "unix"
  std::string arch;                   // "x86_64", "aarch64", "x86", ...
  std::string version;                // kernel version, such as "10.0.22631"
  std::string exe_extension;          // "exe" on Windows, empty elsewhere
};

// The facts of the running system (Qt's system information and locale).
OsFacts current_os_facts();

// A locale name as the system gives it ("zh_CN.UTF-8", "en_US", "C") as a BCP-47 tag, or none
// for the neutral locales C and POSIX and for an empty name.
std::optional<std::string> bcp47_tag(std::string_view name);

class OsPlugin : public PluginService {
 public:
  explicit OsPlugin(OsFacts facts) : facts_(std::move(facts)) {}
  bool handle(PluginCall& call) override;

 private:
  OsFacts facts_;
};

}  // namespace tavrix::shell::plugins
