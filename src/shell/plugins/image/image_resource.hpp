// An image that pages name by a resource id (plugin `image`, the tray and menu icons, the app's
// default window icon). Straight RGBA pixels; the object is not changed once it is in the
// resource table, so it may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.hpp"

class QImage;

namespace tavrix::shell::plugins {

struct ImageResource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel (red, green, blue, alpha, not premultiplied), top row first
};

// The largest image the shell takes from a page, per side and in pixels (64 MiB of RGBA).
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 16u * 1024 * 1024;

// An image of that size from its RGBA bytes. Fails when a side is zero or too large, or when the
// byte count is not width x height x 4.
util::Result<std::shared_ptr<ImageResource>> make_image(std::uint32_t width, std::uint32_t height,
                                                        std::vector<std::uint8_t> rgba);

// Decodes PNG or ICO file bytes (the largest icon of an ICO). Fails with the reason.
util::Result<std::shared_ptr<ImageResource>> decode_image(const std::vector<std::uint8_t>& bytes);

// To and from Qt's image (QImage::Format_RGBA8888, a deep copy each way).
QImage to_qimage(const ImageResource& image);
std::shared_ptr<ImageResource> from_qimage(const QImage& image);

}  // namespace tavrix::shell::plugins
