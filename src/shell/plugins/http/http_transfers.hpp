// The transfers behind the pages' HTTP operations: requests run on one thread of their own that
// drives every transfer at once (libcurl's multi interface), so a slow or stalled server holds
// neither the GUI thread nor the run time's pools. Redirects are followed here, hop by hop, and
// every hop's address must pass the caller's check before anything is sent to it. Only http and
// https are ever spoken, to the server and on every redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::shell::plugins {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpProxySetting {
  std::string url;       // "http://127.0.0.1:8080", "socks5h://..."
  std::string no_proxy;  // hosts that bypass the proxy, comma separated (curl's list syntax)
};

struct HttpFetchRequest {
  std::string method = "GET";
  std::string url;  // normalised absolute http(s) URL
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for the whole request, redirects and body included; none: the default of the
  // transfers' options.
  std::optional<std::chrono::milliseconds> timeout;
  unsigned max_redirects = 10;  // 0: a redirect answer is the response
  std::optional<HttpProxySetting> proxy_all, proxy_http, proxy_https;
};

struct HttpResponseHead {
  int status = 0;
  std::string status_text;
  std::string url;     // the address that gave this answer, after redirects
  HeaderList headers;  // of the final answer, names in lower case, in the order received
};

struct HttpTransferOptions {
  std::string ca_file;  // trust anchors; empty: the system's store
  std::size_t max_body = 64u * 1024u * 1024u;
  // Time allowed for a request that names no limit of its own: no request waits for ever.
  std::chrono::milliseconds default_timeout{30'000};
};

class HttpTransfers {
 public:
  // Every callback of a transfer runs on the transfer thread; each transfer ends with exactly one
  // call of body or error (error may come before or after head), unless it is cancelled, after
  // which nothing more is called. A transfer still running when its time is up ends with the
  // error "request timed out after <ms> ms".
  struct Callbacks {
    // The address of a redirect target; answers the refusal text, or nothing to follow it.
    std::function<std::optional<std::string>(const std::string& url)> check_redirect;
    std::function<void(HttpResponseHead)> head;
    // When set, the body's bytes are handed here as they arrive instead of being collected, and
    // `body` then gets an empty text at the end; answering a text stops the transfer with that
    // error. The transfer's own body limit does not apply: the receiver keeps its own.
    std::function<std::optional<std::string>(std::string_view piece)> chunk;
    std::function<void(std::string body)> body;
    std::function<void(std::string message)> error;
  };

  explicit HttpTransfers(HttpTransferOptions options = {});
  // Ends every transfer still running (each gets an error) and joins the thread.
  ~HttpTransfers();
  HttpTransfers(const HttpTransfers&) = delete;
  HttpTransfers& operator=(const HttpTransfers&) = delete;

  // Any thread. The request's URL must already be checked; its headers must hold no CR, LF or NUL.
  std::uint64_t start(HttpFetchRequest request, Callbacks callbacks);
  // Any thread. Abandons the transfer; its connection is closed on the transfer thread shortly.
  void cancel(std::uint64_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::shell::plugins
