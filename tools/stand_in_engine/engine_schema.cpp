/*
 * Validates a configuration document against two embedded JSON tables, one giving the members and
 * types of each object, the other telling how each type is read. decode_strictly first lets
 * Decoder walk the document: value picks a reading from the type name, object and union_object
 * settle which member sets apply, and members looks up each key and calls value again.
 * build_checks then looks for faults that span several items, such as repeated tags. The first
 * error ends the work and travels up as a Status, usually prefixed with the path to the offending
 * member. The tables are parsed once and only read afterwards.
 */
#include "engine_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavrix::standin {

namespace schema_data {
// Both arrays must be null-terminated, since they go to json::parse without a length.
extern const char kMembersJson[];
extern const char kDecodingJson[];
}  // namespace schema_data

namespace {

using nlohmann::json;
using util::error;
using util::Status;

struct Tables {
  json members;
  json decoding;
};

// Parsed on the first call and kept for the life of the program, which lets Decoder hold
// references and pointers into the tables. Malformed table text makes json::parse throw here.
const Tables& tables() {
  static const Tables t{json::parse(schema_data::kMembersJson), json::parse(schema_data::kDecodingJson)};
  return t;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The name Go's decoder gives a JSON value in its type errors.
std::string json_kind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Builds dotted paths such as route.final; an empty path stands for the root, so its members get
// no leading dot.
std::string at(const std::string& path, std::string_view member) {
  return path.empty() ? std::string(member) : fmt::format("{}.{}", path, member);
}

Status fail(const std::string& path, std::string_view message) {
  return error(path.empty() ? std::string(message) : fmt::format("{}: {}", path, message));
}

Status type_error(const json& v, std::string_view type, const std::string& path) {
  std::string go_type(type);
  // Table names may carry a leading underscore, which object_named tries as a second spelling. It
  // is dropped here so that the message shows the plain type name.
  if (starts_with(go_type, "_")) go_type.erase(0, 1);
  return fail(path, fmt::format("json: cannot unmarshal {} into Go value of type {}", json_kind(v), go_type));
}

// Tells whether a member counts as set: null, false, zero and empty strings, arrays or objects do
// not. This lets a refused member pass while it holds such a value.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

bool parse_addr(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

bool parse_prefix(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = text.substr(0, slash);
  std::string bits = text.substr(slash + 1);
  // At most three digits, so std::stoi below cannot overflow.
  if (bits.empty() || bits.size() > 3) return false;
  for (char c : bits)
    if (c < '0' || c > '9') return false;
  // A leading zero is refused, so /08 fails while /0 passes.
  if (bits.size() > 1 && bits[0] == '0') return false;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(addr, ec);
  if (ec || addr.find('%') != std::string::npos) return false;
  int n = std::stoi(bits);
  // The limit follows the address family: /33 fails for IPv4 but passes for IPv6. Address bits
  // beyond the prefix length are not examined.
  return n <= (a.is_v4() ? 32 : 128);
}

bool parse_addrport(const std::string& text) {
  // Splitting at the last colon leaves the colons of an IPv6 host intact: [v6]:443 gives the host
  // [v6] and the port 443. The brackets are then stripped, and a host that has colons without
  // brackets is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return false;
  // Five digits keep std::stoi in range; the comparison with 65535 below then refuses values such
  // as 70000.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) <= 65535 && parse_addr(host);
}

// Go's durations with the engine's extra unit "d": "300ms", "1h30m", "1.5s", "0".
bool parse_duration(const std::string& text) {
  // Every number needs a unit except a lone 0, so "15" fails and "1h30m" passes. The whole text
  // must match, which also refuses an empty string.
  static const std::regex kDuration(R"([-+]?(0|(((\d+(\.\d*)?)|(\.\d+))(ns|us|µs|μs|ms|s|m|h|d))+))");
  return std::regex_match(text, kDuration);
}

// The bounds differ in signedness because the uint64 maximum does not fit a signed 64-bit integer,
// while the int64 minimum needs a sign.
struct IntRange {
  std::int64_t min;
  std::uint64_t max;
};

const std::map<std::string, IntRange, std::less<>>& int_kinds() {
  static const std::map<std::string, IntRange, std::less<>> kinds = {
      {"int64", {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
      {"int32", {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}},
      {"uint8", {0, 255}},
      {"uint16", {0, 65535}},
      {"uint32", {0, std::numeric_limits<std::uint32_t>::max()}},
      {"uint64", {0, std::numeric_limits<std::uint64_t>::max()}},
  };
  return kinds;
}

bool in_range(const json& v, const IntRange& r) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values
  // and reading a large one as int64 would change it. In the signed branch, -1 against uint8 fails
  // on the minimum, while -5 against int32 passes without the cast that would turn it into a huge
  // number.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= r.max;
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n >= r.min && (n < 0 || static_cast<std::uint64_t>(n) <= r.max);
  }
  return false;
}

// Walks a document by type name. It holds only references to the shared tables and keeps no state
// about the document, so position travels in the path arguments. Table lookups through at throw if
// an expected entry is absent, unlike faults in the document, which come back as a Status.
class Decoder {
 public:
  Decoder()
      : objects_(tables().members.at("objects")),
        types_(tables().members.at("types")),
        removed_(tables().members.at("removed")),
        enums_(tables().members.at("enums")),
        dec_(tables().decoding) {}

  Status document(const json& doc) {
    if (!doc.is_object()) return error("configuration must be a JSON object");
    // Works on a copy so that the ignored root members can be removed before the strict walk,
    // which would otherwise report those without a table entry as unknown fields.
    json copy = doc;
    for (const auto& key : dec_.at("ignored_root_members")) copy.erase(key.get<std::string>());
    return object(copy, dec_.at("root").get<std::string>(), "");
  }

 private:
  const json& objects_;
  const json& types_;
  const json& removed_;
  const json& enums_;
  const json& dec_;

  // The object of a type name: its alias, itself, or the same name with a leading underscore.
  const json* object_named(const std::string& type, std::string* name_out = nullptr) const {
    std::string name = type;
    if (auto a = dec_.at("aliases").find(type); a != dec_.at("aliases").end()) name = a->get<std::string>();
    // The plain spelling wins over the underscored one. name_out receives the spelling that
    // matched, which callers need as a key for objects_; it stays untouched when nothing matches.
    for (const std::string& candidate : {name, "_" + name}) {
      if (auto o = objects_.find(candidate); o != objects_.end()) {
        if (name_out) *name_out = candidate;
        return &*o;
      }
    }
    return nullptr;
  }

  Status enum_value(const json& v, const std::string& name, const std::string& path) {
    if (!v.is_string()) return type_error(v, name, path);
    const json& values = enums_.at(name);
    for (const auto& allowed : values)
      if (allowed == v) return {};
    return fail(path, fmt::format("unknown {}: {}", name, v.get<std::string>()));
  }

  // Checks a value against a scalar kind from the tables. A kind is either an object holding enum,
  // one_of or object, or a string naming a built-in check. The type argument serves only for error
  // texts.
  Status scalar(const json& v, const json& kind, const std::string& type, const std::string& path) {
    if (kind.is_object()) {
      if (auto e = kind.find("enum"); e != kind.end()) return enum_value(v, e->get<std::string>(), path);
      if (auto o = kind.find("one_of"); o != kind.end()) {
        // Compares JSON values rather than their text, so the string "1" does not match the number
        // 1.
        for (const auto& allowed : *o)
          if (allowed == v) return {};
        return fail(path, fmt::format("unknown value: {}", v.dump()));
      }
      // An inline object lists its members in the kind itself; each goes back through value, so
      // nested types work here too.
      if (auto o = kind.find("object"); o != kind.end()) {
        if (!v.is_object()) return type_error(v, type, path);
        for (const auto& [key, member] : v.items()) {
          auto t = o->find(key);
          if (t == o->end()) return fail(path, fmt::format("json: unknown field \"{}\"", key));
          if (auto st = value(member, t->get<std::string>(), at(path, key)); !st) return st;
        }
        return {};
      }
    }
    // An object kind without any of the three keys above would make this get throw, so from here
    // on the kind must be a string.
    const std::string k = kind.get<std::string>();
    if (k == "any") return {};
    if (k == "string") return v.is_string() ? Status{} : type_error(v, type, path);
    if (k == "bool") return v.is_boolean() ? Status{} : type_error(v, type, path);
    if (auto r = int_kinds().find(k); r != int_kinds().end()) {
      // A number written with a fraction or exponent is stored as floating point and fails here,
      // even 1.0. An integer of the wrong size gets the other message: 70000 for uint16 is
      // reported with its number.
      if (!v.is_number_integer()) return type_error(v, type, path);
      if (!in_range(v, r->second))
        return fail(path, fmt::format("json: cannot unmarshal number {} into Go value of type {}", v.dump(), type));
      return {};
    }
    if (k == "int_or_string") return v.is_number_integer() || v.is_string() ? Status{} : type_error(v, type, path);
    if (k == "string_or_list") {
      if (v.is_string()) return {};
      if (!v.is_array()) return type_error(v, type, path);
      for (const auto& item : v)
        if (!item.is_string()) return type_error(item, type, path);
      return {};
    }
    if (k == "header") {
      if (!v.is_object()) return type_error(v, type, path);
      for (const auto& [key, item] : v.items())
        if (auto st = scalar(item, "string_or_list", type, at(path, key)); !st) return st;
      return {};
    }
    // The remaining kinds are all read from text. Only duration_or_seconds also takes an integer,
    // which the next line accepts without a range check.
    if (!v.is_string() && !(k == "duration_or_seconds" && v.is_number_integer())) return type_error(v, type, path);
    if (!v.is_string()) return {};
    const std::string text = v.get<std::string>();
    if (k == "duration" || k == "duration_or_seconds") {
      return parse_duration(text) ? Status{} : fail(path, fmt::format("time: invalid duration \"{}\"", text));
    }
    if (k == "addr") {
      return parse_addr(text) ? Status{} : fail(path, fmt::format("ParseAddr(\"{}\"): unable to parse IP", text));
    }
    if (k == "prefix") {
      return parse_prefix(text) ? Status{} : fail(path, fmt::format("netip.ParsePrefix(\"{}\"): invalid prefix", text));
    }
    if (k == "prefixable") {
      return parse_prefix(text) || parse_addr(text) ? Status{}
                                                    : fail(path, fmt::format("parse prefix {}: invalid prefix", text));
    }
    if (k == "addrport") {
      return parse_addrport(text) ? Status{} : fail(path, fmt::format("ParseAddrPort(\"{}\"): invalid address", text));
    }
    // A kind name with no branch above is reported for string values instead of being accepted, so
    // a new kind in the tables needs its own branch.
    return fail(path, fmt::format("no reading for the scalar kind {}", k));
  }

  // Splits "K, V" at the comma that is not inside brackets.
  static std::pair<std::string, std::string> split_pair(const std::string& inner) {
    // Counts open brackets so that a comma within a nested type does not split: "A[B, C], D" gives
    // "A[B, C]" and "D".
    int depth = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '[') ++depth;
      if (inner[i] == ']') --depth;
      if (inner[i] == ',' && depth == 0) {
        std::size_t start = i + 1;
        while (start < inner.size() && inner[start] == ' ') ++start;
        return {inner.substr(0, i), inner.substr(start)};
      }
    }
    return {inner, ""};
  }

  // Dispatches on the spelling of a Go type, peeling one wrapper per call: "[]*T" becomes "*T" for
  // each element, then "T". Wrappers are tested before the scalar and object tables, which know
  // only whole names.
  Status value(const json& v, const std::string& type, const std::string& path) {
    if (v.is_null()) return {};  // null leaves the member at its zero value
    if (starts_with(type, "*")) return value(v, type.substr(1), path);
    if (starts_with(type, "[]")) {
      std::string elem = type.substr(2);
      // Go's JSON form for a byte slice is a base64 string, so a string is accepted in place of an
      // array. Its content is not decoded here.
      if ((elem == "byte" || elem == "uint8") && v.is_string()) return {};
      if (!v.is_array()) return type_error(v, type, path);
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto st = value(v[i], elem, fmt::format("{}[{}]", path, i)); !st) return st;
      return {};
    }
    constexpr std::string_view kListable = "badoption.Listable[";
    if (starts_with(type, kListable)) {
      // Cuts the element type out of the brackets, the final 1 being the closing bracket:
      // "badoption.Listable[string]" leaves "string". A lone value is read as that element type,
      // so a list of one may be written without the array.
      std::string elem = type.substr(kListable.size(), type.size() - kListable.size() - 1);
      if (!v.is_array()) return value(v, elem, path);
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto st = value(v[i], elem, fmt::format("{}[{}]", path, i)); !st) return st;
      return {};
    }
    constexpr std::string_view kTypedMap = "badjson.TypedMap[";
    if (starts_with(type, kTypedMap) || starts_with(type, "map[")) {
      std::string elem;
      if (starts_with(type, kTypedMap)) {
        elem = split_pair(type.substr(kTypedMap.size(), type.size() - kTypedMap.size() - 1)).second;
      } else {
        // Takes everything after the first closing bracket: "map[string]T" leaves "T". Only the
        // values of a map are checked, not its keys.
        elem = type.substr(type.find(']') + 1);
      }
      if (!v.is_object()) return type_error(v, type, path);
      for (const auto& [key, item] : v.items())
        if (auto st = value(item, elem, at(path, key)); !st) return st;
      return {};
    }
    // Scalars are looked up before objects, so a type listed in both tables is read as a scalar.
    if (auto s = dec_.at("scalars").find(type); s != dec_.at("scalars").end()) return scalar(v, *s, type, path);
    std::string name;
    if (object_named(type, &name) == nullptr) return fail(path, fmt::format("no reading for the type {}", type));
    return object(v, name, path);
  }

  Status object(const json& v, const std::string& name, const std::string& path) {
    // Some objects have a short form: a value that is not an object is checked as the scalar given
    // for that type, while an object continues below with the full member check.
    if (auto s = dec_.at("scalar_or_object").find(name); s != dec_.at("scalar_or_object").end() && !v.is_object()) {
      return scalar(v, s->at("scalar"), name, path);
    }
    if (!v.is_object()) return type_error(v, name, path);
    if (auto u = dec_.at("unions").find(name); u != dec_.at("unions").end()) return union_object(v, name, *u, path);
    std::vector<std::string> objs{name};
    if (auto extra = dec_.at("extra_members").find(name); extra != dec_.at("extra_members").end())
      objs.push_back(extra->get<std::string>());
    return members(v, objs, {name}, path);
  }

  // Reads an object whose permitted members depend on a discriminator such as its type. It
  // collects the base object, the chosen case and perhaps an action's object, then has members
  // check the keys against all of them together.
  Status union_object(const json& v, const std::string& name, const json& spec, const std::string& path) {
    const std::string key = spec.at("key").get<std::string>();
    const std::string what = spec.at("what").get<std::string>();
    std::string t;
    // A missing or null discriminator leaves t empty; the two branches below treat that
    // differently.
    if (auto tv = v.find(key); tv != v.end() && !tv->is_null()) {
      if (!tv->is_string()) return type_error(*tv, "string", at(path, key));
      t = tv->get<std::string>();
    }
    std::vector<std::string> objs{name};
    std::vector<std::string> refused_sets{name};
    std::string case_name;
    if (auto kind = spec.find("kind"); kind != spec.end()) {
      const std::string k = kind->get<std::string>();
      if (t.empty()) {
        if (auto untyped = spec.find("untyped"); untyped != spec.end()) return fail(path, untyped->get<std::string>());
        return fail(path, fmt::format("missing {} type", what));
      }
      // Removed types are tested before the lookup of known ones, so they get their own message
      // instead of "unknown type".
      if (auto r = removed_.find(k); r != removed_.end() && r->contains(t)) return fail(path, r->at(t).get<std::string>());
      auto of_kind = types_.at(k).find(t);
      if (of_kind == types_.at(k).end() || object_named(of_kind->get<std::string>(), &case_name) == nullptr)
        return fail(path, fmt::format("unknown {} type: {}", what, t));
      // The kind name joins only refused_sets, so a member can be refused for a whole kind without
      // adding any permitted member.
      refused_sets.push_back(k);
    } else {
      const json& cases = spec.at("cases");
      // Here an absent discriminator is no error in itself: it passes if the cases table has an
      // entry under the empty name.
      auto c = cases.find(t);
      if (c == cases.end() || object_named(c->get<std::string>(), &case_name) == nullptr)
        return fail(path, fmt::format("unknown {} type: {}", what, t));
    }
    objs.push_back(case_name);
    refused_sets.push_back(case_name);
    if (auto actions = spec.find("actions"); actions != spec.end()) {
      const json& table = dec_.at("actions").at(actions->get<std::string>());
      std::string action;
      if (auto a = v.find("action"); a != v.end() && !a->is_null()) {
        if (auto st = enum_value(*a, table.at("enum").get<std::string>(), at(path, "action")); !st) return st;
        action = a->get<std::string>();
      }
      // An absent or null action takes the table's default. An action without an object entry is
      // still valid and simply adds no members.
      if (action.empty()) action = table.at("default").get<std::string>();
      std::string action_object;
      if (auto o = table.at("objects").find(action);
          o != table.at("objects").end() && object_named(o->get<std::string>(), &action_object) != nullptr) {
        objs.push_back(action_object);
        refused_sets.push_back(action_object);
      }
    }
    // Members are checked first, so a decoding error is reported ahead of a missing resolver.
    if (auto st = members(v, objs, refused_sets, path); !st) return st;

    const json& needs = dec_.at("server_needs_resolver");
    if (std::find(needs.begin(), needs.end(), case_name) != needs.end()) {
      auto server = v.find("server");
      auto resolver = v.find("domain_resolver");
      bool has_resolver = resolver != v.end() && truthy(*resolver);
      // A server given by name must itself be resolved, hence the demand for domain_resolver. An
      // IP address needs none, and an empty domain_resolver counts as absent.
      if (server != v.end() && server->is_string() && !parse_addr(server->get<std::string>()) && !has_resolver)
        return fail(path, dec_.at("server_needs_resolver_message").get<std::string>());
    }
    return {};
  }

  Status members(const json& v, const std::vector<std::string>& objs, const std::vector<std::string>& refused_sets,
                 const std::string& path) {
    const json& refused = dec_.at("refused_members");
    const json& checks = dec_.at("values");
    for (const auto& [key, member] : v.items()) {
      const std::string* owner = nullptr;
      const json* type = nullptr;
      // The first object in objs that has the key decides its type, so the base object takes
      // precedence over the case and the case over the action.
      for (const auto& o : objs) {
        const json& obj = objects_.at(o);
        if (auto t = obj.find(key); t != obj.end()) {
          owner = &o;
          type = &*t;
          break;
        }
      }
      if (type == nullptr) return fail(path, fmt::format("json: unknown field \"{}\"", key));
      const std::string where = at(path, key);
      if (auto st = value(member, type->get<std::string>(), where); !st) return st;
      // Some members have a further value check, filed under "owner.member", on top of their type.
      // For an array it applies to each element, with the index in the error path; null skips it.
      if (auto c = checks.find(*owner + "." + key); c != checks.end() && !member.is_null()) {
        if (member.is_array()) {
          for (std::size_t i = 0; i < member.size(); ++i)
            if (auto st = scalar(member[i], *c, type->get<std::string>(), fmt::format("{}[{}]", where, i)); !st)
              return st;
        } else if (auto st = scalar(member, *c, type->get<std::string>(), where); !st) {
          return st;
        }
      }
      for (const auto& set : refused_sets) {
        auto r = refused.find(set);
        if (r == refused.end()) continue;
        // A refused member is a known field that fails only when it is really set: false or an
        // empty list passes, true or a filled list returns the table's message.
        if (auto m = r->find(key); m != r->end() && truthy(member)) return fail(where, m->get<std::string>());
      }
    }
    return {};
  }
};

std::string tag_of(const json& item) {
  auto t = item.find("tag");
  return t != item.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// What the engine finds when it builds the service (as `check` does), beyond decoding.
Status build_checks(const json& doc) {
  // Gives a null pointer when the parent is no object or the member is missing or no array; unique
  // treats that as an empty list, so absent sections need no special case.
  auto list = [&](const json& parent, const char* key) -> const json* {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(key);
    return it != parent.end() && it->is_array() ? &*it : nullptr;
  };
  auto unique = [](const json* items, std::set<std::string>& seen, std::string_view what) -> Status {
    if (!items) return {};
    for (const auto& item : *items) {
      std::string tag = tag_of(item);
      // Items without a tag are never duplicates of each other; insert fails only for a tag
      // already in the set.
      if (!tag.empty() && !seen.insert(tag).second) return error(fmt::format("duplicate {} tag: {}", what, tag));
    }
    return {};
  };
  std::set<std::string> inbound_tags, outbound_tags, dns_tags, rule_set_tags;
  if (auto st = unique(list(doc, "inbounds"), inbound_tags, "inbound"); !st) return st;
  if (auto st = unique(list(doc, "outbounds"), outbound_tags, "outbound/endpoint"); !st) return st;
  // Shares outbound_tags with the call above, so an endpoint cannot reuse an outbound's tag. The
  // other sets are separate, and an inbound may have the same tag as an outbound.
  if (auto st = unique(list(doc, "endpoints"), outbound_tags, "outbound/endpoint"); !st) return st;
  if (auto dns = doc.find("dns"); dns != doc.end()) {
    if (auto st = unique(list(*dns, "servers"), dns_tags, "dns server"); !st) return st;
  }
  if (auto route = doc.find("route"); route != doc.end()) {
    if (auto st = unique(list(*route, "rule_set"), rule_set_tags, "rule-set"); !st) return st;
  }
  if (const json* outbounds = list(doc, "outbounds")) {
    for (const auto& ob : *outbounds) {
      std::string type = ob.value("type", "");
      // Only these group types need members. A selector tagged auto with an empty list gives
      // "initialize outbound/selector[auto]: missing tags".
      if (type != "selector" && type != "urltest") continue;
      auto members = ob.find("outbounds");
      if (members == ob.end() || !members->is_array() || members->empty())
        return error(fmt::format("initialize outbound/{}[{}]: missing tags", type, tag_of(ob)));
    }
  }
  return {};
}

}  // namespace

// Matches exactly, including case. The name must exist in the enums table, since at throws
// otherwise.
bool engine_enum_has(const std::string& name, const std::string& value) {
  const json& values = tables().members.at("enums").at(name);
  return std::find(values.begin(), values.end(), value) != values.end();
}

util::Status decode_strictly(const nlohmann::json& document) {
  Decoder decoder;
  // A decoding error hides any duplicate tag or empty group in the same document, because
  // build_checks runs only after a successful walk.
  if (auto st = decoder.document(document); !st) return st;
  return build_checks(document);
}

}  // namespace tavrix::standin
