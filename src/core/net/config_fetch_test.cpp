/*
 * Runs the subscription download against loopback DNS, origin and relay servers, and checks what
 * the caller gets back, what the servers saw and what was logged. A test starts an origin or a
 * refusing port, points a URL at it and calls a fetch helper, which builds a FetchContext from the
 * fixture's members and runs the task to its end. The relay, the captured log and the staged store
 * are shared by all calls in one test, so their counts add up. A change to endpoints_, timings_,
 * running_ or relay_handler_ must come before the fetch it is meant for.
 */
#include "core/net/config_fetch.hpp"
#include "core/net/body_json.hpp"
#include "util/atomic_file.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/fakes/net_log_capture.hpp"
#include "support/fakes/loopback_dns_server.hpp"
#include "support/fakes/loopback_http_server.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::net {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::SeenRequest;

// A subscription host on the verified list (through its parent domain) and one that is not. Both
// resolve only through the stand-in resolver, so reaching the server proves the pinned address.
constexpr const char* kVerifiedHost = "sub.verified.test";
constexpr const char* kOtherHost = "sub.other.test";

// The declaration order of the members matters: whitelist_ and staged_ take their paths from dir_,
// and relay_ calls relay_handler_, so dir_ and relay_handler_ must be constructed earlier and
// destroyed later than their users.
class ConfigFetch : public ::testing::Test {
 protected:
  ConfigFetch()
      : dns_({{"127.0.0.1", test::DnsBehaviour::Answer, 0ms, {127, 0, 0, 1}}}),
        whitelist_(dir_.path() / "whitelist_cache.json",
                   {sha256_hex("verified.test"), sha256_hex("unused-1.test"), sha256_hex("unused-2.test")}) {
    endpoints_.dns_candidates = {"127.0.0.1"};
    endpoints_.default_dns_server = "127.0.0.1";
    endpoints_.dns_port = dns_.port();
    endpoints_.accelerator_base_url = relay_.base_url();
    // Roomy enough that a test expecting an answer does not run into the limit. Tests that wait
    // for a time-out lower it to 400 ms first, since they sit through the whole of it.
    timings_.config_fetch = 3000ms;
    timings_.dns_lookup = 500ms;
    timings_.dns_probe = 300ms;
    timings_.accelerator_connect = 500ms;
  }

  // The answer's text read back as a value (members in the order written).
  util::Result<Json> fetch(const std::string& url, const std::string& ua = "tavrix-test/1.0") {
    // Built anew for each call, so limits, relay address and engine state changed since the last
    // fetch take effect. The lambda reads running_ when it is called, not when the context is
    // made.
    FetchContext ctx{runtime_, endpoints_, timings_, whitelist_, app_data_, [this] { return running_.load(); }};
    auto r = test::run_task(runtime_, fetch_config_with_optimal_dns(ctx, url, ua));
    if (!r) return util::error(r.error());
    // Set on success only: after a failed fetch it still holds the text of the last one that
    // worked.
    last_text_ = r->text;
    return Json::parse(r->text);
  }

  // The staged form of the same download.
  util::Result<Json> fetch_staged(const std::string& url) {
    FetchContext ctx{runtime_, endpoints_, timings_, whitelist_, app_data_, [this] { return running_.load(); }};
    // Differs from fetch() in passing staged_, where the body goes, and in leaving last_text_
    // alone. The parsed value is the small answer, not the configuration.
    auto r = test::run_task(runtime_, fetch_config_staged(ctx, url, "tavrix-test/1.0", staged_));
    if (!r) return util::error(r.error());
    return Json::parse(r->text);
  }

  // The default path and query carry the token that expect_no_secret_logged() looks for, and are
  // 24 characters long (11 for the path, 13 for the query), the number the log line in the first
  // test must show.
  std::string url(const char* host, std::uint16_t port, const std::string& rest = "/sub/config?token=s3cr3t") {
    return fmt::format("http://{}:{}{}", host, port, rest);
  }

  // Looks through every captured line, whatever its level or target. It proves something only in a
  // test whose URL holds the token "s3cr3t", so a test passing its own path must keep it there.
  void expect_no_secret_logged() {
    for (const auto& l : logs_.lines()) EXPECT_EQ(l.text.find("s3cr3t"), std::string::npos) << l.text;
  }

  // Declared first and so destroyed last: the capture is in place before the servers and the
  // runtime start, and still there while they shut down.
  test::NetLogCapture logs_;
  test::TempDir dir_;
  util::Runtime runtime_{4, 4};
  test::DnsStandInGroup dns_;
  std::function<HttpReply(const SeenRequest&)> relay_handler_ = [](const SeenRequest&) {
    return HttpReply::status(200, "OK", R"({"via":"relay"})");
  };
  // The lambda looks relay_handler_ up again for each request, so a test can give the relay a new
  // behaviour between two fetches without restarting it or changing its port.
  test::LoopbackHttpServer relay_{[this](const SeenRequest& r) { return relay_handler_(r); }};
  Whitelist whitelist_;
  NetEndpoints endpoints_;
  NetTimings timings_;
  AppData app_data_;
  // False by default, so fetches choose their DNS server by probing unless a test turns it on.
  std::atomic<bool> running_{false};
  std::string last_text_;
  db::StagedTexts staged_{dir_.path() / "staged"};
};

// The origin sends its keys out of order, one header twice, and values that are empty, hold a tab
// or hold bytes outside printable ASCII, so one answer covers both the sorting and the header
// filter.
TEST_F(ConfigFetch, PrimaryAnswerWithSortedDataAndFilteredHeaders) {
  test::LoopbackHttpServer origin([](const SeenRequest&) {
    return HttpReply::status(200, "OK", R"({"b":1,"a":{"d":2,"c":3},"a2":[1,2]})",
                             {{"Set-Cookie", "first=1"},
                              {"Set-Cookie", "second=2"},
                              {"X-Tabbed", "a\tb"},
                              {"X-Empty", ""},
                              {"X-Good-Then-Bad", "kept"},
                              {"X-Good-Then-Bad", "caf\xC3\xA9"},
                              {"X-Only-Bad", "\x7F"}});
  });
  auto r = fetch(url(kVerifiedHost, origin.port()));
  ASSERT_TRUE(r) << r.error() << "\n" << logs_.dump();
  EXPECT_EQ(last_text_, r->dump());  // written compact, once
  // Json keeps members in the order written, so comparing dumps proves the order of the keys at
  // both levels: "a" before "a2" before "b", and "c" before "d" inside "a".
  EXPECT_EQ(r->dump(), fmt::format(R"({{"data":{{"a":{{"c":3,"d":2}},"a2":[1,2],"b":1}},"headers":{},"status":200}})",
                                   (*r)["headers"].dump()));
  const Json& h = (*r)["headers"];
  // Names come back in lower case, and of two usable values the later one wins.
  EXPECT_EQ(h["set-cookie"], "second=2");
  EXPECT_EQ(h["x-tabbed"], "a\tb");
  EXPECT_EQ(h["x-empty"], "");
  // An unusable value is skipped rather than stored, so it does not wipe out the good one before
  // it. With no good value at all, as for x-only-bad, the name is missing from the map.
  EXPECT_EQ(h["x-good-then-bad"], "kept");
  EXPECT_FALSE(h.contains("x-only-bad"));
  // The origin's own header, counting the 36 bytes of body it sent, not the length of the text
  // handed to the caller.
  EXPECT_EQ(h["content-length"], "36");

  // One request reached the origin, with the host name and port in Host although the connection
  // went to a pinned address; the relay was not asked.
  ASSERT_EQ(origin.requests().size(), 1u);
  const auto seen = origin.requests()[0];
  EXPECT_EQ(seen.target, "/sub/config?token=s3cr3t");
  EXPECT_EQ(seen.header("host"), fmt::format("{}:{}", kVerifiedHost, origin.port()));
  EXPECT_EQ(seen.header("user-agent"), "tavrix-test/1.0");
  EXPECT_TRUE(relay_.requests().empty());

  // The host and port may be logged, but the path and query appear only as a length, which keeps
  // the token out.
  EXPECT_EQ(logs_.starting_with(fmt::format("[CONFIG_LOAD] 开始请求 URL=http://{}:{} (path+query 24 chars) host={} port={}",
                                            kVerifiedHost, origin.port(), kVerifiedHost, origin.port()))
                .size(),
            1u)
      << logs_.dump();
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] DNS服务器选择 source=probed server=127.0.0.1 elapsed=").size(), 1u);
  EXPECT_EQ(logs_.starting_with(fmt::format("[CONFIG_LOAD] A记录解析成功 {} -> 127.0.0.1 via DNS 127.0.0.1 elapsed=",
                                            kVerifiedHost))
                .size(),
            1u);
  // The line is written when the headers arrive with their status; its elapsed time varies, so
  // only the fixed start is matched.
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 方式=PRIMARY status=200 headers_elapsed=").size(), 1u);
  EXPECT_FALSE(logs_.any_containing("VERIFICATION_FAILED"));
  for (const auto& l : logs_.starting_with("[CONFIG_LOAD]")) {
    EXPECT_EQ(l.target, "velmo_sing_box_lib::commands::config_fetch");
  }
  expect_no_secret_logged();
}

// The subscription's server may send the download elsewhere on the same host: the redirects are
// followed (to the pinned address, which the host resolves to only through the stand-in resolver)
// and the answer is the last server's.
TEST_F(ConfigFetch, RedirectsOnTheSameHostAreFollowed) {
  // Two forms of Location are tried: "/moved?x=1" replaces path and query, then "final" is
  // resolved against /moved and becomes /final, without the old query. The last reply echoes its
  // target, so the body shows where the chain ended.
  test::LoopbackHttpServer origin([](const SeenRequest& r) {
    if (r.target.starts_with("/sub/config")) return HttpReply::status(302, "Found", "", {{"Location", "/moved?x=1"}});
    if (r.target == "/moved?x=1") return HttpReply::status(307, "Temporary Redirect", "", {{"Location", "final"}});
    return HttpReply::status(200, "OK", R"({"where":")" + r.target + R"("})");
  });
  auto r = fetch(url(kVerifiedHost, origin.port()));
  ASSERT_TRUE(r) << r.error() << "\n" << logs_.dump();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["data"], Json::parse(R"({"where":"/final"})"));
  const auto seen = origin.requests();
  // One request for the original URL and one for each of the two redirects, all with the same Host
  // header.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.header("host"), fmt::format("{}:{}", kVerifiedHost, origin.port()));
  EXPECT_TRUE(relay_.requests().empty());
  expect_no_secret_logged();
}

// A status from the primary ends the download even when it is an error, so the relay is not tried
// for a 404 or a 500. A body that cannot be used gives null data, not a failed fetch.
TEST_F(ConfigFetch, AnyPrimaryStatusIsAnAnswerAndBodiesThatAreNotJsonGiveNull) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool data_null;
  };
  // The two sides of the nesting limit: 127 arrays inside one another still parse, 128 do not.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  // The 404 and 500 bodies are valid JSON, so their null comes from the status. Blanks around a
  // value are accepted, but a byte-order mark or a second value is not.
  const Case cases[] = {
      {"not json", 200, "hello", true},
      {"byte-order mark", 200, "\xEF\xBB\xBF{}", true},
      {"two values", 200, "{} {}", true},
      {"invalid utf-8 in a string", 200, "[\"\xFF\"]", true},
      {"127 levels", 200, deep127, false},
      {"128 levels", 200, deep128, true},
      {"blanks around", 200, " \r\n\t{\"k\":1} \n", false},
      {"duplicate key keeps the last", 200, R"({"k":1,"k":2})", false},
      {"404 with json", 404, "{}", true},
      {"500", 500, "{}", true},
  };
  for (const auto& c : cases) {
    test::LoopbackHttpServer origin(
        [&](const SeenRequest&) { return HttpReply::status(c.status, "Whatever", c.body); });
    auto r = fetch(url(kVerifiedHost, origin.port()));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["status"], c.status) << c.name;
    EXPECT_EQ((*r)["data"].is_null(), c.data_null) << c.name;
  }
  EXPECT_TRUE(relay_.requests().empty());
  // The table only tells null from not null, so a second origin checks which of the two values for
  // "k" is kept: 2, the last.
  test::LoopbackHttpServer dup([](const SeenRequest&) { return HttpReply::status(200, "OK", R"({"k":1,"k":2})"); });
  EXPECT_EQ((*fetch(url(kVerifiedHost, dup.port())))["data"]["k"], 2);
}

// The import's download: a configuration object is written while it arrives and staged, whole
// and as `data` would hold it; the answer carries only its key and size. Anything else stages
// nothing. The relay's answer is staged the same way.
TEST_F(ConfigFetch, StagedDownloadKeepsTheConfigurationAndAnswersItsKey) {
  // At 80 bytes or more per node, 40000 nodes make a body of over 3 MB, which cannot arrive in a
  // single read. The remainders keep the last address part in 0 to 249 and the port in 8388 to
  // 9387.
  std::string big = R"({"outbounds":[)";
  for (int i = 0; i < 40000; ++i) {
    if (i != 0) big += ',';
    big += fmt::format(R"({{"tag":"node-{}","type":"shadowsocks","server":"198.51.100.{}","server_port":{}}})", i, i % 250,
                       8388 + i % 1000);
  }
  big += R"(],"log":{"level":"info"}})";
  std::string want;
  // The expected file is made with the same writer that produces `data`, because the stored text
  // has its keys sorted: "server" comes before "tag", unlike in the body sent.
  ASSERT_TRUE(append_body_json(std::string_view(big), want));
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool staged;
  };
  // Only a 200 whose body is an object is staged. The list and the 404 object are both valid JSON
  // and show that neither condition is enough alone.
  const Case cases[] = {
      {"large configuration", 200, big, true},
      {"empty object", 200, "{}", true},
      {"a list is no configuration", 200, "[{}]", false},
      {"not json", 200, "hello", false},
      {"404 with an object", 404, "{}", false},
  };
  for (const auto& c : cases) {
    test::LoopbackHttpServer origin([&](const SeenRequest&) {
      return HttpReply::status(c.status, "Whatever", c.body, {{"Subscription-Userinfo", "upload=1; download=2"}});
    });
    auto r = fetch_staged(url(kVerifiedHost, origin.port()));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["status"], c.status) << c.name;
    // The headers are reported whether or not the body was staged, so quota details survive a body
    // that was turned down.
    EXPECT_EQ((*r)["headers"]["subscription-userinfo"], "upload=1; download=2") << c.name;
    EXPECT_FALSE(r->contains("data")) << c.name;
    if (!c.staged) {
      // `config` is null here, while `data` is absent in both outcomes; a reader of the staged
      // form must test `config`.
      EXPECT_TRUE((*r)["config"].is_null()) << c.name;
      continue;
    }
    const auto key = (*r)["config"]["staged_text"].get<std::string>();
    auto file = staged_.find(key);
    ASSERT_TRUE(file) << c.name;
    // Only the large body changes when rewritten; "{}" is already in its final form.
    const std::string expected = c.body == big ? want : c.body;
    EXPECT_EQ(*util::read_file(file->path), expected) << c.name;
    // The size is that of the stored text, after sorting and compacting, not that of the body
    // received.
    EXPECT_EQ((*r)["config"]["bytes"], expected.size()) << c.name;
    EXPECT_EQ(r->dump().find("shadowsocks"), std::string::npos) << "the answer carries no part of the body";
  }

  test::RefusingPort refusing;
  // The keys are sent as "via", "a" and must be stored as "a", "via", which shows that the relay's
  // body passes through the same rewriting.
  relay_handler_ = [](const SeenRequest&) { return HttpReply::status(200, "OK", R"({"via":"relay","a":1})"); };
  auto relayed = fetch_staged(url(kVerifiedHost, refusing.port()));
  ASSERT_TRUE(relayed) << relayed.error();
  EXPECT_EQ(*util::read_file(staged_.find((*relayed)["config"]["staged_text"].get<std::string>())->path),
            R"({"a":1,"via":"relay"})");
}

// A refused connection gives no status at all, so a verified host is retried through the relay,
// and the caller gets the relay's answer as if it were the primary's.
TEST_F(ConfigFetch, RefusedConnectionOnVerifiedHostGoesThroughTheRelay) {
  test::RefusingPort refusing;
  auto r = fetch(url(kVerifiedHost, refusing.port(), "/a/b?x=1&token=s3cr3t#frag"));
  ASSERT_TRUE(r) << r.error() << "\n" << logs_.dump();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["data"]["via"], "relay");
  ASSERT_EQ(relay_.requests().size(), 1u);
  // The relay sees the digest, the path and the query; never the host, port or fragment.
  EXPECT_EQ(relay_.requests()[0].target, "/" + sha256_hex(kVerifiedHost) + "/a/b?x=1&token=s3cr3t");
  EXPECT_EQ(relay_.requests()[0].header("user-agent"), "tavrix-test/1.0");
  // The text inside the parentheses comes from the failed connection and can differ between
  // systems, so the match stops at the opening one.
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 主地址失败 reason=CONNECT_ERROR(").size(), 1u) << logs_.dump();
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 方式=FALLBACK_ACCELERATOR status=200 primary_reason=CONNECT_ERROR(").size(),
            1u);
  expect_no_secret_logged();
}

TEST_F(ConfigFetch, BodyThatStallsAfterTheHeadIsATimeout) {
  const auto stalling = [](const SeenRequest&) {
    auto r = HttpReply::status(200, "OK");
    // The head promises 100 bytes, only 14 follow and the connection stays open. The client has a
    // status but no complete body, so this passes only if the time limit covers reading the body
    // as well.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"outbounds\":[";
    r.hang_after_send = true;
    return r;
  };
  test::LoopbackHttpServer origin(stalling);
  timings_.config_fetch = 400ms;

  auto not_verified = fetch(url(kOtherHost, origin.port()));
  ASSERT_FALSE(not_verified) << last_text_;
  // For a host that is not on the list the time-out is final: the error names the reason and the
  // relay is left out.
  EXPECT_EQ(not_verified.error(), "[CONFIG_LOAD] PRIMARY_FAILED: TIMEOUT, domain not verified, accelerator disabled");

  // A verified host goes on to the relay like any other time-out.
  auto verified = fetch(url(kVerifiedHost, origin.port()));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["data"]["via"], "relay");
  // Two by now, one from each fetch above: the primary's failure is logged before it is decided
  // whether the relay may be used. The count has to be taken before the third fetch adds its own.
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 主地址失败 reason=TIMEOUT").size(), 2u) << logs_.dump();

  // And a relay body that stalls fails the download.
  relay_handler_ = stalling;
  auto both = fetch(url(kVerifiedHost, origin.port()));
  ASSERT_FALSE(both) << last_text_;
  EXPECT_EQ(both.error(), "[CONFIG_LOAD] BOTH_FAILED: primary=TIMEOUT, accelerator=TIMEOUT");
  // Although the origin's head arrived with status 200 each time, no line may report the primary
  // as the source of an answer.
  EXPECT_FALSE(logs_.any_containing("方式=PRIMARY"));
}

// Dot segments are resolved within the subscription's own path before the digest is put in front,
// so they cannot remove the digest. Of "/../../admin" only "/admin" is left.
TEST_F(ConfigFetch, DotSegmentsCannotClimbOutOfTheRelayPath) {
  test::RefusingPort refusing;
  const std::string digest = sha256_hex(kVerifiedHost);
  // The second case spells the dots as %2e in both letter cases, which count as dots too; the
  // third shows that "/a/./b/../c" shrinks to "/a/c" and the query stays.
  const std::pair<std::string, std::string> cases[] = {
      {"/../../admin?x=1", "/" + digest + "/admin?x=1"},
      {"/%2e%2e/%2E%2e/admin", "/" + digest + "/admin"},
      {"/a/./b/../c?y", "/" + digest + "/a/c?y"},
  };
  for (const auto& [rest, target] : cases) {
    // relay_ keeps the requests of earlier cases, so each round checks for one more and looks at
    // the last.
    const auto before = relay_.requests().size();
    auto r = fetch(url(kVerifiedHost, refusing.port(), rest));
    ASSERT_TRUE(r) << rest << ": " << r.error();
    ASSERT_EQ(relay_.requests().size(), before + 1) << rest;
    EXPECT_EQ(relay_.requests().back().target, target) << rest;
  }
}

// Covers the ways out once the primary has failed: host not verified, relay unreachable, relay
// answering with an error, and relay timing out.
TEST_F(ConfigFetch, PrimaryFailuresWithoutAUsableRelay) {
  test::RefusingPort refusing;
  test::LoopbackHttpServer hanging([](const SeenRequest&) { return HttpReply::hang(); });
  test::LoopbackHttpServer relay_500([](const SeenRequest&) { return HttpReply::status(500, "Oops", "{}"); });
  test::LoopbackHttpServer relay_hangs([](const SeenRequest&) { return HttpReply::hang(); });
  const std::string refused_relay = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    std::string relay;
    std::string error_prefix;  // empty: answered
    int relay_status;
  };
  // The refused cases end at once and the hanging ones use up the limit, so both kinds of primary
  // failure meet a relay that gives no good answer. A 500 from the relay still counts as an
  // answer: the fetch succeeds with that status and null data.
  const Case cases[] = {
      {"refused, not verified", kOtherHost, refusing.port(), relay_.base_url(),
       "[CONFIG_LOAD] PRIMARY_FAILED: CONNECT_ERROR(", 0},
      {"time-out, relay unreachable", kVerifiedHost, hanging.port(), refused_relay,
       "[CONFIG_LOAD] PRIMARY_FAILED: TIMEOUT, accelerator unreachable", 0},
      {"relay answers 500", kVerifiedHost, refusing.port(), relay_500.base_url(), "", 500},
      {"relay times out too", kVerifiedHost, hanging.port(), relay_hangs.base_url(),
       "[CONFIG_LOAD] BOTH_FAILED: primary=TIMEOUT, accelerator=TIMEOUT", 0},
  };
  timings_.config_fetch = 400ms;
  for (const auto& c : cases) {
    endpoints_.accelerator_base_url = c.relay;
    auto r = fetch(url(c.host, c.port));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_TRUE((*r)["data"].is_null()) << c.name;
      EXPECT_EQ((*r)["status"], c.relay_status) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // rfind with position 0 matches at the start only. Prefixes are compared because the detail
      // after "CONNECT_ERROR(" is not fixed.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    }
  }
  // Only the first case points at relay_, and its host is not verified, so a request here would
  // mean the check had been passed over.
  EXPECT_TRUE(relay_.requests().empty());
  const auto not_verified = logs_.starting_with("[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=域名未通过验证, 回退中止");
  EXPECT_EQ(not_verified.size(), 1u) << logs_.dump();
  EXPECT_EQ(logs_.starting_with(fmt::format("[CONFIG_LOAD] 方式=VERIFICATION_FAILED, 域名={}, 域名SHA256={}, 加速地址已禁用",
                                            kOtherHost, sha256_hex(kOtherHost)))
                .size(),
            1u);
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=不可达:443, 回退中止").size(), 1u);
  // This comes from the case where the relay answers 500: the log counts both ways as failed
  // although the caller receives that 500 as an answer.
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 方式=BOTH_FAILED 主地址原因=CONNECT_ERROR(").size(), 1u);
  const auto both_timeout = logs_.starting_with("[CONFIG_LOAD] 方式=BOTH_FAILED 主地址原因=TIMEOUT 加速地址原因=TIMEOUT");
  ASSERT_EQ(both_timeout.size(), 1u);
  // A download lost on both ways is logged as an error.
  EXPECT_EQ(both_timeout[0].level, spdlog::level::err);
  expect_no_secret_logged();
}

TEST_F(ConfigFetch, RequestsRefusedBeforeAnythingIsSent) {
  test::RefusingPort refusing;
  struct Case {
    const char* name;
    std::string url;
    std::string ua;
    std::string error;
  };
  // An empty `error` means that only the failure is required, not its wording. The user agent with
  // a line break must be refused because it would otherwise add a header of its own to the
  // request.
  const Case cases[] = {
      {"no URL", "not a url", "ua", "relative URL without a base"},
      {"no host", "mailto:someone@example.com", "ua", "missing host in URL"},
      {"bad IPv4 form", "http://1.2.3.256/", "ua", "invalid IPv4 address"},
      {"line break in the user agent", url(kVerifiedHost, refusing.port()), "a\r\nX-Injected: 1",
       "invalid HTTP header value for User-Agent"},
      {"scheme other than http and https", "ftp://127.0.0.1:" + std::to_string(refusing.port()) + "/x", "ua", ""},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.url, c.ua);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(relay_.requests().empty());
  // Neither a parse error nor a missing host writes a line or chooses a resolver.
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] DNS服务器选择").size(), 2u) << logs_.dump();
  EXPECT_FALSE(logs_.any_containing("主地址失败"));
}

// The cached server is used only if a secret is stored and the engine runs; each of the other two
// cases lacks one of these and probes in spite of the cached value.
TEST_F(ConfigFetch, DnsServerComesFromTheCacheOnlyWhileTheEngineRuns) {
  test::LoopbackHttpServer origin([](const SeenRequest&) { return HttpReply::status(200, "OK", "{}"); });
  // An IPv4 host: the choice is still made and logged, but nothing is looked up.
  const std::string ip_url = url("127.0.0.1", origin.port());
  struct Case {
    const char* name;
    std::optional<std::string> secret;
    bool running;
    std::optional<std::string> cached;
    std::string want_line;
  };
  const Case cases[] = {
      {"no secret ever stored", std::nullopt, true, "127.0.0.99", "source=probed server=127.0.0.1"},
      {"running with a cached server", "s", true, "127.0.0.99", "source=cached server=127.0.0.99"},
      {"not running", "s", false, "127.0.0.99", "source=probed server=127.0.0.1"},
  };
  for (const auto& c : cases) {
    // A new AppData per case, since a probe stores its winner and the next case would start from
    // that value. fetch() is bypassed because it uses app_data_.
    AppData fresh;
    if (c.secret) fresh.set_api_secret(*c.secret);
    if (c.cached) fresh.set_cached_dns_server(*c.cached);
    running_ = c.running;
    FetchContext ctx{runtime_, endpoints_, timings_, whitelist_, fresh, [this] { return running_.load(); }};
    const int before = dns_.total_datagrams();
    // The probed line is expected in the first and third case, so the count is compared with the
    // one before the fetch.
    const auto lines_before = logs_.starting_with("[CONFIG_LOAD] DNS服务器选择 " + c.want_line).size();
    auto r = test::run_task(runtime_, fetch_config_with_optimal_dns(ctx, ip_url, "ua"));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] DNS服务器选择 " + c.want_line).size(), lines_before + 1) << c.name;
    const bool probed = c.want_line.find("probed") != std::string::npos;
    // One candidate means one probe datagram; with a cached server nothing is sent. A lookup of
    // the host would add to the count.
    EXPECT_EQ(dns_.total_datagrams() - before, probed ? 1 : 0) << c.name;
    EXPECT_EQ(fresh.get_cached_dns_server(), probed ? "127.0.0.1" : "127.0.0.99") << c.name;
  }
  EXPECT_FALSE(logs_.any_containing("A记录"));
}

TEST_F(ConfigFetch, FailedLookupFallsBackToTheSystemResolver) {
  // This resolver replies without any address, so the lookup fails and "localhost" can be reached
  // only through the system's own resolver. The name is not on the verified list, so the relay
  // cannot make the test pass instead.
  test::DnsStandInGroup empty_answers({{"127.0.0.1", test::DnsBehaviour::NoAnswers}});
  endpoints_.dns_candidates = {"127.0.0.1"};
  endpoints_.default_dns_server = "127.0.0.1";
  endpoints_.dns_port = empty_answers.port();
  test::LoopbackHttpServer origin([](const SeenRequest&) { return HttpReply::status(200, "OK", "[1]"); });
  auto r = fetch(url("localhost", origin.port()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["data"], Json::parse("[1]"));
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] A记录解析失败 localhost via 127.0.0.1 elapsed=").size(), 1u)
      << logs_.dump();
}

TEST(ConfigFetchParts, RelayUrlAndHeaderMap) {
  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string digest(64, 'd');
  // User, password, host, port and fragment are all dropped; the digest takes the host's place and
  // only path and query are kept.
  EXPECT_EQ(build_config_fetch_request("https://relay.test", "https://u:p@Sub.Example.com:8443/a/b?x=1#f", digest),
            "https://relay.test/" + digest + "/a/b?x=1");
  // A URL without a path gets "/", and below a bare "?" is kept although its query is empty.
  EXPECT_EQ(build_config_fetch_request("https://relay.test", "https://example.com", digest),
            "https://relay.test/" + digest + "/");
  EXPECT_EQ(build_config_fetch_request("https://relay.test", "https://example.com/p?", digest),
            "https://relay.test/" + digest + "/p?");
  EXPECT_EQ(build_config_fetch_request("https://relay.test", "https://example.com/../../admin?x=1", digest),
            "https://relay.test/" + digest + "/admin?x=1");
  EXPECT_FALSE(build_config_fetch_request("https://relay.test", "no url", digest));

  // The 10 characters are "/a" and "?token=x". The user and password vanish without being counted,
  // and the host is put in lower case.
  EXPECT_EQ(url_for_log("https://user:pw@Example.com/a?token=x"), "https://example.com (path+query 10 chars)");
}

}  // namespace
}  // namespace tavrix::core::net
