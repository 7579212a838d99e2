// HTTP/1.1 request heads as the control interface and the mixed inbound read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::standin {

struct HttpRequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;

  // Value of the first header of that name (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  bool keep_alive() const;
};

// Parses the text of a request head, which ends with the empty line.
std::optional<HttpRequestHead> parse_request_head(std::string_view text);

bool iequals(std::string_view a, std::string_view b);

// Splits "host:port" or "[v6]:port"; the port must be 1..65535.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view authority);

struct UrlTarget {
  std::string path;                                        // decoded path segments joined by '/'
  std::vector<std::string> segments;                       // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::optional<std::string> query_value(std::string_view key) const;
};
UrlTarget split_target(std::string_view target);

std::string reason_phrase(int status);

}  // namespace tavrix::standin
