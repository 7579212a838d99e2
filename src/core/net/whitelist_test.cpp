/*
 * Checks the digest whitelist and its refresh with real files in temporary folders and an HTTP
 * server on the loopback interface. The tests without a fixture cover digests, host matching, the
 * reading and writing of the cache file, line splitting and body decoding. The fixture tests run
 * whole refresh passes and judge them by the stored list, the requests the server saw and the
 * captured log. Where a table of cases shares one cache file, each round first rewrites or removes
 * it, so no round depends on the one before.
 */
#include "core/net/whitelist.hpp"

#include <gtest/gtest.h>

#include "core/net/whitelist_refresh.hpp"
#include "support/fakes/net_log_capture.hpp"
#include "support/fakes/loopback_http_server.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::net {
namespace {

// Digests of made-up hosts, so a test can ask for a built-in host by name without saving anything
// first.
std::array<std::string, 3> builtins() {
  return {sha256_hex("builtin-one.test"), sha256_hex("builtin-two.test"), sha256_hex("builtin-three.test")};
}

TEST(Whitelist, DigestIsLowercaseHexOfTheBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Whitelist, SuffixCandidatesKeepEmptyLabels) {
  using V = std::vector<std::string>;
  EXPECT_EQ(host_suffixes("a.b.c"), (V{"c", "b.c", "a.b.c"}));
  EXPECT_EQ(host_suffixes("localhost"), (V{"localhost"}));
  // The trailing dot leaves an empty last label, and the other candidates keep their dot, so none
  // of the three equals example.com.
  EXPECT_EQ(host_suffixes("example.com."), (V{"", "com.", "example.com."}));
  EXPECT_EQ(host_suffixes("a..b"), (V{"b", ".b", "a..b"}));
  EXPECT_EQ(host_suffixes(".a"), (V{"a", ".a"}));
}

TEST(Whitelist, MatchesHostOrParentAgainstBuiltInAndCachedDigests) {
  test::TempDir dir;
  const auto file = dir.path() / "whitelist_cache.json";
  Whitelist wl(file, builtins(), [] { return std::int64_t{1000}; });
  // Good and malformed entries are saved in one list: the digest with a space before it and the
  // one in upper case must not spoil their neighbours.
  wl.save({sha256_hex("b.c"), " " + sha256_hex("spaced.test"), sha256_hex("example.com"),
           [] { auto d = sha256_hex("upper.test"); for (auto& ch : d) ch = static_cast<char>(std::toupper(ch)); return d; }(),
           sha256_hex("xn--bcher-kva.example")});

  // The host x.y.b.c verifies through its second candidate, b.c. The host b.cc yields only cc and
  // b.cc, neither of them saved, which shows that whole labels are compared.
  const std::pair<const char*, bool> cases[] = {
      {"b.c", true},
      {"a.b.c", true},
      {"x.y.b.c", true},
      {"b.cc", false},
      {"builtin-two.test", true},
      {"deep.builtin-three.test", true},
      {"example.com.", false},          // trailing dot: other candidates
      {"spaced.test", false},           // cached entry with spaces never matches
      {"upper.test", false},            // cached entry in upper-case hex never matches
      {"Sub.B.C", false},               // no case folding here: hosts arrive lower-cased
      {"xn--bcher-kva.example", true},  // IDN hosts compare in their ASCII form
      {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(wl.is_host_whitelisted(host), want) << host;
}

TEST(Whitelist, CacheFileReadingRules) {
  test::TempDir dir;
  const auto file = dir.path() / "whitelist_cache.json";
  Whitelist wl(file, builtins());
  struct Case {
    const char* content;
    std::vector<std::string> hashes;
    std::optional<std::uint64_t> updated_at;
  };
  // The two keys are judged apart: the number in ["a",1] voids the whole list, yet the stamp
  // beside it is still read. A stamp must be an unsigned integer, up to the largest 64-bit value;
  // -1, 1.5, 1e3 (a floating-point number to the JSON parser) and "12" all read as no stamp.
  const Case cases[] = {
      {R"({"hashes":["a","b","a"],"updated_at":5})", {"a", "b", "a"}, 5},
      {R"({"hashes":["a",1],"updated_at":18446744073709551615})", {}, 18446744073709551615ull},
      {R"({"hashes":"a","updated_at":-1})", {}, std::nullopt},
      {R"({"updated_at":1.5})", {}, std::nullopt},
      {R"({"updated_at":1e3})", {}, std::nullopt},
      {R"({"updated_at":"12"})", {}, std::nullopt},
      {R"({"hashes":[],"updated_at":0})", {}, 0},
      {R"(not json)", {}, std::nullopt},
      {R"([1,2])", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::write_file_atomic(file, c.content));
    // With a text that is no JSON object, this first read already renames the file, so the read of
    // the stamp below meets a missing file.
    EXPECT_EQ(wl.load_hashes(), c.hashes) << c.content;
    EXPECT_EQ(wl.load_updated_at(), c.updated_at) << c.content;
  }
  std::filesystem::remove(file);
  EXPECT_TRUE(wl.load_hashes().empty());
  EXPECT_FALSE(wl.load_updated_at());
}

TEST(Whitelist, DamagedCacheIsPutAsideAndTheNextSaveStoresTheList) {
  test::NetLogCapture logs;
  test::TempDir dir;
  const auto file = dir.path() / "whitelist_cache.json";
  Whitelist wl(file, builtins());
  for (const char* damaged : {"{broken", "[1,2]", ""}) {
    // Clears the list saved in the last round and the file put aside then; the count of one name
    // below depends on it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
    ASSERT_TRUE(util::write_file_atomic(file, damaged));
    // This read is what moves the damaged file away, so it has to come before the check that the
    // file is gone.
    EXPECT_FALSE(wl.load_updated_at()) << damaged;  // stale: the next pass downloads
    EXPECT_FALSE(std::filesystem::exists(file)) << damaged;
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    ASSERT_EQ(names.size(), 1u) << damaged;
    EXPECT_TRUE(names[0].string().starts_with("whitelist_cache.json.invalid-")) << names[0];
    EXPECT_EQ(util::read_file(dir.path() / names[0]).value(), damaged);

    // The name is free again, so the save starts from an empty store and creates the file anew.
    wl.save({sha256_hex("saved.test")});
    EXPECT_TRUE(wl.is_host_whitelisted("saved.test")) << damaged;
    EXPECT_TRUE(wl.load_updated_at()) << damaged;
  }
  // One line for each damaged text: once the file is renamed, the later calls of a round find no
  // damage to report.
  EXPECT_EQ(logs.starting_with("[WHITELIST] whitelist_cache.json does not hold a JSON object; kept as "
                               "whitelist_cache.json.invalid-")
                .size(),
            3u)
      << logs.dump();
  EXPECT_FALSE(logs.any_containing("Failed to open store"));
}

TEST(Whitelist, UnreadableStoreLogsAndFallsBackToBuiltIns) {
  test::NetLogCapture logs;
  test::TempDir dir;
  // A folder where the file should be: it can be neither read nor put aside.
  const auto file = dir.path() / "whitelist_cache.json";
  std::filesystem::create_directory(file);
  Whitelist wl(file, builtins());
  EXPECT_TRUE(wl.is_host_whitelisted("builtin-one.test"));
  EXPECT_FALSE(wl.load_updated_at());
  wl.save({"x"});  // nothing written over a store that cannot be opened
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // One line for each of the three calls above, so the lookup opens the store even for a host that
  // a built-in digest verifies.
  EXPECT_EQ(logs.starting_with("[WHITELIST] Failed to open store: ").size(), 3u);
}

TEST(Whitelist, SaveKeepsOtherKeysAndStampsTime) {
  test::TempDir dir;
  // The folder "sub" does not exist yet; the write below has to create it.
  const auto file = dir.path() / "sub" / "whitelist_cache.json";
  ASSERT_TRUE(util::write_file_atomic(file, R"({"other":true})"));
  Whitelist before1970(file, builtins(), [] { return std::int64_t{-30}; });
  // An empty list is written as an empty array and the clock's -30 becomes the stamp 0. The key
  // "other" survives because a save changes the store already in the file instead of starting a
  // new one.
  before1970.save({});
  auto j = nlohmann::json::parse(util::read_file(file).value());
  EXPECT_EQ(j["hashes"], nlohmann::json::array());
  EXPECT_EQ(j["updated_at"], 0);
  EXPECT_EQ(j["other"], true);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(WhitelistLines, SplitsTrimsAndKeepsOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_whitelist_lines("a\r\n\n  b  \nc"), (V{"a", "b", "c"}));
  // There is no LF here, so this is a single line: the inner CR stays in the entry and the last
  // one goes as trailing white space.
  EXPECT_EQ(split_whitelist_lines("a\rb\r"), (V{"a\rb"}));
  // The bytes around x are U+00A0 and U+3000 in UTF-8, so trimming by ASCII white space alone
  // would fail here.
  EXPECT_EQ(split_whitelist_lines("\xC2\xA0x\xE3\x80\x80\n\t\n"), (V{"x"}));
  EXPECT_EQ(split_whitelist_lines("d\nd\n"), (V{"d", "d"}));
  EXPECT_TRUE(split_whitelist_lines("").empty());
  EXPECT_TRUE(split_whitelist_lines(" \n \r\n").empty());
}

TEST(WhitelistLines, BodyDecodingFollowsBomThenCharset) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "ab"
  // would be read as part of it.
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF" "ab", std::nullopt), "ab");
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  // The UTF-16LE mark beats the utf-8 named in the header.
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE" "a\0b\0", 6), "text/plain; charset=utf-8"), "ab");
  EXPECT_EQ(decode_body_text(std::string("\xFE\xFF\0a\0b", 6), std::nullopt), "ab");
  EXPECT_EQ(decode_body_text(std::string("a\0", 2), "text/plain; charset=UTF-16LE"), std::string("a"));
  EXPECT_EQ(decode_body_text("\xE9", "text/plain; charset=\"iso-8859-1\""), "\xC3\xA9");
  // An unknown charset falls back to UTF-8, where the byte FF can't occur; it alone is replaced
  // and its neighbours stay.
  EXPECT_EQ(decode_body_text("a\xFF" "b", "text/plain; charset=nonsense"), "a\xEF\xBF\xBD" "b");
}

// The refresh pass against a local list server.
class WhitelistRefresh : public ::testing::Test {
 protected:
  // Sets only the path, so a test starts without a cache file unless it writes one.
  void SetUp() override { file_ = dir_.path() / "whitelist_cache.json"; }

  WhitelistSource source(const std::string& base) {
    return {base + "/verified_subscriptions_sha256.txt", std::chrono::milliseconds(2000), ""};
  }

  // Declared before the runtime and so destroyed after it: the capture is still there while the
  // runtime shuts down.
  test::NetLogCapture logs_;
  test::TempDir dir_;
  std::filesystem::path file_;
  util::Runtime runtime_{2, 2};
};

TEST_F(WhitelistRefresh, DownloadsOnlyWhenStale) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> updated_at;
    std::int64_t clock;
    bool downloads;
  };
  // The two ages around 86400 s pin the limit: a cache of exactly that age is stale. A stamp ahead
  // of the clock counts as age 0, and a clock before 1970 leads to a download only when there is
  // no stamp.
  const Case cases[] = {
      {"missing", std::nullopt, now, true},
      {"86399 s old", now - 86399, now, false},
      {"86400 s old", now - 86400, now, true},
      {"ahead of the clock", now + 500, now, false},
      {"clock before 1970 with a stamp", now, -5, false},
      {"clock before 1970 without a stamp", std::nullopt, -5, true},
  };
  for (const auto& c : cases) {
    // A new server for each case, so its request count starts at zero.
    test::LoopbackHttpServer server([](const test::SeenRequest&) {
      return test::HttpReply::status(200, "OK", "aaa\r\nbbb\n", {{"Content-Type", "text/plain"}});
    });
    std::filesystem::remove(file_);
    if (c.updated_at) {
      // Doubled braces are how fmt writes a single one; only the {} at the end takes the stamp.
      ASSERT_TRUE(util::write_file_atomic(file_, fmt::format(R"({{"hashes":["old"],"updated_at":{}}})", *c.updated_at)));
    }
    const std::int64_t clock = c.clock;
    Whitelist wl(file_, builtins(), [clock] { return clock; });
    test::run_task(runtime_, refresh_whitelist_pass(runtime_, wl, source(server.base_url())));
    EXPECT_EQ(server.requests().size(), c.downloads ? 1u : 0u) << c.name;
    if (c.downloads) {
      EXPECT_EQ(wl.load_hashes(), (std::vector<std::string>{"aaa", "bbb"})) << c.name;
      // The new stamp is the clock's time, or 0 in the case where the clock stands at -5.
      EXPECT_EQ(wl.load_updated_at(), static_cast<std::uint64_t>(std::max<std::int64_t>(clock, 0))) << c.name;
    } else {
      EXPECT_EQ(wl.load_hashes(), (std::vector<std::string>{"old"})) << c.name;
    }
  }
  // The capture spans the whole table: three of the six cases download and three skip.
  EXPECT_EQ(logs_.starting_with("[WHITELIST] Fetched 2 entries from remote").size(), 3u) << logs_.dump();
  EXPECT_EQ(logs_.starting_with("[WHITELIST] Cache is fresh, skipping refresh").size(), 3u);
}

TEST_F(WhitelistRefresh, FailedDownloadKeepsTheCache) {
  test::RefusingPort refusing;
  struct Case {
    const char* name;
    std::function<test::HttpReply(const test::SeenRequest&)> handler;  // null: nothing listens
    std::string warning;
  };
  // The 599 case answers with the phrase "Whatever", but the expected warning lacks it: the text
  // is derived from the code, not taken from the server.
  const Case cases[] = {
      {"404", [](const test::SeenRequest&) { return test::HttpReply::status(404, "Not Found", "x"); },
       "[WHITELIST] Remote returned unexpected status 404 Not Found"},
      {"599", [](const test::SeenRequest&) { return test::HttpReply::status(599, "Whatever"); },
       "[WHITELIST] Remote returned unexpected status 599 <unknown status code>"},
      {"refused", nullptr, "[WHITELIST] Remote fetch failed: "},
      {"body cut off", [](const test::SeenRequest&) {
         auto r = test::HttpReply::status(200, "OK");
         // Announces 100 bytes, sends the 7 of "partial" and keeps the connection open, so the
         // status arrives in order and only the body fails.
         r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
         r.hang_after_send = true;
         return r;
       },
       "[WHITELIST] Failed to read response body: "},
  };
  for (const auto& c : cases) {
    std::optional<test::LoopbackHttpServer> server;
    std::string base = "http://127.0.0.1:" + std::to_string(refusing.port());
    if (c.handler) {
      server.emplace(c.handler);
      base = server->base_url();
    }
    // A stamp of 1 is far older than a day, so the pass does try to download.
    ASSERT_TRUE(util::write_file_atomic(file_, R"({"hashes":["kept"],"updated_at":1})"));
    Whitelist wl(file_, builtins());
    auto src = source(base);
    // Keeps the wait short in the case whose body never ends.
    src.timeout = std::chrono::milliseconds(300);
    test::run_task(runtime_, refresh_whitelist_pass(runtime_, wl, src));
    EXPECT_EQ(wl.load_hashes(), (std::vector<std::string>{"kept"})) << c.name;
    EXPECT_EQ(wl.load_updated_at(), 1u) << c.name;
    // The log is shared by all rounds, so a count of one also shows that no other case gave this
    // warning. The colon in the "refused" text keeps it apart from the "retaining" line, which has
    // a comma there.
    EXPECT_EQ(logs_.starting_with(c.warning).size(), 1u) << c.name << "\n" << logs_.dump();
  }
  EXPECT_EQ(logs_.starting_with("[WHITELIST] Remote fetch failed, retaining existing cache").size(), 4u);
}

TEST_F(WhitelistRefresh, EmptyListIsStoredAndOnlyBuiltInsVerify) {
  // A 200 reply with nothing but white space is a successful download of no entries, so unlike a
  // failure it is saved and stamped.
  test::LoopbackHttpServer server([](const test::SeenRequest&) { return test::HttpReply::status(200, "OK", " \n\n"); });
  Whitelist wl(file_, builtins());
  test::run_task(runtime_, refresh_whitelist_pass(runtime_, wl, source(server.base_url())));
  EXPECT_TRUE(logs_.any_containing("[WHITELIST] Fetched 0 entries from remote"));
  EXPECT_TRUE(std::filesystem::exists(file_));
  EXPECT_TRUE(wl.load_hashes().empty());
  EXPECT_TRUE(wl.load_updated_at().has_value());
  EXPECT_TRUE(wl.is_host_whitelisted("builtin-one.test"));
  // The request carries no headers of our own: no User-Agent, no proxy detour.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/verified_subscriptions_sha256.txt");
  EXPECT_EQ(server.requests()[0].header("user-agent"), "");
}

}  // namespace
}  // namespace tavrix::core::net
