/*
 * Holds JSON key-value stores in memory, each backed by one file, and answers the page commands
 * that open, read, change and save them. A load goes through the registry, which keeps one store
 * per file, into a resource table where later commands find the store by id. A change raises the
 * store's revision and, with auto-save on, restarts a delay; a save writes the whole content and,
 * if that fails, undoes the changes it carried. In a store, mu_ guards the data and save_mu_ makes
 * saves and reloads take turns; save_mu_ is taken first.
 */
#include "shell/plugins/store/store_service.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/app/setting_checks.hpp"
#include "shell/plugins/fs/fs_paths.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::plugins::store";

// Bytes that are not valid UTF-8 are written as the replacement character; with the default
// handler dump would throw in the middle of a save.
std::string dump(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the file holds: its object, nothing when there is no file, or an error when it cannot be
// read or is no JSON object (after it was put aside).
util::Result<std::optional<Json>> read_store_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // An error here is not the same as "no file": treating an unreadable folder as a first start
    // would let a later save write defaults over the real store.
    if (ec) return util::error(fmt::format("cannot read store {}: {}", path_to_utf8(file), ec.message()));
    return std::optional<Json>();
  }
  auto text = util::read_file(file);
  if (!text) return util::error(text.error());
  auto parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_object()) return std::optional<Json>(std::move(parsed));

  // Never write over what we cannot read: keep it beside the store for the user or support.
  fs::path aside = file;
  aside += util::u8path(fmt::format(".invalid-{}", unix_ms()));
  fs::rename(file, aside, ec);
  // The caller must get an error here: starting empty with the file still in place would let the
  // next save overwrite it.
  if (ec) {
    return util::error(fmt::format("store {} is not a JSON object and could not be put aside: {}",
                                   path_to_utf8(file), ec.message()));
  }
  util::log::warn(kTarget, "store file {} is not a JSON object; kept as {} and starting empty", path_to_utf8(file),
                  path_to_utf8(aside));
  return std::optional<Json>();
}

// Defaults first, the file's keys over them.
Json merged(const Json& defaults, const std::optional<Json>& file) {
  // Works on top-level keys: defaults {"a":1,"b":2} and a file {"b":3,"c":4} give
  // {"a":1,"b":3,"c":4}. An object in the file replaces the default object whole.
  Json out = defaults.is_object() ? defaults : Json::object();
  if (file)
    for (const auto& [k, v] : file->items()) out[k] = v;
  return out;
}

}  // namespace

// ---- Store ------------------------------------------------------------------------------------

Store::Store(fs::path file, StoreOptions options, asio::any_io_executor timers)
    : file_(std::move(file)),
      timers_(std::move(timers)),
      defaults_(options.defaults.is_object() ? std::move(options.defaults) : Json::object()),
      data_(defaults_),
      auto_save_(options.auto_save) {}

Store::~Store() = default;

// The registry calls this before it hands the store out. stored_ gets the merged content and not
// the bare file, so that undoing a failed save can bring back a default the file did not hold.
util::Status Store::load_file() {
  auto content = read_store_file(file_);
  if (!content) return util::error(content.error());
  std::lock_guard lock(mu_);
  data_ = merged(defaults_, *content);
  stored_ = data_;
  stored_revision_ = revision_;
  return {};
}

// Returns a copy, as another thread could change the original once the lock is gone. nullopt means
// no such key; a stored null is a value.
std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
  changed_locked();
}

bool Store::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  if (data_.erase(key) == 0) return false;
  changed_locked();
  return true;
}

// Drops the defaults too; reset is the one that returns to them.
void Store::clear() {
  std::lock_guard lock(mu_);
  data_ = Json::object();
  changed_locked();
}

void Store::reset() {
  std::lock_guard lock(mu_);
  data_ = defaults_;
  changed_locked();
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

Json Store::values() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [k, v] : data_.items()) out.push_back(v);
  return out;
}

Json Store::entries() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [k, v] : data_.items()) out.push_back(Json::array({k, v}));
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

util::Status Store::save() { return save_through(this->revision()); }

// The revision is read now and not when the work runs, so the save answers for the changes made up
// to this call. The weak pointer lets the store go meanwhile; the posted work then does nothing.
void Store::save_soon() {
  asio::post(timers_, [weak = weak_from_this(), through = revision()] {
    if (auto self = weak.lock()) static_cast<void>(self->save_through(through));  // a failure is logged by the save
  });
}

// Writes the whole current content; through is the newest revision the caller counts on. If a
// failed save has already undone that revision, the caller gets its error, not a success for
// content without its change. Example: stored_revision_ is 3 and a save of revision 5 fails; a
// save waiting on save_mu_ with through 4 or 5 then returns the error, one with 6 writes.
util::Status Store::save_through(std::uint64_t through) {
  std::lock_guard saving(save_mu_);
  Json content;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    if (taken_back_ && through > taken_back_->from && through <= taken_back_->through)
      return util::error(taken_back_->error);
    // Copied so that the slow write runs without mu_ and reads and changes go on meanwhile.
    content = data_;
    revision = revision_;
  }
  if (auto st = util::write_file_atomic(file_, dump(content), util::FileAccess::OwnerOnly); !st) {
    {
      std::lock_guard lock(mu_);
      // data_ may have moved on during the write, so changes are undone key by key and not by
      // putting stored_ back.
      take_back_locked(content);
      taken_back_ = TakenBack{stored_revision_, revision, st.error()};
      // Nothing is left to write unless a change came in while this save ran.
      if (revision_ == revision) saved_revision_ = revision_;
    }
    util::log::error(kTarget, "saving {} failed, its unsaved changes were taken back: {}", path_to_utf8(file_),
                     st.error());
    return st;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (revision > saved_revision_) saved_revision_ = revision;
    stored_ = std::move(content);
    stored_revision_ = revision;
    hook = saved_hook_;
  }
  // Called without mu_, so the hook may read the store; save_mu_ is still held, so saves on other
  // threads wait until it returns.
  if (hook) hook();
  return {};
}

// Compares three states per key: stored_ (last written), attempted (the failed save) and data_
// (now). The caller holds mu_. With stored_ {"a":1,"d":4}, attempted {"a":2,"b":5} and data_
// {"a":2,"b":6}, a goes back to 1, b keeps the newer 6, and d, deleted by the save, returns.
void Store::take_back_locked(const Json& attempted) {
  for (const auto& [key, value] : attempted.items()) {
    auto before = stored_.find(key);
    if (before != stored_.end() && *before == value) continue;  // not a change of this save
    auto now = data_.find(key);
    if (now == data_.end() || *now != value) continue;  // changed again since: the newer value stays
    if (before == stored_.end()) {
      data_.erase(key);
    } else {
      *now = *before;
    }
  }
  for (const auto& [key, value] : stored_.items()) {
    // Deleted by this save and not set again since.
    if (!attempted.contains(key) && !data_.contains(key)) data_[key] = value;
  }
}

std::uint64_t Store::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

util::Status Store::save_if_changed() {
  if (!has_unsaved_changes()) return {};
  return save();
}

bool Store::has_unsaved_changes() const {
  std::lock_guard lock(mu_);
  return revision_ != saved_revision_;
}

util::Status Store::reload() {
  std::lock_guard saving(save_mu_);  // not while a save of older content is under way
  auto content = read_store_file(file_);
  if (!content) return util::error(content.error());
  std::lock_guard lock(mu_);
  data_ = merged(defaults_, *content);
  // What is in memory now is what the file holds (or the defaults when it is gone): nothing to
  // write, and a pending automatic save of the replaced content is dropped.
  saved_revision_ = ++revision_;
  stored_ = data_;
  stored_revision_ = revision_;
  ++timer_generation_;
  return {};
}

void Store::enable_auto_save(std::chrono::milliseconds debounce) {
  std::lock_guard lock(mu_);
  // The shortest delay asked for wins, as several openers share the store: 500 ms then 100 ms
  // gives 100, and a later 300 changes nothing.
  if (!auto_save_ || debounce < *auto_save_) auto_save_ = debounce;
}

void Store::set_saved_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  saved_hook_ = std::move(hook);
}

// Call with mu_ held. Older timers are not cancelled; they run out and find a newer generation.
// With a 100 ms delay and changes at 0 and 60 ms, the timer due at 100 does nothing and the one
// due at 160 saves both.
void Store::changed_locked() {
  ++revision_;
  if (!auto_save_) return;
  const std::uint64_t generation = ++timer_generation_;
  auto timer = std::make_shared<asio::steady_timer>(timers_, *auto_save_);
  // The handler holds the timer, since destroying it would cancel the wait, but holds the store
  // weakly, so a pending save does not keep a store alive.
  timer->async_wait([weak = weak_from_this(), timer, generation](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (generation != self->timer_generation_) return;  // a later change waits its own turn
    }
    static_cast<void>(self->save_if_changed());  // a failure is logged by the save
  });
}

// ---- StoreRegistry ----------------------------------------------------------------------------

StoreRegistry::StoreRegistry(fs::path folder, asio::any_io_executor timers)
    : folder_(std::move(folder)), timers_(std::move(timers)) {}

StoreRegistry::~StoreRegistry() {
  if (auto st = flush_all(); !st) util::log::error(kTarget, "saving the stores at exit failed: {}", st.error());
}

util::Result<std::shared_ptr<Store>> StoreRegistry::open(std::string_view relative_path, const StoreOptions& options) {
  auto file = relative_below(folder_, relative_path);
  if (!file) return util::error(file.error());
  // Held while the file is read, so that two openers of one path cannot end up with two stores
  // that overwrite each other's saves.
  std::lock_guard lock(mu_);
  if (auto it = stores_.find(*file); it != stores_.end()) {
    // The new defaults are ignored for a store that is already open; auto-save can be switched on
    // or made quicker.
    if (options.auto_save) it->second->enable_auto_save(*options.auto_save);
    return it->second;
  }
  auto store = std::make_shared<Store>(*file, options, timers_);
  if (auto st = store->load_file(); !st) return util::error(st.error());
  stores_.emplace(*file, store);
  return store;
}

std::shared_ptr<Store> StoreRegistry::find(std::string_view relative_path) const {
  auto file = relative_below(folder_, relative_path);
  if (!file) return nullptr;
  std::lock_guard lock(mu_);
  auto it = stores_.find(*file);
  return it == stores_.end() ? nullptr : it->second;
}

// The store is opened when the returned function is called, not here. The function refers to the
// registry weakly, so keeping it does not put off the registry's final flush.
core::OpenStore StoreRegistry::opener(std::string relative_path) {
  return [weak = weak_from_this(),
          relative_path = std::move(relative_path)]() -> util::Result<std::shared_ptr<core::KeyValueStore>> {
    auto self = weak.lock();
    if (!self) return util::error(fmt::format("store {} is closed", relative_path));
    auto store = self->open(relative_path);
    if (!store) return util::error(store.error());
    return std::shared_ptr<core::KeyValueStore>(*store);
  };
}

util::Status StoreRegistry::flush_all() {
  std::vector<std::shared_ptr<Store>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, store] : stores_) all.push_back(store);
  }
  // A failed store does not stop the others from being saved; the first error is the one returned.
  util::Status first;
  for (const auto& store : all)
    if (auto st = store->save_if_changed(); !st && first) first = st;
  return first;
}

// ---- StoreService -----------------------------------------------------------------------------

namespace {

util::Result<StoreOptions> load_options(const nlohmann::json& args) {
  StoreOptions out;
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_object()) return util::error("invalid args `options` for command `load`: expected an object");
  if (auto d = it->find("defaults"); d != it->end() && !d->is_null()) {
    if (!d->is_object()) return util::error("invalid args `options.defaults` for command `load`: expected an object");
    out.defaults = Json(*d);
  }
  if (auto a = it->find("autoSave"); a != it->end() && !a->is_null()) {
    if (a->is_boolean()) {
      if (a->get<bool>()) out.auto_save = kDefaultAutoSave;
    } else if (a->is_number() && a->get<double>() >= 0) {
      // Capped at one hour (3600000 ms) before the cast, because converting a double too large for
      // the integer type is undefined. 250.7 becomes 250; a negative number goes to the error
      // below.
      out.auto_save = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(a->get<double>(), 3'600'000.0)));
    } else {
      return util::error("invalid args `options.autoSave` for command `load`: expected a boolean or milliseconds");
    }
  }
  return out;
}

}  // namespace

StoreService::StoreService(std::shared_ptr<StoreRegistry> registry, ResourceTable& resources,
                           asio::any_io_executor blocking)
    : registry_(std::move(registry)), resources_(resources), blocking_(std::move(blocking)) {}

void StoreService::load(PluginCall& call) {
  auto path = string_arg(call.args, "path", "load");
  if (!path) return call.reply.fail(path.error());
  auto options = load_options(call.args);
  if (!options) return call.reply.fail(options.error());
  // Reading the file may be slow, so it runs on the blocking executor with copies of what it needs
  // from call. The resource table is held by plain pointer and must outlive the work.
  asio::post(blocking_, [registry = registry_, resources = &resources_, reply = call.reply, path = *path,
                         options = std::move(*options), owner = call.window_label] {
    auto store = registry->open(path, options);
    if (!store) return reply.fail(store.error());
    reply.ok(resources->add(*store, owner));
  });
}

void StoreService::get_store(PluginCall& call) {
  auto path = string_arg(call.args, "path", "get_store");
  if (!path) return call.reply.fail(path.error());
  auto store = registry_->find(*path);
  if (!store) return call.reply.ok(nullptr);
  call.reply.ok(resources_.add(std::move(store), call.window_label));
}

// Returns false for an unknown command, and true once one is taken on, even if the answer is a
// failure or comes later. The name is checked before the id, so an unknown command is not reported
// as a bad id.
bool StoreService::handle(PluginCall& call) {
  const std::string& op = call.op;
  if (op == "load") return load(call), true;
  if (op == "get_store") return get_store(call), true;

  static const char* const kWithRid[] = {"get",    "get_many", "set",    "has",    "delete", "clear", "reset",
                                         "keys",   "values",   "entries", "length", "reload", "save"};
  if (std::find_if(std::begin(kWithRid), std::end(kWithRid), [&](const char* o) { return op == o; }) ==
      std::end(kWithRid))
    return false;

  const auto rid = ResourceTable::rid_of(call.args);
  if (!rid) return call.reply.fail(fmt::format("invalid args `rid` for command `{}`: expected a resource id", op)), true;
  auto store = resources_.get<Store>(*rid);
  if (!store) return call.reply.fail(fmt::format("invalid resource id {}", *rid)), true;
  const auto& reply = call.reply;

  auto with_key = [&](auto&& body) {
    auto key = string_arg(call.args, "key", op);
    if (!key) return reply.fail(key.error());
    body(*key);
  };

  if (op == "get") {
    with_key([&](const std::string& key) {
      auto v = store->get(key);
      // The flag tells a stored null, [null,true], from a missing key, [null,false].
      reply.ok(Json::array({v ? *v : Json(nullptr), v.has_value()}));
    });
  } else if (op == "get_many") {
    // Several keys in one call (a page's first screen): (value, exists) per key, in order.
    auto keys = call.args.find("keys");
    if (keys == call.args.end() || !keys->is_array() ||
        !std::all_of(keys->begin(), keys->end(), [](const nlohmann::json& k) { return k.is_string(); }))
      return reply.fail("invalid args `keys` for command `get_many`: expected a list of strings"), true;
    Json out = Json::array();
    for (const auto& key : *keys) {
      auto v = store->get(key.get<std::string>());
      out.push_back(Json::array({v ? *v : Json(nullptr), v.has_value()}));
    }
    reply.ok(std::move(out));
  } else if (op == "set") {
    with_key([&](const std::string& key) {
      auto it = call.args.find("value");
      Json value = it == call.args.end() ? Json(nullptr) : Json(*it);
      // Settings that reach the engine configuration are stored only in a form it accepts.
      if (store->file().filename() == "settings.json") {
        if (auto problem = core::setting_value_problem(key, value)) return reply.fail(*problem);
      }
      store->set(key, std::move(value));
      reply.ok(nullptr);
    });
  } else if (op == "has") {
    with_key([&](const std::string& key) { reply.ok(store->has(key)); });
  } else if (op == "delete") {
    with_key([&](const std::string& key) { reply.ok(store->erase(key)); });
  } else if (op == "clear") {
    store->clear();
    reply.ok(nullptr);
  } else if (op == "reset") {
    store->reset();
    reply.ok(nullptr);
  } else if (op == "keys") {
    reply.ok(store->keys());
  } else if (op == "values") {
    reply.ok(store->values());
  } else if (op == "entries") {
    reply.ok(store->entries());
  } else if (op == "length") {
    reply.ok(store->length());
  } else if (op == "save" || op == "reload") {
    // A save covers the changes this page made before it asked (its calls arrive in order).
    asio::post(blocking_, [store, reply, save = op == "save", through = store->revision()] {
      // If another save fails first and undoes this page's change, save_through reports that
      // error; a plain save would read the revision now and could answer for a newer change
      // instead.
      auto st = save ? store->save_through(through) : store->reload();
      if (!st) return reply.fail(st.error());
      reply.ok(nullptr);
    });
  }
  return true;
}

}  // namespace tavrix::shell::plugins
