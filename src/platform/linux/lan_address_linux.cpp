// The LAN address from the interface list (getifaddrs): the first IPv4 address of an interface
// that is up and not loopback, passing over link-local (169.254.) and 100.127. addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/lan_address.hpp"

namespace tavrix::platform {
namespace {

class LinuxLanAddress final : public LanAddress {
 public:
  util::Result<std::string> lan_ipv4() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return util::error(std::strerror(errno));
    std::string found;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
      const std::string addr(text);
      if (addr.find("169.254.") != std::string::npos || addr.find("100.127.") != std::string::npos) continue;
      found = addr;
      break;
    }
    ::freeifaddrs(list);
    if (found.empty()) return util::error("unknown");
    return found;
  }
};

}  // namespace

std::unique_ptr<LanAddress> make_lan_address() { return std::make_unique<LinuxLanAddress>(); }

}  // namespace tavrix::platform
