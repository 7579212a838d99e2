// The application context: everything the application is built with, made once at start-up from
// the build's constants (the product configuration, the embedded front end, the default icon) and
// read-only afterwards.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/product/product_config.hpp"
#include "shell/assets/embedded_assets.hpp"

namespace tavrix::shell {

struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel (red, green, blue, alpha), top row first
};

struct Context {
  core::ProductConfig config;
  const EmbeddedAssets* assets = nullptr;
  WindowIcon default_icon;
};

// The product configuration's JSON text as built in (generated from app-config/product.json).
std::string_view product_json_text();

// The product's 32 x 32 icon.
WindowIcon default_window_icon();

// Builds the context from the built-in constants and the given embedded files. Throws when a
// constant is malformed (the caller treats that as fatal).
Context create_generated_context(const EmbeddedAssets& assets);

}  // namespace tavrix::shell
