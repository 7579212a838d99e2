/*
 * Checks parse_url from the outside with tables of input and expected result, one table per rule:
 * host forms, IPv6 text, dot segments, international names and refusals. The loops add the input
 * or a case name to their failure messages, so a broken row can be found without a debugger. A
 * last test reads single fields of the result. Most of the tables pin exact texts, so a change in
 * normalisation shows up here as a changed string.
 */
#include "core/net/url.hpp"

#include <gtest/gtest.h>

namespace tavrix::core::net {
namespace {

// The port is the result of port_or_default(), so it is filled in even where href shows none.
struct UrlCase {
  const char* input;
  const char* host;
  std::uint16_t port;
  const char* href;
};

TEST(Url, NormalisesHostsLikeABrowser) {
  const UrlCase cases[] = {
      {"https://Sub.Example.COM/a/b?x=1", "sub.example.com", 443, "https://sub.example.com/a/b?x=1"},
      {"HTTP://example.com", "example.com", 80, "http://example.com/"},
      {"http://example.com:80/p", "example.com", 80, "http://example.com/p"},
      {"https://example.com:8443/p", "example.com", 8443, "https://example.com:8443/p"},
      {"ftp://files.example.com/", "files.example.com", 21, "ftp://files.example.com/"},
      {"wss://example.com/", "example.com", 443, "wss://example.com/"},
      {"ws://example.com/", "example.com", 80, "ws://example.com/"},
      {"gopher://Example.com/", "Example.com", 443, "gopher://Example.com/"},
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example", 443, "https://xn--bcher-kva.example/"},
      {"https://B%C3%9Ccher.example/", "xn--bcher-kva.example", 443, "https://xn--bcher-kva.example/"},
      {"https://\xef\xbc\xa5xample.com/", "example.com", 443, "https://example.com/"},
      {"http://0x7f.1/", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"http://2130706433/", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"http://1.2.3.4x:81/p", "1.2.3.4x", 81, "http://1.2.3.4x:81/p"},
      {"http://198.51.100.7/", "198.51.100.7", 80, "http://198.51.100.7/"},
      {"http://[2001:DB8:0:0:0:0:0:1]:8080/", "[2001:db8::1]", 8080, "http://[2001:db8::1]:8080/"},
      {"https://user:pw@example.com/p#frag", "example.com", 443, "https://user:pw@example.com/p#frag"},
      {"  https://example.com/\tp\n  ", "example.com", 443, "https://example.com/p"},
      {"https://example.com./", "example.com.", 443, "https://example.com./"},
      {"https://example.com/?", "example.com", 443, "https://example.com/?"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    // The streamed text is evaluated when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port) << c.input;
    EXPECT_EQ(u->href, c.href) << c.input;
  }
}

TEST(Url, WritesIpv6HostsAsBrowsersDo) {
  // The host text is what the whitelist digests and matches, so it must be the one form.
  const std::pair<const char*, const char*> cases[] = {
      {"https://[2001:db8:0:1:1:1:1:1]/", "[2001:db8:0:1:1:1:1:1]"},
      {"https://[2001:0:0:1:0:0:0:1]/", "[2001:0:0:1::1]"},
      {"https://[0:0:1:0:0:1:0:0]/", "[::1:0:0:1:0:0]"},
      {"https://[::ffff:192.0.2.1]/", "[::ffff:c000:201]"},
      {"https://[::FFFF:C000:0201]/", "[::ffff:c000:201]"},
      {"https://[::]/", "[::]"},
  };
  for (const auto& [input, host] : cases) {
    auto u = parse_url(input);
    ASSERT_TRUE(u) << input << ": " << u.error();
    EXPECT_EQ(u->host, host) << input;
    EXPECT_EQ(u->href, std::string("https://") + host + "/") << input;
  }
}

// Covers dots at the root, in the middle and at the end, in plain, encoded and mixed spellings.
// Names that merely contain dots, such as "..b", ".c" and three encoded dots, must survive. The
// foo row shows that the rule is not limited to special schemes, and the file row that the drive
// letter stays.
TEST(Url, ResolvesDotSegmentsInThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test/../../admin?x=1", "/admin"},
      {"https://h.test/a/b/../c", "/a/c"},
      {"https://h.test/a/./b/.", "/a/b/"},
      {"https://h.test/a/b/..", "/a/"},
      {"https://h.test/..", "/"},
      {"https://h.test/%2e%2E/x/%2E/y/.%2e/z", "/x/z"},
      {"https://h.test/a/%2e./b/", "/b/"},
      {"https://h.test/a/..b/.c/%2e%2e%2e", "/a/..b/.c/%2e%2e%2e"},
      {"https://h.test/a//../b", "/a/b"},
      {"foo://h.test/a/../b", "/b"},
      {"file:///C:/../x", "/C:/x"},
  };
  for (const auto& [input, path] : cases) {
    auto u = parse_url(input);
    ASSERT_TRUE(u) << input << ": " << u.error();
    EXPECT_EQ(u->path, path) << input;
    // href is built separately from path, so this makes sure that the resolved path is the one
    // that ends up in it.
    EXPECT_NE(u->href.find(path), std::string::npos) << u->href;
  }
  // An opaque path is left alone.
  EXPECT_EQ(parse_url("mailto:../a/./b")->path, "../a/./b");
}

// The ASCII form of international host names comes from libidn2 on every system (the Windows
// build links its own build of it, not the system's IdnToAscii, which follows other rules): the
// same table holds for the native and the Windows test programs.
TEST(Url, HostNamesGetTheSameAsciiFormOnEverySystem) {
  // With an umlaut in front this label needs at least 4 characters for "xn--", 60 letters and a
  // hyphen, 65 in all, and so passes the DNS limit of 63 once encoded.
  const std::string long_label(60, 'a');
  struct Case {
    const char* name;
    std::string host;     // as written in https://<host>/
    const char* ascii;    // nullptr: refused with "invalid international domain name"
  };
  // The refused rows fail for different reasons: emoji are not allowed in names by IDNA 2008, a
  // joiner is allowed in certain contexts, and "xn--a" is not valid punycode. Sixty umlauts need
  // at least one digit each after "xn--", so at least 64 characters. With 50 letters the label
  // comes to 4 + 50 + 1 + 3 = 58 and fits. The dot variants must separate labels just as "." does.
  const Case cases[] = {
      {"mixed case", "M\xc3\x9cNCHEN.De", "xn--mnchen-3ya.de"},
      {"sharp s kept (non-transitional)", "Stra\xc3\x9f" "e.Example", "xn--strae-oqa.example"},
      {"sharp s after a letter", "fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"final sigma", "\xce\xa3\xce\x91\xce\xa3.example", "xn--mxa9ab.example"},
      {"emoji", "\xf0\x9f\x91\x8d.example", nullptr},
      {"emoji (BMP)", "\xe2\x98\x95.example", nullptr},
      {"ideographic full stop", "\xe4\xbe\x8b\xe3\x81\x88\xe3\x80\x82\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88",
       "xn--r8jz45g.xn--zckzah"},
      {"full-width letters and dot", "\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c"
                                     "\xef\xbd\x85\xef\xbc\x8e\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d",
       "example.com"},
      {"half-width ideographic full stop", "example\xef\xbd\xa1" "com", "example.com"},
      {"compatibility form (roman numeral)", "\xe2\x85\xab.example", "xii.example"},
      {"punycode in", "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"punycode in, upper case", "XN--MNCHEN-3YA.DE", "xn--mnchen-3ya.de"},
      {"punycode in, invalid", "xn--a.example", nullptr},
      {"zero-width joiner out of context", "a\xe2\x80\x8d" "b.example", nullptr},
      {"label over 63 once encoded", "\xc3\xa4" + long_label + ".example", nullptr},
      {"label of 60 umlauts", [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xc3\xa4";
         return s + ".example";
       }(),
       nullptr},
      {"long label that fits once encoded", "\xc3\xa4" + std::string(50, 'a') + ".example",
       "xn--" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-zfe.example"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure inside this iteration, since the raw UTF-8 hosts are hard to
    // tell apart.
    SCOPED_TRACE(c.name);
    auto u = parse_url("https://" + c.host + "/");
    // The exact message matters: it shows that the IDNA step refused the host, not the syntax
    // check before it or the character check after it.
    if (c.ascii == nullptr) {
      ASSERT_FALSE(u) << u->host;
      EXPECT_EQ(u.error(), "invalid international domain name");
    } else {
      ASSERT_TRUE(u) << u.error();
      EXPECT_EQ(u->host, c.ascii);
    }
  }
}

// Each row is meant to fail at a particular step, so the message is compared as well. "09.1" fails
// because 9 is no octal digit, "example.0x" because its last label counts as a number and
// "example" does not, and "exa%20mple.com" because the decoded space is not allowed in a domain.
TEST(Url, RefusesWhatABrowserRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://09.1/", "invalid IPv4 address"},
      {"http://example.0x/", "invalid IPv4 address"},
      {"https://example.com:65536/", "invalid port number"},
      {"https:///path", "empty host"},
      {"https://exa%20mple.com/", "invalid domain character"},
      {"https://xn--a.example/", "invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    auto u = parse_url(input);
    ASSERT_FALSE(u) << input << " -> " << u->href;
    EXPECT_EQ(u.error(), message) << input;
  }
}

TEST(Url, KnowsWhetherThereIsAHostAndWhetherItIsAnAddress) {
  // The "@" here belongs to the path: without "//" there is no authority, so no userinfo or host
  // is split off.
  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host);

  EXPECT_TRUE(parse_url("http://127.0.0.1:5/")->host_is_ipv4());
  EXPECT_FALSE(parse_url("http://[::1]/")->host_is_ipv4());
  // Four labels alone do not make an address; they must be digits.
  EXPECT_FALSE(parse_url("http://a.b.c.d/")->host_is_ipv4());

  auto q = parse_url("https://example.com/a/b?x=1&y=%20#top");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->path, "/a/b");
  // The query keeps its escapes as written. Comparing the optional with a text also fails when
  // there is no query at all.
  EXPECT_EQ(q->query, "x=1&y=%20");
  EXPECT_EQ(q->fragment, "top");
}

}  // namespace
}  // namespace tavrix::core::net
