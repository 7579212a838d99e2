// Every outside address the network services talk to, and their time limits, in one record that
// is handed to the services. `production()` holds the values the application ships with; tests
// pass loopback addresses and short limits instead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrix::core::net {

struct NetEndpoints {
  // Public resolvers raced for the fastest answer (address texts, ascending byte order) and the
  // one used when none answers (itself one of them). Every resolver is asked on `dns_port`.
  std::vector<std::string> dns_candidates;
  std::string default_dns_server;
  std::uint16_t dns_port = 53;

  // The relay for verified subscription hosts: scheme and host only, no trailing slash. Its
  // reachability is tested on the URL's port (443 when none is given).
  std::string accelerator_base_url;
  // The verified-domain digest list.
  std::string whitelist_url;
  // A plain-HTTP page of an outside party that answers 200 on an open network.
  std::string captive_check_url;
  // The operator's plain-HTTP address that a captive portal intercepts (no trailing slash).
  std::string captive_portal_url;
  // An HTTPS page of an outside party that answers 204, fetched through the engine's proxy.
  std::string connectivity_check_url;
  // Digests of the verified domains built into the application.
  std::array<std::string, 3> builtin_whitelist_digests;
  // Trust anchors for HTTPS; empty means the system's store.
  std::string ca_file;

  static NetEndpoints production();
};

struct NetTimings {
  std::chrono::milliseconds config_fetch{30000};
  std::chrono::milliseconds dns_lookup{5000};
  std::chrono::milliseconds dns_probe{500};
  std::chrono::milliseconds accelerator_connect{5000};
  std::chrono::milliseconds whitelist_fetch{10000};
  std::chrono::milliseconds captive{10000};
  std::chrono::milliseconds connectivity{10000};
  std::chrono::seconds whitelist_check_interval{21600};
};

}  // namespace tavrix::core::net
