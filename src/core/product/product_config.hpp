// The built-in product configuration: identity, the main window, plugin settings. One record,
// built once at start-up from the build's constants (app-config/product.json) and read-only after.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrix::core {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;

  // "MAJOR.MINOR.PATCH", optionally "-pre" and "+build"; throws std::invalid_argument otherwise.
  static SemVer parse(std::string_view text);
  std::string to_string() const;

  // Precedence as semantic versioning orders releases: a pre-release sorts before its release,
  // pre-release identifiers compare numerically or by bytes, build metadata is ignored.
  std::weak_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer&) const = default;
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

// Builds the record from the product configuration's JSON text. Throws (std::exception) on a text
// that is no JSON object, a member of the wrong type, a version that is no semantic version or a
// development URL that does not parse: the build's constants never do that.
ProductConfig parse_product_config(std::string_view json_text);

}  // namespace tavrix::core
