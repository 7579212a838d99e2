/*
 * Turns the JSON text of the product configuration into one record, and parses, prints and orders
 * semantic versions. The members are read in turn and the first bad one throws, so a caller gets a
 * complete record or none. Version parsing and ordering share the dot splitter, and the ordering
 * relies on the parser having refused leading zeros in numeric pre-release identifiers.
 */
#include "core/product/product_config.hpp"

#include <charconv>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace tavrix::core {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives at least one part and keeps empty ones, which the callers' checks then refuse: "1..2"
// gives "1", "" and "2". The parts are views into the argument, whose text must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Accepts "0" but not "01". The second argument is the full version text and serves only the error
// messages.
std::uint64_t parse_number(std::string_view s, std::string_view whole) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
    throw std::invalid_argument(fmt::format("not a semantic version: \"{}\"", whole));
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one more than 64 bits hold and throws
  // here.
  if (ec != std::errc() || ptr != s.data() + s.size())
    throw std::invalid_argument(fmt::format("version number out of range: \"{}\"", whole));
  return v;
}

// The numeric rule is on for pre-release lists and off for build metadata: "-01" is refused, while
// "-0", "-01a" and "+01" pass.
void check_identifiers(std::string_view list, bool numeric_rule, std::string_view whole) {
  for (auto id : split_dots(list)) {
    bool bad = !is_identifier(id) || (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0');
    if (bad) throw std::invalid_argument(fmt::format("not a semantic version: \"{}\"", whole));
  }
}

// Numbers are compared as text, so even one too long for 64 bits is ordered: 9 comes before 10 by
// length, 12 before 13 by bytes. A number sorts before an identifier with letters or hyphens.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

// A null member counts as missing; one of the wrong type throws. With a string literal as fallback
// the caller must name T, or it would be deduced as a character pointer.
template <class T>
T member_or(const nlohmann::json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<T>();
}

WindowDefinition parse_window(const nlohmann::json& w) {
  WindowDefinition d;
  d.label = member_or<std::string>(w, "label", "main");
  // From here on most fallbacks are the struct's own initial values, so those defaults are kept in
  // one place.
  d.create = member_or(w, "create", d.create);
  d.url = member_or<std::string>(w, "url", "index.html");
  d.title = member_or(w, "title", d.title);
  d.width = member_or(w, "width", d.width);
  d.height = member_or(w, "height", d.height);
  d.resizable = member_or(w, "resizable", d.resizable);
  d.maximizable = member_or(w, "maximizable", d.maximizable);
  d.minimizable = member_or(w, "minimizable", d.minimizable);
  d.closable = member_or(w, "closable", d.closable);
  d.visible = member_or(w, "visible", d.visible);
  d.focus = member_or(w, "focus", d.focus);
  d.decorations = member_or(w, "decorations", d.decorations);
  d.shadow = member_or(w, "shadow", d.shadow);
  d.drag_drop_enabled = member_or(w, "dragDropEnabled", d.drag_drop_enabled);
  d.devtools = member_or(w, "devtools", d.devtools);
  return d;
}

}  // namespace

SemVer SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain hyphens: "1.2.3+a-b" has no
  // pre-release. The pre-release then starts at the first hyphen left, so "1.2.3-x-y" gives "x-y".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    check_identifiers(build, false, text);
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = rest.substr(dash + 1);
    check_identifiers(pre, true, text);
    v.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) throw std::invalid_argument(fmt::format("not a semantic version: \"{}\"", text));
  v.major = parse_number(core[0], text);
  v.minor = parse_number(core[1], text);
  v.patch = parse_number(core[2], text);
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::weak_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (pre.empty() || o.pre.empty()) {
    // Two releases with equal numbers are equivalent here whatever their build metadata, whereas
    // == compares all fields: 1.0.0+a and 1.0.0+b are equivalent but not equal.
    if (pre.empty() == o.pre.empty()) return std::weak_ordering::equivalent;
    return pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  auto a = split_dots(pre), b = split_dots(o.pre);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // All shared identifiers are equal, so the longer list is the later version: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  return a.size() <=> b.size();
}

ProductConfig parse_product_config(std::string_view json_text) {
  auto raw = nlohmann::json::parse(json_text);
  if (!raw.is_object()) throw std::invalid_argument("product configuration is not a JSON object");

  ProductConfig c;
  c.product_name = raw.at("productName").get<std::string>();
  c.version_text = raw.at("version").get<std::string>();
  c.version = SemVer::parse(c.version_text);
  c.identifier = raw.at("identifier").get<std::string>();
  c.package_name = member_or<std::string>(raw, "packageName", "");
  c.authors = member_or<std::string>(raw, "authors", "");
  c.description = member_or<std::string>(raw, "description", "");
  // Windows may be left out, but a null or any other value that is no array throws.
  if (auto it = raw.find("windows"); it != raw.end())
    for (const auto& w : it->get<std::vector<nlohmann::json>>()) c.windows.push_back(parse_window(w));
  c.plugins = member_or(raw, "plugins", nlohmann::json::object());
  if (!c.plugins.is_object()) throw std::invalid_argument("\"plugins\" is not a JSON object");

  // The development URL is only checked here; it has no field of its own and stays in the raw
  // record.
  if (auto build = raw.find("build"); build != raw.end() && build->contains("devUrl")) {
    auto dev = build->at("devUrl").get<std::string>();
    if (auto parsed = boost::urls::parse_absolute_uri(dev); !parsed)
      throw std::invalid_argument(fmt::format("development URL does not parse: \"{}\"", dev));
  }
  // Moved last, since the reads above still need the document; the plugins are a copy and stay
  // intact.
  c.raw = std::move(raw);
  return c;
}

}  // namespace tavrix::core
