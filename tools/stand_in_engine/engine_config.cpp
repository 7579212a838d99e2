/*
 * Turns a JSON engine configuration into an EngineConfig, stopping at the first problem and
 * returning its text through Result. Loading from a path decodes the file strictly and then passes
 * the document to read_engine_config, while parse_engine_config gets there straight from text. The
 * section readers run in a fixed order: log, inbounds, outbounds together with endpoints,
 * start-time references, the final route, then the control API. Later steps rely on shapes that
 * earlier ones have proved, so that order matters. The steps share no state beyond the document
 * and the config being filled.
 */
#include "engine_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "engine_schema.hpp"
#include "util/u8path.hpp"

namespace tavrix::standin {

namespace {

using nlohmann::json;
using util::error;
using util::Result;

// A type listed here is accepted, not necessarily served: read_inbounds sets the served flag for
// just mixed, socks and http.
constexpr std::array kInboundTypes = {
    "direct", "mixed",     "socks", "http",   "shadowsocks", "vmess",  "trojan",   "naive", "hysteria",
    "shadowtls", "tuic", "hysteria2", "vless", "anytls", "tun", "redirect", "tproxy"};
constexpr std::array kOutboundTypes = {
    "direct", "block",    "dns",       "selector", "urltest", "socks",     "http",
    "shadowsocks", "vmess", "trojan", "wireguard", "hysteria", "vless", "shadowtls",
    "tuic",   "hysteria2", "anytls",  "tor",      "ssh",     "shadowsocksr"};
// Kept apart from kOutboundTypes because the section decides which list applies: wireguard passes
// in either section, tailscale only under endpoints.
constexpr std::array kEndpointTypes = {"wireguard", "tailscale"};

// N is deduced, so one helper covers lists of different lengths. Comparing through string_view
// matches the characters rather than the pointers.
template <std::size_t N>
bool known(const std::array<const char*, N>& list, std::string_view type) {
  return std::any_of(list.begin(), list.end(), [&](const char* t) { return type == t; });
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char from non-ASCII text can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A JSON member that must be of one kind when present.
template <class Check>
Result<const json*> member(const json& obj, const char* key, Check is_kind, std::string_view where,
                           std::string_view kind) {
  auto it = obj.find(key);
  // An absent key and an explicit null are the same case: success holding a null pointer. Callers
  // must therefore test the Result first and the pointer second.
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!is_kind(*it)) return error(fmt::format("{}.{}: expected {}", where, key, kind));
  // Points into obj, so the result is usable only while the document lives and stays unmodified.
  return &*it;
}

// Missing, null and "" all come back as an empty string, so callers use empty() to mean "not set".
// Only a value of another kind is an error.
Result<std::string> string_member(const json& obj, const char* key, std::string_view where) {
  auto m = member(obj, key, [](const json& j) { return j.is_string(); }, where, "a string");
  if (!m) return error(m.error());
  return *m == nullptr ? std::string() : (*m)->get<std::string>();
}

// Absent or null reads as false; strings and numbers such as "true" or 1 are rejected, not
// converted.
Result<bool> bool_member(const json& obj, const char* key, std::string_view where) {
  auto m = member(obj, key, [](const json& j) { return j.is_boolean(); }, where, "a boolean");
  if (!m) return error(m.error());
  return *m != nullptr && (*m)->get<bool>();
}

// A list of texts; a single text counts as a list of one, as the engine reads such members.
Result<std::vector<std::string>> string_list(const json& obj, const char* key, std::string_view where) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return out;
  }
  if (!it->is_array()) return error(fmt::format("{}.{}: expected a list of strings", where, key));
  for (const auto& v : *it) {
    // One element that is not a string, null included, fails the whole list instead of being
    // skipped.
    if (!v.is_string()) return error(fmt::format("{}.{}: expected a list of strings", where, key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Returns 0 when the port is absent or null, which callers cannot tell from a written 0. A float
// such as 80.0 is refused, since only JSON integers count.
Result<std::uint16_t> port_member(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::uint16_t{0};
  if (!it->is_number_integer()) return error(fmt::format("{}.{}: expected a port number", where, key));
  // Read as 64 bits wide so the range test sees the real number: 65616 is reported as out of
  // range, where a direct 16-bit read would turn it into 80.
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > 65535) return error(fmt::format("{}.{}: port out of range: {}", where, key, v));
  return static_cast<std::uint16_t>(v);
}

// The error_code overload reports bad text without throwing. Host names fail, and so does a
// bracketed IPv6 address, so callers strip the brackets first.
bool is_ip_literal(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

Result<LogOptions> read_log(const json& doc) {
  LogOptions out;
  auto it = doc.find("log");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) return error("log: expected an object");
  auto disabled = bool_member(*it, "disabled", "log");
  if (!disabled) return error(disabled.error());
  auto timestamp = bool_member(*it, "timestamp", "log");
  if (!timestamp) return error(timestamp.error());
  auto level = string_member(*it, "level", "log");
  if (!level) return error(level.error());
  auto output = string_member(*it, "output", "log");
  if (!output) return error(output.error());
  out.disabled = *disabled;
  out.timestamp = *timestamp;
  out.output = *output;
  // With no level given, the default that LogOptions carries stays in place.
  if (!level->empty()) {
    auto parsed = parse_level(*level);
    if (!parsed) return error(fmt::format("log.level: unknown log level: {}", *level));
    out.level = *parsed;
  }
  return out;
}

// Validates every inbound, including types that are not served, and keeps them in document order.
// Messages name the position, as in inbounds[2], because a tag may be missing.
Result<std::vector<InboundSpec>> read_inbounds(const json& doc) {
  std::vector<InboundSpec> out;
  auto it = doc.find("inbounds");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return error("inbounds: expected a list");
  std::set<std::string> tags;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& in = (*it)[i];
    std::string where = fmt::format("inbounds[{}]", i);
    if (!in.is_object()) return error(fmt::format("{}: expected an object", where));
    auto type = string_member(in, "type", where);
    if (!type) return error(type.error());
    if (type->empty()) return error(fmt::format("{}: missing inbound type", where));
    if (!known(kInboundTypes, *type)) return error(fmt::format("{}: unknown inbound type: {}", where, *type));
    auto tag = string_member(in, "tag", where);
    if (!tag) return error(tag.error());
    InboundSpec spec;
    spec.type = *type;
    spec.tag = *tag;
    // Untagged inbounds are exempt, so several may coexist; insert().second is false only when a
    // non-empty tag was seen before.
    if (!spec.tag.empty() && !tags.insert(spec.tag).second)
      return error(fmt::format("duplicate inbound tag: {}", spec.tag));
    auto listen = string_member(in, "listen", where);
    if (!listen) return error(listen.error());
    // Applies to all inbound types. Only IP literals pass, so "localhost" is refused here although
    // external_controller allows it.
    if (!listen->empty() && !is_ip_literal(*listen))
      return error(fmt::format("{}.listen: ParseAddr(\"{}\"): not an IP address", where, *listen));
    auto port = port_member(in, "listen_port", where);
    if (!port) return error(port.error());
    spec.listen = *listen;
    spec.listen_port = *port;
    // Only served inbounds need a listen address and must have no users; the others are recorded
    // with served set to false.
    spec.served = spec.type == "mixed" || spec.type == "socks" || spec.type == "http";
    if (spec.served) {
      if (spec.listen.empty()) return error(fmt::format("{}: missing listen address", where));
      auto users = in.find("users");
      // Absent, null and an empty list all mean no users. Anything else, even an empty object,
      // stops the load rather than running the inbound without the users it asks for.
      if (users != in.end() && !users->is_null() && !(users->is_array() && users->empty()))
        return error(fmt::format("start inbound/{}[{}]: inbound users are not served by this stand-in", spec.type, spec.tag));
    }
    out.push_back(std::move(spec));
  }
  return out;
}

// Reads both sections into one list with one tag namespace, outbounds first. Group members are
// resolved only after both loops, so a group may name an outbound defined later or an endpoint.
Result<std::vector<OutboundSpec>> read_outbounds(const json& doc) {
  std::vector<OutboundSpec> out;
  std::set<std::string> tags;
  for (const char* section : {"outbounds", "endpoints"}) {
    bool endpoints = std::string_view(section) == "endpoints";
    auto it = doc.find(section);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_array()) return error(fmt::format("{}: expected a list", section));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& ob = (*it)[i];
      std::string where = fmt::format("{}[{}]", section, i);
      if (!ob.is_object()) return error(fmt::format("{}: expected an object", where));
      auto type = string_member(ob, "type", where);
      if (!type) return error(type.error());
      if (type->empty()) return error(fmt::format("{}: missing type", where));
      bool ok = endpoints ? known(kEndpointTypes, *type) : known(kOutboundTypes, *type);
      if (!ok)
        return error(fmt::format("{}: unknown {} type: {}", where, endpoints ? "endpoint" : "outbound", *type));
      auto tag = string_member(ob, "tag", where);
      if (!tag) return error(tag.error());
      OutboundSpec spec;
      spec.type = *type;
      // An untagged entry is named by its position in the combined list: after two outbounds, an
      // untagged first endpoint becomes "2". These names join the duplicate test too, so an
      // explicit "0" clashes with an untagged first outbound.
      spec.tag = tag->empty() ? std::to_string(out.size()) : *tag;
      if (!tags.insert(spec.tag).second) return error(fmt::format("duplicate outbound/endpoint tag: {}", spec.tag));
      if (is_group_type(spec.type)) {
        auto members = string_list(ob, "outbounds", where);
        if (!members) return error(members.error());
        if (members->empty())
          return error(fmt::format("initialize outbound/{}[{}]: missing tags", spec.type, spec.tag));
        spec.members = std::move(*members);
        if (spec.type == "selector") {
          auto def = string_member(ob, "default", where);
          if (!def) return error(def.error());
          spec.default_member = *def;
        }
      }
      out.push_back(std::move(spec));
    }
  }
  // Guarantees a non-empty result, which read_engine_config needs when it takes front() for the
  // final outbound. This entry has no members, so its absence from tags does not matter below.
  if (out.empty()) out.push_back(OutboundSpec{"direct", "direct", {}, {}});
  for (const auto& spec : out) {
    for (const auto& m : spec.members) {
      if (!tags.count(m))
        return error(fmt::format("initialize outbound/{}[{}]: outbound not found: {}", spec.type, spec.tag, m));
    }
    // The default has to be one of the selector's own members; existing elsewhere in the list is
    // not enough.
    if (!spec.default_member.empty() &&
        std::find(spec.members.begin(), spec.members.end(), spec.default_member) == spec.members.end())
      return error(fmt::format("initialize outbound/{}[{}]: default outbound not found: {}", spec.type, spec.tag,
                               spec.default_member));
  }
  return out;
}

// Appends modes in document order, descending into nested rules. Comparison ignores case and the
// first spelling wins: starting from "rule", the values "Rule", "Global" and "global" leave
// "rule", "Global". Malformed entries are skipped, not reported.
void collect_modes(const json& rules, std::vector<std::string>& modes) {
  if (!rules.is_array()) return;
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    auto m = rule.find("clash_mode");
    if (m != rule.end() && m->is_string()) {
      std::string mode = m->get<std::string>();
      bool seen = std::any_of(modes.begin(), modes.end(), [&](const std::string& x) { return lower(x) == lower(mode); });
      if (!seen && !mode.empty()) modes.push_back(mode);
    }
    auto nested = rule.find("rules");
    if (nested != rule.end()) collect_modes(*nested, modes);
  }
}

// An empty optional is a success meaning no control API: experimental, clash_api or
// external_controller is absent or empty. In that case the remaining clash_api members are not
// looked at.
Result<std::optional<ControlSpec>> read_control(const json& doc) {
  auto exp = doc.find("experimental");
  if (exp == doc.end() || exp->is_null()) return std::optional<ControlSpec>{};
  if (!exp->is_object()) return error("experimental: expected an object");
  auto api = exp->find("clash_api");
  if (api == exp->end() || api->is_null()) return std::optional<ControlSpec>{};
  if (!api->is_object()) return error("experimental.clash_api: expected an object");
  const std::string where = "experimental.clash_api";
  auto controller = string_member(*api, "external_controller", where);
  if (!controller) return error(controller.error());
  if (controller->empty()) return std::optional<ControlSpec>{};

  ControlSpec spec;
  const std::string& addr = *controller;
  // Splits at the last colon because IPv6 hosts contain colons themselves: "[::1]:9090" gives
  // "[::1]" and "9090", and the brackets come off next. ":9090" leaves an empty host, which is
  // accepted.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return error(fmt::format("{}.external_controller: missing port in address \"{}\"", where, addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host != "localhost" && !is_ip_literal(host))
    return error(fmt::format("{}.external_controller: invalid host \"{}\"", where, host));
  // The length and digit tests must come before std::stoi, which throws on empty, non-numeric or
  // oversized text. Five digits always fit an int, so "70000" reaches the range test and fails
  // there.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535)
    return error(fmt::format("{}.external_controller: invalid port \"{}\"", where, port));
  spec.host = host;
  spec.port = static_cast<std::uint16_t>(std::stoi(port));

  auto secret = string_member(*api, "secret", where);
  if (!secret) return error(secret.error());
  spec.secret = *secret;
  auto mode = string_member(*api, "default_mode", where);
  if (!mode) return error(mode.error());
  if (!mode->empty()) spec.default_mode = *mode;
  auto origins = string_list(*api, "access_control_allow_origin", where);
  if (!origins) return error(origins.error());
  // No origins, or an empty list, becomes the single wildcard "*".
  spec.allow_origins = origins->empty() ? std::vector<std::string>{"*"} : std::move(*origins);
  auto pna = bool_member(*api, "access_control_allow_private_network", where);
  if (!pna) return error(pna.error());
  spec.allow_private_network = *pna;

  // The default mode goes in first, so it heads the list and keeps its spelling when a rule names
  // it in another case. Route rules follow, then DNS rules.
  spec.modes.push_back(spec.default_mode);
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    if (auto rules = route->find("rules"); rules != route->end()) collect_modes(*rules, spec.modes);
  }
  if (auto dns = doc.find("dns"); dns != doc.end() && dns->is_object()) {
    if (auto rules = dns->find("rules"); rules != dns->end()) collect_modes(*rules, spec.modes);
  }
  return std::optional<ControlSpec>(std::move(spec));
}

// Gives "" for a missing or non-string tag, and also for an item that is not an object, since
// find() then returns end(). That matters for DNS servers and HTTP clients, whose shape no reader
// here has checked.
std::string tag_text(const json& item) {
  auto t = item.find("tag");
  return t != item.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// What the engine finds only when it starts: references that name nothing, detour loops, a TUN
// stack it does not know. `check` lets these pass, as the engine's does.
util::Status start_checks(const json& doc) {
  std::map<std::string, std::string> detours;  // outbound tag -> its detour
  std::set<std::string> tags;
  // All tags are gathered before any detour is looked up, so a detour may point forward or into
  // the other section.
  for (const char* section : {"outbounds", "endpoints"}) {
    auto list = doc.find(section);
    if (list == doc.end() || !list->is_array()) continue;
    for (const auto& ob : *list) tags.insert(tag_text(ob));
  }
  for (const char* section : {"outbounds", "endpoints"}) {
    auto list = doc.find(section);
    if (list == doc.end() || !list->is_array()) continue;
    for (const auto& ob : *list) {
      auto d = ob.find("detour");
      if (d == ob.end() || !d->is_string() || d->get<std::string>().empty()) continue;
      std::string detour = d->get<std::string>();
      if (!tags.count(detour))
        return error(fmt::format("dependency[{}] not found for outbound[{}]", detour, tag_text(ob)));
      detours[tag_text(ob)] = detour;
    }
  }
  // Follows the detours from each tag until one has none or a tag repeats. Every step adds a new
  // tag to the chain, so the walk ends. With a to b, b to c and c to b, starting at a reports "a
  // -> b -> c -> b"; a detour to itself reports "a -> a".
  for (const auto& [start, first] : detours) {
    std::vector<std::string> chain{start};
    for (auto next = detours.find(start); next != detours.end(); next = detours.find(next->second)) {
      if (std::find(chain.begin(), chain.end(), next->second) != chain.end()) {
        chain.push_back(next->second);
        std::string text;
        for (const auto& t : chain) text += (text.empty() ? "" : " -> ") + t;
        return error(fmt::format("circular outbound dependency: {}", text));
      }
      chain.push_back(next->second);
    }
  }
  if (auto dns = doc.find("dns"); dns != doc.end() && dns->is_object()) {
    std::set<std::string> servers;
    if (auto list = dns->find("servers"); list != dns->end() && list->is_array())
      for (const auto& s : *list) servers.insert(tag_text(s));
    // A missing server list leaves the set empty, so any non-empty final then fails. An empty or
    // non-string final is passed over here.
    if (auto f = dns->find("final"); f != dns->end() && f->is_string() && !f->get<std::string>().empty() &&
                                      !servers.count(f->get<std::string>()))
      return error(fmt::format("dns: default DNS server not found: {}", f->get<std::string>()));
  }
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    auto client = route->find("default_http_client");
    if (client != route->end() && client->is_string() && !client->get<std::string>().empty()) {
      std::set<std::string> clients;
      if (auto list = doc.find("http_clients"); list != doc.end() && list->is_array())
        for (const auto& c : *list) clients.insert(tag_text(c));
      if (!clients.count(client->get<std::string>()))
        return error(fmt::format("default http client not found: {}", client->get<std::string>()));
    }
  }
  if (auto list = doc.find("inbounds"); list != doc.end() && list->is_array()) {
    for (const auto& in : *list) {
      // value() throws if the item is not an object or its type is not a string. read_inbounds has
      // already refused both, so it must run before this.
      if (in.value("type", "") != "tun") continue;
      auto stack = in.find("stack");
      if (stack != in.end() && stack->is_string() && !engine_enum_has("tun.stack", stack->get<std::string>()))
        return error(fmt::format("start inbound/tun[{}]: unknown stack: {}", tag_text(in), stack->get<std::string>()));
    }
  }
  return {};
}

}  // namespace

bool is_group_type(std::string_view type) { return type == "selector" || type == "urltest"; }

Result<EngineConfig> parse_engine_config(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
  // before use. Unlike loading from a path, this route does not call decode_strictly.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return error("invalid JSON");
  return read_engine_config(doc);
}

Result<EngineConfig> read_engine_config(const nlohmann::json& doc) {
  if (!doc.is_object()) return error("configuration must be a JSON object");

  EngineConfig config;
  auto log = read_log(doc);
  if (!log) return error(log.error());
  config.log = *log;
  auto inbounds = read_inbounds(doc);
  if (!inbounds) return error(inbounds.error());
  config.inbounds = std::move(*inbounds);
  auto outbounds = read_outbounds(doc);
  if (!outbounds) return error(outbounds.error());
  config.outbounds = std::move(*outbounds);

  // Works on the raw document because detours, DNS servers, HTTP clients and TUN stacks are not
  // copied into config. It must follow the inbound and outbound readers, whose shape checks it
  // depends on.
  if (auto st = start_checks(doc); !st) return error(st.error());

  // The first outbound is the fallback when route.final is not set. Endpoints come after outbounds
  // in the list, so one is chosen here only if there are no outbounds.
  config.final_outbound = config.outbounds.front().tag;
  if (auto route = doc.find("route"); route != doc.end() && !route->is_null()) {
    if (!route->is_object()) return error("route: expected an object");
    auto final_tag = string_member(*route, "final", "route");
    if (!final_tag) return error(final_tag.error());
    if (!final_tag->empty()) {
      // Searches the parsed list rather than the document, so generated names such as "0" and the
      // implicit "direct" are valid targets.
      bool found = std::any_of(config.outbounds.begin(), config.outbounds.end(),
                               [&](const OutboundSpec& o) { return o.tag == *final_tag; });
      if (!found) return error(fmt::format("route.final: default outbound not found: {}", *final_tag));
      config.final_outbound = *final_tag;
    }
  }
  auto control = read_control(doc);
  if (!control) return error(control.error());
  config.control = std::move(*control);
  return config;
}

// Stops after syntax and strict decoding: a document returned from here may still hold a dangling
// detour or an unknown group member, which only read_engine_config reports.
Result<nlohmann::json> decode_engine_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error(fmt::format("read config at {}: open {}: {}", util::path_text(path), util::path_text(path), std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  json doc = json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) return error(fmt::format("decode config at {}: invalid JSON", util::path_text(path)));
  if (auto st = decode_strictly(doc); !st) return error(fmt::format("decode config at {}: {}", util::path_text(path), st.error()));
  return doc;
}

// The message prefix shows which stage failed: "decode config at" or "read config at" comes from
// decoding, and "start service:" is added to whatever read_engine_config rejects.
Result<EngineConfig> load_engine_config(const std::filesystem::path& path) {
  auto doc = decode_engine_config(path);
  if (!doc) return error(doc.error());
  auto config = read_engine_config(*doc);
  if (!config) return error(fmt::format("start service: {}", config.error()));
  return config;
}

}  // namespace tavrix::standin
