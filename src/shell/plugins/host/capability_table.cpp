/*
 * Turns the constant permission rows into lookup tables and decides whether a window may run an
 * operation key. The constructor does the validation and throws on bad data, so lookups need not
 * repeat it. A check consults deny before allow and, on success, hands out the scopes through
 * pointers into the table's own maps, which must not be used once the table is gone.
 */
#include "shell/plugins/host/capability_table.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "shell/plugins/host/scope_match.hpp"

namespace tavrix::shell::plugins {
namespace {

constexpr std::string_view kPrefix = "plugin:";

// Rows with the same key are appended in their given order, which matters because check takes the
// first entry that fits.
void add_rows(std::map<std::string, std::vector<CapabilityTable::Entry>, std::less<>>& into,
              std::span<const CapabilityRow> rows, const std::vector<std::string>& windows) {
  for (const auto& row : rows) {
    into[std::string(row.key)].push_back({std::string(row.permission), windows, row.command_scope});
  }
}

void add_pattern(Scope& scope, const ScopeRow& row) {
  nlohmann::json entry = {{std::string(row.kind), std::string(row.pattern)}};
  (row.deny ? scope.deny : scope.allow).push_back(std::move(entry));
}

// An entry without window patterns names no window.
bool names_window(const CapabilityTable::Entry& entry, std::string_view label) {
  for (const auto& pattern : entry.windows)
    if (url_pattern_matches(pattern, label)) return true;
  return false;
}

}  // namespace

// "plugin:fs|exists" gives "fs". A missing prefix or bar, an empty name ("plugin:|x") or an empty
// operation ("plugin:fs|") gives an empty view. The result points into key.
std::string_view plugin_of(std::string_view key) {
  if (!key.starts_with(kPrefix)) return {};
  auto rest = key.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return {};
  return rest.substr(0, bar);
}

// plugin_of has already proved that there is a bar with text after it, so the search below cannot
// fail.
std::string_view operation_of(std::string_view key) {
  if (plugin_of(key).empty()) return {};
  return key.substr(key.find('|') + 1);
}

CapabilityTable::CapabilityTable(const CapabilityData& data) {
  std::vector<std::string> windows;
  for (auto w : data.windows) {
    if (w.empty()) throw std::invalid_argument("empty window pattern in the permission table");
    windows.emplace_back(w);
  }
  add_rows(allow_, data.allow, windows);
  add_rows(deny_, data.deny, windows);
  for (const auto& row : data.command_scopes) {
    int number = 0;
    auto [end, ec] = std::from_chars(row.owner.data(), row.owner.data() + row.owner.size(), number);
    // from_chars stops at the first character that is no digit, so the end is compared to refuse
    // "1x". Zero is refused because it stands for no scope in a row.
    if (ec != std::errc() || end != row.owner.data() + row.owner.size() || number <= 0)
      throw std::invalid_argument(fmt::format("command scope {} is not a positive number", row.owner));
    add_pattern(command_scopes_[number], row);
  }
  for (const auto& row : data.plugin_scopes) {
    auto it = plugin_scopes_.find(row.owner);
    if (it == plugin_scopes_.end()) it = plugin_scopes_.emplace(std::string(row.owner), Scope{}).first;
    add_pattern(it->second, row);
  }
  // Runs after the scopes are loaded. Without it, a wrong number would give a null scope in check,
  // just like an entry that has none.
  for (const auto& [key, entries] : allow_)
    for (const auto& e : entries)
      if (e.command_scope != 0 && !command_scopes_.contains(e.command_scope))
        throw std::invalid_argument(fmt::format("{} names command scope {}, which is missing", key, e.command_scope));
}

const Scope* CapabilityTable::command_scope(int number) const {
  auto it = command_scopes_.find(number);
  return it == command_scopes_.end() ? nullptr : &it->second;
}

const Scope* CapabilityTable::plugin_scope(std::string_view plugin) const {
  auto it = plugin_scopes_.find(plugin);
  return it == plugin_scopes_.end() ? nullptr : &it->second;
}

util::Result<CapabilityTable::Grant> CapabilityTable::check(std::string_view key, std::string_view window_label,
                                                            bool app_origin) const {
  if (!app_origin) return util::error(fmt::format("{} not allowed: the page is not of the application's origin", key));
  if (auto d = deny_.find(key); d != deny_.end()) {
    for (const auto& e : d->second)
      if (names_window(e, window_label))
        return util::error(fmt::format("{} denied on window {}", key, window_label));
  }
  auto it = allow_.find(key);
  if (it == allow_.end())
    return util::error(fmt::format("{} not allowed: no permission of the application grants it", key));
  // The first entry naming the window wins, and its command scope is the one returned; later
  // entries are not merged in.
  for (const auto& e : it->second) {
    if (!names_window(e, window_label)) continue;
    return Grant{command_scope(e.command_scope), plugin_scope(plugin_of(key))};
  }
  return util::error(fmt::format("{} not allowed on window {}", key, window_label));
}

}  // namespace tavrix::shell::plugins
