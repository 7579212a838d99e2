/*
 * Tests the two parsers behind the product configuration: SemVer::parse, which turns version text
 * into numbers and labels or throws, and parse_product_config, which reads a JSON record into
 * typed fields. The version tests cover the round trip through to_string(), the refused spellings
 * and the ordering. The record tests build on them, since a record carries its version both as
 * text and as a parsed SemVer. The inputs are inline literals, so the tests need no files and
 * share no state.
 */
#include "core/product/product_config.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tavrix::core {
namespace {

TEST(SemVer, ParsesAndWritesBackValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // The text after "-" is the pre-release and the text after "+" the build metadata, and both may
  // hold dots: "1.0.0-0.3.7+exp.sha.5114f85" splits into pre "0.3.7" and build "exp.sha.5114f85".
  // The last case is the largest value std::uint64_t can hold.
  const Case cases[] = {
      {"1.4.43", 1, 4, 43, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7+exp.sha.5114f85", 1, 0, 0, "0.3.7", "exp.sha.5114f85"},
      {"2.10.3+build-01", 2, 10, 3, "", "build-01"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.pre, c.pre);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.to_string(), c.text);
  }
}

TEST(SemVer, RefusesTextsThatAreNoVersion) {
  // Some entries sit one step from an accepted text: 18446744073709551616 is one more than 64 bits
  // hold, so it must throw rather than wrap to 0, and "-01" is refused although "+build-01" passes
  // above.
  for (const char* text : {"", "1.4", "1.4.43.1", "v1.4.43", "01.4.43", "1.4.043", "1.4.x", "1.4.43-",
                           "1.4.43+", "1.4.43-beta..1", "1.4.43-01", "1.4.43-b_1", " 1.4.43",
                           "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(SemVer::parse(text), std::invalid_argument);
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next one.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.4.9",        "1.4.43",        "1.10.0",           "2.0.0"};
  // Only neighbours are compared, in both directions. The list holds pairs that plain text order
  // would get wrong: beta.2 < beta.11 and 1.4.9 < 1.4.43 need their parts compared as numbers.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(SemVer::parse(ascending[i]), SemVer::parse(ascending[i + 1]));
    EXPECT_GT(SemVer::parse(ascending[i + 1]), SemVer::parse(ascending[i]));
  }
  // Build metadata does not take part in precedence.
  EXPECT_TRUE(SemVer::parse("1.4.43+a") <=> SemVer::parse("1.4.43+b") == 0);
}

TEST(ProductConfig, ReadsIdentityWindowsAndPlugins) {
  auto c = parse_product_config(R"({
    "productName": "Tavrix", "version": "1.4.43", "identifier": "io.example.tavrix",
    "build": {"devUrl": "http://localhost:1420"},
    "windows": [{"label": "main", "title": "Tavrix", "width": 371, "height": 600,
                 "resizable": false, "maximizable": false, "visible": false}],
    "plugins": {"sql": {"preload": ["sqlite:data.db"]}}
  })");
  EXPECT_EQ(c.product_name, "Tavrix");
  EXPECT_EQ(c.version_text, "1.4.43");
  EXPECT_EQ(c.version, (SemVer{1, 4, 43, "", ""}));
  EXPECT_EQ(c.identifier, "io.example.tavrix");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.url, "index.html");  // not given: the entry page
  EXPECT_EQ(w.width, 371);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);  // not given: the window default
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(c.plugins["sql"]["preload"][0], "sqlite:data.db");
  EXPECT_EQ(c.raw["build"]["devUrl"], "http://localhost:1420");
}

TEST(ProductConfig, RefusesBrokenRecords) {
  const char* cases[] = {
      R"([1, 2])",
      R"({"productName": "Tavrix", "version": "1.4", "identifier": "x"})",
      R"({"productName": "Tavrix", "identifier": "x"})",
      R"({"productName": 7, "version": "1.4.43", "identifier": "x"})",
      R"({"productName": "T", "version": "1.4.43", "identifier": "x", "windows": [{"width": "wide"}]})",
      R"({"productName": "T", "version": "1.4.43", "identifier": "x", "plugins": []})",
      R"({"productName": "T", "version": "1.4.43", "identifier": "x", "build": {"devUrl": "::no url"}})",
      R"({"productName": "T", "version": "1.4.43", )",
  };
  // The records fail at different stages, from truncated JSON to a missing field or a wrong type,
  // so the exception type is left open.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(parse_product_config(text));
  }
}

}  // namespace
}  // namespace tavrix::core
