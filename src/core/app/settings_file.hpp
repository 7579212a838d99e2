// The back end's view of a key-value store file of the front end (settings.json): a JSON object of
// key-value pairs. Setup reads the update marker and writes the autostart migration flag through
// it; every other key belongs to the front end and is written back unchanged.
//
// KeyValueStore is the interface setup uses; the store facility of the shell can stand behind it
// so that setup and the pages share one instance. JsonFileStore is the plain file form: the file is
// read when opened, and save() writes it through a temporary file and a rename.
//
// JsonFileStore is not thread-safe: one owner at a time (setup runs on the GUI thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrix::core {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<nlohmann::ordered_json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, nlohmann::ordered_json value) = 0;
  // Answers whether the key was there.
  virtual bool erase(const std::string& key) = 0;
  virtual util::Status save() = 0;
  // Writes the file without making the caller wait for it (setup runs on the GUI thread): a store
  // with a background executor saves there, and a failure is only logged; the plain file store
  // saves at once.
  virtual void save_soon() { static_cast<void>(save()); }
};

// Opens the store anew for each use; fails with the reason the store cannot be read.
using OpenStore = std::function<util::Result<std::shared_ptr<KeyValueStore>>()>;

class JsonFileStore final : public KeyValueStore {
 public:
  // A missing file is an empty store; a file that is not a JSON object (or cannot be read) is an
  // error. Keys keep their order.
  static util::Result<std::shared_ptr<JsonFileStore>> open(const std::filesystem::path& file);

  std::optional<nlohmann::ordered_json> get(const std::string& key) const override;
  void set(const std::string& key, nlohmann::ordered_json value) override;
  bool erase(const std::string& key) override;
  util::Status save() override;

 private:
  JsonFileStore(std::filesystem::path file, nlohmann::ordered_json content)
      : file_(std::move(file)), content_(std::move(content)) {}
  std::filesystem::path file_;
  nlohmann::ordered_json content_;
};

// An OpenStore over JsonFileStore for `file`.
OpenStore open_json_file_store(std::filesystem::path file);

}  // namespace tavrix::core
