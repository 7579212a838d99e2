// Keeps the cached digest list of the whitelist current: a pass downloads the list only when the
// cache is missing or at least a day old; the refresh task runs a pass at once and then one per
// interval for the life of the process. Failures are logged and leave the cache as it is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/net/whitelist.hpp"
#include "util/async.hpp"

namespace tavrix::core::net {

inline constexpr std::int64_t kWhitelistMaxAgeSeconds = 86400;

struct WhitelistSource {
  std::string url;
  std::chrono::milliseconds timeout{10000};
  std::string ca_file;
};

// True when the cache stamped `updated_at` is younger than a day at `now` (seconds since 1970,
// negative before 1970: then any stamped cache counts as fresh).
bool whitelist_cache_fresh(std::optional<std::uint64_t> updated_at, std::int64_t now);

// The entries of the remote list, or nothing after a logged failure.
util::Task<std::optional<std::vector<std::string>>> fetch_remote_whitelist(util::Runtime& runtime,
                                                                            WhitelistSource source);

util::Task<void> refresh_whitelist_pass(util::Runtime& runtime, const Whitelist& whitelist,
                                        WhitelistSource source);

// Never returns: a pass, then a sleep of `interval`, for ever.
util::Task<void> refresh_whitelist_forever(util::Runtime& runtime, const Whitelist& whitelist,
                                           WhitelistSource source, std::chrono::seconds interval);

}  // namespace tavrix::core::net
