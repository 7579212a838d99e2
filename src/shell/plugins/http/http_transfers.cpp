#include "shell/plugins/http/http_transfers.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace tavrix::shell::plugins {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower_name; });
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> lower_names) {
  std::erase_if(headers, [&](const auto& h) {
    const std::string name = lower(h.first);
    return std::find(lower_names.begin(), lower_names.end(), name) != lower_names.end();
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The standard reason phrase of a status; the server's own when the code has none.
std::string reason_of(int status, const std::string& sent) {
  std::string text = core::net::status_text(status);
  const auto space = text.find(' ');
  text.erase(0, space + 1);
  return text == "<unknown status code>" ? sent : text;
}

struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  auto u = core::net::parse_url(url);
  if (!u) return std::nullopt;
  return Origin{u->scheme, u->host, u->port_or_default()};
}

// `location` resolved against `base` the way curl would follow it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* joined = nullptr;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &joined, 0) == CURLUE_OK) {
    out = joined;
  }
  curl_free(joined);
  curl_url_cleanup(h);
  return out;
}

// Easy handles kept for the next transfers (transfer thread only): a handle is made once and
// reset between uses, not made and freed for every request and every redirect hop.
class SpareHandles {
 public:
  ~SpareHandles() {
    for (CURL* c : spare_) curl_easy_cleanup(c);
  }
  CURL* take() {
    if (spare_.empty()) return curl_easy_init();
    CURL* c = spare_.back();
    spare_.pop_back();
    return c;
  }
  void give(CURL* c) {
    if (spare_.size() >= kKept) return curl_easy_cleanup(c);
    curl_easy_reset(c);
    spare_.push_back(c);
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::vector<CURL*> spare_;
};

struct Transfer {
  std::uint64_t id = 0;
  SpareHandles* handles = nullptr;
  HttpFetchRequest request;  // of the current hop
  HttpTransfers::Callbacks callbacks;
  std::size_t max_body = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  unsigned hops = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point deadline;  // of the whole transfer, every hop included

  // The answer of the current hop.
  int status = 0;
  std::string reason;
  HeaderList headers;
  bool head_sent = false;
  std::optional<std::string> redirect_to;  // the next hop's address
  std::optional<std::string> refused;      // why the transfer was stopped from a callback
  std::string body;
  bool too_large = false;

  ~Transfer() { release_handle(); }

  void release_handle() {
    if (easy != nullptr) handles->give(easy);
    easy = nullptr;
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  void reset_answer() {
    status = 0;
    reason.clear();
    headers.clear();
    redirect_to.reset();
    errbuf[0] = '\0';
  }
};

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// At the end of a head: decides whether it is a redirect to follow (and whether it may be), or
// the final answer. Answers false to stop the transfer.
bool on_head_complete(Transfer& t) {
  std::optional<std::string> location;
  for (const auto& [name, value] : t.headers) {
    if (name == "location") location = value;
  }
  if (t.request.max_redirects > 0 && is_followed_redirect(t.status) && location) {
    if (t.hops >= t.request.max_redirects) {
      t.refused = fmt::format("too many redirects (more than {})", t.request.max_redirects);
      return false;
    }
    const auto resolved = resolve_location(t.request.url, *location);
    auto parsed = resolved ? core::net::parse_url(*resolved) : util::Result<core::net::Url>(util::error("bad"));
    if (!parsed) {
      t.refused = fmt::format("invalid redirect location: {}", *location);
      return false;
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      t.refused = fmt::format("redirect to a {} URL refused: {}", parsed->scheme, parsed->href);
      return false;
    }
    if (auto why = t.callbacks.check_redirect(parsed->href)) {
      t.refused = std::move(*why);
      return false;
    }
    t.redirect_to = parsed->href;
    return false;  // this hop ends here; its body is not read
  }
  t.head_sent = true;
  t.callbacks.head(HttpResponseHead{t.status, reason_of(t.status, t.reason), t.request.url, t.headers});
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_sent) return n;  // trailers
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head: interim (1xx) or the hop's answer.
    t.headers.clear();
    t.status = 0;
    t.reason.clear();
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 4 > line.size()) return n;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) return n;
      code = code * 10 + (line[i] - '0');
    }
    t.status = code;
    if (sp + 4 < line.size()) t.reason = std::string(trim(line.substr(sp + 4)));
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 200) return on_head_complete(t) ? n : 0;
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_sent) return n;
  if (t.callbacks.chunk) {
    if (auto why = t.callbacks.chunk(std::string_view(data, n))) {
      t.refused = std::move(*why);
      return 0;
    }
    return n;
  }
  if (t.body.size() + n > t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

const HttpProxySetting* proxy_for(const HttpFetchRequest& r) {
  const bool https = r.url.starts_with("https:");
  const auto& specific = https ? r.proxy_https : r.proxy_http;
  if (specific) return &*specific;
  if (r.proxy_all) return &*r.proxy_all;
  return nullptr;
}

// A handle set up for the transfer's current hop (connections are reused through the multi
// handle's cache).
bool configure(Transfer& t, const HttpTransferOptions& options) {
  t.release_handle();
  t.easy = t.handles->take();
  if (t.easy == nullptr) return false;
  CURL* c = t.easy;
  const HttpFetchRequest& r = t.request;

  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // The receive buffer stays curl's own (16 KiB), made once with the handle: a stream's line or a
  // delay answer fits it many times over; a large body just comes in more pieces.
  if (r.connect_timeout) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));
  // What is left of the transfer's time (at least a millisecond: zero means no limit to curl).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

  const bool sends_body = r.body.has_value() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
  }
  if (sends_body && r.method != "GET" && r.method != "HEAD") {
    static const char kEmpty[] = "";
    const std::string* body = r.body ? &*r.body : nullptr;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
  }

  for (const auto& [name, value] : r.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // curl's own additions that a page did not ask for: a form content type for a body, and a
  // 100-continue wait before a large one.
  if (sends_body && !has_header(r.headers, "content-type")) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  if (!has_header(r.headers, "expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.header_list);

  if (const HttpProxySetting* proxy = proxy_for(r)) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy->url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  } else {
    // Direct; proxy variables of the environment are not consulted.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  return true;
}

// The request of the hop after a redirect answer, as browsers make it.
void prepare_next_hop(Transfer& t) {
  HttpFetchRequest& r = t.request;
  const std::string next = *t.redirect_to;
  const bool to_get = ((t.status == 301 || t.status == 302) && r.method == "POST") ||
                      (t.status == 303 && r.method != "GET" && r.method != "HEAD");
  if (to_get) {
    r.method = "GET";
    r.body.reset();
    remove_headers(r.headers, {"content-type", "content-encoding", "content-language", "content-location"});
  }
  if (origin_of(r.url) != origin_of(next)) remove_headers(r.headers, {"authorization", "cookie"});
  r.url = next;
  ++t.hops;
  t.reset_answer();
}

}  // namespace

struct HttpTransfers::Impl {
  HttpTransferOptions options;
  CURLM* multi = nullptr;
  SpareHandles handles;  // before the transfers: they give their handles back to it
  std::thread thread;

  std::mutex mu;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::vector<std::unique_ptr<Transfer>> starting;
  std::vector<std::uint64_t> cancelled;

  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;  // transfer thread only

  void run();
  void add(std::unique_ptr<Transfer> t);
  void end(std::uint64_t id);
  void finished(Transfer& t, CURLcode rc);
  void fail(Transfer& t, std::string message) {
    auto callbacks = std::move(t.callbacks);
    end(t.id);
    callbacks.error(std::move(message));
  }
};

void HttpTransfers::Impl::add(std::unique_ptr<Transfer> t) {
  Transfer& ref = *t;
  active.emplace(t->id, std::move(t));
  if (!configure(ref, options) || curl_multi_add_handle(multi, ref.easy) != CURLM_OK) {
    fail(ref, "cannot create HTTP request");
  }
}

void HttpTransfers::Impl::end(std::uint64_t id) {
  auto it = active.find(id);
  if (it == active.end()) return;
  if (it->second->easy != nullptr) curl_multi_remove_handle(multi, it->second->easy);
  active.erase(it);
}

void HttpTransfers::Impl::finished(Transfer& t, CURLcode rc) {
  curl_multi_remove_handle(multi, t.easy);
  if (t.refused) return fail(t, *t.refused);
  if (t.redirect_to) {
    prepare_next_hop(t);
    if (!configure(t, options) || curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
      fail(t, "cannot create HTTP request");
    }
    return;
  }
  if (rc == CURLE_OK && t.head_sent) {
    auto callbacks = std::move(t.callbacks);
    std::string body = std::move(t.body);
    end(t.id);
    callbacks.body(std::move(body));
    return;
  }
  if (t.too_large) return fail(t, fmt::format("response body exceeds {} bytes", t.max_body));
  if (rc == CURLE_OK) return fail(t, "the server closed the connection without an answer");
  // curl counts from its own start of the hop and in whole milliseconds: a timeout within a few
  // milliseconds of the deadline is the transfer's (a connect timeout ends earlier).
  if (rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= t.deadline)
    return fail(t, fmt::format("request timed out after {} ms", t.limit.count()));
  fail(t, t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
}

void HttpTransfers::Impl::run() {
  bool more = true;
  while (more) {
    std::vector<std::unique_ptr<Transfer>> to_start;
    std::vector<std::uint64_t> to_cancel;
    {
      std::lock_guard lock(mu);
      to_start.swap(starting);
      to_cancel.swap(cancelled);
      more = !stopping;
    }
    for (auto& t : to_start) add(std::move(t));
    for (auto id : to_cancel) end(id);
    if (!more) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t != nullptr) finished(*t, msg->data.result);
    }
    // Starts, cancels and the stop wake the thread, and curl shortens the wait to its own next
    // timer: with nothing running the thread sleeps, instead of waking every second for nothing
    // (a window at rest makes no request for minutes).
    curl_multi_poll(multi, nullptr, 0, active.empty() ? 60'000 : 1000, nullptr);
  }
  // Stopping: every transfer still here ends with an error.
  while (!active.empty()) fail(*active.begin()->second, "the HTTP client has stopped");
}

HttpTransfers::HttpTransfers(HttpTransferOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpTransfers::~HttpTransfers() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
}

std::uint64_t HttpTransfers::start(HttpFetchRequest request, Callbacks callbacks) {
  auto t = std::make_unique<Transfer>();
  t->handles = &impl_->handles;
  t->request = std::move(request);
  t->callbacks = std::move(callbacks);
  t->max_body = impl_->options.max_body;
  t->limit = t->request.timeout.value_or(impl_->options.default_timeout);
  t->deadline = std::chrono::steady_clock::now() + t->limit;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mu);
    id = t->id = impl_->next_id++;
    impl_->starting.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

void HttpTransfers::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancelled.push_back(id);
  }
  curl_multi_wakeup(impl_->multi);
}

}  // namespace tavrix::shell::plugins
