// DNS messages spoken directly over UDP (RFC 1035 subset): the A query for a host, the constant
// probe query of the resolver race, and a bounds-checked reader that takes the first A record
// out of a reply. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrix::core::net {

// Receive buffer size for every reply datagram.
inline constexpr std::size_t kDnsReplyBufferSize = 512;
// IDs of the two queries: the lookup query and the race's probe query.
inline constexpr std::uint16_t kLookupQueryId = 0xABCD;
inline constexpr std::uint16_t kProbeQueryId = 0x1234;
// The name the race asks every resolver about.
inline constexpr std::string_view kDnsProbeHost = "www.google.com";

// The A/IN query for `name` with ID 0xABCD and only RD set, or nothing when a label (the text
// between dots, empty pieces included) is empty or longer than 63 bytes. Label bytes are copied
// unchanged; the total length is not limited.
std::optional<std::vector<std::uint8_t>> build_dns_query(std::string_view name);

// The race's probe query: the A/IN query for kDnsProbeHost with ID 0x1234.
const std::vector<std::uint8_t>& dns_probe_query();

// Whether `reply` answers `query` (one of the queries above): the same ID, the response bit set,
// one question, and that question (name, type and class) as asked, the name's letters compared
// without case. Anything else on the socket is not the answer and is ignored by every lookup.
bool dns_reply_answers(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

// The address of the first answer record of TYPE 1 with RDLENGTH 4 among the first ANCOUNT
// answers, or nothing. Never reads at or beyond reply.size(); names are skipped, not followed.
std::optional<std::array<std::uint8_t, 4>> parse_dns_a_record(std::span<const std::uint8_t> reply);

}  // namespace tavrix::core::net
