// Key-value store files (settings.json and the like): one in-memory store per file, shared by
// every page of every window and by the back end, saved through a temporary file and a rename.
//
// A page opens a store with `plugin:store|load` and names it by the resource id it gets; every
// load of the same file reaches the same store, so a value one window writes is what the other
// window reads next. The back end opens the same stores by path through StoreRegistry.
//
// File rules: the file is a JSON object of key-value pairs. A file that is not one (damaged,
// truncated by a crash of another program, a list) is never overwritten: it is renamed aside with
// the suffix ".invalid-<unix ms>", the rename is logged, and the store starts from its defaults.
// Saving writes the whole object to a temporary file in the same folder and renames it over the
// file, so a reader sees the old content or the new one. The file is the user's alone (0600 on
// POSIX systems, in a folder created 0700): it holds the engine's control secret.
//
// A failed save keeps nothing it could not write: every key that save changed goes back to the
// value the file holds (a key changed again since keeps its newer value), and the save answers the
// failure. A save asked for while such changes were waiting answers the same failure.
//
// Automatic saving: a store opened with automatic saving writes itself a debounce time after the
// last change (each change starts the wait again). Pending changes are written when the registry
// goes away (application exit) or when flush_all() is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/app/settings_file.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

struct StoreOptions {
  // Values of keys the file does not hold, and what `reset` returns the store to.
  nlohmann::ordered_json defaults = nlohmann::ordered_json::object();
  // Debounce of the automatic save; none: the store is written only when asked.
  std::optional<std::chrono::milliseconds> auto_save;
};

// Debounce used when a page asks for automatic saving with `true`.
inline constexpr std::chrono::milliseconds kDefaultAutoSave{100};

// Also the back end's KeyValueStore, so that setup and the pages work on one instance.
class Store : public core::KeyValueStore, public std::enable_shared_from_this<Store> {
 public:
  Store(std::filesystem::path file, StoreOptions options, boost::asio::any_io_executor timers);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Any thread. Reads see every write made before them.
  std::optional<nlohmann::ordered_json> get(const std::string& key) const override;
  bool has(const std::string& key) const;
  void set(const std::string& key, nlohmann::ordered_json value) override;
  bool erase(const std::string& key) override;  // whether the key was there
  void clear();                        // no keys at all
  void reset();                        // the defaults again
  std::vector<std::string> keys() const;
  nlohmann::ordered_json values() const;   // [value, ...] in key order
  nlohmann::ordered_json entries() const;  // [[key, value], ...]
  std::size_t length() const;

  // Blocking file work (call off the GUI thread). save: writes the current content now.
  // reload: replaces the content by the file's (the defaults under it); a file that is not a
  // JSON object is put aside as on first load.
  util::Status save() override;
  // Saves on the store's background executor (never on the caller's thread); a failure is logged.
  void save_soon() override;
  // Saves for a caller whose changes were all made by `revision`: when a failed save took any of
  // them back, answers that failure.
  util::Status save_through(std::uint64_t revision);
  util::Status reload();
  // Writes the content when it changed since the last save.
  util::Status save_if_changed();
  bool has_unsaved_changes() const;
  // Counts the changes so far.
  std::uint64_t revision() const;

  // Turns automatic saving on (or shortens its debounce); never turns it off for other users.
  void enable_auto_save(std::chrono::milliseconds debounce);
  // Called after every successful save, on the saving thread (tests, diagnostics).
  void set_saved_hook(std::function<void()> hook);

 private:
  friend class StoreRegistry;
  util::Status load_file();  // first load; the caller holds no lock
  void changed_locked();     // after every change, with mu_ held
  // After a failed write of `attempted`: its changes that still stand go back to stored_.
  void take_back_locked(const nlohmann::ordered_json& attempted);

  // A save that failed and the changes it took back: revisions after `from` up to `through`.
  struct TakenBack {
    std::uint64_t from = 0, through = 0;
    std::string error;
  };

  const std::filesystem::path file_;
  const boost::asio::any_io_executor timers_;
  mutable std::mutex mu_;
  nlohmann::ordered_json defaults_;
  nlohmann::ordered_json data_;
  nlohmann::ordered_json stored_;  // what the file holds (under the defaults), as last read or written
  std::uint64_t stored_revision_ = 0;  // the revision stored_ was taken at
  std::optional<TakenBack> taken_back_;
  std::optional<std::chrono::milliseconds> auto_save_;
  std::uint64_t revision_ = 0, saved_revision_ = 0, timer_generation_ = 0;
  std::function<void()> saved_hook_;
  std::mutex save_mu_;  // one save at a time, in the order the contents were taken
};

// The stores of one run, by file. Thread-safe.
class StoreRegistry : public std::enable_shared_from_this<StoreRegistry> {
 public:
  // folder: where relative store paths point (the application's data folder); timers: the
  // executor the automatic saves run on (the runtime's blocking pool).
  StoreRegistry(std::filesystem::path folder, boost::asio::any_io_executor timers);
  ~StoreRegistry();  // writes pending changes
  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The store of a file named relative to the folder, loaded from disk on first use (blocking).
  // Later opens get the same store; their defaults do not replace the first ones, and automatic
  // saving is turned on when any open asks for it.
  util::Result<std::shared_ptr<Store>> open(std::string_view relative_path, const StoreOptions& options = {});
  // The store of the file when it is open, else null.
  std::shared_ptr<Store> find(std::string_view relative_path) const;

  // Writes every store with unsaved changes; answers the first failure.
  util::Status flush_all();

  // The back end's way to a store file: opens it (or finds it open) at each use; fails once the
  // registry is gone. For a registry owned by a shared_ptr.
  core::OpenStore opener(std::string relative_path);

 private:
  const std::filesystem::path folder_;
  const boost::asio::any_io_executor timers_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// plugin:store|<op> for the pages. File work runs on the blocking executor and is answered from
// there; the in-memory operations are answered at once.
class StoreService : public PluginService {
 public:
  StoreService(std::shared_ptr<StoreRegistry> registry, ResourceTable& resources,
               boost::asio::any_io_executor blocking);

  bool handle(PluginCall& call) override;

 private:
  void load(PluginCall& call);
  void get_store(PluginCall& call);

  std::shared_ptr<StoreRegistry> registry_;
  ResourceTable& resources_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace tavrix::shell::plugins
