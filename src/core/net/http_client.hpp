// A small HTTP(S) client over libcurl for the network services: one GET per call, only http and
// https, no header value with CR, LF or NUL, a deadline for the whole exchange, an explicit proxy
// or none at all (proxy variables of the environment are ignored either way), optional pinned
// addresses, a bounded body. The blocking transfer runs on the run time's blocking pool and ends
// within a tenth of a second once its own cancel flag or the process's (cancel_all_transfers) is
// raised. An exchange that starts on https never follows a redirect to http.
//
// Connections are kept: a request whose answer was read whole leaves its connection open when the
// server allows it, and a later request to the same server (through the same proxy) goes out on
// it. Curl handles are kept between requests too. A request with pinned addresses, and one that
// asks for a fresh connection, neither takes a kept connection nor leaves one behind.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/async.hpp"

namespace tavrix::core::net {

inline constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;

struct HttpOptions {
  std::chrono::milliseconds timeout{10000};  // the whole exchange, body included
  bool follow_redirects = false;             // at most `max_redirects` in a row when on
  long max_redirects = 10;
  bool https_only = false;                   // the address and every redirect target
  std::optional<std::string> proxy;          // "http://127.0.0.1:6789" for every scheme; none: direct
  std::vector<std::string> resolve;          // pinned addresses, "host:port:address"
  std::string ca_file;                       // trust anchors; empty: the system's store
  // A wanted body may hold at most this many bytes: an announced Content-Length above it is
  // refused with the head, before any byte of the body is read; a body without one is cut off
  // at the limit.
  std::size_t max_body = kMaxBodyBytes;
  // A new connection that is closed after the exchange, never a kept one: for a check of the path
  // itself (a kept connection through a proxy that has since lost its way out, or one made before
  // a captive portal took over the network, would hide exactly what is being checked).
  bool fresh_connection = false;
  // Raised: the transfer ends at once as a failure ("the transfer was cancelled").
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct HttpRequest {
  std::string url;  // a normalised absolute URL (see url.hpp)
  std::vector<std::pair<std::string, std::string>> headers;
  // Decides from the final status whether the body is read; null: never read.
  std::function<bool(int status)> want_body;
  // When set, a wanted body goes to this function piece by piece instead of into the response
  // (the size limit still holds); answering false ends the transfer as a body error.
  std::function<bool(std::string_view piece)> body_sink;
  // Told the final response head (status and fields) before its body is read; may be null.
  std::function<void(int status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
};

struct HttpResponse {
  int status = 0;
  // Header fields of the final response in the order received; values trimmed of blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body was wanted but could not be read whole (deadline, transport, size limit).
  std::optional<std::string> body_error;
  bool body_too_large = false;
  bool body_timed_out = false;  // the deadline ran out while the body was being read
  std::chrono::steady_clock::time_point head_at;  // when the final response head was complete
  std::chrono::steady_clock::time_point done_at;  // when the exchange ended
};

enum class HttpErrorKind { Timeout, Connect, Other };

inline constexpr std::string_view kTransferCancelled = "the transfer was cancelled";
inline constexpr std::string_view kHttpsDowngradeRefused = "a redirect from https to http was refused";

struct HttpFailure {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

// Runs the exchange on the calling thread.
HttpOutcome http_get_blocking(const HttpRequest& request, const HttpOptions& options);

// Runs the exchange on the blocking pool and resumes the caller with its outcome.
util::Task<HttpOutcome> http_get(util::Runtime& runtime, HttpRequest request, HttpOptions options);

// Ends every transfer of the process, running or still to come, as cancelled: the application
// calls it when it ends, before it waits for its blocking pool, so that no stalled server holds
// the exit. Any thread; cannot be undone.
void cancel_all_transfers();

// The first value of a header (name compared without case), or nothing.
std::optional<std::string> find_header(const HttpResponse& response, std::string_view name);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(int status);

}  // namespace tavrix::core::net
