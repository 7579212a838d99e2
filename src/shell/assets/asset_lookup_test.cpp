/*
 * Runs the asset path helpers against fixed tables: which key a request path resolves to and which
 * forms are missed on the way, how percent escapes decode, and which content type a key gets.
 * Lookups query a small in-memory key set through a predicate, so no embedded file is involved.
 * Each table loop traces its input, so a failure names its row.
 */
#include "shell/assets/asset_lookup.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix::shell {
namespace {

// The transparent comparator lets has() search with a string_view; the default one would need a
// std::string built for each query.
const std::set<std::string, std::less<>> kKeys{
    "/index.html", "/assets/index-a1.js", "/about.html", "/docs/index.html", "/caf\xC3\xA9 menu.txt",
};

bool has(std::string_view key) { return kKeys.contains(key); }

TEST(AssetLookup, ResolvesRequestPathsToKeys) {
  struct Case {
    const char* path;
    const char* key;
    // The forms tried without a hit, in order; "/docs" misses itself and "/docs.html" before
    // "/docs/index.html" answers.
    std::vector<std::string> misses;
  };
  const Case cases[] = {
      {"", "/index.html", {}},
      {"/", "/index.html", {}},
      {"/index.html", "/index.html", {}},
      {"/index.html/", "/index.html", {}},  // one trailing slash is dropped
      {"/index%2Ehtml", "/index.html", {}},  // decoded before the lookup
      {"/index%2ehtml", "/index.html", {}},
      {"/assets/index-a1.js", "/assets/index-a1.js", {}},
      {"/caf%C3%A9%20menu.txt", "/caf\xC3\xA9 menu.txt", {}},
      {"/about", "/about.html", {"/about"}},
      {"/docs", "/docs/index.html", {"/docs", "/docs.html"}},
      {"/docs/", "/docs/index.html", {"/docs", "/docs.html"}},
      {"/settings", "/index.html", {"/settings", "/settings.html", "/settings/index.html"}},
      {"/assets/missing.js", "/index.html",
       {"/assets/missing.js", "/assets/missing.js.html", "/assets/missing.js/index.html"}},
      {"//", "/index.html", {"/", "/.html", "//index.html"}},  // only one slash is dropped
      {"/%FFx", "/index.html", {"/\xEF\xBF\xBDx", "/\xEF\xBF\xBDx.html", "/\xEF\xBF\xBDx/index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = lookup_asset(c.path, has);
    // Ends the test when there is no key, since the next line dereferences it.
    ASSERT_TRUE(r.key.has_value());
    EXPECT_EQ(*r.key, c.key);
    EXPECT_EQ(r.misses, c.misses);
  }
}

TEST(AssetLookup, FailsWhenNotEvenTheEntryPageExists) {
  // With a predicate that refuses all keys, the entry page joins the misses as the last form
  // tried.
  auto r = lookup_asset("/settings", [](std::string_view) { return false; });
  EXPECT_FALSE(r.key.has_value());
  EXPECT_EQ(r.misses, (std::vector<std::string>{"/settings", "/settings.html", "/settings/index.html", "/index.html"}));
}

TEST(AssetLookup, PercentDecodingReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* in;
    std::string out;
  };
  // The count of replacements follows where a sequence breaks: E4 B8 is a valid beginning and
  // gives one, while A0 may not follow ED, so ED, A0 and 80 give one each.
  const Case cases[] = {
      {"/plain", "/plain"},
      {"/a%20b", "/a b"},
      {"/%", "/%"},      // not an escape: kept
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%25%32%30", "/%20"},  // decoded once only
      {"/%E4%B8%AD", "/\xE4\xB8\xAD"},
      {"/%FF", "/" + fffd},
      {"/%C3", "/" + fffd},                 // truncated sequence
      {"/%C3%28", "/" + fffd + "("},        // bad continuation: the next byte stands alone
      {"/%E4%B8", "/" + fffd},              // one replacement for the maximal invalid part
      {"/%ED%A0%80", "/" + fffd + fffd + fffd},  // a surrogate is no valid sequence
      {"/%C0%AF", "/" + fffd + fffd},            // overlong form
      {"/%F4%90%80%80", "/" + fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode_lossy(c.in), c.out);
  }
}

TEST(AssetLookup, ContentTypesByExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  // "A.CSS" shows that case is ignored, and in "/assets.d/LICENSE" the dot belongs to the folder,
  // so the file has no extension.
  const Case cases[] = {
      {"/index.html", "text/html"},       {"/assets/index-a1.js", "text/javascript"},
      {"/assets/A.CSS", "text/css"},      {"/logo.svg", "image/svg+xml"},
      {"/assets/x.png", "image/png"},     {"/assets.d/LICENSE", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mime_type_for(c.key), c.type);
  }
}

}  // namespace
}  // namespace tavrix::shell
