/*
 * Runs NetworkService and read_proxy_port against loopback servers, fake platform objects and
 * temporary files. The fixture keeps endpoints_ and timings_ as members; make() copies them into a
 * new service, so a test has to change them before that call. What the callbacks read (running_,
 * stop_error_, handler_) can change under a live service. run() drives a command's task to its
 * result, and the tests then compare the JSON text, the requests the servers saw, the order of
 * events and the captured log lines.
 */
#include "core/net/network_service.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "core/net/network_checks.hpp"
#include "support/fakes/fake_net_platform.hpp"
#include "support/fakes/net_log_capture.hpp"
#include "support/fakes/loopback_dns_server.hpp"
#include "support/fakes/loopback_http_server.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::net {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::SeenRequest;

// The constructor body runs after all members are built, so the DNS and HTTP servers already have
// their ports when the endpoints are filled in.
class NetworkServiceTest : public ::testing::Test {
 protected:
  NetworkServiceTest() {
    endpoints_.dns_candidates = {"127.0.0.1"};
    endpoints_.default_dns_server = "127.0.0.32";
    endpoints_.dns_port = dns_.port();
    // The list is given as digests of host names, so these three hosts are known without a
    // download.
    endpoints_.builtin_whitelist_digests = {sha256_hex("verified.test"), sha256_hex("a.test"), sha256_hex("b.test")};
    endpoints_.captive_check_url = origin_.base_url() + "/";
    // No trailing slash here, unlike the check address: the redirect tests expect this exact text
    // back as the fallback.
    endpoints_.captive_portal_url = origin_.base_url();
    // The ping asks for this through the proxy, which sees the whole address as its request
    // target.
    endpoints_.connectivity_check_url = "http://connectivity.test/generate_204";
    timings_.captive = 2000ms;
    timings_.connectivity = 2000ms;
    timings_.dns_probe = 300ms;
  }

  // browser_ keeps the launcher of the latest service under its fake type, so a test can make it
  // fail later. Launcher and stop callback write to the same events_, which puts both in one
  // order.
  std::unique_ptr<NetworkService> make(std::shared_ptr<platform::LanAddress> lan = nullptr) {
    auto browser = std::make_shared<test::FakeBrowserLauncher>(events_, events_mu_);
    browser_ = browser;
    // The values follow the field order of NetworkDeps; staged_texts, the last field, is left out
    // and stays null.
    NetworkDeps deps{runtime_,
                     app_data_,
                     [this] { return running_.load(); },
                     [this]() -> util::Task<util::Status> {
                       {
                         // The stop is recorded before its outcome is chosen, so a failing stop
                         // shows up in events_ too. The inner braces release the lock before the
                         // co_return.
                         std::lock_guard lock(events_mu_);
                         events_.push_back("stop");
                       }
                       if (!stop_error_.empty()) co_return util::error(stop_error_);
                       co_return util::Status{};
                     },
                     dir_.path() / "config.json",
                     dir_.path() / "whitelist_cache.json",
                     endpoints_,
                     timings_,
                     std::move(lan),
                     browser,
                     open_json_file_store(dir_.path() / "settings.json")};
    return std::make_unique<NetworkService>(std::move(deps));
  }

  template <class T>
  T run(util::Task<T> t) {
    return test::run_task(runtime_, std::move(t));
  }

  // Returns a copy made under the lock, so a test can look through it without holding events_mu_.
  std::vector<std::string> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }

  test::NetLogCapture logs_;
  test::TempDir dir_;
  util::Runtime runtime_{4, 4};
  test::DnsStandInGroup dns_{{{"127.0.0.1", test::DnsBehaviour::Answer}}};
  // Declared before origin_, whose callback calls it, so it is built before the server and
  // destroyed after it.
  std::function<HttpReply(const SeenRequest&)> handler_ = [](const SeenRequest&) {
    return HttpReply::status(200, "OK");
  };
  test::LoopbackHttpServer origin_{[this](const SeenRequest& r) { return handler_(r); }};
  NetEndpoints endpoints_;
  NetTimings timings_;
  std::shared_ptr<AppData> app_data_ = std::make_shared<AppData>();
  // Atomic because the service may ask for it on a runtime thread while the test thread sets it.
  std::atomic<bool> running_{false};
  std::string stop_error_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
  std::shared_ptr<test::FakeBrowserLauncher> browser_;
};

TEST_F(NetworkServiceTest, CaptiveStatusClassifiesTheCheckPage) {
  struct Case {
    int status;
    int want;
    bool logged;
  };
  // Only 200 gives 0: 204 is also a success status but counts as unexpected. 399 and 400 mark the
  // upper edge of the redirect range.
  const Case cases[] = {{200, 0, false}, {204, -1, true},  {301, 1, false}, {302, 1, false},
                        {307, 1, false}, {399, 1, false},  {400, -1, true}, {404, -1, true},
                        {500, -1, true}};
  auto service = make();
  for (const auto& c : cases) {
    handler_ = [&](const SeenRequest&) {
      // The test runs no server at this Location, so a check that followed it would not arrive at
      // the expected 1.
      return HttpReply::status(c.status, "Whatever", "", {{"Location", "http://127.0.0.1:1/never-followed"}});
    };
    // The capture keeps the lines of earlier cases, so each case compares the count before and
    // after its own call.
    const auto lines_before = logs_.starting_with("Unexpected status code: ").size();
    auto r = run(service->check_captive_portal_status());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), std::to_string(c.want)) << c.status;
    EXPECT_EQ(logs_.starting_with("Unexpected status code: ").size() - lines_before, c.logged ? 1u : 0u) << c.status;
  }
  // The server sent the reason "Whatever"; the logged line carries the standard phrase for the
  // code instead.
  EXPECT_EQ(logs_.starting_with("Unexpected status code: 204 No Content").size(), 1u);
  EXPECT_EQ(logs_.starting_with("Unexpected status code: 500 Internal Server Error").size(), 1u);
  for (const auto& l : logs_.starting_with("Unexpected status code: ")) {
    EXPECT_EQ(l.level, spdlog::level::err);
    EXPECT_EQ(l.target, "velmo_sing_box_lib::commands::network");
  }
  // The check page is asked for its root, directly.
  EXPECT_EQ(origin_.requests().back().target, "/");
}

TEST_F(NetworkServiceTest, CaptiveChecksFoldTransportFailures) {
  // Two ways to get no reply: one port refuses the connection, the other server accepts the
  // request and stays silent until the timeout.
  test::RefusingPort refusing;
  test::LoopbackHttpServer silent([](const SeenRequest&) { return HttpReply::hang(); });
  // Shortened so that the two calls to the silent server end soon.
  timings_.captive = 300ms;
  for (auto port : {refusing.port(), silent.port()}) {
    endpoints_.captive_check_url = fmt::format("http://127.0.0.1:{}/", port);
    endpoints_.captive_portal_url = fmt::format("http://127.0.0.1:{}", port);
    // Made anew for each port, because a service keeps the endpoints it was built with.
    auto service = make();
    EXPECT_EQ(run(service->check_captive_portal_status())->dump(), "-1");
    EXPECT_EQ(*run(service->get_captive_redirect_url()), endpoints_.captive_portal_url);
  }
  // A check that gets no reply at all logs nothing; only an unexpected status does.
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

TEST_F(NetworkServiceTest, CaptiveRedirectAnswersAPrintableLocation) {
  const std::string portal = endpoints_.captive_portal_url;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;
  };
  const auto with_location = [](int status, const std::string& location) {
    return HttpReply::status(status, "Redirect", "", {{"Location", location}});
  };
  // The fallback to the portal address needs a missing Location, a byte outside ASCII or a status
  // other than 3xx. An empty Location is answered as empty, and one with a tab is handed back as
  // sent, without being resolved.
  const Case cases[] = {
      {"absolute", with_location(302, "https://login.portal.test/?a=1"), "https://login.portal.test/?a=1"},
      // A relative address is resolved against the probe address, as a browser would follow it.
      {"relative path", with_location(302, "/login?next=1"), portal + "/login?next=1"},
      {"relative to the path", with_location(302, "login"), portal + "/login"},
      {"scheme-relative", with_location(302, "//portal.test/x"), "http://portal.test/x"},
      {"inner tab kept", with_location(307, "/a\tb"), "/a\tb"},
      {"first of two", HttpReply::status(302, "Found", "", {{"Location", "/one"}, {"Location", "/two"}}), portal + "/one"},
      {"non-ascii", with_location(302, "/caf\xC3\xA9"), portal},
      {"empty", with_location(302, ""), ""},
      {"no location", HttpReply::status(302, "Found"), portal},
      {"200", HttpReply::status(200, "OK"), portal},
  };
  auto service = make();
  for (const auto& c : cases) {
    // Capturing c by reference works because run() ends before the loop moves to the next case.
    handler_ = [&](const SeenRequest&) { return c.reply; };
    auto r = run(service->get_captive_redirect_url());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // The plain 200 reply is the case that logs this line.
  EXPECT_EQ(logs_.starting_with("Unexpected status code: 200 OK").size(), 1u) << logs_.dump();
}

TEST_F(NetworkServiceTest, PingGoesThroughTheEngineProxy) {
  // The test plays the engine's mixed inbound: an HTTP proxy on a port named in config.json.
  std::atomic<int> proxy_status{204};
  test::LoopbackHttpServer proxy([&](const SeenRequest&) { return HttpReply::status(proxy_status, "Status"); });
  // The first inbound is a decoy: it has the right tag but type "tun", so a search by tag alone
  // would pick port 1 and every ping would miss the test's proxy.
  ASSERT_TRUE(util::write_file_atomic(
      dir_.path() / "config.json",
      fmt::format(R"({{"inbounds":[{{"type":"tun","tag":"mixed","listen_port":1}},{{"type":"mixed","tag":"mixed","listen_port":{}}}]}})",
                  proxy.port())));
  auto service = make();
  // 200 and 299 are the edges of the accepted range. A 407 comes from the proxy itself and still
  // means no connectivity.
  const std::pair<int, bool> cases[] = {{204, true}, {200, true}, {299, true}, {407, false}, {500, false}};
  for (auto [status, want] : cases) {
    proxy_status = status;
    EXPECT_EQ(run(service->ping_google())->dump(), want ? "true" : "false") << status;
  }
  ASSERT_FALSE(proxy.requests().empty());
  // A client sends the full address as target only to a proxy; a direct request would carry just
  // /generate_204.
  EXPECT_EQ(proxy.requests()[0].target, "http://connectivity.test/generate_204");
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();

  // Nothing listening on the configured port: false.
  test::RefusingPort refusing;
  // The same service must notice the new file. With the decoy gone the text is shorter, so the
  // remembered size no longer matches even if the file time does.
  ASSERT_TRUE(util::write_file_atomic(
      dir_.path() / "config.json",
      fmt::format(R"({{"inbounds":[{{"type":"mixed","tag":"mixed","listen_port":{}}}]}})", refusing.port())));
  EXPECT_EQ(run(service->ping_google())->dump(), "false");
}

// The home screen's node list in one call: the stored secret goes to the engine's control
// interface, the metadata is asked for only with badges on, and a group that cannot be read fails
// the call while failed metadata only leaves it out.
TEST_F(NetworkServiceTest, NodeGroupInOneCallWithTheStoredSecret) {
  const auto settings_file = dir_.path() / "settings.json";
  // The server's handler fills `seen` while the test thread clears and reads it, so each side
  // takes this lock.
  std::mutex seen_mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, authorization
  std::atomic<bool> metadata_fails{false};
  test::LoopbackHttpServer engine([&](const SeenRequest& r) {
    {
      std::lock_guard lock(seen_mu);
      seen.emplace_back(r.target, r.header("authorization"));
    }
    if (r.target == "/proxies/ExitGateway") return HttpReply::status(200, "OK", R"({"all":["auto","hk"],"now":"hk"})");
    // Closes without a reply, but only for the metadata: the group request has already returned
    // above.
    if (metadata_fails) return HttpReply::close();
    return HttpReply::status(200, "OK", R"({"proxies":{"hk":{"type":"Shadowsocks"}}})");
  });
  struct Case {
    const char* name;
    const char* settings;
    bool metadata_fails;
    const char* answer;  // or the error
    std::vector<std::string> targets;
  };
  // `group` and `proxies` are expected as strings with escaped quotes, since the service passes
  // the body texts on without parsing them. Without a secret the target list is empty: no request
  // may leave.
  const Case cases[] = {
      {"badges off", R"({"clash_api_secret_key":"s3cret"})", false,
       R"({"showProtocol":false,"group":"{\"all\":[\"auto\",\"hk\"],\"now\":\"hk\"}","proxies":null})",
       {"/proxies/ExitGateway"}},
      {"badges on", R"({"clash_api_secret_key":"s3cret","show_node_protocol_key":true})", false,
       R"({"showProtocol":true,"group":"{\"all\":[\"auto\",\"hk\"],\"now\":\"hk\"}","proxies":"{\"proxies\":{\"hk\":{\"type\":\"Shadowsocks\"}}}"})",
       {"/proxies/ExitGateway", "/proxies"}},
      {"metadata fails", R"({"clash_api_secret_key":"s3cret","show_node_protocol_key":true})", true,
       R"({"showProtocol":true,"group":"{\"all\":[\"auto\",\"hk\"],\"now\":\"hk\"}","proxies":null})",
       {"/proxies/ExitGateway", "/proxies"}},
      {"no secret", R"({})", false, "error: no control secret stored", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seen_mu);
      seen.clear();
    }
    metadata_fails = c.metadata_fails;
    ASSERT_TRUE(util::write_file_atomic(settings_file, c.settings));
    auto service = make();
    auto answer = run(service->read_node_group(engine.port()));
    EXPECT_EQ(answer ? answer->dump() : "error: " + answer.error(), c.answer);
    std::lock_guard lock(seen_mu);
    std::vector<std::string> targets;
    for (const auto& [target, auth] : seen) {
      targets.push_back(target);
      // Checked for each request, so the metadata call has to carry the secret as well.
      EXPECT_EQ(auth, "Bearer s3cret");
    }
    EXPECT_EQ(targets, c.targets);
  }

  // Nothing listening on the control port: the call fails.
  ASSERT_TRUE(util::write_file_atomic(settings_file, R"({"clash_api_secret_key":"s3cret"})"));
  // The secret is stored this time, so the failure comes from the refused connection and not from
  // the settings.
  test::RefusingPort refusing;
  EXPECT_FALSE(run(make()->read_node_group(refusing.port())));
}

// The connected screen's every-second polls: the node group goes out on the connection of the
// last read, while every VPN check and captive-portal check connects anew, also to servers that
// keep their connections open.
TEST_F(NetworkServiceTest, TheNodeGroupKeepsItsConnectionAndTheChecksConnectAnew) {
  // All three servers offer to keep the connection open, so whether it is used again is the
  // client's choice.
  test::LoopbackHttpServer engine([](const SeenRequest&) { return HttpReply::kept(200, "OK", R"({"now":"hk"})"); });
  test::LoopbackHttpServer proxy([](const SeenRequest&) { return HttpReply::kept(204, "No Content"); });
  handler_ = [](const SeenRequest&) { return HttpReply::kept(200, "OK"); };
  ASSERT_TRUE(util::write_file_atomic(
      dir_.path() / "config.json", fmt::format(R"({{"inbounds":[{{"type":"mixed","tag":"mixed","listen_port":{}}}]}})", proxy.port())));
  ASSERT_TRUE(util::write_file_atomic(dir_.path() / "settings.json", R"({"clash_api_secret_key":"s3cret"})"));
  auto service = make();
  constexpr std::size_t kPolls = 3;
  for (std::size_t i = 0; i < kPolls; ++i) {
    ASSERT_TRUE(run(service->read_node_group(engine.port())));
    EXPECT_EQ(run(service->ping_google())->dump(), "true");
    EXPECT_EQ(run(service->check_captive_portal_status())->dump(), "0");
  }
  // Three requests on one connection: this count shows that the later polls really went out and
  // were not skipped. The proxy and the check page must each see three connections for three
  // polls.
  EXPECT_EQ(engine.requests().size(), kPolls);
  EXPECT_EQ(engine.connections(), 1u);
  EXPECT_EQ(proxy.connections(), kPolls);
  EXPECT_EQ(origin_.connections(), kPolls);
}

TEST(ProxyPort, ReadsTheMixedInbound) {
  test::TempDir dir;
  const auto file = dir.path() / "config.json";
  // Port 0 is passed over in favour of the next mixed inbound, while 65536 with no other candidate
  // ends at 6789. A port given as text or as 80.5 is not accepted, entries that are not objects
  // are skipped, and a byte order mark in front of good JSON also gives the fallback.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":7890}]})", 7890},
      {R"({"inbounds":[{"type":"mixed","tag":"other","listen_port":1},{"type":"mixed","tag":"mixed","listen_port":2}]})", 2},
      {R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":0},{"type":"mixed","tag":"mixed","listen_port":65535}]})", 65535},
      {R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":65536}]})", 6789},
      {R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":"7890"}]})", 6789},
      {R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":80.5}]})", 6789},
      {R"({"inbounds":{"type":"mixed"}})", 6789},
      {R"({"inbounds":[1,null,{"type":"mixed","tag":"mixed","listen_port":3}]})", 3},
      {"{\"inbounds\":[]} // comment", 6789},
      {"\xEF\xBB\xBF{\"inbounds\":[{\"type\":\"mixed\",\"tag\":\"mixed\",\"listen_port\":4}]}", 6789},
      {"not json", 6789},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(util::write_file_atomic(file, content));
    EXPECT_EQ(read_proxy_port(file), want) << content;
  }
  // A file that does not exist gives the same answer as one that cannot be parsed.
  EXPECT_EQ(read_proxy_port(dir.path() / "missing.json"), 6789);
}

TEST_F(NetworkServiceTest, OpenBrowserChecksTheAddressThenStopsTheEngineAndOpensOnlyWebAddresses) {
  auto service = make();
  struct Case {
    const char* url;
    bool opens;
  };
  // The upper-case scheme has to pass, so the comparison must work on the parsed scheme. The
  // refused ones cover other schemes and an address with no scheme at all.
  const Case cases[] = {
      {"https://login.portal.test/path?x=1", true},
      {"HTTP://Portal.Test", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/relative", false},
      {"mailto:a@b.test", false},
  };
  for (const auto& c : cases) {
    {
      // Emptied for each case, so the count of two below covers this call alone.
      std::lock_guard lock(events_mu_);
      events_.clear();
    }
    auto r = run(service->open_browser(c.url));
    EXPECT_EQ(r.ok(), c.opens) << c.url;
    if (c.opens) {
      EXPECT_EQ(r->dump(), "null");
      // Exactly one stop and one open; the asserts on their positions then fix the order, stop
      // first.
      ASSERT_EQ(events().size(), 2u) << c.url;
      EXPECT_EQ(events()[0], "stop") << c.url;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(events()[1].rfind("open http", 0), 0u);
    } else {
      EXPECT_EQ(r.error().rfind("Failed to open browser: ", 0), 0u) << r.error();
      // A refused address leaves the engine running: nothing was stopped.
      EXPECT_TRUE(events().empty()) << c.url;
    }
  }

  // A failed stop is logged and the page still opens; a failing launcher is reported.
  stop_error_ = "engine lock poisoned";
  // Both steps fail in this call. The returned error names only the launcher, the stop failure
  // appears only in the log, and the last event shows that the launcher was still tried after the
  // failed stop.
  browser_->fail_with = "no browser";
  auto r = run(service->open_browser("http://portal.test/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open browser: no browser");
  EXPECT_EQ(logs_.starting_with("Failed to stop app: engine lock poisoned").size(), 1u);
  EXPECT_EQ(events().back(), "open http://portal.test/");
}

// A found address comes back as a JSON string, hence the quotes in the expected text; a platform
// failure hands its own text on unchanged.
TEST_F(NetworkServiceTest, LanAddressComesFromThePlatform) {
  auto ok = make(std::make_shared<test::FakeLanAddress>(std::string("192.168.1.23")));
  EXPECT_EQ(run(ok->get_lan_ip())->dump(), "\"192.168.1.23\"");
  auto unknown = make(std::make_shared<test::FakeLanAddress>(util::error("unknown")));
  auto r = run(unknown->get_lan_ip());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown");
}

TEST_F(NetworkServiceTest, DeepLinkVerification) {
  auto service = make();
  struct Case {
    const char* url;
    bool want;
    const char* warning;
  };
  // Upper case and a subdomain of a listed host are accepted. verified.test.evil.test only begins
  // with a listed name and is refused. The mailto address contains a listed name but has no host
  // part, so it gets a warning of its own.
  const Case cases[] = {
      {"https://Sub.Verified.TEST/config?x=1", true, nullptr},
      {"https://verified.test.evil.test/", false, "[deep-link] verify: hostname not on allowlist, apply=1 will be downgraded"},
      {"https://other.test/", false, "[deep-link] verify: hostname not on allowlist, apply=1 will be downgraded"},
      {"no url at all", false, "[deep-link] verify: URL parse failed"},
      {"mailto:someone@verified.test", false, "[deep-link] verify: missing host"},
  };
  for (const auto& c : cases) {
    // An accepted address must add no log line and a refused one exactly one, so the total is
    // taken before each call.
    const auto before = logs_.lines().size();
    auto r = run(service->verify_deep_link_url(c.url));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), c.want ? "true" : "false") << c.url;
    const auto lines = logs_.lines();
    if (c.warning) {
      // Stops the test here if no line was added, before lines.back() is read.
      ASSERT_EQ(lines.size(), before + 1) << c.url;
      EXPECT_EQ(lines.back().text, c.warning);
      EXPECT_EQ(lines.back().target, "velmo_sing_box_lib::commands::config_fetch");
    } else {
      EXPECT_EQ(lines.size(), before) << c.url;
    }
  }
}

TEST_F(NetworkServiceTest, OptimalDnsServerUsesTheCacheOnlyWhileRunning) {
  auto service = make();
  // No secret stored: race, fill the cache.
  running_ = true;
  // running_ alone is not enough: with no secret the engine counts as stopped, so one datagram
  // goes out to the single candidate.
  EXPECT_EQ(run(service->get_optimal_local_dns_server())->dump(), "\"127.0.0.1\"");
  EXPECT_EQ(dns_.total_datagrams(), 1);
  EXPECT_EQ(app_data_->get_cached_dns_server(), "127.0.0.1");

  // Running with a secret and a cached choice: no datagram, the cached text.
  app_data_->set_api_secret("secret");
  app_data_->set_cached_dns_server("127.0.0.99");
  EXPECT_EQ(run(service->get_optimal_local_dns_server())->dump(), "\"127.0.0.99\"");
  EXPECT_EQ(dns_.total_datagrams(), 1);
  EXPECT_EQ(logs_.starting_with("sing-box is running, using cached DNS: 127.0.0.99").size(), 1u);

  // Not running: race again even though a choice is cached, and overwrite it.
  running_ = false;
  EXPECT_EQ(run(service->get_optimal_local_dns_server())->dump(), "\"127.0.0.1\"");
  EXPECT_EQ(dns_.total_datagrams(), 2);
  EXPECT_EQ(app_data_->get_cached_dns_server(), "127.0.0.1");
  // Three calls but two races: the middle one was answered from the cache and logs neither of
  // these lines.
  EXPECT_EQ(logs_.starting_with("Fetching best DNS server...").size(), 2u);
  EXPECT_EQ(logs_.starting_with("Updated cached DNS: 127.0.0.1").size(), 2u);
  for (const auto& l : logs_.lines()) {
    if (l.text.find("DNS") != std::string::npos) {
      EXPECT_EQ(l.target, "velmo_sing_box_lib::commands::dns");
    }
  }
  // The stored secret is the word "secret" itself, so this shows that its value did not reach the
  // log.
  EXPECT_FALSE(logs_.any_containing("secret"));
}

}  // namespace
}  // namespace tavrix::core::net
