/*
 * Turns raw pixels or PNG and ICO file bytes into ImageResource objects, and converts these to and
 * from QImage. make_image takes the pixels as they are, while decode_image picks the format from
 * the leading bytes, lets QImageReader decode and passes the result to from_qimage. Both apply the
 * limits of size_allowed; from_qimage does not, so its callers answer for the size.
 */
#include "shell/plugins/image/image_resource.hpp"

#include <cstring>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <fmt/format.h>

namespace tavrix::shell::plugins {
namespace {

bool starts_with(const std::vector<std::uint8_t>& bytes, const char* magic, std::size_t n) {
  return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0;
}

// Both sides are capped before the multiplication, so the product is at most 8192 x 8192 and
// cannot overflow. The pixel cap still matters for large sides: 8192 x 2048 is exactly 16777216
// pixels and passes, 8192 x 2049 does not.
bool size_allowed(qint64 width, qint64 height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kMaxImagePixels;
}

}  // namespace

util::Result<std::shared_ptr<ImageResource>> make_image(std::uint32_t width, std::uint32_t height,
                                                        std::vector<std::uint8_t> rgba) {
  if (!size_allowed(width, height))
    return util::error(fmt::format("image size {}x{} is not allowed (1 to {} pixels a side)", width, height, kMaxImageSide));
  // Computed in 64 bits, because width x height x 4 is compared with the real byte count. A 2 x 1
  // image needs 8 bytes.
  const auto expected = static_cast<std::uint64_t>(width) * height * 4;
  if (rgba.size() != expected)
    return util::error(fmt::format("image of {}x{} needs {} RGBA bytes, got {}", width, height, expected, rgba.size()));
  auto image = std::make_shared<ImageResource>();
  image->width = width;
  image->height = height;
  image->rgba = std::move(rgba);
  return image;
}

util::Result<std::shared_ptr<ImageResource>> decode_image(const std::vector<std::uint8_t>& bytes) {
  const char* format = nullptr;
  // The lengths are passed explicitly since the ICO signature starts with zero bytes, where a C
  // string would end at once.
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n", 8)) {
    format = "png";
  } else if (starts_with(bytes, "\0\0\1\0", 4)) {
    format = "ico";
  } else {
    return util::error("image format not supported (PNG or ICO expected)");
  }
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setAutoTransform(false);

  // An ICO holds several sizes: take the largest.
  if (std::strcmp(format, "ico") == 0 && reader.imageCount() > 1) {
    int best = 0;
    qint64 best_area = -1;
    for (int i = 0; i < reader.imageCount(); ++i) {
      if (!reader.jumpToImage(i)) break;
      QSize s = reader.size();
      qint64 area = static_cast<qint64>(s.width()) * s.height();
      if (area > best_area) {
        best_area = area;
        best = i;
      }
    }
    // The loop leaves the reader on the last image it visited, so it has to go back to the best
    // one. On equal areas the first wins.
    reader.jumpToImage(best);
  }
  QSize s = reader.size();
  // Tested before read(), so that a header naming a huge size is refused before its pixels are
  // decoded. A size the reader cannot tell is let through here and tested on the decoded image
  // below.
  if (s.isValid() && !size_allowed(s.width(), s.height()))
    return util::error(fmt::format("image size {}x{} is not allowed (1 to {} pixels a side)", s.width(), s.height(), kMaxImageSide));
  QImage image = reader.read();
  if (image.isNull())
    return util::error(fmt::format("cannot decode the {} image: {}", format, reader.errorString().toStdString()));
  if (!size_allowed(image.width(), image.height()))
    return util::error(fmt::format("image size {}x{} is not allowed (1 to {} pixels a side)", image.width(), image.height(), kMaxImageSide));
  return from_qimage(image);
}

QImage to_qimage(const ImageResource& image) {
  QImage out(static_cast<int>(image.width), static_cast<int>(image.height), QImage::Format_RGBA8888);
  if (out.isNull()) return out;
  const auto row = static_cast<std::size_t>(image.width) * 4;
  // Copied line by line, because the line length of a QImage is its own affair while rgba is
  // packed without gaps.
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(out.scanLine(static_cast<int>(y)), image.rgba.data() + y * row, row);
  return out;
}

std::shared_ptr<ImageResource> from_qimage(const QImage& source) {
  QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
  auto image = std::make_shared<ImageResource>();
  image->width = static_cast<std::uint32_t>(rgba.width());
  image->height = static_cast<std::uint32_t>(rgba.height());
  const auto row = static_cast<std::size_t>(image->width) * 4;
  image->rgba.resize(row * image->height);
  for (std::uint32_t y = 0; y < image->height; ++y)
    std::memcpy(image->rgba.data() + y * row, rgba.constScanLine(static_cast<int>(y)), row);
  return image;
}

}  // namespace tavrix::shell::plugins
