/*
 * Tests the configuration check from both sides. Most cases start from base(), a configuration
 * that passes, and change one thing, so that a refusal can only come from that change. Other tests
 * feed raw texts to the syntax and name rules, try single paths, and run the front end's fixture
 * files through to_service_form and the check. The fixtures are read from the folder given by
 * TAVRIX_FRONTEND_FIXTURES, which the build has to define.
 */
#include "core/tun/service_config_check.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace tavrix::core::tun {
namespace {

using json = nlohmann::json;

// A configuration the application could hand the service: a TUN inbound, a mixed inbound, the
// control API on loopback, the cache file in the run folder.
json base() {
  return json::parse(R"({
    "log": {"level": "info"},
    "inbounds": [
      {"type": "tun", "tag": "tun", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"]},
      {"type": "mixed", "tag": "mixed", "listen": "0.0.0.0", "listen_port": 7890}
    ],
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "vless", "tag": "A", "server": "203.0.113.4", "server_port": 443,
       "transport": {"type": "ws", "path": "/ws"}, "tls": {"enabled": true}}
    ],
    "dns": {"servers": [{"tag": "doh", "type": "https", "server": "198.51.100.1", "path": "/dns-query"}]},
    "route": {"rules": [{"process_path": ["C:\\Program Files\\App\\app.exe"], "outbound": "direct"}],
              "rule_set": [{"tag": "cn", "type": "remote", "format": "binary", "url": "https://example.com/cn.srs"}]},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9191", "secret": "s"},
                     "cache_file": {"enabled": true, "path": "tun-cache-rule-v2.db"}}
  })");
}

TEST(ServiceConfigCheck, RefusesEachForbiddenMemberAndTypeByName) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string member;  // the refusal names this member
  };
  // Expected members are in lower case with array indexes, as Walker builds them. The last case
  // writes "Log" and "Output" but expects "log.output"; it also erases the original "log", since
  // otherwise the name rules would refuse the pair as a duplicate before the path is looked at.
  const std::vector<Case> cases = {
      {"log output absolute", [](json& c) { c["log"]["output"] = "/etc/cron.d/x"; }, "log.output"},
      {"log output on a drive", [](json& c) { c["log"]["output"] = "C:\\Windows\\x.log"; }, "log.output"},
      {"log output leaving the run folder", [](json& c) { c["log"]["output"] = "logs/../../x.log"; }, "log.output"},
      {"log output as a device", [](json& c) { c["log"]["output"] = "NUL.txt"; }, "log.output"},
      {"log output with a trailing dot", [](json& c) { c["log"]["output"] = ".. "; }, "log.output"},
      {"cache file absolute", [](json& c) { c["experimental"]["cache_file"]["path"] = "/root/.ssh/authorized_keys"; },
       "experimental.cache_file.path"},
      {"cache file by UNC", [](json& c) { c["experimental"]["cache_file"]["path"] = "\\\\host\\share\\c.db"; },
       "experimental.cache_file.path"},
      {"a local rule set", [](json& c) { c["route"]["rule_set"][0] = {{"tag", "x"}, {"type", "local"}, {"path", "/etc/shadow"}}; },
       "route.rule_set[0].path"},
      {"a hosts DNS server", [](json& c) { c["dns"]["servers"].push_back({{"type", "hosts"}, {"tag", "h"}, {"path", {"/etc/hosts"}}}); },
       "dns.servers[1].path[0]"},
      {"a TLS key file", [](json& c) { c["outbounds"][1]["tls"]["client_key_path"] = "C:/secret.key"; },
       "outbounds[1].tls.client_key_path"},
      {"a data directory", [](json& c) { c["endpoints"] = {{{"type", "tailscale"}, {"tag", "t"}, {"state_directory", "/var/lib"}}}; },
       "endpoints[0].state_directory"},
      {"external UI", [](json& c) { c["experimental"]["clash_api"]["external_ui"] = "/"; }, "experimental.clash_api.external_ui"},
      {"external UI as the run folder", [](json& c) { c["experimental"]["clash_api"]["external_ui"] = "."; },
       "experimental.clash_api.external_ui"},
      {"a tor outbound", [](json& c) { c["outbounds"].push_back({{"type", "tor"}, {"tag", "t"}}); }, "outbounds[2].type"},
      {"a program to start", [](json& c) { c["outbounds"][1]["executable_path"] = "tor.exe"; }, "outbounds[1].executable_path"},
      {"program arguments", [](json& c) { c["outbounds"][1]["extra_args"] = {"-f"}; }, "outbounds[1].extra_args"},
      {"a torrc", [](json& c) { c["outbounds"][1]["torrc"] = {{"ControlPort", "9051"}}; }, "outbounds[1].torrc"},
      {"ACME in an inbound", [](json& c) { c["inbounds"][1]["tls"] = {{"enabled", true}, {"acme", {{"domain", {"a.example"}}}}}; },
       "inbounds[1].tls.acme"},
      {"an ACME provider", [](json& c) { c["certificate_providers"] = {{{"type", "acme"}, {"tag", "a"}}}; },
       "certificate_providers[0].type"},
      {"a service", [](json& c) { c["services"] = {{{"type", "resolved"}, {"tag", "r"}}}; }, "services[0]"},
      {"a masquerade serving files", [](json& c) { c["inbounds"][1]["masquerade"] = "file:///srv"; }, "inbounds[1].masquerade"},
      {"a network namespace", [](json& c) { c["inbounds"][1]["netns"] = "other"; }, "inbounds[1].netns"},
      {"control API on all addresses", [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9191"; },
       "experimental.clash_api.external_controller"},
      {"control API without a host", [](json& c) { c["experimental"]["clash_api"]["external_controller"] = ":9191"; },
       "experimental.clash_api.external_controller"},
      {"control API on a LAN address", [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "198.51.100.2:80"; },
       "experimental.clash_api.external_controller"},
      {"debug listener", [](json& c) { c["experimental"]["debug"] = {{"listen", "[::]:6060"}}; }, "experimental.debug.listen"},
      {"a member in another letter case", [](json& c) { c["Log"] = {{"Output", "/tmp/x"}}; c.erase("log"); }, "log.output"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that edits do not add up and hide which one was refused.
    json config = base();
    c.edit(config);
    // The gateway matches base(), so a case cannot be refused for its gateway in place of the
    // member under test.
    auto refused = check_service_config(config.dump(), "172.19.0.1");
    // Asserted rather than expected, because the lines below dereference the result.
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->member, c.member) << c.name << ": " << refused->text();
    // rfind with position 0 is a prefix test: the text shown to the user has to begin with the
    // member's name.
    EXPECT_EQ(refused->text().rfind(c.member + ": ", 0), 0u) << c.name;
  }
}

TEST(ServiceConfigCheck, AcceptsWhatStaysInsideTheRunFolderAndOnLoopback) {
  // The unedited base has to pass, or the refusals in the other tests would prove nothing.
  EXPECT_FALSE(check_service_config(base().dump(), "172.19.0.1"));
  // The counterparts of the refused cases: relative paths with either separator, loopback given as
  // IPv6 or by name, an empty controller address, and a transport whose path "/" is not a file.
  const std::vector<std::function<void(json&)>> fine = {
      [](json& c) { c["log"]["output"] = "engine.log"; },
      [](json& c) { c["experimental"]["cache_file"]["path"] = "cache/tun.db"; },
      [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "[::1]:9191"; },
      [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "localhost:9191"; },
      [](json& c) { c["experimental"]["clash_api"]["external_controller"] = ""; },
      [](json& c) { c["outbounds"][1]["tls"]["certificate_path"] = "certs\\ca.pem"; },
      [](json& c) { c["outbounds"][1]["transport"] = {{"type", "http"}, {"path", "/"}, {"headers", {{"Host", "a"}}}}; },
  };
  for (std::size_t i = 0; i < fine.size(); ++i) {
    json config = base();
    fine[i](config);
    auto refused = check_service_config(config.dump(), "172.19.0.1");
    // The streamed part is evaluated only when the expectation fails, so refused is not
    // dereferenced while it is empty.
    EXPECT_FALSE(refused) << i << ": " << refused->text();
  }
}

TEST(ServiceConfigCheck, TheGatewayMustBeTheConfigurationsOwn) {
  EXPECT_FALSE(check_service_config_document(base(), "172.19.0.1"));
  // Another address, the mark for "no gateway", an empty text, and the right address with its
  // prefix length still attached: each differs as text from 172.19.0.1.
  for (const char* wrong : {"203.0.113.66", "-", "", "172.19.0.1/30"}) {
    auto refused = check_service_config_document(base(), wrong);
    ASSERT_TRUE(refused) << wrong;
    EXPECT_EQ(refused->member, "inbounds") << wrong;
    // The reason quotes the derived address, so the caller can see which value was expected.
    EXPECT_NE(refused->reason.find("(172.19.0.1)"), std::string::npos) << refused->reason;
  }
  json no_tun = base();
  // Removes the TUN inbound and leaves the mixed one, so no gateway can be derived and "-" becomes
  // the only accepted argument.
  no_tun["inbounds"].erase(0);
  EXPECT_FALSE(check_service_config_document(no_tun, "-"));
  EXPECT_TRUE(check_service_config_document(no_tun, "203.0.113.66"));
}

TEST(ServiceConfigCheck, RefusesTextsItCannotReadAsTheEngineWould) {
  // One byte over the limit even before the braces are added, so the size rule answers before the
  // parser sees the text.
  const std::string big(kServiceConfigLimit + 1, ' ');
  // Each text is stopped at a different stage. "[]" is valid JSON and fails only at the document
  // check, while the 300 brackets are refused at the 201st. The bytes C5 BF encode the long s,
  // which Unicode case folding equates with "s" but lower_ascii leaves alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "the configuration must be a JSON object"},
      {"{", "not valid JSON"},
      {"{} {}", "not valid JSON"},
      {"{/* c */}", "not valid JSON"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {std::string(300, '[') + std::string(300, ']'), "nested too deeply"},
      {R"({"log":{},"LOG":{}})", "given twice"},
      {"{\"clas\xC5\xBF_api\":{}}", "plain ASCII"},
      {"{" + big + "}", "larger than 16777216 bytes"},
  };
  for (const auto& [text, expected] : cases) {
    auto refused = check_service_config(text, "-");
    // Only the first 40 characters are printed, since one of the texts is over 16 MiB long.
    ASSERT_TRUE(refused) << text.substr(0, 40);
    // Compared by substring, because the parser's own message may follow the fixed part of the
    // reason.
    EXPECT_NE(refused->text().find(expected), std::string::npos) << refused->text();
  }
}

TEST(ServiceConfigCheck, RunFolderPaths) {
  for (const char* ok : {"a", "a.db", "sub/a-b_c.log", "sub\\x.db", "tun-cache-rule-v2.db"}) EXPECT_TRUE(is_run_folder_path(ok)) << ok;
  // Covers each rule of is_run_folder_path: empty components ("/a", "a//b", "a/"), dot components,
  // characters outside the allowed set, device names with and without an extension or folder, and
  // a trailing dot.
  for (const char* bad : {"", "/a", "\\a", "C:a", "C:\\a", "a/../b", "..", ".", "a//b", "a/", "a b", "a:stream", "~/a",
                          "con", "COM1.log", "lpt9", "a.", "x/aux.txt", "\\\\?\\C:\\a", "%TEMP%\\a", "$HOME/a"}) {
    EXPECT_FALSE(is_run_folder_path(bad)) << bad;
  }
}

TEST(ServiceConfigCheck, TheServiceFormKeepsTheCacheInTheRunFolder) {
  json config = base();
  // One path with backslashes and one with slashes: both have to be cut to the bare file name,
  // whatever platform the test runs on.
  config["experimental"]["cache_file"]["path"] = "C:\\Users\\u\\AppData\\Roaming\\io.velmonet.tavrix\\tun-cache-rule-v2.db";
  EXPECT_EQ(to_service_form(config)["experimental"]["cache_file"]["path"], "tun-cache-rule-v2.db");
  config["experimental"]["cache_file"]["path"] = "/home/u/.config/io.velmonet.tavrix/tun-cache-global-v2.db";
  EXPECT_EQ(to_service_form(config)["experimental"]["cache_file"]["path"], "tun-cache-global-v2.db");
  // A document that is not an object comes back as it was.
  EXPECT_EQ(to_service_form(json::array()), json::array());
}

// The application's own configurations, as its builder writes them for each mode, pass once in
// the service's form (the builder's whole case table is checked by the front end's test suite
// against the built checker, tools/tun_service/service-config-check).
TEST(ServiceConfigCheck, TheBuildersFixturesPassInTheServiceForm) {
  for (const char* mode : {"mixed", "tun", "mixed-global", "tun-global"}) {
    std::ifstream in(std::string(TAVRIX_FRONTEND_FIXTURES) + "/expected-" + mode + ".json");
    ASSERT_TRUE(in) << mode;
    const json built = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // Modes that begin with "tun" have a TUN inbound and its address; for "mixed" and
    // "mixed-global" the gateway has to be "-".
    const std::string gateway = std::string(mode).rfind("tun", 0) == 0 ? "172.19.0.1" : "-";
    // The unconverted document has to fail on its cache path. This shows that the pass below is
    // owed to to_service_form and not to a check that overlooks the path.
    auto raw = check_service_config_document(built, gateway);
    ASSERT_TRUE(raw) << mode << ": the builder names its cache file by an absolute path";
    EXPECT_EQ(raw->member, "experimental.cache_file.path");
    // The first check stopped at the cache path, so only this one shows that nothing else in the
    // fixture is refused. It also goes through the text, which brings in the size and name rules.
    auto refused = check_service_config(to_service_form(built).dump(), gateway);
    EXPECT_FALSE(refused) << mode << ": " << refused->text();
  }
}

}  // namespace
}  // namespace tavrix::core::tun
