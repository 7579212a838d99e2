#include "core/net/network_checks.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "core/net/url.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace tavrix::core::net {
namespace {

// Every exchange below is a named task before it is awaited: g++ 12 may destroy the temporaries
// of a co_await expression twice.
HttpOptions captive_client(const NetEndpoints& endpoints, const NetTimings& timings) {
  HttpOptions o;
  o.timeout = timings.captive;
  o.follow_redirects = false;
  o.ca_file = endpoints.ca_file;
  // The check is of the network as it is now: what a portal intercepts is a new connection.
  o.fresh_connection = true;
  return o;
}

// The URL as the client receives it: normalised when it parses, else as written (the client then
// reports the failure).
std::string client_url(const std::string& text) {
  auto u = parse_url(text);
  return u ? u->href : text;
}

bool printable(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 9 && (b < 32 || b > 126)) return false;
  }
  return true;
}

// A portal's Location as the browser would follow it: a relative reference is resolved against the
// address that was asked; an absolute one, an empty one and one that does not parse stay as sent.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.empty() || boost::urls::parse_uri(location)) return location;
  auto from = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!from || !ref) return location;
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *ref, out)) return location;
  return std::string(out.buffer());
}

}  // namespace

util::Task<int> check_captive_portal_status(util::Runtime& runtime, const NetEndpoints& endpoints,
                                            const NetTimings& timings) {
  HttpRequest request{client_url(endpoints.captive_check_url), {}, nullptr};
  auto options = captive_client(endpoints, timings);
  auto exchange = http_get(runtime, std::move(request), std::move(options));
  auto outcome = co_await std::move(exchange);
  const auto* r = std::get_if<HttpResponse>(&outcome);
  if (r == nullptr) co_return -1;
  if (r->status == 200) co_return 0;
  if (r->status >= 300 && r->status <= 399) co_return 1;
  util::log::error(kNetworkTarget, "Unexpected status code: {}", status_text(r->status));
  co_return -1;
}

util::Task<std::string> get_captive_redirect_url(util::Runtime& runtime, const NetEndpoints& endpoints,
                                                 const NetTimings& timings) {
  const std::string fallback = endpoints.captive_portal_url;
  HttpRequest request{client_url(endpoints.captive_portal_url), {}, nullptr};
  auto options = captive_client(endpoints, timings);
  auto exchange = http_get(runtime, std::move(request), std::move(options));
  auto outcome = co_await std::move(exchange);
  const auto* r = std::get_if<HttpResponse>(&outcome);
  if (r == nullptr) co_return fallback;
  if (r->status < 300 || r->status > 399) {
    util::log::error(kNetworkTarget, "Unexpected status code: {}", status_text(r->status));
    co_return fallback;
  }
  auto location = find_header(*r, "location");
  if (!location || !printable(*location)) co_return fallback;
  co_return resolve_location(client_url(endpoints.captive_portal_url), std::string(*location));
}

util::Task<bool> ping_through_proxy(util::Runtime& runtime, const NetEndpoints& endpoints, const NetTimings& timings,
                                    std::uint16_t proxy_port) {
  HttpOptions options;
  options.timeout = timings.connectivity;
  options.follow_redirects = true;
  options.proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
  options.ca_file = endpoints.ca_file;
  // The check is of the path through the engine: a connection kept from an earlier check would
  // answer through a tunnel that the engine may no longer be able to make.
  options.fresh_connection = true;
  HttpRequest request{client_url(endpoints.connectivity_check_url), {}, nullptr};
  auto exchange = http_get(runtime, std::move(request), std::move(options));
  auto outcome = co_await std::move(exchange);
  const auto* r = std::get_if<HttpResponse>(&outcome);
  co_return r != nullptr && r->status >= 200 && r->status <= 299;
}

std::uint16_t read_proxy_port(const std::filesystem::path& config_json) {
  constexpr std::uint16_t kDefault = 6789;
  auto text = util::read_file(config_json);
  if (!text || text->rfind("\xEF\xBB\xBF", 0) == 0) return kDefault;
  auto j = nlohmann::json::parse(*text, nullptr, false, false);
  if (j.is_discarded() || !j.is_object()) return kDefault;
  auto it = j.find("inbounds");
  if (it == j.end() || !it->is_array()) return kDefault;
  for (const auto& inbound : *it) {
    if (!inbound.is_object()) continue;
    const auto type = inbound.find("type");
    const auto tag = inbound.find("tag");
    const auto port = inbound.find("listen_port");
    if (type == inbound.end() || tag == inbound.end() || port == inbound.end()) continue;
    if (*type != "mixed" || *tag != "mixed") continue;
    if (!port->is_number_integer()) continue;
    if (port->is_number_unsigned()) {
      const auto p = port->get<std::uint64_t>();
      if (p >= 1 && p <= 65535) return static_cast<std::uint16_t>(p);
    } else {
      const auto p = port->get<std::int64_t>();
      if (p >= 1 && p <= 65535) return static_cast<std::uint16_t>(p);
    }
  }
  return kDefault;
}

}  // namespace tavrix::core::net
