/*
 * Drives ImageService through a PluginDriver as a page would, with real PNG and ICO bytes and real
 * files in a temporary folder. Small helpers encode images, and the fixture sets up one allowed
 * folder with a denied folder inside it. The tests follow pixels through the ways of making an
 * image, try paths that must be refused, and match the error texts for malformed input.
 */
#include "shell/plugins/image/image_service.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "shell/plugins/testing/menu_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> png_of(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Copies the bytes out as unsigned values, the form that both the service and the file writer
  // take.
  return {data.begin(), data.end()};
}

QImage solid(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGBA8888);
  image.fill(color);
  return image;
}

// An ICO file holding the given PNG images, in that order.
std::vector<std::uint8_t> ico_of(const std::vector<QImage>& images) {
  // The six header bytes: two zeros, type 1 for an icon, then the count, with the low byte first
  // in each pair. Only the low byte of the count is written, so the helper serves up to 255
  // images.
  std::vector<std::uint8_t> out = {0, 0, 1, 0, static_cast<std::uint8_t>(images.size()), 0};
  std::vector<std::vector<std::uint8_t>> bodies;
  for (const auto& i : images) bodies.push_back(png_of(i));
  // Appends the lowest byte first: 0x01020304 goes out as 04 03 02 01.
  auto put32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  // The bodies start after the header and one 16-byte entry per image. With three images the first
  // body is at 6 + 48 = 54.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t n = 0; n < images.size(); ++n) {
    // Width and height have one byte each, so the test images must stay below 256 a side. The rest
    // says one plane and 32 bits a pixel.
    out.insert(out.end(), {static_cast<std::uint8_t>(images[n].width()), static_cast<std::uint8_t>(images[n].height()), 0, 0, 1, 0, 32, 0});
    put32(static_cast<std::uint32_t>(bodies[n].size()));
    put32(offset);
    // The next body begins where this one ends, so the bodies must be written in the order of the
    // entries.
    offset += static_cast<std::uint32_t>(bodies[n].size());
  }
  for (const auto& b : bodies) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Members are built in the order they stand: the folders need dir, and the service keeps a
// reference to resources and a pointer to fs_scope. Moving `images` above them would hand it
// objects that do not exist yet.
class ImageServiceTest : public ::testing::Test {
 protected:
  tavrix::test::TempDir dir;
  ScopeFolders folders{dir.path() / "config", dir.path() / "data", dir.path() / "local", dir.path() / "cache", dir.path() / "log"};
  // Everything below the config folder is allowed except what lies in `private`.
  Scope fs_scope{{{{"path", "$APPCONFIG/**"}}}, {{{"path", "$APPCONFIG/private/**"}}}};
  ResourceTable resources;
  ImageService images{resources, &fs_scope, folders};
  test::PluginDriver driver{"image"};

  void SetUp() override {
    // Makes the config folder as well, since the parents are created along with it.
    std::filesystem::create_directories(folders.app_config / "private");
    std::filesystem::create_directories(dir.path() / "elsewhere");
  }
  void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(ImageServiceTest, PixelsRoundTripThroughEveryWayOfMakingAnImage) {
  // Two pixels with different colours and one with partial alpha, so swapped channels, swapped
  // pixels or premultiplied colours would show.
  const json rgba = {255, 0, 0, 255, 0, 0, 255, 128};  // red, then half-transparent blue
  auto made = driver.ok(images, "new", {{"rgba", rgba}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(driver.ok(images, "rgba", {{"rid", made}}), rgba);
  EXPECT_EQ(driver.ok(images, "size", {{"rid", made}}), (json{{"width", 2}, {"height", 1}}));

  QImage source = solid(3, 2, QColor(10, 20, 30, 255));
  // One pixel differs from the rest, which shows that the top left pixel comes first and that its
  // alpha survives the PNG.
  source.setPixelColor(0, 0, QColor(1, 2, 3, 200));
  auto decoded = driver.ok(images, "from_bytes", {{"bytes", png_of(source)}});
  auto pixels = driver.ok(images, "rgba", {{"rid", decoded}});
  // 3 x 2 pixels of 4 bytes.
  ASSERT_EQ(pixels.size(), 24u);
  EXPECT_EQ(json(std::vector<json>(pixels.begin(), pixels.begin() + 8)), (json{1, 2, 3, 200, 10, 20, 30, 255}));

  // An ICO answers its largest image, wherever it stands in the file.
  auto ico = driver.ok(images, "from_bytes", {{"bytes", ico_of({solid(16, 16, Qt::red), solid(32, 32, Qt::green), solid(24, 24, Qt::blue)})}});
  // The largest image stands in the middle, so taking the first or the last would fail here.
  EXPECT_EQ(driver.ok(images, "size", {{"rid", ico}}), (json{{"width", 32}, {"height", 32}}));
  auto ico_pixels = driver.ok(images, "rgba", {{"rid", ico}});
  EXPECT_EQ(json(std::vector<json>(ico_pixels.begin(), ico_pixels.begin() + 4)), (json{0, 255, 0, 255}));

  write(folders.app_config / "icon.png", png_of(source));
  auto from_file = driver.ok(images, "from_path", {{"path", (folders.app_config / "icon.png").string()}});
  // The same PNG read from a file has to give the same pixels as its bytes did.
  EXPECT_EQ(driver.ok(images, "rgba", {{"rid", from_file}}), pixels);
}

TEST_F(ImageServiceTest, OnlyFilesInTheFileScopeBecomePixels) {
  const auto png = png_of(solid(2, 2, Qt::white));
  write(dir.path() / "elsewhere" / "secret.png", png);
  write(folders.app_config / "private" / "kept.png", png);
  // The link itself lies in the allowed folder; only its target is outside.
  std::filesystem::create_symlink(dir.path() / "elsewhere" / "secret.png", folders.app_config / "link.png");

  // Each path but the last names a real image file, so the refusal cannot come from a missing
  // file.
  const std::filesystem::path refused[] = {
      dir.path() / "elsewhere" / "secret.png",                       // outside the folders
      folders.app_config / ".." / "elsewhere" / "secret.png",        // climbs out
      folders.app_config / "link.png",                               // a link that leads out
      folders.app_config / "private" / "kept.png",                   // denied below an allowed folder
      "config/icon.png",                                             // relative
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    auto a = driver.call(images, "from_path", {{"path", path.string()}});
    EXPECT_FALSE(a.ok);
    // rfind from position 0 gives 0 only when the text starts with these words. This tells a scope
    // refusal from a read or decode error.
    EXPECT_EQ(a.value.get<std::string>().rfind("forbidden path", 0), 0u) << a.value;
  }

  // The same file is read with the scope and refused without it, so the scope alone makes the
  // difference.
  ImageService without_scope{resources, nullptr, folders};
  write(folders.app_config / "fine.png", png);
  EXPECT_TRUE(driver.call(images, "from_path", {{"path", (folders.app_config / "fine.png").string()}}).ok);
  EXPECT_FALSE(driver.call(without_scope, "from_path", {{"path", (folders.app_config / "fine.png").string()}}).ok);
}

TEST_F(ImageServiceTest, RefusesMalformedImages) {
  const auto png = png_of(solid(2, 2, Qt::white));
  auto truncated = png;
  // Half of the file still holds the PNG signature, so it passes the format test and fails in the
  // decoder.
  truncated.resize(truncated.size() / 2);
  write(folders.app_config / "not-an-image.png", {'h', 'e', 'l', 'l', 'o'});

  // `error` is a part of the expected message, not the whole of it.
  struct Case {
    const char* op;
    json args;
    std::string error;
  };
  // The 0 x 0 case would have the right byte count with no bytes at all, so only the size test can
  // refuse it. The id cases cover both an unknown number and a missing one.
  const Case cases[] = {
      {"new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "needs 4 RGBA bytes, got 3"},
      {"new", {{"rgba", json::array()}, {"width", 0}, {"height", 0}}, "not allowed"},
      {"new", {{"rgba", json::array()}, {"width", 100000}, {"height", 100000}}, "not allowed"},
      {"new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}, "list of byte values"},
      {"new", {{"rgba", {0, 0, 0, 0}}, {"width", -1}, {"height", 1}}, "invalid args `width`"},
      {"from_bytes", {{"bytes", {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}}}, "PNG or ICO expected"},
      {"from_bytes", {{"bytes", truncated}}, "cannot decode"},
      {"from_bytes", {{"bytes", "iVBORw0KGgo="}}, "list of byte values"},
      {"from_path", {{"path", (folders.app_config / "not-an-image.png").string()}}, "PNG or ICO expected"},
      {"from_path", {{"path", (folders.app_config / "missing.png").string()}}, "cannot read"},
      {"rgba", {{"rid", 4242}}, "no image with resource id 4242"},
      {"size", json::object(), "no image with resource id null"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 200 characters because a list of image bytes would fill the output.
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump().substr(0, 200));
    auto a = driver.call(images, c.op, c.args);
    // A refused call still counts as handled: the service knew the operation and answered with an
    // error.
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value;
  }
  // A rid of another kind of resource is no image.
  auto other = resources.add(std::make_shared<int>(1));
  EXPECT_FALSE(driver.call(images, "size", {{"rid", other}}).ok);
  // An operation that is not in the list is left unhandled.
  EXPECT_FALSE(driver.call(images, "open", {}).handled);
}

}  // namespace
}  // namespace tavrix::shell::plugins
