/*
 * Draws the default icon pixel by pixel and puts it into the application context with the parsed
 * product configuration and a pointer to the embedded files. The drawing needs no image file:
 * colour comes from a gradient or the letter shape, and transparency from the rounded outline.
 */
#include "shell/context/context.hpp"

#include <algorithm>
#include <cmath>

namespace tavrix::shell {
namespace {

constexpr std::uint32_t kIconSize = 32;

// Coverage of a pixel by a rounded square covering the whole icon (corner radius 7).
double rounded_square_coverage(double x, double y) {
  // Clamping finds the nearest point of the inner square from 7 to 25, and the distance to it
  // decides the coverage. At (1.5, 2.5) that point is (7, 7), the distance about 7.11 and the
  // coverage about 0.39, which becomes alpha 100; along the straight edges the distance is at most
  // 6.5, so they stay opaque.
  constexpr double kRadius = 7.0, kMax = kIconSize;
  double cx = std::clamp(x, kRadius, kMax - kRadius);
  double cy = std::clamp(y, kRadius, kMax - kRadius);
  double d = std::hypot(x - cx, y - cy);
  return std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
}

bool in_letter(std::uint32_t x, std::uint32_t y) {
  bool bar = y >= 8 && y <= 11 && x >= 7 && x <= 24;
  bool stem = x >= 14 && x <= 17 && y >= 8 && y <= 25;
  return bar || stem;
}

}  // namespace

WindowIcon default_window_icon() {
  WindowIcon icon;
  icon.width = icon.height = kIconSize;
  icon.rgba.resize(std::size_t{kIconSize} * kIconSize * 4);
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      auto* px = &icon.rgba[(std::size_t{y} * kIconSize + x) * 4];
      double t = (x + y) / (2.0 * (kIconSize - 1));  // diagonal gradient, teal to deep blue
      double r = 0x17 + t * (0x2a - 0x17), g = 0xb5 + t * (0x4b - 0xb5), b = 0xc9 + t * (0xd8 - 0xc9);
      if (in_letter(x, y)) r = g = b = 0xff;
      // Adding 0.5 samples the pixel's centre, which keeps opposite corners symmetric.
      double a = rounded_square_coverage(x + 0.5, y + 0.5);
      px[0] = static_cast<std::uint8_t>(std::lround(r));
      px[1] = static_cast<std::uint8_t>(std::lround(g));
      px[2] = static_cast<std::uint8_t>(std::lround(b));
      px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return icon;
}

Context create_generated_context(const EmbeddedAssets& assets) {
  Context c;
  c.config = core::parse_product_config(product_json_text());
  // Only the address is kept, so the assets must outlive the context.
  c.assets = &assets;
  c.default_icon = default_window_icon();
  return c;
}

}  // namespace tavrix::shell
