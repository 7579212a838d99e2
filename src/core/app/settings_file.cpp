/*
 * Reads a JSON object file into memory, serves reads and changes from that copy, and writes the
 * whole object back. Changes made with set() or erase() reach the disk only with save().
 */
#include "core/app/settings_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/u8path.hpp"

namespace tavrix::core {

util::Result<std::shared_ptr<JsonFileStore>> JsonFileStore::open(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file gives false without an error and becomes an empty store. A path that cannot be
  // examined is an error instead, so a later save does not replace its content with an empty
  // object.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return util::error(fmt::format("cannot read {}: {}", util::path_text(file), ec.message()));
    return std::shared_ptr<JsonFileStore>(new JsonFileStore(file, nlohmann::ordered_json::object()));
  }
  auto text = util::read_file(file);
  if (!text) return util::error(text.error());
  auto content = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (content.is_discarded()) return util::error(fmt::format("{} is not valid JSON", util::path_text(file)));
  if (!content.is_object()) return util::error(fmt::format("{} does not hold a JSON object", util::path_text(file)));
  return std::shared_ptr<JsonFileStore>(new JsonFileStore(file, std::move(content)));
}

// Returns a copy, so changing it leaves the store as it was. A key stored as null gives a JSON
// null, not an empty optional.
std::optional<nlohmann::ordered_json> JsonFileStore::get(const std::string& key) const {
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return *it;
}

void JsonFileStore::set(const std::string& key, nlohmann::ordered_json value) { content_[key] = std::move(value); }

bool JsonFileStore::erase(const std::string& key) { return content_.erase(key) > 0; }

// Invalid UTF-8 is written as a replacement character, where the default handler would throw.
util::Status JsonFileStore::save() {
  // The front end keeps the engine's control secret in this file: the user's alone.
  return util::write_file_atomic(file_, content_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                                 util::FileAccess::OwnerOnly);
}

OpenStore open_json_file_store(std::filesystem::path file) {
  // Each call reads the file again and gives a separate copy; changes in one store are not seen by
  // another already open.
  return [file = std::move(file)]() -> util::Result<std::shared_ptr<KeyValueStore>> {
    auto store = JsonFileStore::open(file);
    if (!store) return util::error(store.error());
    return std::shared_ptr<KeyValueStore>(*store);
  };
}

}  // namespace tavrix::core
