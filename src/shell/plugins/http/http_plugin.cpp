/*
 * Lets a page make HTTP requests in steps: one call checks and stores a request and answers with
 * an id, a second sends it and gets the response head, and further calls read the body whole or in
 * chunks. Each request is a FetchResource whose stage, guarded by its own mutex, decides which
 * calls and transfer callbacks still have an effect. The callbacks fill its buffer and answer a
 * waiting read. Replies that wait for the network are kept in the resource, and whoever moves the
 * reply out under the lock is the one to answer it. Locks are taken in the order live_mu_, then a
 * resource's mutex.
 */
#include "shell/plugins/http/http_plugin.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/net/url.hpp"
#include "shell/plugins/host/scope_match.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;
using Rid = ResourceTable::Rid;

// The error that both a waiting send and a waiting read get when their request is abandoned.
constexpr std::string_view kCancelled = "request cancelled";

// One request from `fetch` to its last answer.
struct FetchResource {
  // A stage only moves forward. The usual path is Prepared, Sending, Receiving, Received, Closed;
  // a failure while nobody is reading goes through Failed instead of Received, and abandoning
  // jumps to Closed from wherever the request is. Callbacks that arrive too late find a stage they
  // don't expect and do nothing.
  enum class Stage {
    Prepared,   // nothing sent
    Sending,    // waiting for the head
    Receiving,  // head answered, body on its way
    Received,   // body complete, not all of it read
    Failed,     // head answered, body failed
    Closed,     // answered, failed or abandoned; the id is gone
  };

  Rid rid = 0;
  Scope scope;        // the scope the address was admitted under
  std::string owner;  // the label of the window whose page made it

  // Guards the fields below. The owner above is read without it, as it doesn't change once fetch
  // has stored the resource.
  std::mutex mu;
  Stage stage = Stage::Prepared;
  // Moved into the transfer when the request is sent, so it must not be read after that.
  HttpFetchRequest request;
  // Zero until a transfer has been started; abandon takes zero as nothing to cancel.
  std::uint64_t transfer = 0;
  // Replies owed to the page. The first is set only while Sending and the second only while
  // Receiving, so they are not both waiting at once.
  std::optional<BridgeReply> send_reply, read_reply;
  bool chunked_read = false;  // what the waiting read_reply asks for
  // Its size is held to max_body_ by the chunk callback. Bytes may also wait here after the
  // transfer has ended, in the stages Received and Failed.
  std::string bytes;          // received and not yet handed out
  std::string error;          // when Failed
};

// Bytes handed out by one chunked read at most; the rest waits for the next read. Small enough
// that a page decodes one read well within a frame even when a stream floods it.
constexpr std::size_t kMaxChunk = 64u * 1024u;

// Encodes three bytes as four letters and pads the last group with '='. A lone "A" (0x41) gives n
// = 0x410000, whose two top groups of six bits are both 16, so the result is "QQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Each byte goes through unsigned char first; a negative char would otherwise fill the upper
    // bits with ones and spoil its neighbours.
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (two ? static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 : 0u);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The answer of a chunked read: the next bytes of the body (base64) and whether the body ends
// with them. Takes them out of the resource's buffer; the caller holds its lock.
nlohmann::ordered_json take_chunk(FetchResource& r, bool ended) {
  // With 100000 bytes waiting, the first call hands out 65536 and leaves 34464 for the next.
  const std::size_t n = std::min(r.bytes.size(), kMaxChunk);
  std::string data = base64(std::string_view(r.bytes).substr(0, n));
  r.bytes.erase(0, n);
  // Bytes have already been removed here, so done is true only for the piece that empties the
  // buffer of a finished body. With ended false it stays false even when the buffer runs empty.
  return {{"data", std::move(data)}, {"done", ended && r.bytes.empty()}};
}

bool is_token_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which bytes from 0x80 up
  // may have as plain char.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is refused explicitly, since all_of is true for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing or null method means GET. The token check keeps blanks and line breaks out of the
// request line.
util::Result<std::string> parse_method(const json& config) {
  auto it = config.find("method");
  if (it == config.end() || it->is_null()) return std::string("GET");
  if (!it->is_string() || !is_token(it->get_ref<const std::string&>())) return util::error("invalid HTTP method");
  const std::string method = it->get<std::string>();
  const std::string up = upper(method);
  // Compared in upper case, so "trace" is refused just like "TRACE".
  if (up == "CONNECT" || up == "TRACE" || up == "TRACK") return util::error(fmt::format("HTTP method {} is not allowed", method));
  // The standard methods in any case are sent in upper case; others as written.
  static const std::string_view kNormalised[] = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"};
  // "patch" becomes "PATCH", while an unlisted method such as "purge" keeps its spelling.
  return std::find(std::begin(kNormalised), std::end(kNormalised), up) != std::end(kNormalised) ? up : method;
}

// The normalised address when it is http(s) and inside the scope.
util::Result<std::string> admit_url(const std::string& text, const Scope* scope) {
  auto url = core::net::parse_url(text);
  if (!url) return util::error(fmt::format("invalid URL {}: {}", text, url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return util::error(fmt::format("URL scheme {} is not allowed: {}", url->scheme, url->href));
  // The scope is matched against the parsed address and that same text is returned, so what was
  // checked is exactly what is sent, whatever spelling the page used.
  if (!url_allowed(scope, url->href)) return util::error(fmt::format("URL not allowed by the HTTP scope: {}", url->href));
  return url->href;
}

// Keeps the order of the pairs and also repeated names. One bad pair fails the whole list.
util::Result<HeaderList> parse_headers(const json& config) {
  HeaderList out;
  auto it = config.find("headers");
  if (it == config.end() || it->is_null()) return out;
  if (!it->is_array()) return util::error("headers must be a list of [name, value] pairs");
  // A line break inside a value would end the header and let the rest of the value pass as another
  // header.
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return util::error("headers must be a list of [name, value] pairs");
    const auto& name = pair[0].get_ref<const std::string&>();
    const auto& value = pair[1].get_ref<const std::string&>();
    if (!is_token(name)) return util::error(fmt::format("invalid HTTP header name {:?}", name));
    if (std::any_of(value.begin(), value.end(), bad))
      return util::error(fmt::format("invalid HTTP header value for {}", name));
    // The framing of the body is the client's own business.
    const std::string low = lower(name);
    // These two are dropped without an error, but only after their name and value have passed the
    // checks above.
    if (low == "content-length" || low == "transfer-encoding") continue;
    out.emplace_back(name, value);
  }
  return out;
}

// Three outcomes: an empty optional when the entry is missing or null, a setting when it is valid,
// and an error otherwise.
util::Result<std::optional<HttpProxySetting>> parse_proxy_entry(const json& proxy, const char* key) {
  auto it = proxy.find(key);
  if (it == proxy.end() || it->is_null()) return std::optional<HttpProxySetting>();
  // On a value that is not an object, find gives end(), so looking up before the type test below
  // does no harm.
  auto url = it->find("url");
  if (!it->is_object() || url == it->end() || !url->is_string()) return util::error(fmt::format("proxy {} needs a url", key));
  HttpProxySetting setting;
  setting.url = url->get<std::string>();
  const auto scheme_end = setting.url.find("://");
  static const std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  const std::string scheme = scheme_end == std::string::npos ? std::string() : lower(setting.url.substr(0, scheme_end));
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes) ||
      std::any_of(setting.url.begin(), setting.url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
    return util::error(fmt::format("invalid proxy URL {}", setting.url));
  auto no_proxy = it->find("noProxy");
  if (no_proxy != it->end() && !no_proxy->is_null()) {
    if (!no_proxy->is_string()) return util::error("noProxy must be a text");
    // A comma-separated list; blanks around the entries are dropped.
    std::string_view rest = no_proxy->get_ref<const std::string&>();
    while (!rest.empty()) {
      // For the last entry find gives npos; substr then takes all that is left and rest becomes
      // empty, which ends the loop. " a.example , ,b.example" ends up as "a.example,b.example".
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())) != 0) entry.remove_prefix(1);
      while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())) != 0) entry.remove_suffix(1);
      if (entry.empty()) continue;
      if (!setting.no_proxy.empty()) setting.no_proxy += ',';
      setting.no_proxy += entry;
    }
  }
  return std::optional<HttpProxySetting>(std::move(setting));
}

// Without a proxy object the request is left as it was.
util::Status parse_proxy(const json& config, HttpFetchRequest& request) {
  auto it = config.find("proxy");
  if (it == config.end() || it->is_null()) return {};
  if (!it->is_object()) return util::error("proxy must be an object");
  for (const auto& [key, value] : it->items()) {
    // A proxy setting that is not understood must not turn into a direct connection.
    if (key != "all" && key != "http" && key != "https") return util::error(fmt::format("unknown proxy setting {}", key));
  }
  // The three entries are all parsed before one is stored, so an error leaves no half-set proxy in
  // the request.
  auto all = parse_proxy_entry(*it, "all");
  if (!all) return util::error(all.error());
  auto http = parse_proxy_entry(*it, "http");
  if (!http) return util::error(http.error());
  auto https = parse_proxy_entry(*it, "https");
  if (!https) return util::error(https.error());
  request.proxy_all = std::move(*all);
  request.proxy_http = std::move(*http);
  request.proxy_https = std::move(*https);
  return {};
}

// Turns the page's arguments into a request, stopping at the first error. The method is parsed
// before the body, because the body check relies on its normalised spelling.
util::Result<HttpFetchRequest> parse_client_config(const json& args, const Scope* scope) {
  auto cfg = args.find("clientConfig");
  if (cfg == args.end() || !cfg->is_object()) return util::error("missing clientConfig");
  HttpFetchRequest request;

  auto method = parse_method(*cfg);
  if (!method) return util::error(method.error());
  request.method = std::move(*method);

  auto url = cfg->find("url");
  if (url == cfg->end() || !url->is_string()) return util::error("clientConfig needs a url");
  auto admitted = admit_url(url->get<std::string>(), scope);
  if (!admitted) return util::error(admitted.error());
  request.url = std::move(*admitted);

  auto headers = parse_headers(*cfg);
  if (!headers) return util::error(headers.error());
  request.headers = std::move(*headers);

  auto data = cfg->find("data");
  if (data != cfg->end() && !data->is_null()) {
    if (!data->is_string()) return util::error("data must be a text or null");
    // Comparing with upper case is enough, since parse_method has already turned "get" into "GET".
    // Even an empty text counts as a body here; only null or a missing entry does not.
    if (request.method == "GET" || request.method == "HEAD")
      return util::error(fmt::format("a {} request cannot have a body", request.method));
    request.body = data->get<std::string>();
  }

  // Limits in milliseconds, at least one (zero means no limit to curl).
  for (auto [key, limit] : {std::pair{"connectTimeout", &request.connect_timeout}, std::pair{"timeout", &request.timeout}}) {
    auto it = cfg->find(key);
    if (it == cfg->end() || it->is_null()) continue;
    // The range is checked as a double before the conversion, so a huge number cannot overflow the
    // integer. The upper limit is 24 hours. Fractions are cut off: 0.4 becomes 0 and is then
    // raised to 1.
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 86'400'000.0)
      return util::error(fmt::format("{} must be a number of milliseconds", key));
    *limit = std::chrono::milliseconds(std::max<long long>(1, it->get<long long>()));
  }

  auto redirects = cfg->find("maxRedirections");
  if (redirects != cfg->end() && !redirects->is_null()) {
    // A number written with a fraction, even 5.0, is refused. The range check makes the cast to
    // unsigned lossless, and zero is accepted.
    if (!redirects->is_number_integer() || redirects->get<std::int64_t>() < 0 || redirects->get<std::int64_t>() > 1000)
      return util::error("maxRedirections must be a whole number");
    request.max_redirects = static_cast<unsigned>(redirects->get<std::int64_t>());
  }

  if (auto proxy = parse_proxy(*cfg, request); !proxy) return util::error(proxy.error());
  return request;
}

// Shows the id as the page sent it; a missing one appears as "null".
std::string invalid_rid(const json& args) { return fmt::format("invalid resource id {}", args.value("rid", json()).dump()); }

}  // namespace

// Members are initialised in the order the class declares them, and max_body_ has to be read
// before options is moved from. The table must outlive the transfers, as their callbacks keep a
// pointer to it.
HttpPlugin::HttpPlugin(ResourceTable& resources, HttpTransferOptions options)
    : resources_(resources), max_body_(options.max_body), transfers_(std::make_unique<HttpTransfers>(std::move(options))) {}

HttpPlugin::~HttpPlugin() = default;

// False means that the operation is not one of these and no reply was given. True says only that
// the call was taken, not that it succeeded: failures go through the reply, and some replies come
// later.
bool HttpPlugin::handle(PluginCall& call) {
  if (call.op == "fetch") {
    fetch(call);
  } else if (call.op == "fetch_send") {
    send(call);
  } else if (call.op == "fetch_read_body") {
    read_body(call);
  } else if (call.op == "fetch_cancel") {
    cancel(call, false);
  } else if (call.op == "fetch_cancel_body") {
    cancel(call, true);
  } else {
    return false;
  }
  return true;
}

// Checks and stores the request without sending anything. The page learns the id from the answer
// and passes it to the later calls.
void HttpPlugin::fetch(PluginCall& call) {
  auto request = parse_client_config(call.args, call.command_scope);
  if (!request) return call.reply.fail(request.error());
  auto resource = std::make_shared<FetchResource>();
  resource->request = std::move(*request);
  // Copied because the redirect check needs it after this call is over.
  if (call.command_scope != nullptr) resource->scope = *call.command_scope;
  // The id is set before anyone else can reach the resource.
  resource->owner = call.window_label;
  resource->rid = resources_.add(resource, call.window_label);
  {
    std::lock_guard lock(live_mu_);
    // Finished requests are not removed from the list when they end, so each new one clears out
    // the dead entries and the list cannot keep growing.
    std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
    live_.push_back(resource);
  }
  call.reply.ok(resource->rid);
}

// Starts the transfer and leaves the reply open; the head or the error callback answers it, or
// abandon does. A request can be sent only once.
void HttpPlugin::send(PluginCall& call) {
  const auto rid = ResourceTable::rid_of(call.args);
  auto resource = rid ? resources_.get<FetchResource>(*rid) : nullptr;
  if (!resource) return call.reply.fail(invalid_rid(call.args));

  // Held until the function returns, so a callback on another thread waits until the transfer's
  // number is stored, and abandon never sees the stage Sending without that number.
  std::unique_lock lock(resource->mu);
  if (resource->stage != FetchResource::Stage::Prepared) return call.reply.fail("the request has already been sent");
  // Checked again with this call's scope, which may differ from the one the request was prepared
  // under.
  if (!url_allowed(call.command_scope, resource->request.url))
    return call.reply.fail(fmt::format("URL not allowed by the HTTP scope: {}", resource->request.url));
  resource->stage = FetchResource::Stage::Sending;
  resource->send_reply = call.reply;

  // Redirect targets must satisfy the scope of the preparing call and of this one.
  Scope send_scope = call.command_scope != nullptr ? *call.command_scope : Scope{};
  HttpTransfers::Callbacks callbacks;
  callbacks.check_redirect = [first = resource->scope, second = std::move(send_scope)](const std::string& url) {
    return url_allowed(&first, url) && url_allowed(&second, url)
               ? std::optional<std::string>()
               : std::optional<std::string>(fmt::format("redirect to a URL outside the HTTP scope refused: {}", url));
  };
  ResourceTable* table = &resources_;
  // The callbacks share ownership of the resource, so it stays valid for them even after its id
  // has been closed.
  callbacks.head = [resource](HttpResponseHead head) {
    std::optional<BridgeReply> reply;
    {
      std::lock_guard l(resource->mu);
      // After an abandon the stage is Closed and the reply has been taken, so a late head must
      // stop here before it uses an empty optional.
      if (resource->stage != FetchResource::Stage::Sending) return;
      resource->stage = FetchResource::Stage::Receiving;
      reply = std::exchange(resource->send_reply, std::nullopt);
    }
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (auto& [name, value] : head.headers) headers.push_back({std::move(name), std::move(value)});
    reply->ok({{"status", head.status},
               {"statusText", std::move(head.status_text)},
               {"url", std::move(head.url)},
               {"headers", std::move(headers)},
               {"rid", resource->rid}});
  };
  // Copied so that the callback does not need the plugin itself.
  const std::size_t max_unread = max_body_;
  callbacks.chunk = [resource, max_unread](std::string_view piece) -> std::optional<std::string> {
    std::optional<BridgeReply> reply;
    nlohmann::ordered_json answer;
    {
      std::lock_guard l(resource->mu);
      if (resource->stage != FetchResource::Stage::Receiving) return std::nullopt;
      // Only unread bytes count. A page that keeps reading in chunks can take a body larger than
      // the limit, while a whole read drains nothing before the end and is bound by it. With a
      // limit of 100, 80 waiting and 30 arriving bytes are refused.
      if (resource->bytes.size() + piece.size() > max_unread)
        return fmt::format("response body exceeds {} bytes", max_unread);
      resource->bytes.append(piece);
      // Only a chunked read is answered early; a whole read goes on waiting for the end. What
      // exceeds one chunk stays in the buffer for the next read.
      if (resource->read_reply && resource->chunked_read) {
        reply = std::exchange(resource->read_reply, std::nullopt);
        answer = take_chunk(*resource, false);
      }
    }
    if (reply) reply->ok(answer);
    return std::nullopt;
  };
  // The text passed in is ignored, because the body has already been gathered piece by piece in
  // the buffer.
  callbacks.body = [resource, table](std::string) {
    std::optional<BridgeReply> reply;
    nlohmann::ordered_json answer;
    bool closed = false;
    {
      std::lock_guard l(resource->mu);
      if (resource->stage != FetchResource::Stage::Receiving) return;
      resource->stage = FetchResource::Stage::Received;
      // With no read waiting, the bytes stay in the stage Received until the page asks. A waiting
      // chunked read usually finds the buffer empty here and gets empty data with done set.
      if (resource->read_reply) {
        reply = std::exchange(resource->read_reply, std::nullopt);
        if (resource->chunked_read) {
          answer = take_chunk(*resource, true);
        } else {
          answer = util::utf8_lossy(resource->bytes);
          resource->bytes = std::string();
        }
        closed = resource->bytes.empty();
        if (closed) resource->stage = FetchResource::Stage::Closed;
      }
    }
    // The id is closed before the reply goes out, so a page that has its last answer finds the id
    // gone. Both happen outside the resource's lock.
    if (closed) table->close(resource->rid);
    if (reply) reply->ok(answer);
  };
  callbacks.error = [resource, table](std::string message) {
    std::optional<BridgeReply> reply;
    {
      std::lock_guard l(resource->mu);
      // Before the head the error answers the send. After it, the error answers a waiting read or,
      // if there is none, is kept for the next one. In the other stages nothing happens.
      if (resource->stage == FetchResource::Stage::Sending) {
        reply = std::exchange(resource->send_reply, std::nullopt);
        resource->stage = FetchResource::Stage::Closed;
      } else if (resource->stage == FetchResource::Stage::Receiving) {
        if (resource->read_reply) {
          reply = std::exchange(resource->read_reply, std::nullopt);
          resource->stage = FetchResource::Stage::Closed;
        } else {
          resource->error = message;
          resource->stage = FetchResource::Stage::Failed;
        }
      }
    }
    if (reply) {
      table->close(resource->rid);
      reply->fail(message);
    }
  };
  resource->transfer = transfers_->start(std::move(resource->request), std::move(callbacks));
}

// Answers at once from the buffer where it can, and otherwise leaves the reply for the callbacks.
// Chunked and whole reads may be mixed: a whole read after some chunks gets only the bytes that
// are left.
void HttpPlugin::read_body(PluginCall& call) {
  const auto rid = ResourceTable::rid_of(call.args);
  auto resource = rid ? resources_.get<FetchResource>(*rid) : nullptr;
  if (!resource) return call.reply.fail(invalid_rid(call.args));
  const auto chunked_it = call.args.find("chunked");
  // Anything but a true boolean, such as 1 or "true", means a whole read.
  const bool chunked = chunked_it != call.args.end() && chunked_it->is_boolean() && chunked_it->get<bool>();

  std::unique_lock lock(resource->mu);
  switch (resource->stage) {
    case FetchResource::Stage::Prepared:
    case FetchResource::Stage::Sending:
      return call.reply.fail("the request has no response yet");
    case FetchResource::Stage::Receiving:
      // There is room for one waiting reply; storing a second would leave the first without an
      // answer.
      if (resource->read_reply) return call.reply.fail("the body is already being read");
      if (chunked && !resource->bytes.empty()) {
        auto answer = take_chunk(*resource, false);
        lock.unlock();
        return call.reply.ok(answer);
      }
      // Reached by a whole read, or by a chunked one that finds no bytes yet.
      resource->read_reply = call.reply;
      resource->chunked_read = chunked;
      return;
    case FetchResource::Stage::Received: {
      nlohmann::ordered_json answer;
      if (chunked) {
        answer = take_chunk(*resource, true);
      } else {
        answer = util::utf8_lossy(resource->bytes);
        resource->bytes = std::string();
      }
      // A whole read has just emptied the buffer and so closes the request. A chunked one closes
      // it only with the last piece.
      const bool closed = resource->bytes.empty();
      if (closed) resource->stage = FetchResource::Stage::Closed;
      lock.unlock();
      if (closed) resources_.close(resource->rid);
      return call.reply.ok(answer);
    }
    case FetchResource::Stage::Failed: {
      // A chunked reader gets what arrived before the failure first.
      if (chunked && !resource->bytes.empty()) {
        // Passing false keeps done unset even for the last bytes, so the page reads once more and
        // then gets the error. A whole read gets the error at once.
        auto answer = take_chunk(*resource, false);
        lock.unlock();
        return call.reply.ok(answer);
      }
      resource->stage = FetchResource::Stage::Closed;
      std::string error = std::move(resource->error);
      lock.unlock();
      resources_.close(resource->rid);
      return call.reply.fail(error);
    }
    // Possible when another thread closed the request after the lookup above but before the lock
    // was taken.
    case FetchResource::Stage::Closed:
      return call.reply.fail(invalid_rid(call.args));
  }
}

// With body_only set, a request whose head has not arrived is refused and left running; otherwise
// it can be cancelled at any stage before Closed.
void HttpPlugin::cancel(PluginCall& call, bool body_only) {
  const auto rid = ResourceTable::rid_of(call.args);
  auto resource = rid ? resources_.get<FetchResource>(*rid) : nullptr;
  if (!resource) return call.reply.fail(invalid_rid(call.args));
  {
    std::lock_guard lock(resource->mu);
    const auto stage = resource->stage;
    if (stage == FetchResource::Stage::Closed) return call.reply.fail(invalid_rid(call.args));
    if (body_only && (stage == FetchResource::Stage::Prepared || stage == FetchResource::Stage::Sending))
      return call.reply.fail("the request has no response body yet");
  }
  // Called after the lock is released, because abandon takes the same mutex, which cannot be
  // locked twice. If the request closes in between, abandon just returns and the call still
  // succeeds.
  abandon(resource);
  call.reply.ok(nullptr);
}

// Ends a request at any stage and fails whatever replies are waiting. The cast is unchecked, so
// callers must pass a pointer to a FetchResource. A second call finds the stage Closed and does
// nothing.
void HttpPlugin::abandon(const std::shared_ptr<void>& any) {
  auto resource = std::static_pointer_cast<FetchResource>(any);
  std::optional<BridgeReply> send_reply, read_reply;
  std::uint64_t transfer = 0;
  {
    std::lock_guard lock(resource->mu);
    const auto stage = resource->stage;
    if (stage == FetchResource::Stage::Closed) return;
    if (stage == FetchResource::Stage::Sending || stage == FetchResource::Stage::Receiving) transfer = resource->transfer;
    // Set under the lock and before the transfer is cancelled, so callbacks that still arrive are
    // ignored. The replies are taken in the same step, so no callback can answer them as well.
    resource->stage = FetchResource::Stage::Closed;
    resource->bytes = std::string();
    send_reply = std::exchange(resource->send_reply, std::nullopt);
    read_reply = std::exchange(resource->read_reply, std::nullopt);
  }
  // Done without the lock, which the transfer's callbacks also need.
  if (transfer != 0) transfers_->cancel(transfer);
  resources_.close(resource->rid);
  if (send_reply) send_reply->fail(kCancelled);
  if (read_reply) read_reply->fail(kCancelled);
}

void HttpPlugin::page_reset(const std::string& label) {
  // Every request of that page ends: its transfer stops and its connection closes, whatever stage
  // it was in, so a closed window leaves no stream running and no body piling up.
  std::vector<std::shared_ptr<FetchResource>> owned;
  {
    std::lock_guard lock(live_mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      auto resource = std::static_pointer_cast<FetchResource>(it->lock());
      if (!resource) {
        it = live_.erase(it);
        continue;
      }
      if (resource->owner == label) {
        owned.push_back(std::move(resource));
        // Matching entries leave the list here; abandoned requests need no second look.
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after live_mu_ is released, so cancelling transfers and answering replies does not hold
  // up other windows' requests.
  for (const auto& resource : owned) abandon(resource);
}

// Counts the requests with a transfer under way. Those only prepared, or complete but not fully
// read, are left out.
std::size_t HttpPlugin::running() const {
  std::lock_guard lock(live_mu_);
  std::size_t n = 0;
  for (const auto& weak : live_) {
    auto resource = std::static_pointer_cast<FetchResource>(weak.lock());
    if (!resource) continue;
    // Taken while live_mu_ is held. Code that already holds a resource's lock must therefore not
    // ask for live_mu_, or the two could block each other.
    std::lock_guard l(resource->mu);
    if (resource->stage == FetchResource::Stage::Sending || resource->stage == FetchResource::Stage::Receiving) ++n;
  }
  return n;
}

}  // namespace tavrix::shell::plugins
