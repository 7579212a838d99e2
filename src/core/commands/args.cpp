/*
 * Reads typed arguments from a command's JSON object and words the error when one does not fit.
 * Each typed reader first checks for an earlier failure, then looks the key up, checks the JSON
 * type and converts the value. The outcome is kept in one shared error field, so a body can read
 * several arguments in a row and test `failed()` once at the end. What a reader returns after a
 * failure is a placeholder and must not be used before that test.
 */
#include "core/commands/args.hpp"

#include <fmt/format.h>

#include "util/quoted.hpp"

namespace tavrix::core::commands {
namespace {

// Keeps a float recognisable as one in error texts: 80.0 reads "80.0" even if the formatter yields
// "80". Exponent forms, inf and nan stay as printed.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos && s.find("inf") == std::string::npos &&
      s.find("nan") == std::string::npos) {
    s += ".0";
  }
  return s;
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

// `mode_named` relies on this order, and `unknown_variant` spells the same names out again, so a
// new mode must be added in all three places.
constexpr std::string_view kModeNames[] = {"SystemProxy", "ManualProxy", "TunProxy"};

std::optional<ProxyMode> mode_named(std::string_view name) {
  if (name == kModeNames[0]) return ProxyMode::SystemProxy;
  if (name == kModeNames[1]) return ProxyMode::ManualProxy;
  if (name == kModeNames[2]) return ProxyMode::TunProxy;
  return std::nullopt;
}

std::string unknown_variant(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `SystemProxy`, `ManualProxy`, `TunProxy`",
                     name);
}

}  // namespace

// Unsigned values are read as 64-bit unsigned, so one above the signed maximum does not print as
// negative.
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + util::debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "unknown value";
  }
}

// The pointer refers into the call's own arguments and holds only while those are unchanged.
const Json* ArgReader::find(std::string_view key) const {
  if (!call_.args.is_object()) return nullptr;
  auto it = call_.args.find(key);
  return it == call_.args.end() ? nullptr : &*it;
}

void ArgReader::fail_key(std::string_view key, const std::string& reason) {
  error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason);
}

// A key that is present with a null value does not count as missing; it goes on to the caller's
// type check and fails there as "invalid type: null, ...".
bool ArgReader::missing(std::string_view key, const Json*& value) {
  value = find(key);
  if (value != nullptr) return false;
  fail_key(key, fmt::format("command {} missing required key {}", call_.name, key));
  return true;
}

std::string ArgReader::text(std::string_view key) {
  const Json* v = nullptr;
  if (failed() || missing(key, v)) return {};
  if (!v->is_string()) {
    fail_key(key, invalid_type(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

bool ArgReader::boolean(std::string_view key) {
  const Json* v = nullptr;
  if (failed() || missing(key, v)) return false;
  if (!v->is_boolean()) {
    fail_key(key, invalid_type(*v, "a boolean"));
    return false;
  }
  return v->get<bool>();
}

// SystemProxy is also what a failed read returns, so the result alone does not show whether the
// page asked for it.
ProxyMode ArgReader::mode(std::string_view key) {
  const Json* v = nullptr;
  if (failed() || missing(key, v)) return ProxyMode::SystemProxy;
  if (v->is_string()) {
    if (auto m = mode_named(v->get_ref<const std::string&>())) return *m;
    fail_key(key, unknown_variant(v->get_ref<const std::string&>()));
  } else if (v->is_object()) {
    // The reader also accepts an enum as a map of one key: {"TunProxy": null}.
    if (v->size() != 1) {
      fail_key(key, "invalid value: map, expected map with a single key");
    } else if (auto m = mode_named(v->begin().key()); !m) {
      fail_key(key, unknown_variant(v->begin().key()));
    } else if (!v->begin().value().is_null()) {
      // The single key's value has to be null: {"TunProxy": 1} gives "invalid type: integer `1`,
      // expected unit".
      fail_key(key, invalid_type(v->begin().value(), "unit"));
    } else {
      return *m;
    }
  } else {
    fail_key(key, invalid_type(*v, "string or map"));
  }
  return ProxyMode::SystemProxy;
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  if (failed()) return std::nullopt;
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail_key(key, invalid_type(*v, "a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::uint16_t> ArgReader::port(std::string_view key) {
  if (failed()) return std::nullopt;
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // The library may hold a non-negative integer as signed or unsigned, so both forms are accepted
  // here. 70000 passes this test and fails the range check below, -1 takes the next branch, and
  // 80.0 is a float and ends as a type error.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const auto n = v->get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    fail_key(key, fmt::format("invalid value: integer `{}`, expected u16", n));
  } else if (v->is_number_integer()) {
    fail_key(key, fmt::format("invalid value: integer `{}`, expected u16", v->get<std::int64_t>()));
  } else {
    fail_key(key, invalid_type(*v, "u16"));
  }
  return std::nullopt;
}

// Sets the error directly instead of through `fail_key`, because this text does not have the
// "invalid args" form.
std::shared_ptr<AppData> ArgReader::app_data(App& app) {
  if (failed()) return nullptr;
  auto data = app.app_data();
  if (!data) {
    error_ = fmt::format(
        "state not managed for field `appData` on command `{}`. The application record must be "
        "registered with the managed-state facility (App::manage_app_data) before this command "
        "is used",
        call_.name);
  }
  return data;
}

}  // namespace tavrix::core::commands
