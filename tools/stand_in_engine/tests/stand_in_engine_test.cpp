// The engine executable driven as a child process, the way the application drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "engine_process.hpp"
#include "loopback_peers.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::test {
namespace {

using nlohmann::json;

// Tests the engine from outside: each case writes a configuration to a temporary directory, spawns
// the executable on it, and judges exit codes, log lines, HTTP replies and proxied bytes.
// `app_like_config` is the common starting point, which cases edit by array index. `check_text`
// covers one-shot `check` runs, while `RunningEngine` keeps a `run` alive and learns its ports
// from the log, so `started()` must succeed before its `get` helpers or ports are used.
// Environment variables choose delays, failure modes and stream behaviour per process.
constexpr const char* kSecret = "0123456789abcdef01234567";
const std::string kHongKong = "\xe9\xa6\x99\xe6\xb8\xaf 01";  // "香港 01"
// The same UTF-8 bytes as `kHongKong`, percent-encoded for use in a request path, with %20 for the
// space.
const std::string kHongKongPath = "%E9%A6%99%E6%B8%AF%2001";

// A configuration shaped like the ones the application writes: a TUN inbound the engine leaves
// alone, the mixed inbound, the control interface, the node group and its members.
json app_like_config(std::uint16_t mixed_port = 0, std::uint16_t control_port = 0) {
  // Tests address entries by position, so the order matters: outbounds 0 to 5 are direct,
  // ExitGateway, auto, A, B and the Hong Kong node; inbound 1 is the mixed one; rule 1 is the
  // sniff action. New entries belong at the end. With port 0 the real ports are known only from
  // the engine's log.
  return json{
      {"log", {{"disabled", false}, {"level", "info"}, {"timestamp", false}}},
      {"inbounds",
       {{{"tag", "tun"}, {"type", "tun"}, {"address", {"172.19.0.1/30"}}, {"stack", "gvisor"}},
        {{"tag", "mixed"}, {"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port},
         {"set_system_proxy", false}}}},
      {"dns",
       {{"servers", {{{"tag", "system"}, {"type", "udp"}, {"server", "198.51.100.53"}, {"server_port", 53}},
                     {{"tag", "local"}, {"type", "local"}}}}}},
      {"route",
       {{"rules", {{{"clash_mode", "Global"}, {"outbound", "ExitGateway"}}, {{"action", "sniff"}}}},
        {"rule_set", {{{"tag", "geoip-cn"}, {"type", "local"}, {"format", "binary"}, {"path", "geoip-cn.srs"}}}},
        {"final", "ExitGateway"}}},
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(control_port)}, {"secret", kSecret}}},
        {"cache_file", {{"enabled", true}}}}},
      {"outbounds",
       {{{"tag", "direct"}, {"type", "direct"}},
        {{"tag", "ExitGateway"}, {"type", "selector"}, {"outbounds", {"auto", "A", "B", kHongKong}}},
        {{"tag", "auto"}, {"type", "urltest"}, {"outbounds", {"A", "B", kHongKong}}},
        {{"tag", "A"}, {"type", "vmess"}, {"server", "198.51.100.7"}},
        {{"tag", "B"}, {"type", "trojan"}, {"server", "198.51.100.8"}},
        {{"tag", kHongKong}, {"type", "shadowsocks"}, {"server", "198.51.100.9"}}}}};
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  auto path = dir.path() / name;
  // The stream on the next line is a temporary, closed at the end of its statement, so the file is
  // complete before a child opens it.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::uint16_t port_in(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::string bearer(const std::string& secret = kSecret) { return "Authorization: Bearer " + secret; }

// A running engine with its control and proxy ports read from its own start-up lines.
class RunningEngine {
 public:
  explicit RunningEngine(const json& config, std::map<std::string, std::string> env = {})
      : path_(write_file(dir_, "config.json", config.dump())),
        process_({"run", "-c", path_, "--disable-color"}, std::move(env)) {}

  // Waits for "sing-box started" and reads the ports; false when the engine did not start.
  bool started() {
    // An engine that fails to start closes its output, which ends this wait early instead of after
    // the full patience.
    auto line = process_.wait_for_err("sing-box started");
    if (!line) return false;
    // Looks only at lines collected so far. A listener announced after the start line may be
    // missed and its port stays 0; such tests wait for the line themselves.
    for (const auto& l : process_.err_lines()) {
      if (l.find("restful api listening at") != std::string::npos) control_port_ = port_in(l);
      if (l.find("inbound/mixed[mixed]: tcp server started at") != std::string::npos) mixed_port_ = port_in(l);
    }
    return true;
  }
  std::uint16_t control_port() const { return control_port_; }
  std::uint16_t mixed_port() const { return mixed_port_; }
  EngineProcess& process() { return process_; }
  const std::string& config_path() const { return path_; }

  HttpReply get(const std::string& target) { return http_request(control_port_, "GET", target, {bearer()}); }
  // Parsing without exceptions yields a discarded value for a bad body, so a failure shows up in
  // the caller's expectation rather than as a throw.
  json get_json(const std::string& target) { return json::parse(get(target).body, nullptr, false); }

 private:
  // The order of these three members matters. The directory must exist before the file is written,
  // and the file before the process starts; on destruction the process is killed first and the
  // directory goes last.
  TempDir dir_;
  std::string path_;
  EngineProcess process_;
  std::uint16_t control_port_ = 0;
  std::uint16_t mixed_port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// version and check

TEST(StandInEngineVersion, FirstLineCarriesTheVersionAsItsThirdWord) {
  // The first run has no override and must report the built-in version; the second must report the
  // one from its environment.
  for (const auto& [env, expected] : std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{}, TAVRIX_STANDIN_ENGINE_VERSION}, {{{"TAVRIX_STANDIN_VERSION", "1.99.7-test"}}, "1.99.7-test"}}) {
    EngineProcess p({"version"}, env);
    // Both streams have ended when this returns, so `out` is complete before it is examined.
    auto [out, err] = p.wait_for_output();
    auto status = p.wait();
    EXPECT_TRUE(status.exited && status.code == 0);
    std::istringstream first(out.substr(0, out.find('\n')));
    std::string w1, w2, w3;
    first >> w1 >> w2 >> w3;
    EXPECT_EQ(w1 + " " + w2, "sing-box version");
    EXPECT_EQ(w3, expected);
    // The environment section must be set off from the first line by a blank line.
    EXPECT_NE(out.find("\n\nEnvironment: "), std::string::npos) << out;
  }
}

// Runs `check` on a text (empty: a file that does not exist); exit code and standard error.
std::pair<int, std::string> check_text(const std::string& text, const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  // Empty text selects a path that is never written, which is how a case asks for a missing file.
  std::string path = text.empty() ? (dir.path() / "absent.json").string() : write_file(dir, "c.json", text);
  EngineProcess p({"check", "-c", path}, env);
  auto [out, err] = p.wait_for_output();
  auto status = p.wait();
  // A child killed by a signal gives -1, which matches neither the 0 nor the 1 that the tests
  // expect.
  return {status.exited ? status.code : -1, err};
}

// One configuration for each kind of refusal the engine's `check` makes, each a small edit of a
// configuration the engine accepts.
TEST(StandInEngineCheck, RefusesWhatTheEngineRefusesAndNamesThePlace) {
  // Each edit receives its own fresh copy of the base configuration, so cases do not affect one
  // another and can be added or reordered freely.
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string error;  // empty: accepted
  };
  // Expected errors are fragments searched for within the output. Those that start with a path,
  // such as "outbounds[3]", also pin the place and depend on the order of entries in
  // `app_like_config`.
  const std::vector<Case> cases = {
      {"the application's shape", [](json&) {}, ""},
      {"a naive node", [](json& c) { c["outbounds"].push_back({{"tag", "N"}, {"type", "naive"}, {"server", "203.0.113.5"}, {"server_port", 443}}); }, ""},
      {"a WireGuard endpoint", [](json& c) {
         // The outermost braces make a JSON array and the next pair its single object; with one
         // level fewer, `endpoints` would be an object.
         c["endpoints"] = {{{"tag", "wg"}, {"type", "wireguard"}, {"address", {"10.0.0.2/32"}}, {"private_key", "k"},
                            {"peers", {{{"address", "203.0.113.6"}, {"port", 51820}, {"public_key", "p"}, {"allowed_ips", {"0.0.0.0/0"}}}}}}};
       }, ""},
      {"a DNS server by host name with a resolver", [](json& c) {
         // "local" is the tag of a DNS server already in the base configuration. The later case
         // with the same kind of host name but no resolver is refused.
         c["dns"]["servers"].push_back({{"tag", "doh"}, {"type", "https"}, {"server", "dns.example"}, {"domain_resolver", "local"}});
       }, ""},
      {"an unknown member of the document", [](json& c) { c["x"] = 1; }, "json: unknown field \"x\""},
      {"an unknown member of a node", [](json& c) { c["outbounds"][3]["colour"] = "red"; }, "outbounds[3]: json: unknown field \"colour\""},
      {"an unknown member deep in TLS", [](json& c) { c["outbounds"][4]["tls"] = {{"enabled", true}, {"sni", "b.example"}}; },
       "outbounds[4].tls: json: unknown field \"sni\""},
      {"an unknown member of a rule", [](json& c) { c["route"]["rules"][0]["domains"] = {"a.example"}; }, "route.rules[0]: json: unknown field \"domains\""},
      {"a member of another action", [](json& c) { c["route"]["rules"][1]["method"] = "drop"; }, "route.rules[1]: json: unknown field \"method\""},
      {"an unknown member of a DNS server", [](json& c) { c["dns"]["servers"][0]["address"] = "198.51.100.1"; }, "dns.servers[0]: json: unknown field \"address\""},
      {"an unknown member of a rule set", [](json& c) { c["route"]["rule_set"][0]["detour"] = "direct"; }, "route.rule_set[0]: json: unknown field \"detour\""},
      {"an unknown member of the TUN inbound", [](json& c) { c["inbounds"][0]["mtu_size"] = 1500; }, "inbounds[0]: json: unknown field \"mtu_size\""},
      {"an unknown member of http_clients", [](json& c) { c["http_clients"] = {{{"tag", "h"}, {"proxy", "x"}}}; }, "http_clients[0]: json: unknown field \"proxy\""},
      {"a removed outbound type: wireguard", [](json& c) { c["outbounds"].push_back({{"tag", "W"}, {"type", "wireguard"}}); }, "use WireGuard endpoint instead"},
      {"a removed outbound type: shadowsocksr", [](json& c) { c["outbounds"].push_back({{"tag", "R"}, {"type", "shadowsocksr"}}); }, "ShadowsocksR is deprecated"},
      {"a removed outbound type: dns", [](json& c) { c["outbounds"].push_back({{"tag", "D"}, {"type", "dns"}}); }, "use rule actions instead"},
      {"an unknown outbound type", [](json& c) { c["outbounds"][3]["type"] = "teleport"; }, "unknown outbound type: teleport"},
      {"an unknown inbound type", [](json& c) { c["inbounds"][0]["type"] = "teleport"; }, "unknown inbound type: teleport"},
      {"an unknown transport", [](json& c) { c["outbounds"][3]["transport"] = {{"type", "pigeon"}}; }, "unknown transport type: pigeon"},
      {"a legacy DNS server", [](json& c) { c["dns"]["servers"][0] = {{"tag", "legacy"}, {"address", "tls://1.1.1.1"}}; }, "legacy DNS server"},
      {"dns.fakeip", [](json& c) { c["dns"]["fakeip"] = {{"enabled", true}}; }, "dns.fakeip: legacy fakeip"},
      {"a scheme in a UDP server", [](json& c) { c["dns"]["servers"][0]["server"] = "tls://1.1.1.1"; }, "missing domain resolver for domain server address"},
      {"a host name without resolver", [](json& c) { c["dns"]["servers"][0]["server"] = "dns.example"; }, "missing domain resolver"},
      {"a legacy inbound field", [](json& c) { c["inbounds"][1]["sniff"] = true; }, "inbounds[1].sniff: legacy inbound fields"},
      {"inbound domain_strategy", [](json& c) { c["inbounds"][1]["domain_strategy"] = "ipv4_only"; }, "inbounds[1].domain_strategy: legacy inbound fields"},
      {"TUN inet4_address", [](json& c) { c["inbounds"][0]["inet4_address"] = "172.19.0.1/30"; }, "inbounds[0].inet4_address: legacy tun address"},
      {"TUN gso", [](json& c) { c["inbounds"][0]["gso"] = true; }, "inbounds[0].gso: GSO option"},
      {"a geoip rule item", [](json& c) { c["route"]["rules"][0]["geoip"] = "cn"; }, "route.rules[0].geoip: geoip database"},
      {"a geosite rule item in DNS", [](json& c) { c["dns"]["rules"] = {{{"geosite", "cn"}, {"server", "system"}}}; }, "dns.rules[0].geosite: geosite database"},
      {"legacy ECH fields", [](json& c) {
         // The old option sits two levels below the node, so the expected path must spell out both
         // `tls` and `ech`.
         c["outbounds"][4]["tls"] = {{"enabled", true}, {"ech", {{"enabled", true}, {"dynamic_record_sizing_disabled", true}}}};
       }, "outbounds[4].tls.ech.dynamic_record_sizing_disabled: legacy ECH options"},
      {"an unknown log level", [](json& c) { c["log"]["level"] = "loud"; }, "log.level: unknown log.level: loud"},
      {"an unknown domain strategy", [](json& c) { c["outbounds"][3]["domain_strategy"] = "ipv5_only"; }, "unknown domain_strategy: ipv5_only"},
      {"an unknown rule action", [](json& c) { c["route"]["rules"][1]["action"] = "explode"; }, "unknown route rule action: explode"},
      {"an unknown DNS rule action", [](json& c) { c["dns"]["rules"] = {{{"domain", "a.example"}, {"action", "explode"}}}; }, "unknown dns rule action: explode"},
      {"an unknown reject method", [](json& c) { c["route"]["rules"][1]["method"] = "shout"; c["route"]["rules"][1]["action"] = "reject"; }, "unknown reject method: shout"},
      {"an IP range beyond its family", [](json& c) { c["route"]["rules"][0]["ip_cidr"] = {"192.0.2.0/33"}; }, "route.rules[0].ip_cidr[0]: parse prefix 192.0.2.0/33"},
      {"a rule address that is no address", [](json& c) { c["route"]["rules"][0]["ip_cidr"] = "not-an-ip"; }, "parse prefix not-an-ip"},
      {"a TUN address that is no prefix", [](json& c) { c["inbounds"][0]["address"] = {"172.19.0.1"}; }, "inbounds[0].address[0]: netip.ParsePrefix"},
      {"a listen address that is no address", [](json& c) { c["inbounds"][1]["listen"] = "localhost.example"; }, "inbounds[1].listen: ParseAddr"},
      {"a port out of range", [](json& c) { c["inbounds"][1]["listen_port"] = 70000; }, "cannot unmarshal number 70000 into Go value of type uint16"},
      {"a text where a number belongs", [](json& c) { c["inbounds"][1]["listen_port"] = "6789"; }, "cannot unmarshal string into Go value of type uint16"},
      {"a duration that is none", [](json& c) { c["outbounds"][2]["interval"] = "soon"; }, "time: invalid duration \"soon\""},
      {"a duplicate tag", [](json& c) { c["outbounds"].push_back({{"tag", "auto"}, {"type", "vmess"}}); }, "duplicate outbound/endpoint tag: auto"},
      {"a group without members", [](json& c) { c["outbounds"][2]["outbounds"] = json::array(); }, "outbound/urltest[auto]: missing tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = app_like_config();
    c.edit(config);
    auto [code, err] = check_text(config.dump());
    // Acceptance is also silent: a warning on standard error would fail the case even with exit
    // code 0.
    if (c.error.empty()) {
      EXPECT_EQ(code, 0) << err;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(code, 1);
      // The prefix and the reason are searched separately because the path of the temporary file,
      // which changes from run to run, may stand between them.
      EXPECT_NE(err.find("FATAL[0000] decode config at "), std::string::npos) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

// What the engine finds only when it starts passes `check` and fails `run` with one clear line.
TEST(StandInEngineCheck, StartTimeFaultsPassCheckAndFailRun) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string error;
  };
  // These edits are well formed on their own and go wrong only in what they refer to or ask for: a
  // name that is missing, A and B detouring through each other, or a feature that cannot be
  // started.
  const std::vector<Case> cases = {
      {"a detour to no outbound", [](json& c) { c["outbounds"][3]["detour"] = "gone"; }, "dependency[gone] not found for outbound[A]"},
      {"a detour loop", [](json& c) { c["outbounds"][3]["detour"] = "B"; c["outbounds"][4]["detour"] = "A"; }, "circular outbound dependency"},
      {"a group member that does not exist", [](json& c) { c["outbounds"][1]["outbounds"].push_back("Z"); }, "outbound not found: Z"},
      {"a selector default outside its members", [](json& c) { c["outbounds"][1]["default"] = "direct"; }, "default outbound not found: direct"},
      {"route.final naming nothing", [](json& c) { c["route"]["final"] = "nowhere"; }, "default outbound not found: nowhere"},
      {"dns.final naming nothing", [](json& c) { c["dns"]["final"] = "nowhere"; }, "default DNS server not found: nowhere"},
      {"an unknown TUN stack", [](json& c) { c["inbounds"][0]["stack"] = "lwip"; }, "start inbound/tun[tun]: unknown stack: lwip"},
      {"default_http_client naming nothing", [](json& c) { c["route"]["default_http_client"] = "h"; }, "default http client not found: h"},
      {"inbound users (not served by the stand-in)", [](json& c) {
         // The configuration format allows users on the inbound, so `check` must still accept
         // this; the refusal belongs to the start.
         c["inbounds"][1]["users"] = {{{"username", "u"}, {"password", "p"}}};
       }, "inbound users are not served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = app_like_config();
    c.edit(config);
    // First half of the pair: the same document must pass `check` before `run` is shown to refuse
    // it.
    auto [code, err] = check_text(config.dump());
    EXPECT_EQ(code, 0) << err;
    RunningEngine engine(config);
    // Needs no signal, since the engine is expected to give up by itself. The call has no time
    // limit, so an engine that started after all would block the test here.
    auto status = engine.process().wait();
    EXPECT_TRUE(status.exited && status.code == 1);
    // Works after the child was reaped: the readers keep what it printed, and the search ends with
    // the output.
    auto line = engine.process().wait_for_err("FATAL");
    // The lines below dereference the result, so the test has to stop here when there is none.
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("FATAL[0000] start service: "), std::string::npos) << *line;
    EXPECT_NE(line->find(c.error), std::string::npos) << *line;
  }
}

TEST(StandInEngineCheck, ReadingFaultsAndTestControls) {
  struct Case {
    std::string name;
    std::string text;  // empty: the file does not exist
    std::map<std::string, std::string> env;
    bool ok;
    std::string error;
  };
  json told_to_fail = app_like_config();
  // A switch inside the configuration itself, so this case needs no environment variable, unlike
  // the one that sets TAVRIX_STANDIN_CHECK.
  told_to_fail["x_stand_in"] = {{"fail_check", true}};
  // The broken texts separate three stages: a file that cannot be read, text that is not JSON, and
  // valid JSON whose top level is not an object.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}, true, ""},
      {"missing file", "", {}, false, "read config at"},
      {"not JSON", "{\"log\": ", {}, false, "decode config at"},
      {"not an object", "[1, 2]", {}, false, "configuration must be a JSON object"},
      {"told to fail", app_like_config().dump(), {{"TAVRIX_STANDIN_CHECK", "fail"}}, false, "TAVRIX_STANDIN_CHECK"},
      {"told to fail by x_stand_in", told_to_fail.dump(), {}, false, "x_stand_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, err] = check_text(c.text, c.env);
    EXPECT_EQ(code, c.ok ? 0 : 1);
    if (c.ok) {
      EXPECT_EQ(err, "");
    } else {
      // Only the severity is common to these cases; a missing file says "read config at" where bad
      // JSON says "decode config at".
      EXPECT_NE(err.find("FATAL"), std::string::npos) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

// The configurations the application writes, as its builder's fixtures hold them, all pass.
TEST(StandInEngineCheck, AcceptsTheApplicationsOwnConfigurations) {
  for (const char* mode : {"mixed", "tun", "mixed-global", "tun-global"}) {
    SCOPED_TRACE(mode);
    // For "mixed" this opens "expected-mixed.json" in the fixture directory.
    std::ifstream in(std::string(TAVRIX_BUILDER_FIXTURES) + "/expected-" + mode + ".json");
    std::stringstream text;
    text << in.rdbuf();
    // An absent fixture also reads as empty text, which `check_text` would take as a request for a
    // missing file. Stopping here reports the real cause.
    ASSERT_FALSE(text.str().empty());
    auto [code, err] = check_text(text.str());
    EXPECT_EQ(code, 0) << err;
  }
}

// ---------------------------------------------------------------------------------------------
// control interface

TEST(StandInEngineControl, AnswersOnlyTheConfiguredBearerSecret) {
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  ASSERT_NE(engine.control_port(), 0);
  // The secret has 24 characters, so the near misses are its first 23 and the whole plus one more;
  // a comparison of only a prefix would let one of them through. The lower-case scheme and the
  // bare secret must be refused as well.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 401},
      {{bearer("wrong")}, 401},
      {{bearer(std::string(kSecret).substr(0, 23))}, 401},
      {{bearer(std::string(kSecret) + "0")}, 401},
      {{std::string("Authorization: bearer ") + kSecret}, 401},
      {{std::string("Authorization: ") + kSecret}, 401},
      {{bearer()}, 200},
  };
  for (const auto& [headers, status] : cases) {
    SCOPED_TRACE(headers.empty() ? "no header" : headers[0]);
    auto reply = http_request(engine.control_port(), "GET", "/version", headers);
    EXPECT_EQ(reply.status, status);
    // Refusals carry a JSON body too, so both outcomes are parsed the same way.
    json body = json::parse(reply.body, nullptr, false);
    if (status == 200) {
      EXPECT_EQ(body["version"], std::string("sing-box ") + TAVRIX_STANDIN_ENGINE_VERSION);
    } else {
      EXPECT_EQ(body["message"], "Unauthorized");
    }
  }
  // A browser's preflight carries no secret and is answered; the real request still needs it.
  auto preflight = http_request(engine.control_port(), "OPTIONS", "/logs",
                                {"Origin: tavrix://localhost", "Access-Control-Request-Method: GET",
                                 "Access-Control-Request-Headers: authorization"});
  // Sent without a bearer header on purpose: browsers do not attach one to a preflight, and a 401
  // here would block the real request.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << preflight.head;
  // The reply must name the header, or a browser would not send the secret with the request that
  // follows.
  EXPECT_NE(preflight.head.find("Authorization"), std::string::npos) << preflight.head;

  // A requested stop counts as a normal exit with code 0, not as death by signal.
  engine.process().signal(SIGTERM);
  auto status = engine.process().wait();
  EXPECT_TRUE(status.exited && status.code == 0);
}

TEST(StandInEngineControl, ListsTheConfiguredOutboundsAndSwitchesTheSelector) {
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());

  json all = engine.get_json("/proxies");
  ASSERT_TRUE(all["proxies"].is_object()) << all;
  // The interface reports display names, not the configuration's spelling: "vmess" becomes "VMess"
  // and "urltest" becomes "URLTest".
  const std::vector<std::pair<std::string, std::string>> types = {
      {"direct", "Direct"}, {"ExitGateway", "Selector"}, {"auto", "URLTest"},
      {"A", "VMess"},       {"B", "Trojan"},             {kHongKong, "Shadowsocks"}};
  for (const auto& [tag, type] : types) EXPECT_EQ(all["proxies"][tag]["type"], type) << tag;
  EXPECT_EQ(all["proxies"]["ExitGateway"]["all"], json({"auto", "A", "B", kHongKong}));
  // GLOBAL is not among the configured outbounds. Its current choice is the outbound that
  // `route.final` names.
  EXPECT_EQ(all["proxies"]["GLOBAL"]["now"], "ExitGateway");

  json group = engine.get_json("/proxies/ExitGateway");
  // The configuration sets no default, and the selector starts on its first member.
  EXPECT_EQ(group["now"], "auto");
  EXPECT_EQ(group["all"], json({"auto", "A", "B", kHongKong}));

  // `now_after` is the selection of ExitGateway after the request, even for rows whose target is
  // another outbound.
  struct Put {
    std::string target;
    std::string body;
    int status;
    std::string message;
    std::string now_after;
  };
  // Rows share one engine and run in order, so each starts from the state the previous one left.
  // The second selects B, and the four refused requests after it must leave B selected.
  const std::vector<Put> puts = {
      {"/proxies/ExitGateway", json{{"name", kHongKong}}.dump(), 204, "", kHongKong},
      {"/proxies/ExitGateway", json{{"name", "B"}}.dump(), 204, "", "B"},
      {"/proxies/ExitGateway", json{{"name", "direct"}}.dump(), 400, "Selector update error: not found", "B"},
      {"/proxies/ExitGateway", "name=A", 400, "Body invalid", "B"},
      {"/proxies/auto", json{{"name", "A"}}.dump(), 400, "Must be a Selector", "B"},
      {"/proxies/Nowhere", json{{"name", "A"}}.dump(), 404, "Resource not found", "B"},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.target + " " + p.body);
    auto reply = http_request(engine.control_port(), "PUT", p.target, {bearer(), "Content-Type: application/json"}, p.body);
    EXPECT_EQ(reply.status, p.status);
    // A successful switch answers 204 with no message to compare.
    if (!p.message.empty()) {
      EXPECT_EQ(json::parse(reply.body, nullptr, false)["message"], p.message);
    }
    // Read back through a separate request, so the check covers the stored selection and not just
    // the reply.
    EXPECT_EQ(engine.get_json("/proxies/ExitGateway")["now"], p.now_after);
  }
  // A percent-encoded tag names the node itself.
  EXPECT_EQ(engine.get_json("/proxies/" + kHongKongPath)["name"], kHongKong);
}

TEST(StandInEngineControl, DelayTestsAnswerWithoutLeavingTheMachine) {
  // Gives A a fixed delay of 120, makes B time out and the Hong Kong node fail. Tags in this
  // variable are percent-encoded as in a path.
  RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_DELAYS", "A=120,B=timeout,%E9%A6%99%E6%B8%AF%2001=error"}});
  ASSERT_TRUE(engine.started());
  // Ends in an open "timeout=", and each case appends its own value.
  const std::string url = "?url=https%3A%2F%2Fwww.example.com%2Fgenerate_204&timeout=";
  struct Case {
    std::string target;
    int status;
    json expected;
  };
  // A's delay of 120 fits a limit of 5000 but not one of 100, so the same node gives 200 and then
  // 504. A limit that is not a number is refused with 400, and an unknown node gives 404.
  const std::vector<Case> cases = {
      {"/proxies/A/delay" + url + "5000", 200, json{{"delay", 120}}},
      {"/proxies/A/delay" + url + "100", 504, json{{"message", "Timeout"}}},
      {"/proxies/B/delay" + url + "50", 504, json{{"message", "Timeout"}}},
      {"/proxies/" + kHongKongPath + "/delay" + url + "5000", 503, json{{"message", "An error occurred in the delay test"}}},
      {"/proxies/A/delay" + url + "soon", 400, json{{"message", "Body invalid"}}},
      {"/proxies/Nowhere/delay" + url + "5000", 404, json{{"message", "Resource not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = engine.get(c.target);
    EXPECT_EQ(reply.status, c.status);
    // Compares the whole body, so an extra member in the reply would fail as well.
    EXPECT_EQ(json::parse(reply.body, nullptr, false), c.expected);
  }
  // A group is measured through its current member, and the result enters its history.
  http_request(engine.control_port(), "PUT", "/proxies/ExitGateway", {bearer()}, json{{"name", "A"}}.dump());
  // ExitGateway has just been switched to A, so the group must show A's 120. Under its initial
  // member, auto, this would not test the switch.
  auto group = engine.get("/proxies/ExitGateway/delay" + url + "5000");
  EXPECT_EQ(json::parse(group.body, nullptr, false), json({{"delay", 120}}));
  EXPECT_EQ(engine.get_json("/proxies/ExitGateway")["history"][0]["delay"], 120);
}

TEST(StandInEngineControl, ModeFollowsPatchWithinTheModeList) {
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  // The current mode is reported in lower case, while the list keeps the capitals.
  EXPECT_EQ(engine.get_json("/configs")["mode"], "rule");
  EXPECT_EQ(engine.get_json("/configs")["mode-list"], json({"Rule", "Global"}));
  // Applied in order to one engine. "global" matches the list entry "Global" despite its case,
  // "Teleport" is not listed and leaves the mode at "global", and "Rule" switches back.
  const std::vector<std::pair<std::string, std::string>> patches = {
      {R"({"mode":"global"})", "global"}, {R"({"mode":"Teleport"})", "global"}, {R"({"mode":"Rule"})", "rule"}};
  for (const auto& [body, mode] : patches) {
    auto reply = http_request(engine.control_port(), "PATCH", "/configs", {bearer()}, body);
    // Even the unknown mode gets 204, so only reading the mode back shows whether it was taken.
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(engine.get_json("/configs")["mode"], mode) << body;
  }
}

// ---------------------------------------------------------------------------------------------
// mixed inbound

// Opens a tunnel through the inbound with HTTP CONNECT; answers the socket and the reply head.
std::pair<Fd, std::string> http_connect(std::uint16_t proxy, const std::string& authority) {
  Fd fd(connect_loopback(proxy));
  send_all(fd.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // Stops right after the blank line, so bytes that come through the tunnel stay in the socket for
  // the caller.
  std::string head = recv_until(fd.get(), "\r\n\r\n");
  return {std::move(fd), head};
}

// Opens a tunnel with SOCKS5 (no authentication); answers the socket and the reply code.
std::pair<Fd, int> socks5_connect(std::uint16_t proxy, const std::string& request_address) {
  Fd fd(connect_loopback(proxy));
  // Version 5, one method offered, and method 0 for no authentication. The explicit length is
  // needed because the last byte is zero and would otherwise end the string early.
  send_all(fd.get(), std::string("\x05\x01\x00", 3));
  // The proxy must answer with version 5 and method 0; otherwise -1 marks a failed handshake,
  // which no reply code can equal.
  if (recv_exact(fd.get(), 2) != std::string("\x05\x00", 2)) return {std::move(fd), -1};
  // Version 5, command 1 for CONNECT and a reserved zero. The caller supplies the rest: address
  // type, address and port.
  send_all(fd.get(), std::string("\x05\x01\x00", 3) + request_address);
  // A reply with an IPv4 address is ten bytes: four of header, four of address and two of port.
  std::string reply = recv_exact(fd.get(), 10);
  // The second byte is the reply code, 0 for success. Going through `unsigned char` keeps high
  // codes from turning negative.
  return {std::move(fd), reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1};
}

std::string port_bytes(std::uint16_t port) {
  // High byte first, as SOCKS5 requires: 443 becomes 0x01 0xBB.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

void expect_echo(const Fd& fd) {
  // The two control bytes show that the tunnel passes raw data and not just printable text.
  const std::string payload = "ping \x01\x02 through the tunnel";
  // A fatal assertion in a helper leaves only the helper; the calling test carries on with its
  // next step.
  ASSERT_TRUE(send_all(fd.get(), payload));
  EXPECT_EQ(recv_exact(fd.get(), payload.size()), payload);
}

TEST(StandInEngineInbound, TunnelsHttpConnectAndSocks5ToLoopback) {
  // Declared before the engine and therefore destroyed after it, so the echo side is there for as
  // long as the engine runs.
  EchoServer echo;
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  ASSERT_NE(engine.mixed_port(), 0);

  // The destination is given once as a literal address and once as a name, because the engine has
  // to accept both as loopback.
  for (const std::string& authority : {"127.0.0.1:" + std::to_string(echo.port()), "localhost:" + std::to_string(echo.port())}) {
    SCOPED_TRACE(authority);
    auto [fd, head] = http_connect(engine.mixed_port(), authority);
    // The first 12 characters hold the protocol version and the status code; the reason phrase is
    // left open.
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
    expect_echo(fd);
  }
  // Address type 1 is followed by the four bytes 7f 00 00 01, that is 127.0.0.1. Type 3 is
  // followed by a length byte, 9 for "localhost", and then the name. The port comes last in both.
  const std::vector<std::pair<std::string, std::string>> socks_addresses = {
      {"IPv4", std::string("\x01\x7f\x00\x00\x01", 5) + port_bytes(echo.port())},
      {"name", std::string("\x03\x09", 2) + "localhost" + port_bytes(echo.port())},
  };
  for (const auto& [name, address] : socks_addresses) {
    SCOPED_TRACE(name);
    auto [fd, code] = socks5_connect(engine.mixed_port(), address);
    EXPECT_EQ(code, 0);
    expect_echo(fd);
  }
}

TEST(StandInEngineInbound, ForwardsPlainHttpInOriginForm) {
  OneShotOrigin origin;
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  Fd fd(connect_loopback(engine.mixed_port()));
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  // A client talking to a proxy puts the full URL in the request line. The engine has to take the
  // host from it and pass on only the path and query.
  send_all(fd.get(), "GET http://" + authority + "/path?q=1 HTTP/1.1\r\nHost: " + authority +
                         "\r\nProxy-Connection: keep-alive\r\nX-Test: yes\r\n\r\n");
  // Reads until the connection closes, which the origin's "Connection: close" reply asks for.
  HttpReply reply = parse_reply(recv_all(fd.get()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  // Available by now, because the origin stores the head before it answers.
  std::string head = origin.head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /path?q=1 HTTP/1.1");
  EXPECT_NE(head.find("X-Test: yes"), std::string::npos) << head;
  // This header concerns only the hop between client and proxy, so it must not reach the origin,
  // while X-Test must.
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
}

TEST(StandInEngineInbound, RefusesDestinationsBeyondLoopbackAndClosedPorts) {
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  std::uint16_t closed_port = 0;
  { Fd probe(listen_loopback(closed_port)); }  // bound, then released: nothing listens there now

  // CONNECT to a numeric address outside loopback is refused with 403, and the next line expects
  // the same for a host name.
  EXPECT_EQ(http_connect(engine.mixed_port(), "203.0.113.10:443").second.substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(http_connect(engine.mixed_port(), "example.com:443").second.substr(0, 12), "HTTP/1.1 403");
  // The bytes cb 00 71 0a are 203.0.113.10. Reply code 2 means that the rules do not allow the
  // connection, the SOCKS5 counterpart of 403.
  EXPECT_EQ(socks5_connect(engine.mixed_port(), std::string("\x01\xcb\x00\x71\x0a", 5) + port_bytes(443)).second, 0x02);
  // Loopback is allowed, so a closed port there is a failed connection: 502 here and code 5,
  // connection refused, over SOCKS5 below.
  EXPECT_EQ(http_connect(engine.mixed_port(), "127.0.0.1:" + std::to_string(closed_port)).second.substr(0, 12),
            "HTTP/1.1 502");
  EXPECT_EQ(socks5_connect(engine.mixed_port(), std::string("\x01\x7f\x00\x00\x01", 5) + port_bytes(closed_port)).second,
            0x05);
  EXPECT_TRUE(engine.process().wait_for_err("this engine forwards only to loopback destinations"));
}

TEST(StandInEngineInbound, PortInUseFailsTheStartLikeTheEngine) {
  std::uint16_t taken = 0;
  // Keeps the port occupied for the whole test; a temporary would release it before the engine
  // tries to bind.
  Fd holder(listen_loopback(taken));
  RunningEngine engine(app_like_config(taken));
  // False because standard error ends without a start line.
  EXPECT_FALSE(engine.started());
  auto status = engine.process().wait();
  EXPECT_TRUE(status.exited && status.code == 1);
  auto line = engine.process().wait_for_err("FATAL");
  ASSERT_TRUE(line);
  // The message has to name the inbound and the exact address, so the expected text is built from
  // the port that was taken.
  EXPECT_NE(line->find("start inbound/mixed[mixed]: listen tcp 127.0.0.1:" + std::to_string(taken) +
                       ": bind: address already in use"),
            std::string::npos)
      << *line;
}

// ---------------------------------------------------------------------------------------------
// streams

TEST(StandInEngineStreams, LogAndTrafficStreamsFollowTheInbound) {
  EchoServer echo;
  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  // Both streams are opened before the tunnel, so its log line and its bytes fall within what they
  // report.
  ChunkStream logs(engine.control_port(), "/logs", kSecret);
  ChunkStream traffic(engine.control_port(), "/traffic", kSecret);
  EXPECT_NE(logs.head().find("Transfer-Encoding: chunked"), std::string::npos) << logs.head();

  auto first = traffic.next();
  ASSERT_TRUE(first);
  json sample = json::parse(*first, nullptr, false);
  EXPECT_TRUE(sample.contains("up") && sample.contains("down")) << *first;
  // Each sample ends with a newline, which lets a reader split the stream into lines without
  // relying on chunk boundaries.
  EXPECT_EQ(first->back(), '\n');

  {
    // The tunnel lives only in this block; its socket closes at the end, while the two streams
    // stay open.
    auto [fd, head] = http_connect(engine.mixed_port(), "127.0.0.1:" + std::to_string(echo.port()));
    expect_echo(fd);
  }
  // Every log chunk is one JSON line with the level and the text.
  bool saw_connection = false;
  // Other log lines may come first, so chunks are read until the tunnel's line appears. A quiet
  // stream ends the loop through the socket's receive timeout, which makes `next()` return nothing
  // and the assertion fail.
  while (!saw_connection) {
    auto chunk = logs.next();
    ASSERT_TRUE(chunk);
    json entry = json::parse(*chunk, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << *chunk;
    EXPECT_TRUE(entry["type"] == "info" || entry["type"] == "error" || entry["type"] == "warning");
    saw_connection = entry["payload"].get<std::string>().find("inbound connection to 127.0.0.1:" +
                                                             std::to_string(echo.port())) != std::string::npos;
  }
  // The rates soon carry the tunnel's bytes in both directions.
  std::uint64_t up = 0, down = 0;
  // Each sample covers its own moment and may be zero, and the two directions may show up in
  // different samples, so they are summed until both are above zero.
  while (up == 0 || down == 0) {
    auto chunk = traffic.next();
    ASSERT_TRUE(chunk);
    json s = json::parse(*chunk, nullptr, false);
    up += s["up"].get<std::uint64_t>();
    down += s["down"].get<std::uint64_t>();
  }
  EXPECT_GT(up, 0u);
  EXPECT_GT(down, 0u);
}

TEST(StandInEngineStreams, SplitStreamsCutALineInsideACharacter) {
  RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_SPLIT_STREAMS", "20"}});
  ASSERT_TRUE(engine.started());
  ChunkStream logs(engine.control_port(), "/logs", kSecret);
  // Selecting this node makes the engine log a line that contains multi-byte characters, which the
  // split then cuts.
  auto reply = http_request(engine.control_port(), "PUT", "/proxies/ExitGateway", {bearer()}, json{{"name", kHongKong}}.dump());
  ASSERT_EQ(reply.status, 204);
  auto head = logs.next();
  auto tail = logs.next();
  ASSERT_TRUE(head && tail);
  // The first part alone must not parse. If it did, the line would not have been cut and the test
  // would prove nothing.
  EXPECT_TRUE(json::parse(*head, nullptr, false).is_discarded()) << *head;
  // 0xE9 is the first of the three bytes e9 a6 99 that make up the first character, so the part
  // ends in an incomplete UTF-8 sequence.
  EXPECT_EQ(static_cast<unsigned char>(head->back()), 0xE9) << "the cut falls after the lead byte of the first CJK character";
  // Joining the raw bytes restores the line, which is what a reader has to do before decoding the
  // text.
  json entry = json::parse(*head + *tail, nullptr, false);
  EXPECT_EQ(entry["payload"], "outbound/selector[ExitGateway]: selected " + kHongKong);
  EXPECT_EQ(tail->back(), '\n');
}

TEST(StandInEngineStreams, LogBurstSendsNumberedLinesFirstThenFollowsTheLog) {
  RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_LOG_BURST", "2000"}});
  ASSERT_TRUE(engine.started());
  ChunkStream logs(engine.control_port(), "/logs", kSecret);
  std::string text;
  std::size_t lines = 0;
  // Counts lines rather than chunks, so it makes no difference how the burst is divided among
  // chunks.
  while (lines < 2000) {
    auto chunk = logs.next();
    ASSERT_TRUE(chunk);
    text += *chunk;
    lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The loop stops at 2000 or more; a higher count would mean that the last chunk ran past the
  // burst.
  EXPECT_EQ(lines, 2000u) << "the burst ends on a whole line";
  std::istringstream in(text);
  std::string line;
  for (std::size_t i = 1; std::getline(in, line); ++i) {
    json entry = json::parse(line, nullptr, false);
    ASSERT_EQ(entry["type"], "info") << line;
    ASSERT_TRUE(entry["payload"].get<std::string>().starts_with("burst line " + std::to_string(i) + " of 2000: ")) << line;
  }
  // Then the live log as usual.
  ASSERT_EQ(http_request(engine.control_port(), "PUT", "/proxies/ExitGateway", {bearer()}, json{{"name", kHongKong}}.dump()).status, 204);
  // The next chunk after the burst has to be this selection, which shows that nothing else was
  // queued in between.
  auto next = logs.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(*next, nullptr, false)["payload"], "outbound/selector[ExitGateway]: selected " + kHongKong);
}

// ---------------------------------------------------------------------------------------------
// process behaviour

TEST(StandInEngineProcess, SignalsEndTheRunAndHangupReloads) {
  // Each signal gets its own engine, since the first one ends the process it is sent to.
  for (int sig : {SIGTERM, SIGINT}) {
    RunningEngine engine(app_like_config());
    ASSERT_TRUE(engine.started());
    engine.process().signal(sig);
    auto status = engine.process().wait();
    EXPECT_TRUE(status.exited && status.code == 0) << "signal " << sig;
  }

  RunningEngine engine(app_like_config());
  ASSERT_TRUE(engine.started());
  // A configuration that does not load leaves the running one in place.
  std::ofstream(engine.config_path(), std::ios::trunc) << "{ broken";
  engine.process().signal(SIGHUP);
  // Waiting for this message makes sure that the reload was tried and refused before the next line
  // asks whether the old service still answers.
  ASSERT_TRUE(engine.process().wait_for_err("reload service: decode config at"));
  EXPECT_EQ(engine.get("/version").status, 200);

  json changed = app_like_config();
  // The new node needs both edits: the outbound itself, and its tag among the members of
  // ExitGateway at index 1.
  changed["outbounds"].push_back({{"tag", "C"}, {"type", "hysteria2"}});
  changed["outbounds"][1]["outbounds"].push_back("C");
  std::ofstream(engine.config_path(), std::ios::trunc) << changed.dump();
  std::size_t first_start = 0;
  // Records where the first start line stands, so the searches below can begin after it and not
  // match the old start again.
  engine.process().wait_for_err("sing-box started", 0, &first_start);
  engine.process().signal(SIGHUP);
  std::size_t restart = 0;
  ASSERT_TRUE(engine.process().wait_for_err("sing-box started", first_start + 1, &restart));
  std::size_t listening = 0;
  // The configuration asks for port 0, so the reloaded engine may listen on another port. The new
  // line gives it, while `engine.control_port()` still holds the one read at the first start.
  auto line = engine.process().wait_for_err("restful api listening at", first_start + 1, &listening);
  ASSERT_TRUE(line);
  auto group = json::parse(http_request(port_in(*line), "GET", "/proxies/ExitGateway", {bearer()}).body, nullptr, false);
  // C comes last in the list, where the edit appended it, and the earlier members keep their
  // order.
  EXPECT_EQ(group["all"], json({"auto", "A", "B", kHongKong, "C"}));
}

TEST(StandInEngineProcess, FailureModesChosenByEnvironment) {
  {
    // The number after the colon is the exit code the engine is told to end with.
    RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_MODE", "exit:3"}});
    auto status = engine.process().wait();
    EXPECT_TRUE(status.exited && status.code == 3);
    EXPECT_TRUE(engine.process().wait_for_err("sing-box started")) << "exits only after starting";
  }
  {
    RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_MODE", "crash"}});
    auto status = engine.process().wait();
    EXPECT_FALSE(status.exited);
    // The process must die from the signal itself; an exit with some error code would not count as
    // a crash.
    EXPECT_EQ(status.signal, SIGABRT);
  }
  {
    // A stuck engine serves nothing and outlives a polite stop.
    RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_MODE", "hang"}});
    // Signals are sent only after this line, when the engine is known to have reached the stuck
    // state rather than still being on its way there.
    ASSERT_TRUE(engine.process().wait_for_err("hanging as TAVRIX_STANDIN_MODE asks"));
    engine.process().signal(SIGTERM);
    engine.process().signal(SIGKILL);
    auto status = engine.process().wait();
    EXPECT_FALSE(status.exited);
    // Both signals were sent, SIGTERM first. That SIGKILL is the one reported shows that the
    // polite signal did not end the process.
    EXPECT_EQ(status.signal, SIGKILL);
    for (const auto& l : engine.process().err_lines()) EXPECT_EQ(l.find("started"), std::string::npos) << l;
  }
  {
    // The control port stays closed while the inbound serves.
    std::uint16_t control = 0;
    { Fd probe(listen_loopback(control)); }
    EchoServer echo;
    // The control port is fixed in advance here, because with port 0 there would be no known
    // number to find closed.
    RunningEngine engine(app_like_config(0, control), {{"TAVRIX_STANDIN_MODE", "no-control"}});
    ASSERT_TRUE(engine.started());
    // No listening line was printed before the start line, so the port keeps its initial 0.
    EXPECT_EQ(engine.control_port(), 0);
    // A refused connection gives -1, which makes the `Fd` false.
    EXPECT_FALSE(Fd(connect_loopback(control)));
    auto [fd, head] = http_connect(engine.mixed_port(), "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
  }
  {
    // The control port opens after the start line.
    RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_MODE", "slow-control:200"}});
    std::size_t started = 0, listening = 0;
    ASSERT_TRUE(engine.process().wait_for_err("sing-box started", 0, &started));
    // `started()` could miss a line that comes after the start line, so this block waits for it
    // and takes the port from there.
    auto line = engine.process().wait_for_err("restful api listening at", 0, &listening);
    ASSERT_TRUE(line);
    // Compares positions in the log: the listener has to be announced after the start.
    EXPECT_GT(listening, started);
    EXPECT_EQ(http_request(port_in(*line), "GET", "/version", {bearer()}).status, 200);
  }
  {
    // The mode file wins over the variable, so one test can change the next start's behaviour.
    TempDir dir;
    std::string mode_file = write_file(dir, "mode", "exit:7\n");
    // File and variable ask for different codes, 7 and 5, so the exit status shows which one was
    // followed. The file's trailing newline must not spoil the value.
    RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_MODE", "exit:5"}, {"TAVRIX_STANDIN_MODE_FILE", mode_file}});
    auto status = engine.process().wait();
    EXPECT_TRUE(status.exited && status.code == 7);
  }
  {
    // An unknown mode must end the run with an error; if it were ignored, a mistyped mode would
    // let a test pass against a normal engine.
    RunningEngine engine(app_like_config(), {{"TAVRIX_STANDIN_MODE", "explode"}});
    auto status = engine.process().wait();
    EXPECT_TRUE(status.exited && status.code == 1);
    EXPECT_TRUE(engine.process().wait_for_err("TAVRIX_STANDIN_MODE: cannot understand"));
  }
}

}  // namespace
}  // namespace tavrix::test
