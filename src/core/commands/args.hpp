// Taking a command's arguments out of the page's JSON object, with the error texts the page
// expects:
//   "invalid args `<key>` for command `<name>`: <reason>"
// where the reason is "command <name> missing required key <key>" for an absent required key, or a
// JSON-reader message for a value of the wrong type, such as
//   invalid type: string "x", expected a boolean
//   invalid value: integer `70000`, expected u16
//   unknown variant `X`, expected one of `SystemProxy`, `ManualProxy`, `TunProxy`
//
// Arguments are taken in order; the first one that cannot be taken decides the error, and every
// later call returns a default value without looking at its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.hpp"
#include "core/commands/call.hpp"

namespace tavrix::core::commands {

// How the JSON reader names a value it did not expect: `string "x"`, "integer `5`", "null", ...
std::string describe_unexpected(const Json& value);

class ArgReader {
 public:
  explicit ArgReader(const CommandCall& call) : call_(call) {}

  std::string text(std::string_view key);                        // required JSON string
  bool boolean(std::string_view key);                            // required JSON boolean
  ProxyMode mode(std::string_view key);                          // required, one of the three names
  std::optional<std::string> optional_text(std::string_view key);  // absent or null: none
  std::optional<std::uint16_t> port(std::string_view key);         // absent or null: none; 0..65535
  // The managed AppData (injected, key `appData`); fails when setup has not registered it yet.
  std::shared_ptr<AppData> app_data(App& app);

  bool failed() const { return error_.has_value(); }
  util::Error error() const { return util::Error{error_.value_or(std::string())}; }

 private:
  // The value under the key, or null when absent (arguments that are not an object count as {}).
  const Json* find(std::string_view key) const;
  bool missing(std::string_view key, const Json*& value);
  void fail_key(std::string_view key, const std::string& reason);

  const CommandCall& call_;
  std::optional<std::string> error_;
};

}  // namespace tavrix::core::commands
