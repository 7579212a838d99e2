// Which embedded file answers a page request: the request path is reduced to a key and, on a
// miss, the entry page of a folder or the application's entry page is tried, so that every path
// of the single-page front end serves a page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::shell {

struct AssetLookup {
  std::optional<std::string> key;   // the key that answers; none when every try missed
  std::vector<std::string> misses;  // keys tried before it, in order (logged at debug level)
};

// request_path: the URL's path as it was sent (still percent-encoded).
AssetLookup lookup_asset(std::string_view request_path, const std::function<bool(std::string_view)>& has_key);

// Percent-decodes a path; "%" not followed by two hex digits stays as it is. Bytes that are not
// valid UTF-8 after decoding become U+FFFD, one for each maximal invalid sequence.
std::string percent_decode_lossy(std::string_view path);

// Content type by the key's extension (".js" is text/javascript, or module scripts do not load).
std::string_view mime_type_for(std::string_view key);

}  // namespace tavrix::shell
