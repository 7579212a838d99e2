/*
 * Checks the query bytes, the limits on names and the reading of replies, using messages put
 * together from small pieces. cat() joins a header, a question and records; header() sets how many
 * answers the message claims, which need not match how many follow. That gap between claim and
 * content drives many of the reply cases. ID and question matching is not exercised here.
 */
#include "core/net/dns_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix::core::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kHeaderOneAnswer{0xAB, 0xCD, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
// The name x.yz with type A and class IN. Its 10 bytes fill offsets 12 to 21, so the first answer
// starts at 22.
const Bytes kQuestion{0x01, 'x', 0x02, 'y', 'z', 0x00, 0x00, 0x01, 0x00, 0x01};
// Starts with a pointer to offset 12, the question's name; then type A, class IN, a TTL of 0x0E10
// (3600 seconds), length 4 and the address.
const Bytes kAnswerA{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 10, 0, 0, 1};

Bytes header(std::uint16_t ancount) {
  Bytes h = kHeaderOneAnswer;
  h[6] = static_cast<std::uint8_t>(ancount >> 8);
  h[7] = static_cast<std::uint8_t>(ancount & 0xFF);
  return h;
}

TEST(DnsQuery, EncodesLabelsOrRefusesName) {
  EXPECT_EQ(build_dns_query("x.yz"),
            (Bytes{0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x78,
                   0x02, 0x79, 0x7A, 0x00, 0x00, 0x01, 0x00, 0x01}));
  // 12 for the header, 2 for the label, 1 for the closing zero and 4 for type and class.
  EXPECT_EQ(build_dns_query("a")->size(), 19u);

  const std::string l63(63, 'a');
  auto q63 = build_dns_query(l63 + ".b");
  ASSERT_TRUE(q63);
  EXPECT_EQ((*q63)[12], 63);

  // Long names are still encoded: 5 labels of 63 bytes encode to 321 bytes of name.
  std::string longname = l63;
  for (int i = 0; i < 4; ++i) longname += "." + l63;
  auto ql = build_dns_query(longname);
  ASSERT_TRUE(ql);
  EXPECT_EQ(ql->size(), 12u + 5 * 64 + 1 + 4);

  // Non-ASCII bytes are copied; the length byte counts bytes.
  auto qu = build_dns_query("\xc3\xa9.x");
  ASSERT_TRUE(qu);
  EXPECT_EQ((*qu)[12], 2);
  EXPECT_EQ((*qu)[13], 0xC3);

  // Each of these has an empty piece between, before or after its dots; a trailing dot is refused
  // as well, not read as the root.
  for (const char* bad : {"", ".a", "a.", "a..b", "."}) {
    EXPECT_FALSE(build_dns_query(bad)) << '"' << bad << '"';
  }
  EXPECT_FALSE(build_dns_query(std::string(64, 'a')));
}

TEST(DnsQuery, ProbeQueryDiffersFromLookupOnlyInId) {
  const auto& probe = dns_probe_query();
  auto lookup = *build_dns_query(kDnsProbeHost);
  ASSERT_EQ(probe.size(), lookup.size());
  EXPECT_EQ(probe[0], 0x12);
  EXPECT_EQ(probe[1], 0x34);
  // Past the two ID bytes the queries must be identical.
  EXPECT_TRUE(std::equal(probe.begin() + 2, probe.end(), lookup.begin() + 2));
}

struct ReplyCase {
  const char* name;
  Bytes reply;
  std::optional<std::array<std::uint8_t, 4>> want;
};

TEST(DnsReply, ParsesFirstUsableARecordWithinBounds) {
  using A = std::array<std::uint8_t, 4>;
  const Bytes cname{0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x03, 0x01, 'c', 0x00};
  const Bytes aaaa = cat({{0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x10}, Bytes(16, 0xEE)});
  // Type A but 16 bytes of data: it must be stepped over by its length, not read as an address.
  const Bytes a16 = cat({{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x10}, Bytes(16, 0xEE)});
  const Bytes a_class3{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 1, 2, 3, 4};
  const Bytes a_full_name{0x01, 'x', 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x04, 9, 9, 9, 9};
  const Bytes second_a{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 8, 8, 4, 4};
  // Shows that the reader returns an address even from a reply with a foreign ID and an error
  // code; those are for the caller to check.
  Bytes err_rcode = cat({header(1), kQuestion, kAnswerA});
  err_rcode[0] = 0x00;  // other ID
  err_rcode[3] = 0x83;  // NXDOMAIN

  // The expected values follow from two rules: a record is reached only by stepping over the ones
  // before it, and nothing past the claimed count or the last byte is read. So "only ANCOUNT
  // answers" misses a good record that is present, and a count of 65535 ends where the bytes do.
  // The self pointer sits at offset 12 and points to 12, which would loop for ever if followed.
  const std::vector<ReplyCase> cases = {
      {"plain answer behind a pointer", cat({header(1), kQuestion, kAnswerA}), A{10, 0, 0, 1}},
      {"cname before the address", cat({header(2), kQuestion, cname, kAnswerA}), A{10, 0, 0, 1}},
      {"aaaa and a with rdlength 16 stepped over", cat({header(3), kQuestion, aaaa, a16, kAnswerA}), A{10, 0, 0, 1}},
      {"class is not looked at", cat({header(1), kQuestion, a_class3}), A{1, 2, 3, 4}},
      {"owner name written out", cat({header(1), kQuestion, a_full_name}), A{9, 9, 9, 9}},
      {"id and rcode are not looked at", err_rcode, A{10, 0, 0, 1}},
      {"only ANCOUNT answers are examined", cat({header(1), kQuestion, a16, kAnswerA}), std::nullopt},
      {"first of two a records", cat({header(2), kQuestion, kAnswerA, second_a}), A{10, 0, 0, 1}},
      {"header only, count set", header(1), std::nullopt},
      {"shorter than a header", Bytes{0xAB, 0xCD, 0x81}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"no answers but bytes follow", cat({header(0), kQuestion, kAnswerA}), std::nullopt},
      {"cut inside the question name", cat({header(1), Bytes{0x01, 'x', 0x02}}), std::nullopt},
      {"label length past the end", cat({header(1), Bytes{0x3F, 'x'}}), std::nullopt},
      {"question ends exactly at the end", cat({header(1), kQuestion}), std::nullopt},
      {"answer fixed fields cut", cat({header(1), kQuestion, Bytes{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00}}),
       std::nullopt},
      {"address bytes cut", cat({header(1), kQuestion, Bytes(kAnswerA.begin(), kAnswerA.end() - 1)}), std::nullopt},
      {"rdlength jumps past the end", cat({header(2), kQuestion,
                                           Bytes{0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}, kAnswerA}),
       std::nullopt},
      {"count far past the records", cat({header(0xFFFF), kQuestion, cname}), std::nullopt},
      {"self pointer is not followed", cat({header(1), Bytes{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}, kAnswerA}),
       A{10, 0, 0, 1}},
      {"reserved label lengths count as lengths", cat({header(1), Bytes{0x80}, Bytes(0x80, 'q'), Bytes{0x00},
                                                       Bytes{0x00, 0x01, 0x00, 0x01}, kAnswerA}),
       A{10, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // Copy into an exactly sized heap buffer so a read past the end is caught by sanitizers.
    std::vector<std::uint8_t> exact(c.reply.begin(), c.reply.end());
    EXPECT_EQ(parse_dns_a_record(exact), c.want) << c.name;
  }
}

TEST(DnsReply, OnlyReceivedBytesCount) {
  // The same answer inside a larger zero-filled buffer is found only when the whole record lies
  // within the received length.
  Bytes buf = cat({header(1), kQuestion, kAnswerA});
  // 12 + 10 + 16 = 38 bytes. The answer's fixed fields end at 34 and its address at 38, so a
  // length of 37 cuts off the last address byte although it is still in the buffer.
  const std::size_t n = buf.size();
  buf.resize(kDnsReplyBufferSize, 0);
  EXPECT_TRUE(parse_dns_a_record(std::span(buf.data(), n)));
  EXPECT_FALSE(parse_dns_a_record(std::span(buf.data(), n - 1)));
}

}  // namespace
}  // namespace tavrix::core::net
