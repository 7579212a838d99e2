// What a plugin of the shell sees of a page's call, and the resources pages name by number.
//
// A page calls `plugin:<name>|<op>` with a JSON object of camelCase keys. The host checks the call
// against the permission table (calling window's label, page origin) before any plugin code runs,
// then hands the plugin a PluginCall carrying the scopes of the grant. Every plugin service is
// driven on the GUI thread and must not block it: long work goes to the runtime's pools, and the
// answer is given through `reply` from any thread, exactly once.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge_reply.hpp"

namespace tavrix::shell::plugins {

// One allow/deny list of the permission table. Entries are objects with the single key "url"
// (a URL pattern) or "path" (a path pattern that may begin with a folder variable).
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Sends one message to a callback channel of the calling page (the number the page got from
// `transformCallback`). Any thread; a channel of a page that has gone away drops the message.
using ChannelSend = std::function<void(double channel_id, const nlohmann::ordered_json& payload)>;

struct PluginCall {
  std::string plugin;   // "store"
  std::string op;       // "get"
  nlohmann::json args;  // always an object
  std::string window_label;
  const Scope* command_scope = nullptr;  // the grant entry's own scope (http operations), or none
  const Scope* plugin_scope = nullptr;   // the plugin-wide scope (fs, opener), or none
  BridgeReply reply;
  ChannelSend channel;
};

class PluginService {
 public:
  virtual ~PluginService() = default;
  // GUI thread. Answers false when the plugin has no such operation (the host then answers the
  // error); otherwise the call is answered through call.reply, now or later.
  virtual bool handle(PluginCall& call) = 0;
  // GUI thread. The page of window `label` is being replaced by a new document (a reload or a
  // navigation): what that page made and nobody else may use goes away with it.
  virtual void page_reset(const std::string& label) { (void)label; }
};

// Objects that live in the shell and that pages name by a resource id (rid): open stores,
// prepared requests and response bodies, file handles, images, menus, tray icons. Ids are never
// reused within a run. A resource a page made belongs to that page's window (its label): it goes
// when that window loads a new document or is destroyed. Thread-safe.
class ResourceTable {
 public:
  using Rid = std::uint32_t;

  // `owner`: the label of the window whose page made it; empty for the shell's own.
  template <class T>
  Rid add(std::shared_ptr<T> resource, std::string owner = {}) {
    std::lock_guard lock(mu_);
    Rid rid = next_++;
    entries_.emplace(rid, Entry{std::type_index(typeid(T)), std::shared_ptr<void>(std::move(resource)), std::move(owner)});
    return rid;
  }

  // The resource when the id names one of that type; otherwise null.
  template <class T>
  std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // Takes the resource out of the table (it lives on while someone still holds it). Answers
  // whether the id named one.
  bool close(Rid rid) {
    std::shared_ptr<void> gone;
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return false;
    gone = std::move(it->second.value);
    entries_.erase(it);
    return true;
  }

  // Takes every resource of that window out of the table; answers how many there were. What a
  // resource holds beyond its memory (a running transfer, say) its plugin ends in page_reset.
  std::size_t close_owned_by(const std::string& owner) {
    if (owner.empty()) return 0;
    std::vector<std::shared_ptr<void>> gone;  // released after the lock
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == owner) {
        gone.push_back(std::move(it->second.value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return gone.size();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // The rid argument of a call, when it is a non-negative whole number.
  static std::optional<Rid> rid_of(const nlohmann::json& args, const char* key = "rid") {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<Rid>(v);
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
    std::string owner;
  };
  mutable std::mutex mu_;
  Rid next_ = 1;
  std::map<Rid, Entry> entries_;
};

}  // namespace tavrix::shell::plugins
