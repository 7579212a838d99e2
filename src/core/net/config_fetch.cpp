/*
 * Downloads a subscription and turns the HTTP response into the JSON text the caller gets.
 * fetch_config drives each download: it picks a DNS server, resolves and pins the host, sends the
 * GET, and on a connect failure or time-out of a whitelisted host tests the relay and sends a
 * second GET there. Both attempts pass through make_request, body_stall_as_timeout and answer.
 * With a stage, a StreamedBody shared with the request's callbacks is filled while bytes arrive,
 * and answer must finish it before its text is taken; without one, the body is converted after the
 * transfer.
 */
#include "core/net/config_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/db/staged_texts.hpp"
#include "core/net/body_json.hpp"
#include "core/net/dns_race.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"
#include "platform/free_memory.hpp"
#include "util/log.hpp"

namespace tavrix::core::net {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut off rather than rounded: 1.9 ms counts as 1. The steady clock keeps the
// figure right when the system time is changed during a download.
long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// An empty value passes. DEL (127) and every byte from 128 up fail, so a value with UTF-8 text
// outside ASCII is refused as a whole, not trimmed.
bool header_value_ok(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 9 && (b < 32 || b > 126)) return false;
  }
  return true;
}

struct Answered {
  std::string text;  // the FetchConfigResponse
  // Both times are in milliseconds: this one runs from the start of this attempt to the response
  // head, the next from the head to the end of the conversion.
  long long headers_elapsed = 0;
  long long body_elapsed = 0;
};

// A body of status 200 written as JSON text while it arrives, for a staged answer.
struct StreamedBody {
  // Must stay declared before `writer`, which keeps a reference to it: members are built in this
  // order and destroyed in reverse, so the text exists for the writer's whole life. That reference
  // is also why the pair stays in one place behind a shared_ptr.
  std::string text;
  BodyJsonWriter writer{text};
};

// Bodies this large give their room back to the system once they are gone.
constexpr std::size_t kLargeBody = 4u << 20;

// Without `streamed` the two callbacks stay unset and answer() takes the body from the response
// instead. With it, each callback holds its own shared_ptr, so the buffer lives as long as the
// request can still call them.
HttpRequest make_request(std::string url, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::shared_ptr<StreamedBody>& streamed) {
  HttpRequest request{std::move(url), headers, [](int status) { return status == 200; }};
  if (streamed) {
    request.on_head = [streamed](int status, const std::vector<std::pair<std::string, std::string>>& fields) {
      if (status != 200) return;
      for (const auto& [name, value] : fields) {
        // The length test comes first, so std::equal reads exactly the 14 characters of the
        // literal. Only the received name is lowered; the literal must stay in lower case.
        if (name.size() != 14 || !std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
          continue;
        }
        std::size_t length = 0;
        // The length is just a hint for the reservation. A value that is not digits to its end,
        // such as "12, 12", overflows or exceeds kMaxBodyBytes is ignored, and the text then grows
        // as pieces arrive.
        const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The compact text is rarely longer than the body.
        if (err == std::errc() && end == value.data() + value.size() && length <= kMaxBodyBytes) {
          streamed->text.reserve(length);
        }
      }
    };
    // The result of write() can be dropped because a refusal sticks: finish() returns false for
    // the same body later, and answer() then reports no configuration.
    request.body_sink = [streamed](std::string_view piece) {
      streamed->writer.write(piece);  // a body that is not JSON is still read to its end
      return true;
    };
  }
  return request;
}

// The FetchConfigResponse of a response (or its staged form when `streamed` is given), or an
// error text when the body was too large to hold.
util::Result<Answered> answer(HttpResponse& r, Clock::time_point mark, StreamedBody* streamed, db::StagedTexts* stage) {
  Answered a;
  a.headers_elapsed = ms_between(mark, r.head_at);
  const Json headers = collect_response_headers(r.headers);
  const auto body_mark = Clock::now();
  const bool body_read = r.status == 200 && !r.body_error;
  // Checked before any conversion, so an oversized body is reported as an error and not as null
  // data. It reads body_error without a test and so relies on that being set whenever
  // body_too_large is.
  if (r.status == 200 && r.body_too_large) return util::error(*r.body_error);
  if (streamed != nullptr && stage != nullptr) {
    std::optional<std::string> config;
    // Read before finish() and the move below, since either can take the capacity away from this
    // string.
    const bool large = streamed->text.capacity() >= kLargeBody;
    // The order matters: is_object() has a meaning only after a successful finish(). A valid array
    // or number ends up as a null configuration too, and after a body error finish() is not called
    // at all.
    if (body_read && streamed->writer.finish() && streamed->writer.is_object()) {
      config = std::move(streamed->text);
    }
    // Swapping with a temporary frees the buffer, including the partial text of a failed body;
    // clear() would keep its capacity while the staging runs.
    std::string().swap(streamed->text);
    auto text = write_staged_fetch_response(r.status, headers, std::move(config), *stage);
    // Comes after the staging call, which has consumed the configuration by then, and before the
    // error check, so the memory goes back on failure as well.
    if (large) platform::return_free_memory();
    if (!text) return util::error(text.error());
    a.text = std::move(*text);
  } else {
    a.text = write_fetch_response(r.status, headers,
                                  body_read ? std::optional<std::string>(std::move(r.body)) : std::nullopt);
  }
  // The body was read by the transfer itself: its time counts with the parse.
  a.body_elapsed = ms_between(r.head_at, r.done_at) + ms_since(body_mark);
  return a;
}

// A wanted body that stalled after the head ran into the same limit as a request that got no
// answer at all: it is a time-out, not an answer without data.
HttpOutcome body_stall_as_timeout(HttpOutcome outcome) {
  // Has to run before the caller tests for HttpResponse. A stalled 200 would otherwise end the
  // download with null data, whereas as a Timeout failure it lets the primary attempt go on to the
  // relay.
  if (auto* r = std::get_if<HttpResponse>(&outcome); r && r->body_timed_out) {
    return HttpFailure{HttpErrorKind::Timeout, r->body_error.value_or("body read timed out")};
  }
  return outcome;
}

std::string reason_of(const HttpFailure& f) {
  return f.kind == HttpErrorKind::Timeout ? std::string("TIMEOUT") : fmt::format("CONNECT_ERROR({})", f.message);
}

// One reachability test of the relay. Everything it owns lives here, shared by the test's two
// sides, and is touched only on one strand. The system's name lookup cannot be cancelled, so the
// waiting side may leave before the lookup ends; the lookup then finishes on its own and the
// connection is never tried.
struct RelayProbe {
  explicit RelayProbe(const asio::strand<asio::any_io_executor>& strand)
      : resolver(strand), socket(strand), limit(strand) {}
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer limit;
  // Empty until the probe ends, and left empty for good when the waiting side has given up first.
  std::optional<bool> result;
  bool abandoned = false;
};

// Runs detached and may outlive its caller, so the probe, host and port are held by value.
// as_tuple turns network errors into values, so they do not leave the coroutine as exceptions.
util::Task<void> probe_relay(std::shared_ptr<RelayProbe> p, std::string host, std::string port) {
  auto [rec, endpoints] = co_await p->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  bool ok = false;
  // `abandoned` is tested again after each wait because the other side can set it while this
  // coroutine is suspended.
  if (!rec && !p->abandoned) {
    auto [cec, ep] = co_await asio::async_connect(p->socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    ok = !cec;
  }
  boost::system::error_code ignored;
  p->socket.close(ignored);
  if (!p->abandoned) {
    // The result is stored before the timer is cancelled, because the waiting side looks at it
    // when it wakes.
    p->result = ok;
    p->limit.cancel();
  }
}

util::Task<bool> wait_for_probe(std::shared_ptr<RelayProbe> p) {
  // The probe may already be done when this starts. Its cancel() then found no wait to end, and
  // waiting now would last the full limit.
  if (!p->result) co_await p->limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // The stored result decides, not the timer's error code, so a probe that finishes just as the
  // limit expires still counts.
  if (p->result) co_return *p->result;
  // The limit ran out first: an attempt in progress is closed, a lookup is left to end.
  p->abandoned = true;
  boost::system::error_code ignored;
  p->socket.close(ignored);
  co_return false;
}

}  // namespace

Json collect_response_headers(const std::vector<std::pair<std::string, std::string>>& fields) {
  Json out = Json::object();
  for (const auto& [name, value] : fields) {
    // A refused value is skipped without removing an earlier one: a good "ETag" followed by an
    // "etag" with a bad byte keeps the first.
    if (!header_value_ok(value)) continue;
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[key] = value;
  }
  return out;
}

std::string write_fetch_response(int status, const Json& headers, std::optional<std::string> body) {
  std::string out;
  const std::string headers_text = headers.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "{\"data\":";
  // A refused body leaves `out` at the opening `{"data":`, so appending null completes the member.
  if (!body || !append_body_json(std::move(*body), out)) out += "null";
  // The fixed parts after the data need 11 + 10 + 1 characters, plus 3 for a usual status: 25 of
  // the 32 spare. Reserving once keeps a large text from being copied again while the tail is
  // added.
  out.reserve(out.size() + headers_text.size() + 32);
  out += ",\"headers\":";
  out += headers_text;
  out += ",\"status\":";
  out += std::to_string(status);
  out += '}';
  return out;
}

util::Result<std::string> write_staged_fetch_response(int status, const Json& headers,
                                                      std::optional<std::string> config, db::StagedTexts& stage) {
  Json out = Json::object();
  if (config) {
    // Taken before the move on the next line, after which the string's size can no longer be
    // relied on.
    const std::size_t bytes = config->size();
    auto key = stage.put(std::move(*config));
    if (!key) return util::error(fmt::format("staging the configuration failed: {}", key.error()));
    out["config"] = Json{{"staged_text", *key}, {"bytes", bytes}};
  } else {
    out["config"] = nullptr;
  }
  out["headers"] = headers;
  out["status"] = status;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string url_for_log(const std::string& url) {
  auto u = parse_url(url);
  if (!u) return fmt::format("<unparsable URL, {} chars>", url.size());
  // The extra 1 is the question mark: path "/sub" with query "token=1" gives 4 + 7 + 1 = 12.
  const std::size_t rest = u->path.size() + (u->query ? u->query->size() + 1 : 0);
  return fmt::format("{}://{}{} (path+query {} chars)", u->scheme, u->host,
                     u->port ? fmt::format(":{}", *u->port) : std::string(), rest);
}

// Nothing is returned when `url` does not parse; `base` is not checked here, which is why
// fetch_config parses the result. With base B, digest D, path "/sub" and query "x=1" it gives
// "B/D/sub?x=1".
std::optional<std::string> build_config_fetch_request(const std::string& base, const std::string& url,
                                                      const std::string& digest) {
  auto u = parse_url(url);
  if (!u) return std::nullopt;
  std::string out = base + "/" + digest + u->path;
  if (u->query) out += "?" + *u->query;
  return out;
}

util::Task<bool> is_accelerator_reachable(std::string base_url, std::chrono::milliseconds timeout) {
  auto u = parse_url(base_url);
  if (!u || !u->has_host || u->host.empty()) co_return false;
  std::string host = u->host;
  // The resolver takes an IPv6 literal without its brackets. This counts on the parser having left
  // the closing one in place, as the last character is dropped unseen.
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(u->port_or_default());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto probe = std::make_shared<RelayProbe>(strand);
  // Set before either side is spawned, so the one limit covers both the lookup and the connection
  // attempts.
  probe->limit.expires_after(timeout);
  asio::co_spawn(strand, probe_relay(probe, std::move(host), port), asio::detached);
  auto waiting = asio::co_spawn(strand, wait_for_probe(probe), asio::use_awaitable);
  const bool reachable = co_await std::move(waiting);
  co_return reachable;
}

util::Task<std::pair<std::string, std::string>> choose_dns_server(FetchContext ctx) {
  // The cached server is used only with an API secret present and a running engine; otherwise a
  // new probe runs and overwrites the cache. The callback is tested first because calling an empty
  // std::function throws.
  const bool running = ctx.app_data.get_api_secret().has_value() && ctx.engine_running && ctx.engine_running();
  if (running) {
    if (auto cached = ctx.app_data.get_cached_dns_server()) co_return std::pair{*cached, std::string("cached")};
  }
  DnsRace race{ctx.endpoints.dns_candidates, ctx.endpoints.default_dns_server, ctx.endpoints.dns_port,
               ctx.timings.dns_probe};
  std::string server = co_await find_optimal_dns_server(ctx.runtime.executor(), std::move(race));
  ctx.app_data.set_cached_dns_server(server);
  co_return std::pair{server, std::string("probed")};
}

// g++ 12 reports a mismatched operator delete for large coroutine frames that use Asio's frame
// allocator (both operator new and delete are Asio's own); the report is wrong.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Serves both public functions: a null `stage` gives the form with `data`, a non-null one the
// staged form. `stage` and the objects `ctx` refers to must outlive the task.
util::Task<JsonTextResult> fetch_config(FetchContext ctx, std::string url, std::string user_agent,
                                        db::StagedTexts* stage) {
  constexpr std::string_view T = kConfigFetchTarget;
  const auto t0 = Clock::now();
  auto parsed = parse_url(url);
  if (!parsed) co_return util::error(parsed.error());
  if (!parsed->has_host || parsed->host.empty()) co_return util::error("missing host in URL");
  const Url u = std::move(*parsed);
  const std::string& host = u.host;
  const std::uint16_t port = u.port_or_default();
  const std::string url_log = url_for_log(url);
  util::log::info(T, "[CONFIG_LOAD] 开始请求 URL={} host={} port={}", url_log, host, port);

  const std::string digest = sha256_hex(host);
  // A host outside the whitelist is still downloaded directly; the check only rules out the relay
  // further down.
  const bool verified = ctx.whitelist.is_host_whitelisted(host);
  if (!verified) {
    util::log::warn(T, "[CONFIG_LOAD] 方式=VERIFICATION_FAILED, 域名={}, 域名SHA256={}, 加速地址已禁用", host, digest);
  }

  const auto t_dns = Clock::now();
  auto choice = co_await choose_dns_server(ctx);
  const std::string server = choice.first;
  util::log::info(T, "[CONFIG_LOAD] DNS服务器选择 source={} server={} elapsed={}ms", choice.second, server,
                  ms_since(t_dns));

  HttpOptions primary;
  primary.timeout = ctx.timings.config_fetch;
  primary.follow_redirects = true;
  primary.ca_file = ctx.endpoints.ca_file;

  const auto t_lookup = Clock::now();
  if (!u.host_is_ipv4()) {
    auto a = co_await resolve_a_record(host, server, ctx.endpoints.dns_port, ctx.timings.dns_lookup);
    // A failed lookup does not end the download: nothing is pinned and the client falls back to
    // the system's DNS.
    if (a) {
      const std::string addr = fmt::format("{}.{}.{}.{}", (*a)[0], (*a)[1], (*a)[2], (*a)[3]);
      util::log::info(T, "[CONFIG_LOAD] A记录解析成功 {} -> {} via DNS {} elapsed={}ms", host, addr, server,
                      ms_since(t_lookup));
      // An IPv6 literal host is never looked up by the client, so there is nothing to pin.
      if (host.front() != '[') primary.resolve.push_back(fmt::format("{}:{}:{}", host, port, addr));
    } else {
      util::log::warn(T, "[CONFIG_LOAD] A记录解析失败 {} via {} elapsed={}ms, 回退系统DNS", host, server,
                      ms_since(t_lookup));
    }
  }

  const std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", user_agent}};
  const auto t_primary = Clock::now();
  auto streamed = stage != nullptr ? std::make_shared<StreamedBody>() : nullptr;
  // A named task: g++ 12 may destroy the temporaries of a co_await expression twice.
  auto exchange = http_get(ctx.runtime, make_request(u.href, headers, streamed), std::move(primary));
  auto outcome = co_await std::move(exchange);
  outcome = body_stall_as_timeout(std::move(outcome));

  // Any HTTP response ends the download here, a 404 or 500 included, with null data and its
  // status. Only failures without a usable response reach the relay.
  if (auto* r = std::get_if<HttpResponse>(&outcome)) {
    auto a = answer(*r, t_primary, streamed.get(), stage);
    if (!a) co_return util::error(a.error());
    util::log::info(T,
                    "[CONFIG_LOAD] 方式=PRIMARY status={} headers_elapsed={}ms body_elapsed={}ms "
                    "total_elapsed={}ms URL={}",
                    r->status, a->headers_elapsed, a->body_elapsed, ms_since(t0), url_log);
    co_return JsonText{std::move(a->text)};
  }
  const auto& failure = std::get<HttpFailure>(outcome);
  // Failures that are neither a time-out nor a connect error are returned at once, without trying
  // the relay.
  if (failure.kind == HttpErrorKind::Other) co_return util::error(failure.message);
  const std::string reason = reason_of(failure);
  util::log::warn(T, "[CONFIG_LOAD] 主地址失败 reason={} primary_elapsed={}ms URL={}", reason, ms_since(t_primary),
                  url_log);

  if (!verified) {
    util::log::warn(T, "[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=域名未通过验证, 回退中止");
    co_return util::error(
        fmt::format("[CONFIG_LOAD] PRIMARY_FAILED: {}, domain not verified, accelerator disabled", reason));
  }
  const bool reachable =
      co_await is_accelerator_reachable(ctx.endpoints.accelerator_base_url, ctx.timings.accelerator_connect);
  if (!reachable) {
    util::log::warn(T, "[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=不可达:443, 回退中止");
    co_return util::error(fmt::format("[CONFIG_LOAD] PRIMARY_FAILED: {}, accelerator unreachable", reason));
  }
  auto relay_url = build_config_fetch_request(ctx.endpoints.accelerator_base_url, url, digest);
  if (!relay_url) {
    co_return util::error(fmt::format("[CONFIG_LOAD] PRIMARY_FAILED: {}, cannot build accelerated URL", reason));
  }
  auto relay_parsed = parse_url(*relay_url);
  if (!relay_parsed) {
    co_return util::error(fmt::format("[CONFIG_LOAD] PRIMARY_FAILED: {}, cannot build accelerated URL", reason));
  }
  const std::string relay_log = url_for_log(*relay_url);

  // Built anew without a `resolve` entry, since the pinned address belongs to the subscription's
  // host, not the relay's. The relay attempt also gets the full config_fetch time again.
  HttpOptions relay;
  relay.timeout = ctx.timings.config_fetch;
  relay.follow_redirects = true;
  relay.ca_file = ctx.endpoints.ca_file;
  const auto t_relay = Clock::now();
  // A fresh buffer, because the first attempt may have left half a text and a writer in the middle
  // of it.
  streamed = stage != nullptr ? std::make_shared<StreamedBody>() : nullptr;
  auto relay_exchange = http_get(ctx.runtime, make_request(relay_parsed->href, headers, streamed), std::move(relay));
  auto relay_outcome = co_await std::move(relay_exchange);
  relay_outcome = body_stall_as_timeout(std::move(relay_outcome));

  if (auto* r = std::get_if<HttpResponse>(&relay_outcome)) {
    auto a = answer(*r, t_relay, streamed.get(), stage);
    if (!a) co_return util::error(a.error());
    // Another status is logged as a failure of both ways, yet is still returned as an answer
    // below, so callers have to look at `status`.
    if (r->status == 200) {
      util::log::info(T,
                      "[CONFIG_LOAD] 方式=FALLBACK_ACCELERATOR status={} primary_reason={} headers_elapsed={}ms "
                      "body_elapsed={}ms total_elapsed={}ms 加速URL={}",
                      r->status, reason, a->headers_elapsed, a->body_elapsed, ms_since(t0), relay_log);
    } else {
      util::log::warn(T,
                      "[CONFIG_LOAD] 方式=BOTH_FAILED 主地址原因={} 加速地址原因=HTTP_{} fallback_elapsed={}ms "
                      "total_elapsed={}ms",
                      reason, r->status, a->headers_elapsed, ms_since(t0));
    }
    co_return JsonText{std::move(a->text)};
  }
  // Unlike in the primary attempt, every kind other than Timeout is reported as CONNECT_ERROR
  // here, as there is no further way to try.
  const auto& relay_failure = std::get<HttpFailure>(relay_outcome);
  const std::string relay_reason = relay_failure.kind == HttpErrorKind::Timeout
                                       ? std::string("TIMEOUT")
                                       : fmt::format("CONNECT_ERROR({})", relay_failure.message);
  util::log::error(T,
                   "[CONFIG_LOAD] 方式=BOTH_FAILED 主地址原因={} 加速地址原因={} fallback_elapsed={}ms "
                   "total_elapsed={}ms",
                   reason, relay_reason, ms_since(t_relay), ms_since(t0));
  co_return util::error(fmt::format("[CONFIG_LOAD] BOTH_FAILED: primary={}, accelerator={}", reason, relay_reason));
}
}  // namespace

util::Task<JsonTextResult> fetch_config_with_optimal_dns(FetchContext ctx, std::string url, std::string user_agent) {
  co_return co_await fetch_config(std::move(ctx), std::move(url), std::move(user_agent), nullptr);
}

util::Task<JsonTextResult> fetch_config_staged(FetchContext ctx, std::string url, std::string user_agent,
                                               db::StagedTexts& stage) {
  co_return co_await fetch_config(std::move(ctx), std::move(url), std::move(user_agent), &stage);
}
#pragma GCC diagnostic pop

}  // namespace tavrix::core::net
