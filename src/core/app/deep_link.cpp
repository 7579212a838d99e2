/*
 * Turns the URL list handed over by the desktop, or by a second start of the program, into a
 * waiting deep link. on_second_instance wraps a link argument as a JSON array, the same form that
 * handle_deep_link takes as payload. That function checks the whole list before it acts, logs the
 * URLs without their queries, shows the window and queues the link from the first URL in AppData
 * before it signals the front end. Every URL passes through normalise and then the strict parser,
 * both for the validity check and for reading its parts.
 */
#include "core/app/deep_link.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <map>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace tavrix::core {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex has accepted; anything else would give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Brings a URL text into the strict form the URI parser accepts, the way a browser-style parser
// reads it: blanks and controls around it trimmed, tabs and newlines dropped, and in the path,
// query and fragment every byte that may not stand there raw percent-encoded. Escapes that are
// already there stay; a '%' that starts no escape becomes "%25", which decodes back to itself.
std::string normalise(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  // The authority (after "scheme://") is left to the parser to judge.
  std::size_t rest = s.find(':');
  if (rest == std::string::npos) return s;
  ++rest;
  if (s.compare(rest, 2, "//") == 0) {
    rest = s.find_first_of("/?#", rest + 2);
    if (rest == std::string::npos) return s;
  }

  // Everything before this point is copied unchanged; only the path, query and fragment are
  // escaped below.
  std::string out = s.substr(0, rest);
  bool in_fragment = false;
  for (std::size_t i = rest; i < s.size(); ++i) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    // Works byte by byte, so a UTF-8 character becomes several escapes: "中" turns into
    // "%E4%B8%AD".
    bool encode = b <= 0x20 || b >= 0x7F;
    switch (c) {
      case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '\\': case '^':
      case '[': case ']':
        encode = true;
        break;
      case '%':
        // "%41" is kept, while the sign in "100%" or "%zz" is escaped to "%25".
        encode = !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]));
        break;
      case '#':
        // The first '#' opens the fragment and must stay raw; a later one is plain text inside it
        // and is escaped.
        encode = in_fragment;
        in_fragment = true;
        break;
      default:
        break;
    }
    if (encode)
      out += fmt::format("%{:02X}", b);
    else
      out.push_back(c);
  }
  return out;
}

// The view points into the string passed in, so the caller must keep that string alive and
// unchanged while it uses the result. This is why callers hold the normalised text in a named
// variable.
std::optional<boost::urls::url_view> parse_absolute(const std::string& normalised) {
  if (normalised.empty() || !is_ascii_alpha(normalised.front())) return std::nullopt;
  auto r = boost::urls::parse_uri(normalised);
  if (!r) return std::nullopt;
  return *r;
}

// Percent escapes decoded, '+' read as a space, bytes that are no UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      // For "%2B" this gives 2 * 16 + 11 = 43, a literal '+', which is not turned into a space
      // because only a raw '+' is.
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked only after all bytes are decoded, since one character may be spread over several
  // escapes.
  return util::utf8_lossy(bytes);
}

// Splits at '&' and the first '=' before decoding, so an escaped "%26" or "%3D" stays part of its
// value. A name without '=' gets an empty value, empty pieces are skipped and the last of several
// equal names wins: "a=1&&b&a=2" gives a="2" and b="".
std::map<std::string, std::string> form_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    pairs[std::move(name)] = std::move(value);
  }
  return pairs;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A URL for the log: scheme, host, port and path; the query (which holds the payload) by its
// length only; user information and fragment left out.
std::string redacted(const std::string& text) {
  const auto normalised = normalise(text);
  const auto url = parse_absolute(normalised);
  if (!url) return "<invalid>";
  std::string out = ascii_lower(url->scheme());
  out += ':';
  if (url->has_authority()) {
    out += "//";
    out += std::string_view(url->encoded_host_and_port());
  }
  out += std::string_view(url->encoded_path());
  if (url->has_query()) out += fmt::format("?<{} bytes>", url->encoded_query().size());
  return out;
}

}  // namespace

bool is_valid_absolute_url(std::string_view text) {
  return parse_absolute(normalise(text)).has_value();
}

std::optional<PendingDeepLink> parse_deep_link_url(std::string_view text) {
  const auto normalised = normalise(text);
  const auto url = parse_absolute(normalised);
  if (!url) return std::nullopt;
  // The scheme matches in any letter case, whereas the host below is compared as written.
  if (ascii_lower(url->scheme()) != kDeepLinkScheme) return std::nullopt;
  if (!url->has_authority() || std::string_view(url->encoded_host()) != kDeepLinkHost) return std::nullopt;

  const auto pairs = form_pairs(url->has_query() ? std::string_view(url->encoded_query()) : std::string_view{});
  const auto data = pairs.find("data");
  if (data == pairs.end()) return std::nullopt;
  const auto apply = pairs.find("apply");
  // Only the exact value "1" turns apply on; "true" or a missing parameter leaves it off.
  return PendingDeepLink{data->second, apply != pairs.end() && apply->second == "1"};
}

bool handle_deep_link(std::string_view payload, AppData& app_data, EventSink& events,
                      const std::function<void()>& show_main_window) {
  // With exceptions switched off, malformed JSON yields a discarded value, which is not an array
  // and so is refused by the next check.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_array()) return false;
  std::vector<std::string> urls;
  for (const auto& item : json) {
    if (!item.is_string()) return false;
    auto text = item.get<std::string>();
    // One bad entry refuses the whole list before anything is logged, shown or queued.
    if (!is_valid_absolute_url(text)) return false;
    urls.push_back(std::move(text));
  }

  std::vector<std::string> shown;
  for (const auto& u : urls) shown.push_back(redacted(u));
  util::log::info(kSetupLogTarget, "Received deep link: {}", shown);

  // The window is shown for any valid list, even an empty one or one whose first URL is not a deep
  // link of this application.
  if (show_main_window) show_main_window();
  if (urls.empty()) return false;
  auto link = parse_deep_link_url(urls.front());
  if (!link) return false;

  util::log::info(kSetupLogTarget, "Received config data: data-len={} apply={}", link->data.size(), link->apply);
  // Queued before the signal, which carries no data, so a front end that reacts at once finds the
  // link. If the signal fails, the link still waits and the result stays true.
  app_data.set_pending_deep_link(std::move(*link));
  if (auto err = events.emit(kDeepLinkPendingEvent, nullptr); !err.empty())
    util::log::error(kSetupLogTarget, "Failed to emit deep_link_pending signal: {}", err);
  return true;
}

std::optional<std::string> second_instance_deep_link(const std::vector<std::string>& args) {
  // Starts at 1 because the first argument is the program itself. The first argument containing
  // "://" is taken; whether it is a usable link is left to the receiver.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].find("://") != std::string::npos) return args[i];
  return std::nullopt;
}

void on_second_instance(const std::vector<std::string>& args, std::string_view /*cwd*/,
                        const std::function<void(const std::string& payload)>& open_url,
                        const std::function<void()>& focus_main_window) {
  if (auto link = second_instance_deep_link(args); link && open_url)
    open_url(nlohmann::json::array({*link}).dump());
  // Runs with or without a link, so a plain second start brings the existing window forward.
  if (focus_main_window) focus_main_window();
}

}  // namespace tavrix::core
