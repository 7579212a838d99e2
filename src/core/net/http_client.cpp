#include "core/net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tavrix::core::net {
namespace {

std::atomic<bool> g_all_cancelled{false};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpOptions* options = nullptr;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool final_head = false;
  bool want_body = false;
  bool stopped_by_us = false;  // the body was not wanted
  bool too_large = false;
  bool sink_refused = false;
  std::size_t received = 0;
  std::string body;
  std::chrono::steady_clock::time_point head_at;
};

bool is_redirect_followed(const Transfer& t) {
  if (!t.options->follow_redirects || t.status < 300 || t.status > 399) return false;
  return std::any_of(t.headers.begin(), t.headers.end(), [](const auto& h) { return iequals(h.first, "location"); });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (an interim one, a redirect, or the final one).
    t.headers.clear();
    t.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return n;
        code = code * 10 + (line[i] - '0');
      }
      t.status = code;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 200 && !is_redirect_followed(t)) {
      t.final_head = true;
      t.head_at = std::chrono::steady_clock::now();
      if (t.request->on_head) t.request->on_head(t.status, t.headers);
      t.want_body = t.request->want_body && t.request->want_body(t.status);
      if (!t.want_body) {
        t.stopped_by_us = true;
        return 0;  // ends the transfer: the body is not read
      }
      // An announced length above the limit is refused here, before any of the body is read;
      // one within it makes room for the whole body at once.
      for (const auto& [name, value] : t.headers) {
        if (!iequals(name, "content-length")) continue;
        std::size_t len = 0;
        bool digits = !value.empty();
        bool above = false;
        for (char ch : value) {
          if (ch < '0' || ch > '9') {
            digits = false;
            break;
          }
          const auto d = static_cast<std::size_t>(ch - '0');
          if (len > t.options->max_body / 10 || len * 10 + d > t.options->max_body) {
            above = true;
            continue;  // still read on: a later non-digit makes it no length at all
          }
          len = len * 10 + d;
        }
        if (above && digits) {
          t.too_large = true;
          return 0;  // ends the transfer
        }
        if (digits && len <= t.options->max_body && !t.request->body_sink) t.body.reserve(len);
      }
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: ignored
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.final_head || !t.want_body) return n;
  if (t.received + n > t.options->max_body) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->body_sink) {
    if (!t.request->body_sink(std::string_view(data, n))) {
      t.sink_refused = true;
      return 0;
    }
    return n;
  }
  t.body.append(data, n);
  return n;
}

HttpErrorKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpErrorKind::Connect;
    default:
      return HttpErrorKind::Other;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// A multi handle and an easy handle kept together between requests. The multi's connection cache
// keeps a connection open once its answer is read, so that the next request to the same server
// (the engine's control interface, asked every second) goes out on it without a new connect, and
// the handles with their wake-up sockets and buffers are made once, not for every request.
struct Session {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string destination;  // of the last request (see destination_of)

  static std::unique_ptr<Session> make() {
    auto s = std::make_unique<Session>();
    s->multi.reset(curl_multi_init());
    s->easy.reset(curl_easy_init());
    if (!s->multi || !s->easy) return nullptr;
    // A session serves one request at a time: a few kept connections are plenty.
    curl_multi_setopt(s->multi.get(), CURLMOPT_MAXCONNECTS, 4L);
    return s;
  }
};

// Where a request goes, as far as a kept connection is concerned: scheme, host and port of the
// address, and the proxy.
std::string destination_of(const std::string& url, const HttpOptions& options) {
  const auto scheme_end = url.find("://");
  const auto authority_end = scheme_end == std::string::npos ? url.size() : url.find_first_of("/?#", scheme_end + 3);
  std::string out = url.substr(0, authority_end);
  out += '|';
  if (options.proxy) out += *options.proxy;
  return out;
}

// The sessions not in use, the most recently used last. A request takes the latest one that last
// went where it goes, else the latest one, else a new one; a session given back beyond the limit
// is closed with its connections.
class SessionPool {
 public:
  std::unique_ptr<Session> take(const std::string& destination) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->destination != destination) continue;
        auto s = std::move(*it);
        idle_.erase(std::next(it).base());
        return s;
      }
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return Session::make();
  }

  void give(std::unique_ptr<Session> s) {
    // Nothing of the last request's options stays set (its header list and error buffer are gone).
    curl_easy_reset(s->easy.get());
    std::unique_ptr<Session> surplus;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
    if (idle_.size() > kMaxIdle) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

// Never destroyed: a transfer of a thread that outlives main may still give its session back; the
// kept connections close with the process.
SessionPool& session_pool() {
  static auto* pool = new SessionPool;
  return *pool;
}

// Drives one transfer through the session's multi handle so that the cancel flags are seen at
// least every 100 ms, also while the server says nothing. Answers the transfer's result, or
// nothing when it was cancelled.
std::optional<CURLcode> perform(Session& session, const std::shared_ptr<const std::atomic<bool>>& own) {
  const auto cancelled = [&own] { return g_all_cancelled.load() || (own && own->load()); };
  CURLM* multi = session.multi.get();
  CURL* easy = session.easy.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  for (;;) {
    if (cancelled()) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancelled()) break;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // A transfer removed before its end closes its connection; a finished one leaves it in the
  // multi's cache when the server keeps it open.
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

HttpOutcome http_get_blocking(const HttpRequest& request, const HttpOptions& options) {
  for (const auto& [name, value] : request.headers) {
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad) ||
        name.empty() || name.find(':') != std::string::npos) {
      return HttpFailure{HttpErrorKind::Other, fmt::format("invalid HTTP header value for {}", name)};
    }
  }
  global_init();
  // Pinned addresses go into the DNS cache of the handles and would outlive the request: such a
  // request gets handles of its own, closed after it.
  const bool pinned = !options.resolve.empty();
  const std::string destination = destination_of(request.url, options);
  auto session = pinned ? Session::make() : session_pool().take(destination);
  if (!session) return HttpFailure{HttpErrorKind::Other, "cannot create HTTP client"};
  session->destination = destination;
  CURL* c = session->easy.get();

  Transfer t;
  t.request = &request;
  t.options = &options;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  for (const auto& entry : options.resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // An exchange begun on https stays on it: a redirect never takes it down to http.
  const bool from_https = starts_with_nocase(request.url, "https:");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, from_https ? "https" : protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // The receive buffer stays curl's own (16 KiB), made once with the handle: a poll's answer fits
  // it, and a large body is no slower through it (the body's own room comes from its
  // Content-Length).
  if (options.fresh_connection) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The head of a proxy's CONNECT answer is not the server's response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

  const auto performed = perform(*session, options.cancel);
  const std::string message =
      errbuf[0] != '\0' || !performed ? std::string(errbuf) : std::string(curl_easy_strerror(*performed));
  // The handles go back for the next request, unless pinned or cancelled (a cancelled exchange
  // may end in any state; new handles cost little next to it).
  if (!pinned && performed) session_pool().give(std::move(session));
  session.reset();
  if (!performed) return HttpFailure{HttpErrorKind::Other, std::string(kTransferCancelled)};
  const CURLcode rc = *performed;

  if (!t.final_head) {
    if (rc == CURLE_OK) return HttpFailure{HttpErrorKind::Other, "incomplete HTTP response"};
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && from_https) {
      // The head kept is the redirect's own: its target is the address that was refused.
      for (const auto& [name, value] : t.headers) {
        if (iequals(name, "location") && starts_with_nocase(value, "http:"))
          return HttpFailure{HttpErrorKind::Other, std::string(kHttpsDowngradeRefused)};
      }
    }
    return HttpFailure{classify(rc), message};
  }
  HttpResponse r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.head_at = t.head_at;
  r.done_at = std::chrono::steady_clock::now();
  if (t.want_body) {
    if (t.too_large) {
      r.body_too_large = true;
      r.body_error = fmt::format("response body exceeds {} bytes", options.max_body);
    } else if (t.sink_refused) {
      r.body_error = "the response body was refused";
    } else if (rc != CURLE_OK) {
      r.body_error = message;
      r.body_timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    } else {
      r.body = std::move(t.body);
    }
  }
  return r;
}

util::Task<HttpOutcome> http_get(util::Runtime& runtime, HttpRequest request, HttpOptions options) {
  // A named callable: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto call = [req = std::move(request), opt = std::move(options)] { return http_get_blocking(req, opt); };
  auto outcome = co_await runtime.run_blocking(std::move(call));
  co_return outcome;
}

void cancel_all_transfers() { g_all_cancelled.store(true); }

std::optional<std::string> find_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [k, v] : response.headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string status_text(int status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason != nullptr ? reason : "<unknown status code>");
}

}  // namespace tavrix::core::net
