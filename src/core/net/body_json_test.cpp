#include "core/net/body_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrix::core::net {
namespace {

std::optional<std::string> written(std::string_view body) {
  std::string out = "prefix:";
  if (!append_body_json(body, out)) {
    EXPECT_EQ(out, "prefix:") << "a refused body must leave the text as it was";
    return std::nullopt;
  }
  EXPECT_EQ(out.rfind("prefix:", 0), 0u);
  return out.substr(7);
}

TEST(BodyJson, WritesSortedCompactText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":{"d":2,"c":3},"a2":[1,2]})", R"({"a":{"c":3,"d":2},"a2":[1,2],"b":1})"},
      // Byte order of the UTF-8 keys: upper case before lower case, "é" (C3 A9) after "z".
      {R"({"z":1,"\u00e9":2,"Z":3,"":4,"a":5})", R"({"":4,"Z":3,"a":5,"z":1,"é":2})"},
      {R"({"k":1,"k":{"x":2},"j":0})", R"({"j":0,"k":{"x":2}})"},
      {" \r\n\t[ true , false , null ] \n", "[true,false,null]"},
      {R"(["a\"b\\c\/d\b\f\n\r\t\u0001\u001f\u007f", "\ud83d\ude00\u00e9"])",
       "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\"\xF0\x9F\x98\x80\xC3\xA9\"]"},
      {"[0,-0,9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[0,0,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"[18446744073709551616,-9223372036854775809,0.1,1E2,1e-400,-0.0,2.5e+300]",
       // Beyond 64 bits a double: the shortest text of that double, digits of it written out.
       "[18446744073709551616,-9223372036854775808,0.1,100,0,-0,2.5e+300]"},
      // Correctly rounded where a fast conversion is one unit off.
      {"[2.2250738585072011e-308,5.806313673e+44,-1.47e+199]",
       "[2.225073858507201e-308,5.806313673e+44,-1.47e+199]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"\"text\"", "\"text\""},
      {"12", "12"},
  };
  for (const auto& [body, want] : cases) {
    const auto got = written(body);
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, want) << body;
    // The same value as a conforming parser sees it.
    EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(body)) << body;
  }
}

TEST(BodyJson, RefusesAnythingButOneStrictJsonText) {
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += R"({"k":)";
    s += "1";
    for (int i = 0; i < 128; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(written(deep127));
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"blanks only", " \n"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"two values", "{} {}"},
      {"trailing comma", "[1,]"},
      {"comment", "[1 /* c */]"},
      {"form feed around", "\f{}"},
      {"invalid UTF-8", "[\"\xFF\"]"},
      {"overlong UTF-8", "[\"\xC0\xAF\"]"},
      {"lone surrogate escape", R"(["\ud800"])"},
      {"control byte in a string", "[\"a\x01\"]"},
      {"number beyond a double", "[1e400]"},
      {"128 levels of arrays", deep128},
      {"128 levels of objects", deep_objects},
      {"not JSON", "hello"},
      {"cut off", R"({"a":[1,2)"},
      {"single quotes", "['a']"},
      {"NaN", "[NaN]"},
      {"leading zero", "[01]"},
  };
  for (const auto& [name, body] : refused) EXPECT_FALSE(written(body)) << name;
}


// A body read in pieces is cut anywhere: inside a key, a string's escape or UTF-8 sequence, a
// number, a literal, or the blanks after the value. Every cut gives the text of the whole body.
TEST(BodyJson, PiecesCutAnywhereGiveTheSameText) {
  const std::string bodies[] = {
      R"( {"b":[1,-2.5e3,true,null],"a\u00e9\n":"x\"y\u20ac\ud83d\ude00","a":{"k":1,"k":2},"n":18446744073709551616} )",
      R"([12,"t",{"z":false}])",
      "12",
  };
  for (const auto& body : bodies) {
    const auto whole = written(body);
    ASSERT_TRUE(whole) << body;
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      for (std::size_t second = cut; second <= body.size(); second += 7) {
        std::string out;
        BodyJsonWriter writer(out);
        EXPECT_TRUE(writer.write(std::string_view(body).substr(0, cut)));
        EXPECT_TRUE(writer.write(std::string_view(body).substr(cut, second - cut)));
        EXPECT_TRUE(writer.write(std::string_view(body).substr(second)));
        ASSERT_TRUE(writer.finish()) << body << " cut at " << cut << " and " << second;
        EXPECT_EQ(out, *whole) << body << " cut at " << cut << " and " << second;
      }
    }
  }
  std::string out;
  BodyJsonWriter writer(out);
  EXPECT_TRUE(writer.write("{\"a\":1} "));
  EXPECT_FALSE(writer.write(" x")) << "only blanks may follow the value";
  EXPECT_FALSE(writer.finish());
  EXPECT_EQ(out, "");
}

// Objects of more than 1 MiB with few members are put in order in place; duplicates go the same
// way as in small objects, and an object is only known to be one at its end.
TEST(BodyJson, LargeObjectsArePutInOrderInPlace) {
  const std::string big(700 * 1024, 'x');
  const std::string body = "{\"z\":\"" + big + "\",\"m\":[\"" + big + "\",{\"q\":1,\"p\":2}],\"a\":0,\"z\":\"" + big +
                           "y\",\"b\":{\"d\":1,\"c\":2}}";
  std::string out;
  BodyJsonWriter writer(out);
  for (std::size_t at = 0; at < body.size(); at += 65536) ASSERT_TRUE(writer.write(std::string_view(body).substr(at, 65536)));
  ASSERT_TRUE(writer.finish());
  EXPECT_TRUE(writer.is_object());
  EXPECT_EQ(out, "{\"a\":0,\"b\":{\"c\":2,\"d\":1},\"m\":[\"" + big + "\",{\"p\":2,\"q\":1}],\"z\":\"" + big + "y\"}");

  std::string list;
  BodyJsonWriter list_writer(list);
  ASSERT_TRUE(list_writer.write("[{}]"));
  ASSERT_TRUE(list_writer.finish());
  EXPECT_FALSE(list_writer.is_object());
}

}  // namespace
}  // namespace tavrix::core::net
