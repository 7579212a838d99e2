// The built-in product configuration: identity, the main window, plugin settings. One record,
// built once at start-up from the build's constants (app-config/product.json) and read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrix::core {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string to_string() const;
  auto operator<=>(const SemVer&) const = default;
};

struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 800, height = 600;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, decorations = true, shadow = true;
  bool drag_drop_enabled = true, devtools = false;
};

struct ProductConfig {
  std::string product_name;  // "Tavrix"
  std::string version_text;  // "1.4.43"
  SemVer version;
  std::string identifier;  // reverse-domain; names the per-user folders
  std::string package_name, authors, description;
  std::vector<WindowDefinition> windows;
  nlohmann::json plugins;  // "deep-link", "sql", "updater"
  nlohmann::json raw;      // the whole record as built
};

}  // namespace tavrix::core
