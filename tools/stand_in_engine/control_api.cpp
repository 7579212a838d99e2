// The engine's control interface: a small REST service with a bearer secret, plus the two
// streams (traffic rates and log lines) as chunked bodies of JSON lines.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_head.hpp"
#include "runtime.hpp"

namespace tavrix::standin {

namespace {

using nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

// Upper bound of the session's read buffer while it looks for the end of a request head; reaching
// it without a blank line is answered with 431.
constexpr std::size_t kMaxHead = 64 * 1024;
// Compared with the declared Content-Length before the rest of a body is read.
constexpr std::size_t kMaxBody = 1024 * 1024;

// What route decides, for serve_control_session to send. When `stream` is set, the session writes
// its own header and ignores status, body and content type. The helpers below fill the first three
// fields by position, so their order matters.
struct Reply {
  int status = 200;
  std::string body;  // JSON text (with its line feed) or empty
  std::string content_type = "application/json; charset=utf-8";
  enum class Stream { none, logs, traffic } stream = Stream::none;
  Level stream_level = Level::info;
  bool stream_silent = false;
};

// Compact output keeps each value on one line, and the line feed ends it for readers of the
// streams. Invalid UTF-8 is replaced, since the default handler would throw on it.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

Reply json_reply(int status, const json& body) { return Reply{status, dump(body)}; }
Reply message(int status, std::string_view text) { return json_reply(status, json{{"message", text}}); }
// The empty content type makes response_text leave that header out.
Reply no_content() { return Reply{204, "", ""}; }
Reply not_found_page() { return Reply{404, "404 page not found\n", "text/plain; charset=utf-8"}; }
Reply method_not_allowed() { return Reply{405, "", ""}; }

// The time is cut to whole seconds and the rest is printed as six padded digits, so 42
// microseconds past the second end in ".000042Z".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, micros);
}

// The type names the control interface reports, as its clients know them.
std::string display_type(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"direct", "Direct"},       {"block", "Reject"},      {"dns", "DNS"},
      {"selector", "Selector"},   {"urltest", "URLTest"},   {"socks", "Socks"},
      {"http", "HTTP"},           {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"},
      {"trojan", "Trojan"},       {"wireguard", "WireGuard"}, {"hysteria", "Hysteria"},
      {"vless", "VLESS"},         {"shadowtls", "ShadowTLS"}, {"tuic", "TUIC"},
      {"hysteria2", "Hysteria2"}, {"anytls", "AnyTLS"},     {"tor", "Tor"},
      {"ssh", "SSH"},             {"shadowsocksr", "ShadowsocksR"}, {"tailscale", "Tailscale"}};
  for (const auto& [k, v] : kNames) {
    if (k == type) return std::string(v);
  }
  // A type outside the table just gets a capital first letter: "mixed" becomes "Mixed".
  std::string out(type);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The history holds at most one entry, the last recorded delay under this tag, and is an empty
// array before that. The "now" and "all" fields appear only for group types.
json proxy_info(const Runtime& rt, const OutboundSpec& o) {
  json info = json::object();
  info["type"] = display_type(o.type);
  info["name"] = o.tag;
  info["udp"] = o.type != "block" && o.type != "dns";
  json history = json::array();
  if (const auto* rec = rt.last_delay(o.tag)) history.push_back({{"time", rfc3339(rec->time)}, {"delay", rec->delay}});
  info["history"] = history;
  if (is_group_type(o.type)) {
    info["now"] = rt.now_of(o);
    info["all"] = o.members;
  }
  return info;
}

// Describes a group that is put together here from the configured outbounds, leaving out the
// direct, block and dns types.
json global_info(const Runtime& rt) {
  std::vector<std::string> tags;
  for (const auto& o : rt.config().outbounds) {
    if (o.type == "direct" || o.type == "block" || o.type == "dns") continue;
    tags.push_back(o.tag);
  }
  const std::string& def = rt.config().final_outbound;
  // Moves the default outbound to the front and keeps the others in configured order: a, b, c with
  // default b becomes b, a, c. If the default was left out above, nothing moves, though "now"
  // still names it.
  std::stable_partition(tags.begin(), tags.end(), [&](const std::string& t) { return t == def; });
  return json{{"type", "Fallback"}, {"name", "GLOBAL"}, {"udp", true}, {"history", json::array()},
              {"now", def},         {"all", tags}};
}

std::string level_text(Level l) {
  switch (l) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
    case Level::panic: return "panic";
  }
  return "info";
}

// The mode is reported in lower case while the mode list keeps its configured spelling.
// patch_configs compares without regard to case, so a client can send either form back.
json configs(const Runtime& rt) {
  std::string mode = rt.mode();
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  int mixed_port = 0;
  // The first mixed inbound supplies the port; without one it stays 0.
  for (const auto& in : rt.config().inbounds) {
    if (in.type == "mixed") {
      mixed_port = in.listen_port;
      break;
    }
  }
  return json{{"port", 0},
              {"socks-port", 0},
              {"redir-port", 0},
              {"tproxy-port", 0},
              {"mixed-port", mixed_port},
              {"allow-lan", false},
              {"bind-address", "*"},
              {"mode", mode},
              {"mode-list", rt.config().control->modes},
              {"log-level", level_text(rt.config().log.level)},
              {"ipv6", false},
              {"tun", nullptr}};
}

// Only "mode" is acted on. A mode that is not configured, or a value that is not a string, changes
// nothing and is still answered with 204.
Reply patch_configs(Runtime& rt, const std::string& body) {
  // With exceptions switched off, a syntax error yields a discarded value, which the next line
  // turns into a 400.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return message(400, "Body invalid");
  auto it = doc.find("mode");
  if (it != doc.end() && it->is_string()) {
    std::string wanted = it->get<std::string>();
    for (const auto& m : rt.config().control->modes) {
      if (iequals(m, wanted)) {
        // The configured spelling is stored, not the client's, and setting the current mode again
        // writes no log line.
        if (m != rt.mode()) {
          rt.set_mode(m);
          rt.log().info(fmt::format("clash-api: updated mode: {}", m));
        }
        break;
      }
    }
  }
  return no_content();
}

// The body is checked before the type, so a malformed body sent to an outbound that is not a
// selector is reported as an invalid body.
Reply put_proxy(Runtime& rt, const OutboundSpec& o, const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("name") || !doc["name"].is_string())
    return message(400, "Body invalid");
  if (o.type != "selector") return message(400, "Must be a Selector");
  std::string name = doc["name"].get<std::string>();
  if (!rt.select(o.tag, name)) return message(400, "Selector update error: not found");
  rt.log().info(fmt::format("outbound/selector[{}]: selected {}", o.tag, name));
  return no_content();
}

// Holds its own share of the runtime across the wait. `target` is a reference into route's frame,
// which stays alive because route awaits this coroutine.
asio::awaitable<Reply> proxy_delay(std::shared_ptr<Runtime> rt, const OutboundSpec& o, const UrlTarget& target) {
  std::string timeout_text = target.query_value("timeout").value_or("");
  int timeout = 0;
  auto [ptr, ec] = std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), timeout);
  // The timeout must be a whole number that fits 16 signed bits; "300ms" and 40000 are refused.
  // Negative values pass and are treated as 0 below.
  if (timeout_text.empty() || ec != std::errc() || ptr != timeout_text.data() + timeout_text.size() ||
      timeout < -32768 || timeout > 32767)
    co_return message(400, "Body invalid");
  // For a group, the answer is that of the outbound it resolves to, but the result is recorded
  // under the tag that was asked for.
  std::string tag = o.tag;
  DelayAnswer answer = rt->delay_for(rt->resolve_leaf(tag));
  // The test is answered here without fetching the URL: nothing leaves the machine.
  bool times_out = answer.kind == DelayAnswer::Kind::timeout ||
                   (answer.kind == DelayAnswer::Kind::delay && answer.ms >= static_cast<std::uint32_t>(std::max(timeout, 0)));
  // The wait imitates a real test. With an answer of 120 ms, a timeout of 100 waits 100 ms and
  // gives 504, while a timeout of 200 waits 120 ms and gives the delay. Equal values count as a
  // timeout, and a configured error is answered without delay.
  std::uint32_t wait_ms = times_out ? static_cast<std::uint32_t>(std::max(timeout, 0))
                                    : (answer.kind == DelayAnswer::Kind::delay ? answer.ms : 0);
  asio::steady_timer timer(rt->executor(), std::chrono::milliseconds(wait_ms));
  boost::system::error_code wait_ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  if (times_out) co_return message(504, "Timeout");
  if (answer.kind == DelayAnswer::Kind::error || answer.ms == 0) co_return message(503, "An error occurred in the delay test");
  // Reached only by a successful test, so a failed one leaves the earlier history entry in place.
  rt->record_delay(tag, answer.ms);
  co_return json_reply(200, json{{"delay", answer.ms}});
}

// Ports are sent as strings, and the chain and rule are fixed values. The totals come from the
// runtime's own counters, not from adding up the listed connections.
json connections(const Runtime& rt) {
  json list = json::array();
  for (const auto& [key, c] : rt.connections()) {
    list.push_back(json{{"id", c.id},
                        {"metadata",
                         {{"network", "tcp"},
                          {"type", c.inbound},
                          {"sourceIP", c.source_ip},
                          {"sourcePort", std::to_string(c.source_port)},
                          {"destinationIP", ""},
                          {"destinationPort", std::to_string(c.port)},
                          {"host", c.host},
                          {"dnsMode", "normal"},
                          {"processPath", ""}}},
                        {"upload", c.upload},
                        {"download", c.download},
                        {"start", rfc3339(c.start)},
                        {"chains", json::array({"direct"})},
                        {"rule", "final"},
                        {"rulePayload", ""}});
  }
  return json{{"downloadTotal", rt.download_total()}, {"uploadTotal", rt.upload_total()},
              {"connections", list},                  {"memory", 0}};
}

// An empty configured secret turns the check off.
bool secret_matches(const ControlSpec& control, const HttpRequestHead& head) {
  if (control.secret.empty()) return true;
  std::string expected = "Bearer " + control.secret;
  std::string given = head.header("Authorization").value_or("");
  // Compare in constant time over the expected length.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  // The loop runs over the full expected length whatever was given, with missing characters read
  // as zero bytes. A longer value that begins with the right text finds no difference here, but is
  // refused because the length mismatch already set `diff` to 1.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned>(static_cast<unsigned char>(g) ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// Picks the answer from the path segments and the method. A known path with an unsupported method
// gives 405, and a path that matches nothing falls through to 404. Streams are only marked in the
// reply, because writing to the socket is left to the session.
asio::awaitable<Reply> route(std::shared_ptr<Runtime> rt, const HttpRequestHead& head, const std::string& body) {
  UrlTarget target = split_target(head.target);
  const auto& seg = target.segments;
  const std::string& m = head.method;
  if (seg.empty()) {
    if (m != "GET") co_return method_not_allowed();
    co_return json_reply(200, json{{"hello", "clash"}});
  }
  if (seg[0] == "version" && seg.size() == 1) {
    if (m != "GET") co_return method_not_allowed();
    co_return json_reply(200, json{{"meta", true}, {"premium", true}, {"version", "sing-box " + engine_version()}});
  }
  if (seg[0] == "configs" && seg.size() == 1) {
    if (m == "GET") co_return json_reply(200, configs(*rt));
    if (m == "PATCH") co_return patch_configs(*rt, body);
    // Accepted without looking at the body; nothing is reloaded.
    if (m == "PUT") co_return no_content();
    co_return method_not_allowed();
  }
  if (seg[0] == "proxies") {
    if (seg.size() == 1) {
      if (m != "GET") co_return method_not_allowed();
      json all = json::object();
      for (const auto& o : rt->config().outbounds) all[o.tag] = proxy_info(*rt, o);
      all["GLOBAL"] = global_info(*rt);
      co_return json_reply(200, json{{"proxies", all}});
    }
    // Below the list, only a name and a name followed by "delay" exist.
    if (seg.size() > 3 || (seg.size() == 3 && seg[2] != "delay")) co_return not_found_page();
    const OutboundSpec* o = rt->find_outbound(seg[1]);
    // In this lookup a configured outbound with the tag GLOBAL goes before the built-in group.
    bool global = seg[1] == "GLOBAL" && o == nullptr;
    if (o == nullptr && !global) {
      // For an unknown name, an unsupported method is reported before the missing resource; GET
      // and PUT get the 404.
      if (seg.size() == 2 && m != "GET" && m != "PUT") co_return method_not_allowed();
      co_return message(404, "Resource not found");
    }
    if (seg.size() == 3) {
      if (m != "GET") co_return method_not_allowed();
      if (global) co_return message(503, "An error occurred in the delay test");
      co_return co_await proxy_delay(rt, *o, target);
    }
    if (m == "GET") co_return json_reply(200, global ? global_info(*rt) : proxy_info(*rt, *o));
    if (m == "PUT") {
      // Gives the same two refusals as put_proxy does for an outbound that is not a selector.
      if (global) {
        json doc = json::parse(body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("name")) co_return message(400, "Body invalid");
        co_return message(400, "Must be a Selector");
      }
      co_return put_proxy(*rt, *o, body);
    }
    co_return method_not_allowed();
  }
  if ((seg[0] == "traffic" || seg[0] == "logs") && seg.size() == 1) {
    if (m != "GET") co_return method_not_allowed();
    Reply r;
    if (seg[0] == "traffic") {
      r.stream = Reply::Stream::traffic;
      co_return r;
    }
    auto level = parse_stream_level(target.query_value("level").value_or(""), r.stream_silent);
    // No level is an error unless the silent flag was set. In the silent case the level filled in
    // below has no effect, as pump_logs returns before using it.
    if (!level && !r.stream_silent) co_return message(400, "Body invalid");
    r.stream = Reply::Stream::logs;
    r.stream_level = level.value_or(Level::panic);
    co_return r;
  }
  if (seg[0] == "connections") {
    if (seg.size() == 1) {
      if (m == "GET") co_return json_reply(200, connections(*rt));
      if (m == "DELETE") {
        rt->close_all_connections();
        co_return no_content();
      }
      co_return method_not_allowed();
    }
    if (seg.size() == 2) {
      if (m != "DELETE") co_return method_not_allowed();
      // The outcome is not looked at, so the client gets 204 whether or not the id was known.
      rt->close_connection(seg[1]);
      co_return no_content();
    }
  }
  co_return not_found_page();
}

// Returns header lines ready to insert, or nothing when the request has no Origin or its origin is
// not allowed. Without them a browser keeps the answer from the page.
std::string cors_headers(const ControlSpec& control, const HttpRequestHead& head, bool preflight) {
  auto origin = head.header("Origin");
  if (!origin) return {};
  bool any = std::find(control.allow_origins.begin(), control.allow_origins.end(), "*") != control.allow_origins.end();
  bool listed = std::find(control.allow_origins.begin(), control.allow_origins.end(), *origin) != control.allow_origins.end();
  if (!any && !listed) return {};
  // A single origin is echoed, so Vary tells caches not to reuse the answer for another origin.
  std::string out = any ? "Access-Control-Allow-Origin: *\r\n" : fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *origin);
  if (preflight) {
    out += "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE\r\n";
    out += "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
    out += "Access-Control-Max-Age: 300\r\n";
    // Granted only if the configuration allows it and the preflight asks for it.
    auto pna = head.header("Access-Control-Request-Private-Network");
    if (control.allow_private_network && pna && iequals(*pna, "true"))
      out += "Access-Control-Allow-Private-Network: true\r\n";
  }
  return out;
}

std::string response_text(const Reply& r, const std::string& cors, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  out += cors;
  if (!r.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", r.content_type);
  // A 204 has no body and must not carry a length. Other replies state theirs even when it is 0,
  // so that a client on a kept connection knows where the reply ends.
  if (r.status != 204) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// The size is in hexadecimal: 26 bytes are announced as "1a". Empty data would form the chunk that
// ends the whole body, so callers must pass at least one byte.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Where a stream line is cut when lines go out in two pieces: after the lead byte of the first
// multi-byte character, else in the middle.
std::size_t split_point(std::string_view line) {
  // In "é", bytes C3 A9, the mask matches C3 and the cut falls after it, at 1. Continuation bytes
  // do not match. For lines of two bytes or more, the bound leaves something on both sides of the
  // cut.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0xC0) return i + 1;
  }
  return line.size() / 2;
}

// Sends one stream line as a chunk, or as two chunks when the run asks for split streams.
asio::awaitable<bool> write_line(const Runtime& rt, tcp::socket& socket, const std::string& line) {
  const auto& split = rt.behaviour().stream_split_ms;
  if (!split || line.size() < 2) {
    // The temporary chunk lives until the whole co_await expression ends, so the buffer stays
    // valid during the write. as_tuple hands errors back as values, which become false here.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk(line)), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  std::size_t cut = split_point(line);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk(line.substr(0, cut))), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(*split));
  auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancelled pause means the stream is ending, so the second half is not sent.
  if (pec) co_return false;
  auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer(chunk(line.substr(cut))), asio::as_tuple(asio::use_awaitable));
  co_return !ec2;
}

// Ends when the peer closes or sends something we do not expect.
asio::awaitable<void> watch_peer(tcp::socket& socket) {
  char scratch[512];
  for (;;) {
    // Bytes that arrive are dropped and reading goes on. Only an error ends the loop, and the peer
    // closing its side counts as one.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> pump_traffic(Runtime& rt, tcp::socket& socket) {
  asio::steady_timer timer(socket.get_executor());
  // Starting from the current totals keeps traffic from before this stream out of the rates. The
  // first line goes out at once with zeros.
  std::uint64_t last_up = rt.upload_total();
  std::uint64_t last_down = rt.download_total();
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  for (;;) {
    std::string line = dump(json{{"up", up}, {"down", down}});
    if (!co_await write_line(rt, socket, line)) co_return;
    timer.expires_after(std::chrono::seconds(1));
    auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (tec) co_return;
    // The rate is the growth of the total since the last line: 1000 bytes, then 1500, are reported
    // as 500.
    up = rt.upload_total() - last_up;
    down = rt.download_total() - last_down;
    last_up = rt.upload_total();
    last_down = rt.download_total();
  }
}

asio::awaitable<void> pump_logs(Runtime& rt, tcp::socket& socket, Level level, bool silent) {
  // An expiry this far off never comes, so the timer serves as a signal: it is awaited to sleep
  // and cancelled to wake. Cancelling keeps the expiry, so it can be awaited again.
  asio::steady_timer wake(socket.get_executor(), asio::steady_timer::time_point::max());
  if (silent) {
    // Nothing is ever sent; the stream stays open until the peer goes.
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Both a new log entry and the end of the stream cancel the timer; this flag tells them apart.
  bool woken = false;
  auto sub = rt.log().subscribe(level);
  // The callback refers to locals of this coroutine and must not be called once they are gone.
  sub->wake = [&wake, &woken] {
    woken = true;
    wake.cancel();
  };
  // Clears the callback and unsubscribes on each way out, including an exception. Being declared
  // after the timer and the flag, it is destroyed before them.
  struct Unsubscribe {
    Runtime& rt;
    std::shared_ptr<LogSubscription> sub;
    ~Unsubscribe() {
      sub->wake = nullptr;
      rt.log().unsubscribe(sub);
    }
  } guard{rt, sub};
  // The subscription already exists, so entries logged during the burst can queue up and follow
  // it.
  if (const std::uint32_t n = rt.behaviour().log_burst; n > 0) {
    // Numbered lines at full speed, many to a chunk.
    std::string batch;
    for (std::uint32_t i = 1; i <= n; ++i) {
      batch += dump(json{{"type", "info"}, {"payload", fmt::format("burst line {} of {}: inbound/mixed[mixed]: inbound connection from 127.0.0.1", i, n)}});
      // Sends whole lines once 16 KiB have gathered; the second condition flushes the remainder.
      // The burst does not pass through write_line, so it is not split.
      if (batch.size() >= 16 * 1024 || i == n) {
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk(batch)), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        batch.clear();
      }
    }
  }
  for (;;) {
    // The queue is checked before each sleep, because an entry that arrives during a write cancels
    // a timer nobody is waiting on and would otherwise go unnoticed.
    while (sub->pending.empty()) {
      woken = false;
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!woken) co_return;  // cancelled: the peer went away
    }
    // The entry is taken out of the queue before the write suspends, since the queue may grow in
    // the meantime.
    auto [lvl, text] = std::move(sub->pending.front());
    sub->pending.pop_front();
    std::string line = dump(json{{"type", stream_type(lvl)}, {"payload", text}});
    if (!co_await write_line(rt, socket, line)) co_return;
  }
}

}  // namespace

// Serves one connection, request after request, until the client leaves, a reply ends the
// connection or a stream finishes. A request is read and checked in a fixed order: head, length,
// body, preflight, secret, route.
asio::awaitable<void> serve_control_session(std::shared_ptr<Runtime> rt, tcp::socket socket) {
  // Lets the runtime close the socket from outside; the pending operation then fails and the
  // session returns. The guard below removes the callback before the socket it refers to is
  // destroyed.
  auto closer = rt->track([&socket] {
    boost::system::error_code ec;
    socket.close(ec);
  });
  struct Untrack {
    Runtime& rt;
    std::uint64_t id;
    ~Untrack() { rt.untrack(id); }
  } guard{*rt, closer};
  const ControlSpec& control = *rt->config().control;
  // Kept across requests, because a read may bring in part of the body or the start of the next
  // request along with the head.
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf, kMaxHead), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // This error means the buffer limit was reached without a blank line. Others, such as a
      // closed connection, end the session without a reply.
      if (ec == asio::error::not_found) {
        Reply r{431, "", ""};
        co_await asio::async_write(socket, asio::buffer(response_text(r, "", false)), asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
    auto head = parse_request_head(std::string_view(buf).substr(0, n));
    buf.erase(0, n);
    if (!head) {
      Reply r{400, "", ""};
      co_await asio::async_write(socket, asio::buffer(response_text(r, "", false)), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    std::size_t length = 0;
    if (auto cl = head->header("Content-Length")) {
      // The whole header value must be an unsigned number, so "-1", "10x" and an overflowing value
      // give 400. The connection then ends, as the start of the next request cannot be known.
      auto [ptr, pec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (pec != std::errc() || ptr != cl->data() + cl->size()) {
        Reply r{400, "", ""};
        co_await asio::async_write(socket, asio::buffer(response_text(r, "", false)), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    } else if (head->header("Transfer-Encoding")) {
      // Request bodies are read by length only, so a chunked one is refused with 411. With neither
      // header the body is taken as empty.
      Reply r{411, "", ""};
      co_await asio::async_write(socket, asio::buffer(response_text(r, "", false)), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (length > kMaxBody) {
      Reply r{413, "", ""};
      co_await asio::async_write(socket, asio::buffer(response_text(r, "", false)), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (buf.size() < length) {
      // Reads just what is missing: with a length of 100 and 30 bytes already buffered, 70 more.
      auto [rec, rn] = co_await asio::async_read(socket, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
    std::string body = buf.substr(0, length);
    // Bytes beyond the body stay in the buffer and begin the next request.
    buf.erase(0, length);
    bool keep_alive = head->keep_alive();

    Reply reply;
    // Browsers send a preflight without the Authorization header, so it has to be answered before
    // the secret is checked.
    bool preflight = head->method == "OPTIONS" && head->header("Origin") && head->header("Access-Control-Request-Method");
    if (preflight) {
      reply = no_content();
    } else if (!secret_matches(control, *head)) {
      reply = message(401, "Unauthorized");
    } else {
      reply = co_await route(rt, *head, body);
    }
    // Computed for refusals too, so that a page from an allowed origin can read the 401.
    std::string cors = cors_headers(control, *head, preflight);

    if (reply.stream != Reply::Stream::none) {
      // The length of a stream is unknown at the start, hence the chunked body. The connection
      // serves no further request afterwards.
      std::string start = "HTTP/1.1 200 OK\r\n" + cors +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(start), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      try {
        if (reply.stream == Reply::Stream::traffic) {
          co_await (pump_traffic(*rt, socket) || watch_peer(socket));
        } else {
          // The side that returns first cancels the other. watch_peer notices a client that leaves
          // while the log is idle or silent, when no write would fail.
          co_await (pump_logs(*rt, socket, reply.stream_level, reply.stream_silent) || watch_peer(socket));
        }
      } catch (const boost::system::system_error&) {
        // A cancelled stream ends like a closed one.
      }
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(response_text(reply, cors, keep_alive)),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec || !keep_alive) co_return;
  }
}

}  // namespace tavrix::standin
