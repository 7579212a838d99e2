#include "core/net/endpoints.hpp"

namespace tavrix::core::net {

NetEndpoints NetEndpoints::production() {
  NetEndpoints e;
  e.dns_candidates = {
      "1.0.0.1",        "1.1.1.1",         "1.12.12.12",      "101.101.101.101", "114.114.114.114",
      "114.114.115.115", "119.29.29.29",   "120.53.53.53",    "149.112.112.112", "156.154.70.1",
      "156.154.71.1",   "168.95.1.1",      "180.76.76.76",    "185.222.222.222", "208.67.220.220",
      "208.67.222.222", "210.2.4.8",       "223.5.5.5",       "223.6.6.6",       "4.2.2.1",
      "4.2.2.2",        "8.8.4.4",         "8.8.8.8",         "9.9.9.11",        "9.9.9.9",
      "94.140.14.14",   "94.140.14.140",   "94.140.15.15",    "95.85.95.85",
  };
  e.default_dns_server = "8.8.8.8";
  e.dns_port = 53;
  // The operator's own services. These hosts are placeholders under a reserved domain until the
  // operator's real hosts are configured for a release build.
  e.accelerator_base_url = "https://subscription-relay.tavrix.example";
  e.whitelist_url = "https://lists.tavrix.example/verified_subscriptions_sha256.txt";
  e.captive_portal_url = "http://captive.tavrix.example";
  e.builtin_whitelist_digests = {
      "00f258f7ec870cc1af96f770f332b09b42ce3ca338e32ff802e6990734ad8874",
      "bc5ec90dddb31947d5892a0f4483fdde02b27393ad2014a13711ba37a726433f",
      "94c609f19d93eeca035d518834111615b6749c28861ae0af52b5e75cf241f5f6",
  };
  // Well-known public check pages.
  e.captive_check_url = "http://captive.apple.com/";
  e.connectivity_check_url = "https://www.google.com/generate_204";
  return e;
}

}  // namespace tavrix::core::net
