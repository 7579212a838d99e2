/*
 * Writes A queries as raw bytes, matches a reply to its query and takes an IPv4 address out of it.
 * Both queries come from one builder and differ in name and ID. The matching and the reading are
 * separate steps: parse_dns_a_record() looks at neither the ID nor the question's text, so a
 * caller must run dns_reply_answers() first to know whose answer it holds.
 */
#include "core/net/dns_message.hpp"

namespace tavrix::core::net {
namespace {

std::optional<std::vector<std::uint8_t>> build_query(std::string_view name, std::uint16_t id) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Length bytes replace the dots, plus one for the first label and one for the closing zero:
  // "x.yz" takes 12 + 4 + 2 + 4 = 22 bytes.
  out.reserve(12 + name.size() + 2 + 4);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label would end the name early, and a length above 63 would set the top bits that
    // mark a pointer.
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.insert(out.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return out;
}

// Skips a (possibly compressed) name starting at `pos`. Returns the position after it, or
// nothing when a label runs to or past the end of the received bytes.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> r, std::size_t pos) {
  while (true) {
    if (pos >= r.size()) return std::nullopt;
    const std::uint8_t b = r[pos];
    if (b == 0) return pos + 1;
    // A pointer ends the name and takes two bytes. The second is not checked here, so the result
    // can lie past the end and callers must test it.
    if (b >= 0xC0) return pos + 2;
    pos += static_cast<std::size_t>(b) + 1;
    if (pos >= r.size()) return std::nullopt;
  }
}

// The caller must have checked that `at + 1` is inside the data.
std::uint16_t be16(std::span<const std::uint8_t> r, std::size_t at) {
  return static_cast<std::uint16_t>((r[at] << 8) | r[at + 1]);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_dns_query(std::string_view name) {
  return build_query(name, kLookupQueryId);
}

const std::vector<std::uint8_t>& dns_probe_query() {
  static const std::vector<std::uint8_t> query = *build_query(kDnsProbeHost, kProbeQueryId);
  return query;
}

bool dns_reply_answers(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
  // The queries built here hold the header and one question, nothing after it.
  if (query.size() <= 12 || reply.size() < query.size()) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if ((reply[2] & 0x80) == 0) return false;  // not a response
  if (be16(reply, 4) != 1 || be16(query, 4) != 1) return false;
  const auto lower = [](std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; };
  // Length, type and class bytes are folded too, harmlessly: in these queries they are at most 63,
  // below 'A'.
  for (std::size_t i = 12; i < query.size(); ++i) {
    if (lower(reply[i]) != lower(query[i])) return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 4>> parse_dns_a_record(std::span<const std::uint8_t> r) {
  const std::size_t n = r.size();
  if (n <= 12) return std::nullopt;
  const std::uint16_t ancount = be16(r, 6);
  if (ancount == 0) return std::nullopt;
  auto pos = skip_name(r, 12);
  if (!pos) return std::nullopt;
  std::size_t p = *pos + 4;  // QTYPE and QCLASS of the one question
  for (std::uint32_t i = 0; i < ancount; ++i) {
    if (p >= n) return std::nullopt;
    auto t = skip_name(r, p);
    if (!t) return std::nullopt;
    // TYPE, CLASS, TTL and RDLENGTH must fit.
    if (*t + 10 > n) return std::nullopt;
    const std::uint16_t type = be16(r, *t);
    const std::uint16_t rdlength = be16(r, *t + 8);
    // A record cut inside its address fails the first test, and the step below then passes the
    // end.
    if (*t + 14 <= n && type == 1 && rdlength == 4) {
      return std::array<std::uint8_t, 4>{r[*t + 10], r[*t + 11], r[*t + 12], r[*t + 13]};
    }
    p = *t + 10 + rdlength;
  }
  return std::nullopt;
}

}  // namespace tavrix::core::net
