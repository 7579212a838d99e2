// The page's `image` plugin: images made from RGBA pixels, from PNG/ICO bytes or from a file in
// the file-system scope, kept in the resource table; and the reading of image arguments that the
// menu and tray plugins share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/plugins/image/image_resource.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "shell/plugins/host/scope_match.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

// An image argument: the resource id of an image, PNG or ICO file bytes as a list of byte values,
// or an object {rgba, width, height} of raw pixels.
util::Result<std::shared_ptr<ImageResource>> image_argument(const nlohmann::json& value, const ResourceTable& resources);

// A whole number that is not negative (JSON parsed from a page gives unsigned numbers, JSON built
// in C++ signed ones: both count).
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);
// A resource id: a whole number up to 2^32 - 1.
std::optional<ResourceTable::Rid> rid_number(const nlohmann::json& value);

// A list of byte values (whole numbers 0 to 255).
util::Result<std::vector<std::uint8_t>> byte_list(const nlohmann::json& value, const char* key);

class ImageService : public PluginService {
 public:
  // fs_scope: the file-system plugin's scope (may be null: then no path is readable); it must
  // outlive the service. `from_path` reads only files that scope allows.
  ImageService(ResourceTable& resources, const Scope* fs_scope, ScopeFolders folders);

  bool handle(PluginCall& call) override;

  // The largest file `from_path` reads.
  static constexpr std::uintmax_t kMaxFileBytes = 16u * 1024 * 1024;

 private:
  util::Result<nlohmann::ordered_json> run(const PluginCall& call);

  ResourceTable& resources_;
  const Scope* fs_scope_;
  ScopeFolders folders_;
};

}  // namespace tavrix::shell::plugins
