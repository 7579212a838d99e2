// The machine's IPv4 address on the local network, as the settings screen shows it for LAN access.
//
// On Windows it is read from the output of "ipconfig" (run without a console window): the first
// line that contains "IPv4" and neither "169.254." nor "100.127.", the text after its first ':'
// up to the next ':', trimmed. On Linux the same rule is applied to the addresses of the
// interfaces that are up (loopback left out), in the order the system lists them.
//
// Thread-safety: any thread. The call blocks (it may start a process): call it from the blocking
// pool. Failure: "unknown" when no address qualifies, else the system's error text.
#pragma once

#include <memory>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

class LanAddress {
 public:
  virtual ~LanAddress() = default;
  virtual util::Result<std::string> lan_ipv4() = 0;
};

std::unique_ptr<LanAddress> make_lan_address();

}  // namespace tavrix::platform
