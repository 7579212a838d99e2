/*
 * Chooses the adapter that carries the system's default route outside the tunnel and describes it
 * in a fingerprint text. The adapters are filtered first, then the default routes on the remaining
 * ones are ranked, and the best route decides the adapter, whose usable IPv6 source addresses are
 * collected last. A failure to read a table ends the selection with that table's error. The text
 * helpers write the addresses in the fingerprint, while parse_ipv6 goes the other way, from text
 * to bytes.
 */
#include "platform/default_egress.hpp"

#include <algorithm>
#include <cstdio>

#include "util/ipv6_text.hpp"

namespace tavrix::platform {

namespace {

// Both pointers lead into the adapter and route tables held by select_default_egress, so a
// Candidate must not outlive them.
struct Candidate {
  const AdapterRow* adapter;
  std::uint64_t metric_sum;
  bool v6;
  const RouteRow* route;
};

// Only ASCII letters can lower-case into the letters of "sing-box", so an ASCII lower-casing
// finds exactly what a full Unicode one would.
bool mentions_engine(const std::string& description) {
  std::string lower = description;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("sing-box") != std::string::npos;
}

std::string route_list(const std::vector<Candidate>& routes) {
  std::string out = "[";
  bool first = true;
  for (const auto& c : routes) {
    if (!first) out += ", ";
    first = false;
    out += "(";
    out += c.v6 ? "true" : "false";
    out += ", " + std::to_string(c.metric_sum) + ", \"" + ip_text(c.route->next_hop) + "\")";
  }
  return out + "]";
}

}  // namespace

std::string ipv6_text(const Ipv6Bytes& a) { return util::format_ipv6(a, util::MappedIpv4::Dotted); }

std::string ip_text(const IpAddress& a) {
  if (a.v6) return ipv6_text(a.bytes);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  return buf;
}

// For "2001:db8::1" head holds 2001 and db8, tail holds 1, and five zero groups fill the space
// between. Malformed text gives nullopt.
std::optional<Ipv6Bytes> parse_ipv6(const std::string& text) {
  // Groups before and after an optional "::"; an IPv4 tail is allowed in the last place.
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::vector<std::uint16_t>* cur = &head;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // A leading "::" is taken here because the loop refuses an empty group. The text "::" alone then
  // skips the loop and becomes all zeros.
  if (n >= 2 && text.compare(0, 2, "::") == 0) {
    gap = true;
    cur = &tail;
    i = 2;
  }
  while (i < n) {
    std::size_t j = i;
    while (j < n && text[j] != ':' && text[j] != '.') ++j;
    if (j < n && text[j] == '.') {
      // Dotted IPv4 tail: exactly four decimal parts up to the end.
      unsigned parts[4];
      int count = 0;
      std::size_t k = i;
      while (count < 4) {
        std::size_t e = k;
        unsigned v = 0;
        while (e < n && text[e] >= '0' && text[e] <= '9' && e - k < 3) v = v * 10 + (text[e++] - '0');
        // At most three digits are read per part, so a fourth one fails the check for a dot or the
        // end of the text that follows.
        if (e == k || v > 255) return std::nullopt;
        parts[count++] = v;
        if (count < 4) {
          if (e >= n || text[e] != '.') return std::nullopt;
          k = e + 1;
        } else {
          if (e != n) return std::nullopt;
        }
      }
      cur->push_back(static_cast<std::uint16_t>(parts[0] << 8 | parts[1]));
      cur->push_back(static_cast<std::uint16_t>(parts[2] << 8 | parts[3]));
      i = n;
      break;
    }
    // The limit of four digits keeps the value within 16 bits.
    if (j == i || j - i > 4) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i; k < j; ++k) {
      const char c = text[k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    cur->push_back(static_cast<std::uint16_t>(v));
    if (j == n) {
      i = n;
      break;
    }
    // text[j] == ':'
    if (j + 1 < n && text[j + 1] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      i = j + 2;
    } else {
      // A single colon at the end is refused, whereas "1::" took the branch above and is valid.
      if (j + 1 == n) return std::nullopt;
      i = j + 1;
    }
  }
  const std::size_t total = head.size() + tail.size();
  // "::" has to stand for at least one group, so at most seven may be written beside it; without
  // it all eight are required.
  if (gap ? total > 7 : total != 8) return std::nullopt;
  std::vector<std::uint16_t> groups = head;
  // The check above ensures this only lengthens the list, so no group from head is cut off.
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  Ipv6Bytes out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
  }
  return out;
}

util::Result<DefaultEgress> select_default_egress(EgressTables& tables,
                                                  const std::vector<std::string>& tun_names) {
  auto adapters = tables.adapters();
  if (!adapters) return util::error(adapters.error());

  std::vector<const AdapterRow*> eligible;
  for (const auto& a : *adapters) {
    // This comes before the other filters, so an unreadable name fails the whole selection even on
    // an adapter that is down. The name is dereferenced below on the strength of it.
    if (!a.friendly_name) return util::error("invalid utf-16: lone surrogate found");
    if (!a.up) continue;
    if (std::find(tun_names.begin(), tun_names.end(), *a.friendly_name) != tun_names.end()) continue;
    if (a.description && mentions_engine(*a.description)) continue;
    eligible.push_back(&a);
  }

  auto routes = tables.routes();
  if (!routes) return util::error(routes.error());
  std::vector<Candidate> candidates;
  for (const auto& r : *routes) {
    // A prefix length of zero matches every destination, which makes it a default route.
    if (r.prefix_length != 0) continue;
    auto it = std::find_if(eligible.begin(), eligible.end(),
                           [&](const AdapterRow* a) { return a->luid == r.interface_luid; });
    if (it == eligible.end()) continue;
    // The interface has a separate metric per address family, so the route's family picks the one
    // to add.
    const std::uint64_t interface_metric = r.destination_v6 ? (*it)->ipv6_metric : (*it)->ipv4_metric;
    candidates.push_back({*it, std::uint64_t{r.metric} + interface_metric, r.destination_v6, &r});
  }
  if (candidates.empty()) return util::error("no default egress interface");
  // IPv4 goes before IPv6 whatever the metrics: an IPv4 sum of 50 beats an IPv6 sum of 10. Equal
  // sums keep the table's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.v6 != y.v6) return !x.v6;
    return x.metric_sum < y.metric_sum;
  });
  const Candidate& winner = candidates.front();
  const AdapterRow& egress = *winner.adapter;

  auto addresses = tables.ipv6_addresses();
  if (!addresses) return util::error(addresses.error());
  std::vector<Ipv6Bytes> sources;
  for (const auto& u : *addresses) {
    // The mask keeps 2000::/3, the global unicast range: a first byte of 2a gives 20 and stays,
    // while fe (link-local) and fd (unique local) give e0 and are dropped.
    if (u.interface_luid != egress.luid || u.skip_as_source || u.dad_state != kDadStatePreferred ||
        u.preferred_lifetime == 0 || (u.address[0] & 0xE0) != 0x20)
      continue;
    sources.push_back(u.address);
  }
  // Sorting lets unique() find all duplicates and keeps the fingerprint independent of the order
  // in which the system lists addresses.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

  // Covers both address families and inherits the ranking, since candidates is already sorted.
  std::vector<Candidate> own_routes;
  for (const auto& c : candidates) {
    if (c.adapter->luid == egress.luid) own_routes.push_back(c);
  }
  std::string source_list = "[";
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (k != 0) source_list += ", ";
    source_list += ipv6_text(sources[k]);
  }
  source_list += "]";

  DefaultEgress out;
  out.name = *egress.friendly_name;
  // The parts are the adapter's LUID, the winning next hop, its ranked default routes and its
  // source addresses, so a change in one of them shows in the text.
  out.fingerprint = std::to_string(egress.luid) + ":" + ip_text(winner.route->next_hop) + ":" +
                    route_list(own_routes) + ":" + source_list;
  out.ipv6_sources = std::move(sources);
  out.if_index = egress.if_index;
  out.ipv6_if_index = egress.ipv6_if_index;
  return out;
}

}  // namespace tavrix::platform
