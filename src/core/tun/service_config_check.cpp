/*
 * Decides whether a configuration text and a gateway argument may run, and names the first
 * offending member if not. The text passes a size limit, then the streaming NameRules pass, then a
 * full parse; the resulting document is copied with lower-case names and searched by Walker, and
 * last the gateway is compared with the one derived from it. Each stage relies on the one before:
 * the name rules need the raw text, because a parsed object no longer shows duplicates, and Walker
 * compares only lower-case names. to_service_form stands apart and rewrites the cache file path so
 * that it can pass this check.
 */
#include "core/tun/service_config_check.hpp"

#include <set>
#include <vector>

#include "core/engine/tun/gateway.hpp"
#include "util/ipv4_text.hpp"

namespace tavrix::core::tun {
namespace {

using json = nlohmann::json;

// Bounds the recursion of lowered and Walker::walk, which go one call deeper per nesting level.
constexpr std::size_t kDepthLimit = 200;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Members of the root have an empty parent path and so get no leading dot: "log", then
// "log.output".
std::string member_of(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string element_of(const std::string& parent, std::size_t i) {
  return parent + "[" + std::to_string(i) + "]";
}

// The first pass over the text: nesting depth, member names (ASCII only, no two in one object
// that differ only in case). Parsing stops at the first problem.
class NameRules : public nlohmann::json_sax<json> {
 public:
  // Empty as long as no rule was broken. A handler that sets it returns false, which ends the
  // parse.
  std::optional<ConfigRefusal> refusal;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // The parser reports a key only inside an open object, so levels_ is not empty here.
    Level& level = levels_.back();
    for (unsigned char c : name) {
      // lower_ascii folds A to Z only. A letter outside ASCII that a wider case folding equates
      // with an ASCII one would slip past the duplicate test and the name comparisons, so such
      // names are refused outright.
      if (c >= 0x80 || c < 0x20) return refuse(member_of(level.path, name), "a member name must be plain ASCII");
    }
    if (!level.keys.insert(lower_ascii(name)).second) {
      return refuse(member_of(level.path, name), "the member is given twice (letter case is not told apart)");
    }
    level.pending = member_of(level.path, name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!refusal) refusal = ConfigRefusal{"", std::string("the configuration is not valid JSON: ") + e.what()};
    return false;
  }

 private:
  // One open object or array. Its path is fixed when it opens; keys holds the lower-case names
  // seen so far in that object alone, so the same name may recur in another object.
  struct Level {
    bool object = false;
    std::string path;
    std::set<std::string> keys;
    std::string pending;  // object: the member whose value comes next
    std::size_t index = 0;  // array: the next element's index
  };

  // Gives the path of the value about to start and moves an array on by one element. It must run
  // exactly once per value: in [1, {"a": 2}] the number takes [0], so the object is reported as
  // [1].
  std::string next_path() {
    if (levels_.empty()) return {};
    Level& level = levels_.back();
    if (level.object) return level.pending;
    return element_of(level.path, level.index++);
  }
  // A scalar has no name to check, but it still has to use up its array index.
  bool value() {
    (void)next_path();
    return true;
  }
  bool open(bool object) {
    std::string path = next_path();
    // Tested before the push, so 200 containers may be open at once and the 201st is refused.
    if (levels_.size() >= kDepthLimit) return refuse(path, "the configuration is nested too deeply");
    levels_.push_back(Level{object, std::move(path), {}, {}, 0});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  bool refuse(std::string member, std::string reason) {
    refusal = ConfigRefusal{std::move(member), std::move(reason)};
    return false;
  }

  // The containers open at this point of the text, innermost last; empty before the root value
  // starts.
  std::vector<Level> levels_;
};

// A copy with every member name in lower case (the engine's own matching), so that the rules
// below see each member under the one name they know.
json lowered(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[lower_ascii(it.key())] = lowered(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(lowered(e));
    return out;
  }
  return v;
}

// Gives an empty text for a non-object or a missing or non-text "type", so comparisons with a type
// name simply fail. It looks for the lower-case member name and therefore expects a document from
// lowered.
std::string type_of(const json& object) {
  if (!object.is_object()) return {};
  auto t = object.find("type");
  if (t == object.end() || !t->is_string()) return {};
  return lower_ascii(t->get_ref<const std::string&>());
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // The "127." prefix alone would also match a host name such as 127.example, so it counts only
  // for text that passes as a dotted IPv4 address.
  if (util::is_dotted_ipv4(host)) return starts_with(host, "127.");
  return false;
}

// "host:port", "[v6]:port", or a bare host.
bool is_loopback_listen(std::string_view text) {
  std::string_view host = text;
  if (starts_with(text, "[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else if (text.find(':') != text.rfind(':')) {
    host = text;  // a bare IPv6 address
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
  }
  return is_loopback_host(host);
}

bool names_a_file(std::string_view key) {
  // Has to come before the suffix test, since "process_path" itself ends in "_path".
  if (key == "process_path" || key == "process_path_regex") return false;
  if (ends_with(key, "_path") || ends_with(key, "_directory")) return true;
  for (std::string_view k : {"directory", "output", "external_ui", "dhcp_lease_files", "mesh_psk_file"}) {
    if (key == k) return true;
  }
  return false;
}

// Searches a lower-case document depth first and stops at the first refusal, which every loop
// tests before going on. walk judges an object by its type and by the member that holds it,
// check_member judges one member by name and place, and check_paths judges the file names it may
// contain.
class Walker {
 public:
  std::optional<ConfigRefusal> refusal;

  void walk(const json& v, const std::string& path, const std::string& parent_key) {
    if (refusal) return;
    if (v.is_array()) {
      // Elements inherit parent_key, so an object in the "outbounds" array still knows that it is
      // an outbound.
      for (std::size_t i = 0; i < v.size() && !refusal; ++i) walk(v[i], element_of(path, i), parent_key);
      return;
    }
    if (!v.is_object()) return;
    const std::string type = type_of(v);
    if ((parent_key == "outbounds" || parent_key == "endpoints") && type == "tor") {
      return refuse(member_of(path, "type"), "a \"tor\" " + std::string(parent_key == "outbounds" ? "outbound" : "endpoint") +
                                                 " starts a program");
    }
    if (parent_key == "certificate_providers" && type == "acme") {
      return refuse(member_of(path, "type"), "ACME certificates are not allowed");
    }
    if (parent_key == "certificate_provider" && type == "acme") {
      return refuse(member_of(path, "type"), "ACME certificates are not allowed");
    }
    for (auto it = v.begin(); it != v.end() && !refusal; ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      const std::string where = member_of(path, key);
      // The member is judged before its content. One that passes is still searched, since a
      // forbidden member may lie deeper inside it.
      check_member(key, value, where, path, type);
      if (!refusal) walk(value, where, key);
    }
  }

 private:
  void refuse(std::string member, std::string reason) { refusal = ConfigRefusal{std::move(member), std::move(reason)}; }

  // Accepts a text or an array of texts, and reports the exact element, as in
  // dns.servers[1].path[0]. Null names no file and passes; a number, boolean or object is refused
  // rather than ignored.
  void check_paths(const json& value, const std::string& where) {
    if (value.is_null()) return;
    if (value.is_string()) {
      if (!is_run_folder_path(value.get_ref<const std::string&>())) {
        refuse(where, "\"" + value.get<std::string>() + "\" is absolute or leaves the service's run folder");
      }
      return;
    }
    if (value.is_array()) {
      for (std::size_t i = 0; i < value.size() && !refusal; ++i) check_paths(value[i], element_of(where, i));
      return;
    }
    refuse(where, "a file or folder must be given as a relative path text");
  }

  void check_member(const std::string& key, const json& value, const std::string& where, const std::string& path,
                    const std::string& type) {
    // This name and the next two are refused at any depth, wherever they appear. Rules that also
    // look at path apply only in the places they list.
    if (key == "executable_path" || key == "extra_args" || key == "torrc") {
      if (!value.is_null()) refuse(where, "starting programs is not allowed");
      return;
    }
    if (key == "acme") {
      if (!value.is_null()) refuse(where, "ACME certificates are not allowed");
      return;
    }
    if (key == "netns") {
      if (!value.is_null()) refuse(where, "network namespaces are not allowed");
      return;
    }
    // An empty path means the root object, so a member called "services" elsewhere is not
    // affected. An empty list starts nothing and passes.
    if (path.empty() && key == "services") {
      if (value.is_array() && !value.empty()) refuse(element_of(where, 0), "services are not allowed");
      else if (!value.is_null() && !value.is_array()) refuse(where, "services are not allowed");
      return;
    }
    if (key == "masquerade") {
      const bool file_url = value.is_string() && starts_with(lower_ascii(value.get<std::string>()), "file:");
      if (file_url || type_of(value) == "file") refuse(where, "serving files is not allowed");
      return;
    }
    if ((path == "experimental.clash_api" && key == "external_controller") ||
        ((path == "experimental.v2ray_api" || path == "experimental.debug") && key == "listen")) {
      // Null or an empty text gives no address to judge and is accepted.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return;
      if (!value.is_string() || !is_loopback_listen(value.get_ref<const std::string&>())) {
        refuse(where, "a control interface may listen on a loopback address only");
      }
      return;
    }
    if (path == "experimental.clash_api" && key == "cache_file") return check_paths(value, where);
    // "path" cannot be refused everywhere: a transport's "/ws" or a DNS server's "/dns-query" is a
    // URL path. It counts as a file only in these places, and in a DNS server only when the type
    // is "hosts".
    if (key == "path" && (path == "experimental.cache_file" || path == "route.geoip" || path == "route.geosite" ||
                          starts_with(path, "route.rule_set[") || (starts_with(path, "dns.servers[") && type == "hosts"))) {
      return check_paths(value, where);
    }
    if (names_a_file(key)) check_paths(value, where);
  }
};

// Windows reserves these names whatever extension follows, so only the part before the first dot
// is compared: "COM1.log" becomes "com1" and matches.
bool is_device_name(std::string_view component) {
  std::string base = lower_ascii(component.substr(0, component.find('.')));
  for (std::string_view d : {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"}) {
    if (base == d) return true;
  }
  if (base.size() == 4 && (starts_with(base, "com") || starts_with(base, "lpt")) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

bool is_run_folder_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing separator yields one more, empty component: for "a/"
  // the second round starts at 2, the size of the text, and is refused. A leading separator gives
  // an empty first component in the same way.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    // An allowed set rather than a forbidden one: it rules out drive letters and stream names by
    // their colon, and also spaces, "~", "%" and "$".
    for (char c : component) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    // Windows drops a trailing dot, so "a." would name the same file as "a".
    if (component.back() == '.' || is_device_name(component)) return false;
    start = end + 1;
  }
  return true;
}

std::optional<ConfigRefusal> check_service_config_document(const json& config, std::string_view gateway) {
  if (!config.is_object()) return ConfigRefusal{"", "the configuration must be a JSON object"};
  const json norm = lowered(config);
  Walker walker;
  walker.walk(norm, "", "");
  if (walker.refusal) return walker.refusal;
  const std::string derived = engine::tun::tun_gateway_of(norm).value_or("-");
  if (gateway != derived) {
    return ConfigRefusal{"inbounds",
                         "the gateway \"" + std::string(gateway) + "\" is not the TUN inbound's first IPv4 address (" +
                             derived + ")"};
  }
  return std::nullopt;
}

std::optional<ConfigRefusal> check_service_config(std::string_view text, std::string_view gateway) {
  // Comes first so that an oversized text is never parsed.
  if (text.size() > kServiceConfigLimit) {
    return ConfigRefusal{"", "the configuration is larger than " + std::to_string(kServiceConfigLimit) + " bytes"};
  }
  // The JSON library skips a leading byte-order mark by itself, so it has to be looked for here.
  if (starts_with(text, "\xEF\xBB\xBF")) return ConfigRefusal{"", "the configuration is not valid JSON: a byte-order mark"};
  NameRules names;
  // The last two arguments demand that nothing follows the value, as in "{} {}", and that comments
  // are errors.
  if (!json::sax_parse(text, &names, json::input_format_t::json, true, false) || names.refusal) {
    return names.refusal ? names.refusal : ConfigRefusal{"", "the configuration is not valid JSON"};
  }
  // Parsed without exceptions: a failure comes back as a discarded value. The parse keeps a single
  // member per name, which is why repeated names had to be found by NameRules beforehand.
  json config = json::parse(text, nullptr, false, false);
  if (config.is_discarded()) return ConfigRefusal{"", "the configuration is not valid JSON"};
  return check_service_config_document(config, gateway);
}

// Works on a copy and returns it unchanged as soon as a step on the way to
// experimental.cache_file.path is missing or has another type; judging such a document is left to
// the check.
json to_service_form(const json& config) {
  json out = config;
  if (!out.is_object()) return out;
  auto experimental = out.find("experimental");
  if (experimental == out.end() || !experimental->is_object()) return out;
  auto cache = experimental->find("cache_file");
  if (cache == experimental->end() || !cache->is_object()) return out;
  auto path = cache->find("path");
  if (path == cache->end() || !path->is_string()) return out;
  const std::string& text = path->get_ref<const std::string&>();
  // Both separators count, so the text after the last one is the file name on either platform.
  // text refers into the very value being replaced; the new text is built in full before it is
  // assigned.
  const auto cut = text.find_last_of("/\\");
  *path = cut == std::string::npos ? text : text.substr(cut + 1);
  return out;
}

}  // namespace tavrix::core::tun
