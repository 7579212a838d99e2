/*
 * Decides from the cache's stamp whether the digest list is due for a download, fetches it over
 * HTTP and hands the entries to the whitelist to store. The endless loop calls a pass, and the
 * pass calls the freshness test and then the fetch. A failed fetch yields no value rather than an
 * empty list, and the pass then saves nothing, so the old list and its old stamp both stay for a
 * later pass.
 */
#include "core/net/whitelist_refresh.hpp"

#include "core/net/http_client.hpp"
#include "util/log.hpp"

namespace tavrix::core::net {

bool whitelist_cache_fresh(std::optional<std::uint64_t> updated_at, std::int64_t now) {
  if (!updated_at) return false;
  // Stands after the test for a missing stamp, so a cache without one is stale even under such a
  // clock, and before the cast, which needs a value of at least 0.
  if (now < 0) return true;
  const auto n = static_cast<std::uint64_t>(now);
  // Both numbers are unsigned: a stamp 500 s ahead of the clock would wrap to a huge age, so it
  // counts as age 0.
  const std::uint64_t age = n > *updated_at ? n - *updated_at : 0;
  return age < static_cast<std::uint64_t>(kWhitelistMaxAgeSeconds);
}

util::Task<std::optional<std::vector<std::string>>> fetch_remote_whitelist(util::Runtime& runtime,
                                                                            WhitelistSource source) {
  HttpRequest request;
  request.url = source.url;
  request.want_body = [](int status) { return status >= 200 && status <= 299; };
  HttpOptions options;
  options.timeout = source.timeout;
  options.ca_file = source.ca_file;
  // A named task: g++ 12 may destroy the temporaries of a co_await expression twice.
  auto exchange = http_get(runtime, std::move(request), std::move(options));
  auto outcome = co_await std::move(exchange);
  if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
    util::log::warn(kWhitelistTarget, "[WHITELIST] Remote fetch failed: {}", failure->message);
    co_return std::nullopt;
  }
  auto& response = std::get<HttpResponse>(outcome);
  if (response.status < 200 || response.status > 299) {
    util::log::warn(kWhitelistTarget, "[WHITELIST] Remote returned unexpected status {}", status_text(response.status));
    co_return std::nullopt;
  }
  if (response.body_error) {
    util::log::warn(kWhitelistTarget, "[WHITELIST] Failed to read response body: {}", *response.body_error);
    co_return std::nullopt;
  }
  const auto content_type = find_header(response, "content-type");
  // A blank body gives an empty list, not a failure, and the pass stores it.
  auto entries = split_whitelist_lines(
      decode_body_text(response.body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt));
  util::log::info(kWhitelistTarget, "[WHITELIST] Fetched {} entries from remote", entries.size());
  co_return entries;
}

util::Task<void> refresh_whitelist_pass(util::Runtime& runtime, const Whitelist& whitelist, WhitelistSource source) {
  const auto updated_at = whitelist.load_updated_at();
  if (whitelist_cache_fresh(updated_at, whitelist.now())) {
    util::log::debug(kWhitelistTarget, "[WHITELIST] Cache is fresh, skipping refresh");
    co_return;
  }
  util::log::info(kWhitelistTarget, "[WHITELIST] Cache is stale, fetching from remote...");
  auto entries = co_await fetch_remote_whitelist(runtime, std::move(source));
  if (!entries) {
    util::log::warn(kWhitelistTarget, "[WHITELIST] Remote fetch failed, retaining existing cache");
    co_return;
  }
  whitelist.save(*entries);
}

util::Task<void> refresh_whitelist_forever(util::Runtime& runtime, const Whitelist& whitelist,
                                           WhitelistSource source, std::chrono::seconds interval) {
  while (true) {
    // The pass takes its own copy of the source and moves from it, so this one stays whole for the
    // next round.
    co_await refresh_whitelist_pass(runtime, whitelist, source);
    co_await util::sleep_for(interval);
  }
}

}  // namespace tavrix::core::net
