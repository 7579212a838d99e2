/*
 * Answers the `image` operations of a page and reads the image arguments that come as JSON. handle
 * sorts out the operations it knows and run makes an image or looks one up. New images come from
 * raw pixels, from encoded bytes or from a file, and all three ways end in the resource table
 * under the calling window's label. The answer is the resource id, which `rgba` and `size` then
 * take.
 */
#include "shell/plugins/image/image_service.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "util/u8path.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Refuses a missing key, a negative number or a fraction, and numbers that would wrap when cut to
// 32 bits. Whether the side is acceptable for an image is left to make_image.
util::Result<std::uint32_t> dimension(const json& args, const char* key) {
  auto it = args.find(key);
  auto n = it == args.end() ? std::nullopt : whole_number(*it);
  if (!n || *n > UINT32_MAX) return util::error(fmt::format("invalid args `{}` for image: expected a whole number", key));
  return static_cast<std::uint32_t>(*n);
}

util::Result<std::shared_ptr<ImageResource>> raw_image(const json& args) {
  auto width = dimension(args, "width");
  if (!width) return util::error(width.error());
  auto height = dimension(args, "height");
  if (!height) return util::error(height.error());
  // A missing `rgba` becomes a JSON null, which byte_list refuses like other values that are not a
  // list.
  auto rgba = byte_list(args.contains("rgba") ? args["rgba"] : json(), "rgba");
  if (!rgba) return util::error(rgba.error());
  return make_image(*width, *height, std::move(*rgba));
}

util::Result<std::vector<std::uint8_t>> read_small_file(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return util::error(fmt::format("cannot read {}: {}", util::path_text(file), ec.message()));
  // The size is tested before reading, so an oversized file never gets loaded into memory.
  if (size > ImageService::kMaxFileBytes)
    return util::error(fmt::format("{} is too large for an image ({} bytes)", util::path_text(file), size));
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::error(fmt::format("cannot open {}", util::path_text(file)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return util::error(fmt::format("cannot read {}", util::path_text(file)));
  return bytes;
}

}  // namespace

// A number written as a fraction does not count, even 2.0, because JSON keeps it as floating
// point. A signed 5 gives 5 and -1 gives nothing.
std::optional<std::uint64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Without the upper limit 4294967296 would wrap to 0 and could name another resource.
std::optional<ResourceTable::Rid> rid_number(const json& value) {
  auto n = whole_number(value);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<ResourceTable::Rid>(*n);
}

util::Result<std::vector<std::uint8_t>> byte_list(const json& value, const char* key) {
  if (!value.is_array()) return util::error(fmt::format("invalid args `{}`: expected a list of byte values", key));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    auto n = whole_number(b);
    if (!n || *n > 255) return util::error(fmt::format("invalid args `{}`: expected a list of byte values", key));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// The JSON type alone chooses the reading: a number is an id, a list is file bytes, an object is
// raw pixels. A list is therefore never taken as bare pixels. An id gives the stored image itself,
// shared and not copied, while the other two make a new one that is not in the resource table.
util::Result<std::shared_ptr<ImageResource>> image_argument(const json& value, const ResourceTable& resources) {
  if (value.is_number()) {
    auto rid = rid_number(value);
    // An id that is out of range, unknown or of another resource type ends in the same error.
    auto image = rid ? resources.get<ImageResource>(*rid) : nullptr;
    if (!image) return util::error(fmt::format("no image with resource id {}", value.dump()));
    return image;
  }
  if (value.is_array()) {
    auto bytes = byte_list(value, "icon");
    if (!bytes) return util::error(bytes.error());
    return decode_image(*bytes);
  }
  if (value.is_object()) return raw_image(value);
  return util::error("invalid image: expected an image resource id, PNG or ICO bytes, or {rgba, width, height}");
}

ImageService::ImageService(ResourceTable& resources, const Scope* fs_scope, ScopeFolders folders)
    : resources_(resources), fs_scope_(fs_scope), folders_(std::move(folders)) {}

bool ImageService::handle(PluginCall& call) {
  static constexpr std::string_view kOps[] = {"new", "from_bytes", "from_path", "rgba", "size"};
  // An unknown operation gets no reply, only false. The list must match run, which treats whatever
  // it has not matched by its end as `size`.
  if (std::find(std::begin(kOps), std::end(kOps), call.op) == std::end(kOps)) return false;
  // The lookups in run need an object, so other arguments count as empty and fail with the message
  // for the missing key.
  if (!call.args.is_object()) call.args = json::object();
  auto answer = run(call);
  if (answer)
    call.reply.ok(*answer);
  else
    call.reply.fail(answer.error());
  return true;
}

util::Result<ordered_json> ImageService::run(const PluginCall& call) {
  const auto& args = call.args;
  // Passes an error on, or adds the image to the table and answers with its id.
  auto store = [&](util::Result<std::shared_ptr<ImageResource>> image) -> util::Result<ordered_json> {
    if (!image) return util::error(image.error());
    return ordered_json(resources_.add(std::move(*image), call.window_label));
  };

  if (call.op == "new") return store(raw_image(args));
  if (call.op == "from_bytes") {
    auto bytes = byte_list(args.contains("bytes") ? args["bytes"] : json(), "bytes");
    if (!bytes) return util::error(bytes.error());
    return store(decode_image(*bytes));
  }
  if (call.op == "from_path") {
    auto it = args.find("path");
    if (it == args.end() || !it->is_string()) return util::error("invalid args `path` for image: expected a text");
    // Only what the page could read through the file-system plugin becomes pixels.
    auto file = path_allowed(fs_scope_, folders_, util::u8path(it->get<std::string>()));
    if (!file) return util::error(file.error());
    // The file opened is the path that the scope check returned, not the text from the page.
    auto bytes = read_small_file(*file);
    if (!bytes) return util::error(bytes.error());
    return store(decode_image(*bytes));
  }

  // Only `rgba` and `size` get here. A missing id becomes null, and the error then says "resource
  // id null".
  auto rid = rid_number(args.value("rid", json()));
  auto image = rid ? resources_.get<ImageResource>(*rid) : nullptr;
  if (!image) return util::error(fmt::format("no image with resource id {}", args.value("rid", json()).dump()));
  if (call.op == "rgba") return ordered_json(image->rgba);
  return ordered_json{{"width", image->width}, {"height", image->height}};
}

}  // namespace tavrix::shell::plugins
