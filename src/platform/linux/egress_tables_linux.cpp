// The egress tables from rtnetlink dumps: links, the main table's unicast routes of both
// families, and the IPv6 addresses with their flags.
//
// What Linux lacks is mapped as follows: the interface index stands for the LUID and for both
// interface indexes; interfaces have no metric of their own (0), so a route's metric sum is its
// priority; the description is the interface alias; a tentative address has DAD state 1, a
// failed one 2, a deprecated one 3, every other one 4 (preferred); nothing is skip-as-source.
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "platform/default_egress.hpp"

// The netlink walking macros cast the C way.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace tavrix::platform {

namespace {

// Owns the socket of one dump. Copying is ruled out because two owners would close the same
// descriptor twice.
class NetlinkSocket {
 public:
  // A failed open leaves -1 here; dump checks for it straight after construction, while errno
  // still tells the cause.
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::strerror(e); }

// Sends one dump request and hands every answer message to `each`; an error answer or a failed
// socket call comes back as the system's text.
util::Status dump(std::uint16_t type, std::uint8_t family,
                  const std::function<void(const nlmsghdr*)>& each) {
  // Each dump has a socket of its own, so leftovers of an earlier, aborted dump can't mix with
  // these answers.
  NetlinkSocket sock;
  if (sock.fd() < 0) return util::error(errno_text(errno));
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  // The dump flag asks for the whole table, which arrives as a series of messages closed by
  // NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return util::error(errno_text(errno));

  // The buffer is reused by each recv, so a message handed to `each` is valid only during that
  // call and the callback must copy what it keeps.
  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t n = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::error(errno_text(errno));
    }
    // Signed on purpose: NLMSG_NEXT subtracts the padded message length, which can take the rest
    // below zero, and NLMSG_OK then ends the loop.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error of 0 is an acknowledgement. Otherwise the kernel sends the errno negated: -1
        // becomes 1, "Operation not permitted".
        if (err->error == 0) return {};
        return util::error(errno_text(-err->error));
      }
      each(h);
    }
  }
}

// Indexes the attributes behind a message's fixed body by type. The values are pointers into the
// receive buffer with their lengths, so they must not outlive the callback; if a type occurs
// twice, the last one wins.
template <class Body>
std::map<int, std::pair<const void*, std::size_t>> attributes(const nlmsghdr* h, const Body* body,
                                                              const rtattr* first) {
  std::map<int, std::pair<const void*, std::size_t>> out;
  // What remains after the netlink header and the body is attributes: a 100-byte link message less
  // 16 bytes of header and 16 of ifinfomsg leaves 68.
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *body));
  for (const rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    out[a->rta_type] = {RTA_DATA(a), RTA_PAYLOAD(a)};
  }
  return out;
}

// Names arrive with their terminating zero counted in the length: "eth0" comes as 5 bytes and
// leaves as 4 characters.
std::string text_of(const std::pair<const void*, std::size_t>& v) {
  const auto* p = static_cast<const char*>(v.first);
  std::size_t n = v.second;
  while (n > 0 && p[n - 1] == '\0') --n;
  return std::string(p, n);
}

// Copies the bytes instead of casting the pointer, so alignment doesn't matter; a value shorter
// than four bytes reads as 0.
std::uint32_t u32_of(const std::pair<const void*, std::size_t>& v) {
  std::uint32_t x = 0;
  if (v.second >= sizeof x) std::memcpy(&x, v.first, sizeof x);
  return x;
}

class LinuxEgressTables : public EgressTables {
 public:
  util::Result<std::vector<AdapterRow>> adapters() override {
    std::vector<AdapterRow> rows;
    // The callback runs only while dump does, so it can fill the local rows by reference.
    auto st = dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWLINK) return;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      auto attrs = attributes(h, info, IFLA_RTA(info));
      AdapterRow row;
      if (auto it = attrs.find(IFLA_IFNAME); it != attrs.end()) row.friendly_name = text_of(it->second);
      else row.friendly_name = std::string();
      row.description = std::string();
      if (auto it = attrs.find(IFLA_IFALIAS); it != attrs.end()) row.description = text_of(it->second);
      // If the kernel sends no operational state, "unknown" stands and the interface flags decide
      // below.
      std::uint8_t oper = IF_OPER_UNKNOWN;
      if (auto it = attrs.find(IFLA_OPERSTATE); it != attrs.end() && it->second.second >= 1)
        oper = *static_cast<const std::uint8_t*>(it->second.first);
      const unsigned flags = info->ifi_flags;
      // Interfaces without carrier reporting (loopback, dummy, tun) say "unknown" while working.
      row.up = oper == IF_OPER_UP ||
               (oper == IF_OPER_UNKNOWN && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0);
      // Routes and addresses carry this same index as their interface_luid, which is what lets
      // their rows be matched to an adapter.
      row.luid = static_cast<std::uint32_t>(info->ifi_index);
      row.if_index = static_cast<std::uint32_t>(info->ifi_index);
      row.ipv6_if_index = row.if_index;
      rows.push_back(std::move(row));
    });
    if (!st) return util::error(st.error());
    return rows;
  }

  util::Result<std::vector<RouteRow>> routes() override {
    std::vector<RouteRow> rows;
    // Each family needs a request of its own; if either one fails, the whole call fails and the
    // rows gathered so far are dropped.
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
      auto st = dump(RTM_GETROUTE, family, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        // Leaves out local, broadcast, blackhole and other special routes, which don't lead to an
        // ordinary next hop.
        if (rt->rtm_type != RTN_UNICAST) return;
        auto attrs = attributes(h, rt, RTM_RTA(rt));
        // The header field has only 8 bits, so a table number such as 1000 doesn't fit; RTA_TABLE
        // carries the full 32 bits and takes precedence when present.
        std::uint32_t table = rt->rtm_table;
        if (auto it = attrs.find(RTA_TABLE); it != attrs.end()) table = u32_of(it->second);
        if (table != RT_TABLE_MAIN) return;
        auto oif = attrs.find(RTA_OIF);
        if (oif == attrs.end()) return;  // multipath routes are not followed
        RouteRow row;
        row.interface_luid = u32_of(oif->second);
        row.destination_v6 = rt->rtm_family == AF_INET6;
        row.prefix_length = rt->rtm_dst_len;
        // The next hop takes the route's family even when no gateway follows, as for a directly
        // connected network; its bytes then keep their initial value.
        row.next_hop.v6 = row.destination_v6;
        if (auto it = attrs.find(RTA_GATEWAY); it != attrs.end()) {
          // An IPv4 gateway fills the first 4 bytes and an IPv6 one 16; the minimum keeps the copy
          // inside the array.
          std::memcpy(row.next_hop.bytes.data(), it->second.first,
                      std::min<std::size_t>(it->second.second, row.next_hop.bytes.size()));
        }
        if (auto it = attrs.find(RTA_PRIORITY); it != attrs.end()) row.metric = u32_of(it->second);
        rows.push_back(row);
      });
      if (!st) return util::error(st.error());
    }
    return rows;
  }

  util::Result<std::vector<UnicastRow>> ipv6_addresses() override {
    std::vector<UnicastRow> rows;
    auto st = dump(RTM_GETADDR, AF_INET6, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWADDR) return;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET6) return;
      auto attrs = attributes(h, ifa, IFA_RTA(ifa));
      auto addr = attrs.find(IFA_ADDRESS);
      // An entry without a full 16-byte address is skipped, so the fixed-size copy below can't
      // read past the attribute.
      if (addr == attrs.end() || addr->second.second != 16) return;
      UnicastRow row;
      std::memcpy(row.address.data(), addr->second.first, 16);
      row.interface_luid = ifa->ifa_index;
      // The header holds only the low 8 flag bits; IFA_FLAGS, when sent, has all 32 and replaces
      // them.
      std::uint32_t flags = ifa->ifa_flags;
      if (auto it = attrs.find(IFA_FLAGS); it != attrs.end()) flags = u32_of(it->second);
      if (flags & IFA_F_TENTATIVE) row.dad_state = 1;
      else if (flags & IFA_F_DADFAILED) row.dad_state = 2;
      else if (flags & IFA_F_DEPRECATED) row.dad_state = 3;
      else row.dad_state = kDadStatePreferred;
      // All ones is the kernel's value for a lifetime without end, and it stays when no complete
      // cache info arrives.
      row.preferred_lifetime = 0xFFFFFFFFu;
      if (auto it = attrs.find(IFA_CACHEINFO); it != attrs.end() && it->second.second >= sizeof(ifa_cacheinfo)) {
        ifa_cacheinfo ci;
        std::memcpy(&ci, it->second.first, sizeof ci);
        row.preferred_lifetime = ci.ifa_prefered;
      }
      rows.push_back(row);
    });
    if (!st) return util::error(st.error());
    return rows;
  }
};

}  // namespace

// The tables object keeps no state between calls: each query asks the kernel again and returns a
// fresh snapshot.
std::unique_ptr<EgressTables> make_egress_tables() { return std::make_unique<LinuxEgressTables>(); }

}  // namespace tavrix::platform
