/*
 * Answers the front end's network commands by passing each to a platform object, an HTTP request,
 * a DNS race or the config fetcher, and turns the outcome into JSON or an error text. Platform
 * calls go through run_blocking, so they do not hold up the coroutine workers. The raced DNS
 * server is stored in AppData, and later calls answer from there while the engine counts as
 * running. The deep-link check, the config downloads and the refresh task all work on the one
 * whitelist_.
 */
#include "core/net/network_service.hpp"

#include <fmt/format.h>

#include "core/net/config_fetch.hpp"
#include "core/net/dns_race.hpp"
#include "core/net/http_client.hpp"
#include "core/net/network_checks.hpp"
#include "core/net/url.hpp"
#include "core/net/whitelist_refresh.hpp"
#include "util/log.hpp"

namespace tavrix::core::net {

// whitelist_ is built from deps_, not from the moved-from parameter, so deps_ must stay declared
// before whitelist_ in the class.
NetworkService::NetworkService(NetworkDeps deps)
    : deps_(std::move(deps)), whitelist_(deps_.whitelist_cache, deps_.endpoints.builtin_whitelist_digests) {
  // Without a given AppData the service makes an empty one, which is why the methods below use
  // deps_.app_data with no null check.
  if (!deps_.app_data) deps_.app_data = std::make_shared<AppData>();
}

// The secret is tested first, so engine_running is not called without one. An unset callback
// counts as not running.
bool NetworkService::engine_counts_as_running() const {
  return deps_.app_data->get_api_secret().has_value() && deps_.engine_running && deps_.engine_running();
}

util::Task<JsonResult> NetworkService::get_lan_ip() {
  if (!deps_.lan_address) co_return util::error("unknown");
  // The lambda gets its own shared_ptr, which keeps the platform object alive while the blocking
  // call runs.
  auto source = deps_.lan_address;
  // Wrapped in an optional: a result carried through co_spawn must be default-constructible.
  auto call = [source] { return std::optional(source->lan_ipv4()); };
  auto result = co_await deps_.runtime.run_blocking(std::move(call));
  // The first * opens the optional and the second the result inside it, so this line tests whether
  // the lookup failed.
  if (!*result) co_return util::error(result->error());
  co_return Json(**result);
}

std::uint16_t NetworkService::proxy_port() {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(deps_.config_json, ec);
  // The size is asked for only when the time was read, because a successful second call would
  // clear the first one's error in ec.
  const auto size = ec ? 0 : std::filesystem::file_size(deps_.config_json, ec);
  // No file (or no stat): read as before, nothing kept.
  if (ec) return read_proxy_port(deps_.config_json);
  // Held over the read as well, so simultaneous callers wait for one parse. Time and size were
  // taken before the read: a file rewritten in between no longer matches the stored pair and is
  // read again next time.
  std::lock_guard lock(port_mu_);
  // Both values must match: changing port 7890 to 7891 keeps the size, and only the time tells. A
  // fallback of 6789 is remembered in the same way until the file changes.
  if (port_of_file_ && port_of_file_->written == written && port_of_file_->size == size) return port_of_file_->port;
  const std::uint16_t port = read_proxy_port(deps_.config_json);
  port_of_file_ = PortOfFile{written, size, port};
  return port;
}

util::Task<JsonResult> NetworkService::ping_google() {
  const std::uint16_t port = proxy_port();
  const bool ok = co_await ping_through_proxy(deps_.runtime, deps_.endpoints, deps_.timings, port);
  co_return Json(ok);
}

util::Task<JsonResult> NetworkService::read_node_group(std::uint16_t control_port) {
  if (!deps_.settings) co_return util::error("no settings store");
  std::string secret;
  bool show_protocol = false;
  {
    // The store lives only in this block and is gone before the first request is awaited. A
    // missing key or a value of the wrong type leaves the default set above.
    auto store = deps_.settings();
    if (!store) co_return util::error(store.error());
    if (auto v = (*store)->get("clash_api_secret_key"); v && v->is_string()) secret = v->get<std::string>();
    if (auto v = (*store)->get("show_node_protocol_key"); v && v->is_boolean()) show_protocol = v->get<bool>();
  }
  if (secret.empty()) co_return util::error("no control secret stored");
  // A plain lambda, not a coroutine: it builds the request and returns http_get's task, so its
  // captured references are read before it returns.
  const auto get = [&](std::string path) {
    HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}{}", control_port, path);
    request.headers = {{"Accept", "application/json"},
                       {"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + secret}};
    // The body is wanted whatever the status, and no status is checked below, so an error reply's
    // text also goes out as `group`.
    request.want_body = [](int) { return true; };
    HttpOptions options;  // no proxy: straight to the loopback address
    options.timeout = std::chrono::milliseconds(10'000);
    return http_get(deps_.runtime, std::move(request), options);
  };
  auto group = co_await get("/proxies/ExitGateway");
  if (auto* failed = std::get_if<HttpFailure>(&group)) co_return util::error(failed->message);
  // Refers into `group`, which therefore has to stay untouched until the answer is built; the
  // second request gets its own variable.
  auto& reply = std::get<HttpResponse>(group);
  if (reply.body_error) co_return util::error(*reply.body_error);
  Json proxies = nullptr;
  if (show_protocol) {
    auto meta = co_await get("/proxies");
    if (auto* ok = std::get_if<HttpResponse>(&meta); ok != nullptr && !ok->body_error) {
      proxies = ok->body;
    } else {
      // A non-null ok means the reply came but its body failed; otherwise the variant holds the
      // HttpFailure.
      util::log::warn(kNetworkTarget, "Failed to fetch proxy protocol metadata: {}",
                      ok != nullptr ? *ok->body_error : std::get<HttpFailure>(meta).message);
    }
  }
  co_return Json{{"showProtocol", show_protocol}, {"group", reply.body}, {"proxies", std::move(proxies)}};
}

util::Task<JsonResult> NetworkService::open_browser(std::string url) {
  // Only absolute web addresses leave for the browser (the address may come from a portal's
  // redirect header). An address that is refused changes nothing: the connection stays up.
  auto parsed = parse_url(url);
  if (!parsed) co_return util::error(fmt::format("Failed to open browser: {}", parsed.error()));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->has_host) {
    co_return util::error(fmt::format("Failed to open browser: refusing to open a {} address", parsed->scheme));
  }
  // Tested before the stop, so the engine is not taken down for a page that cannot be opened.
  if (!deps_.browser) co_return util::error("Failed to open browser: no browser launcher");
  if (deps_.stop_engine) {
    auto stopped = co_await deps_.stop_engine();
    if (!stopped) util::log::error(kNetworkTarget, "Failed to stop app: {}", stopped.error());
  }
  auto browser = deps_.browser;
  // The parser's form of the address is opened, not the caller's text.
  auto href = parsed->href;
  auto call = [browser, href] { return browser->open_url(href); };
  auto opened = co_await deps_.runtime.run_blocking(std::move(call));
  if (!opened) co_return util::error(fmt::format("Failed to open browser: {}", opened.error()));
  co_return Json(nullptr);
}

util::Task<JsonResult> NetworkService::verify_deep_link_url(std::string url) {
  auto parsed = parse_url(url);
  if (!parsed) {
    util::log::warn(kConfigFetchTarget, "[deep-link] verify: URL parse failed");
    co_return Json(false);
  }
  if (!parsed->has_host || parsed->host.empty()) {
    util::log::warn(kConfigFetchTarget, "[deep-link] verify: missing host");
    co_return Json(false);
  }
  const bool ok = whitelist_.is_host_whitelisted(parsed->host);
  if (!ok) util::log::warn(kConfigFetchTarget, "[deep-link] verify: hostname not on allowlist, apply=1 will be downgraded");
  co_return Json(ok);
}

util::Task<JsonResult> NetworkService::get_optimal_local_dns_server() {
  if (engine_counts_as_running()) {
    if (auto cached = deps_.app_data->get_cached_dns_server()) {
      util::log::info(kDnsTarget, "sing-box is running, using cached DNS: {}", *cached);
      co_return Json(*cached);
    }
  }
  // Reached when the engine does not count as running or nothing is cached; the winner then
  // replaces any cached server.
  util::log::info(kDnsTarget, "Fetching best DNS server...");
  DnsRace race{deps_.endpoints.dns_candidates, deps_.endpoints.default_dns_server, deps_.endpoints.dns_port,
               deps_.timings.dns_probe};
  std::string server = co_await find_optimal_dns_server(deps_.runtime.executor(), std::move(race));
  deps_.app_data->set_cached_dns_server(server);
  util::log::info(kDnsTarget, "Updated cached DNS: {}", server);
  co_return Json(server);
}

util::Task<JsonTextResult> NetworkService::fetch_config_with_optimal_dns(std::string url, std::string user_agent) {
  FetchContext ctx{deps_.runtime, deps_.endpoints, deps_.timings, whitelist_, *deps_.app_data, deps_.engine_running};
  // The net:: prefix picks the free function; the bare name would find this method.
  auto result = co_await net::fetch_config_with_optimal_dns(std::move(ctx), std::move(url), std::move(user_agent));
  co_return result;
}

util::Task<JsonTextResult> NetworkService::fetch_config_staged(std::string url, std::string user_agent) {
  // Must come first, since staged_texts is dereferenced below.
  if (!deps_.staged_texts) co_return util::error("downloads cannot be staged");
  FetchContext ctx{deps_.runtime, deps_.endpoints, deps_.timings, whitelist_, *deps_.app_data, deps_.engine_running};
  auto result = co_await net::fetch_config_staged(std::move(ctx), std::move(url), std::move(user_agent), *deps_.staged_texts);
  co_return result;
}

util::Task<JsonResult> NetworkService::check_captive_portal_status() {
  const int status = co_await net::check_captive_portal_status(deps_.runtime, deps_.endpoints, deps_.timings);
  co_return Json(status);
}

util::Task<JsonResult> NetworkService::get_captive_redirect_url() {
  std::string url = co_await net::get_captive_redirect_url(deps_.runtime, deps_.endpoints, deps_.timings);
  co_return Json(url);
}

// The loop works on this object's members, so the service must outlive the task.
util::Task<void> NetworkService::refresh_whitelist() {
  WhitelistSource source{deps_.endpoints.whitelist_url, deps_.timings.whitelist_fetch, deps_.endpoints.ca_file};
  co_await refresh_whitelist_forever(deps_.runtime, whitelist_, std::move(source),
                                     deps_.timings.whitelist_check_interval);
}

}  // namespace tavrix::core::net
