/*
 * Decides whether a host is allowed by hashing it and its parent domains and looking for the
 * digests in a built-in list and in one cached in a JSON file. The file is opened again for each
 * read and each save, so the object holds no copy of the list that could go stale. When the file
 * cannot be used, a warning is logged and the built-in digests still apply. Two free functions
 * prepare a downloaded list: decode_body_text turns the bytes into UTF-8, then
 * split_whitelist_lines cuts that into entries.
 */
#include "core/net/whitelist.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>

#include "platform/file_digest.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"
#include "util/utf8.hpp"

namespace tavrix::core::net {
namespace {


// U+FFFD, the Unicode replacement character, written in place of UTF-16 input that does not form a
// character.
constexpr std::uint32_t kReplacement = 0xFFFD;


// Expects the byte order mark to be gone already. A surrogate pair is joined into one code point:
// D83D DC4D gives 0x10000 + (0x3D << 10) + 0x4D = 0x1F44D.
std::string utf16_to_utf8(std::string_view s, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t at) {
    const auto a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return static_cast<std::uint32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  while (i + 1 < s.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < s.size()) {
        const std::uint32_t l = unit(i);
        if (l >= 0xDC00 && l <= 0xDFFF) {
          i += 2;
          util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
          continue;
        }
      }
      // Reached when no low surrogate follows. The unit after it has not been consumed, so the
      // next turn still decodes it as a character of its own.
      util::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      util::append_utf8(out, kReplacement);
    } else {
      util::append_utf8(out, u);
    }
  }
  // An odd number of bytes leaves half a unit at the end, which is marked rather than dropped
  // silently.
  if (i < s.size()) util::append_utf8(out, kReplacement);
  return out;
}

std::string utf8_sanitize(std::string_view s) { return util::utf8_lossy(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works on a lower-cased copy, so the result can be compared with lower-case names. From
// 'text/plain; Charset="UTF-8"; x=1' it takes what follows "charset=", cuts at the semicolon,
// trims the end and removes the quotes, which leaves utf-8.
std::optional<std::string> charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  auto pos = ct.find("charset=");
  if (pos == std::string::npos) return std::nullopt;
  std::string v = ct.substr(pos + 8);
  if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The built-in or cached digests are compared as exact texts.
bool contains(const auto& list, const std::string& digest) {
  return std::find(list.begin(), list.end(), digest) != list.end();
}

}  // namespace

// Two lower-case digits per byte, high half first: 0x3F gives "3f". Digests are compared as exact
// texts, so stored ones must be in lower case too.
std::string sha256_hex(std::string_view text) {
  const auto md = platform::sha256_bytes(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2);
  for (std::size_t i = 0; i < md.size(); ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

// Lists the host's endings at label borders, shortest first: "a.example.com" gives "com",
// "example.com" and "a.example.com". Cutting at dots alone keeps "badexample.com" from yielding
// "example.com".
std::vector<std::string> host_suffixes(std::string_view host) {
  std::vector<std::string> out;
  std::size_t end = host.size();
  while (true) {
    // The search starts just before the dot found last, so each turn moves one label to the left.
    // The test for zero keeps end - 1 from wrapping around when the host starts with a dot.
    const auto dot = host.rfind('.', end == 0 ? 0 : end - 1);
    if (end == 0 || dot == std::string_view::npos) {
      out.emplace_back(host);
      break;
    }
    out.emplace_back(host.substr(dot + 1));
    end = dot;
  }
  return out;
}

// --- JsonFileStore ---

util::Result<JsonFileStore> JsonFileStore::open(const std::filesystem::path& file) {
  // An absent file is a normal start and gives an empty store. An error is returned when the path
  // is not a regular file, cannot be read, or holds damaged content that cannot be moved away.
  JsonFileStore store;
  store.file_ = file;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return store;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return util::error(fmt::format("{} is not a file", util::path_text(file.filename())));
  }
  auto text = util::read_file(file);
  if (!text) return util::error(text.error());
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. Valid
  // JSON that is not an object, such as an array, is treated as damaged too, because the store
  // looks values up by key.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    store.data_ = std::move(parsed);
    return store;
  }
  // A damaged file is kept beside the store for a look later, and the store starts empty, so
  // the next save can write a good file again.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The suffix is appended to the file name itself, so the file stays in its directory, and the
  // time in milliseconds keeps files put aside at different moments apart.
  auto aside = file;
  aside += util::u8path(fmt::format(".invalid-{}", ms));
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    // Another reader may have put it aside first.
    std::error_code gone;
    if (!std::filesystem::exists(file, gone) && !gone) return store;
    return util::error(fmt::format("{} does not hold a JSON object and could not be put aside: {}",
                                   util::path_text(file.filename()), ec.message()));
  }
  util::log::warn(kWhitelistTarget, "[WHITELIST] {} does not hold a JSON object; kept as {} and read as empty",
                  util::path_text(file.filename()), util::path_text(aside.filename()));
  return store;
}

// Hands out a copy, so changing the result does not change the store.
std::optional<nlohmann::json> JsonFileStore::get(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

// Replaces the value in memory; the file changes when save() is called.
void JsonFileStore::set(const std::string& key, nlohmann::json value) { data_[key] = std::move(value); }

util::Status JsonFileStore::save() const { return util::write_file_atomic(file_, data_.dump(2)); }

// --- Whitelist ---

Whitelist::Whitelist(std::filesystem::path cache_file, std::array<std::string, 3> builtin_digests,
                     WallClock clock)
    : file_(std::move(cache_file)), builtin_(std::move(builtin_digests)), clock_(std::move(clock)) {
  // An empty clock is replaced by the system time in whole seconds since the epoch, so a clock
  // passed in should count in the same unit.
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::optional<JsonFileStore> Whitelist::open_store() const {
  auto store = JsonFileStore::open(file_);
  if (!store) {
    util::log::warn(kWhitelistTarget, "[WHITELIST] Failed to open store: {}", store.error());
    return std::nullopt;
  }
  return std::move(*store);
}

// All or nothing: one entry that is not a string discards the whole cached list. An empty result
// can therefore mean an empty list, a missing key or a store that did not open.
std::vector<std::string> Whitelist::load_hashes() const {
  auto store = open_store();
  if (!store) return {};
  auto v = store->get("hashes");
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Accepts whole numbers from zero up. The second test handles a non-negative value held as a
// signed integer; -5, 1.5 and a text all give nothing.
std::optional<std::uint64_t> Whitelist::load_updated_at() const {
  auto store = open_store();
  if (!store) return std::nullopt;
  auto v = store->get("updated_at");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Reads the file again before writing, so keys other than the two set here are kept. Failures are
// logged and not returned, so the caller does not learn whether the list reached the disk.
void Whitelist::save(const std::vector<std::string>& hashes) const {
  auto store = open_store();
  if (!store) return;
  store->set("hashes", hashes);
  // Clamped before the cast, since a clock value of -1 would otherwise turn into the largest
  // 64-bit number.
  store->set("updated_at", static_cast<std::uint64_t>(std::max<std::int64_t>(clock_(), 0)));
  if (auto st = store->save(); !st) {
    util::log::warn(kWhitelistTarget, "[WHITELIST] Failed to persist store to disk: {}", st.error());
  }
}

// One matching digest for the host or for a parent domain is enough, so an entry for "example.com"
// also admits "a.example.com". The cached list is read once, before the loop, and not once per
// candidate.
bool Whitelist::is_host_whitelisted(std::string_view host) const {
  const auto cached = load_hashes();
  if (host.empty()) return false;
  for (const auto& candidate : host_suffixes(host)) {
    const std::string digest = sha256_hex(candidate);
    if (contains(builtin_, digest) || contains(cached, digest)) return true;
  }
  return false;
}

// --- downloaded list ---

std::vector<std::string> split_whitelist_lines(std::string_view text) {
  // Handles LF and CRLF endings and a last line without one. Blank lines give no entry; order and
  // duplicates are kept.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trim Unicode white space by code points.
    const auto cps = util::utf8_code_points(line);
    // b and e close in on the text from both ends. Working on code points lets spaces that take
    // several UTF-8 bytes, such as U+00A0, be trimmed whole.
    std::size_t b = 0, e = cps.size();
    while (b < e && is_unicode_space(cps[b])) ++b;
    while (e > b && is_unicode_space(cps[e - 1])) --e;
    if (b == e) continue;
    std::string entry;
    for (std::size_t i = b; i < e; ++i) util::append_utf8(entry, cps[i]);
    out.push_back(std::move(entry));
  }
  return out;
}

// A byte order mark wins over the declared charset and is removed. Without one the charset
// decides, and a missing or unlisted charset falls through to UTF-8.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return utf8_sanitize(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(body.substr(2), false);
  if (body.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(body.substr(2), true);
  const auto cs = content_type ? charset_of(*content_type) : std::nullopt;
  if (cs) {
    // Plain "utf-16" without a byte order mark is read as little-endian.
    if (*cs == "utf-16le" || *cs == "utf-16") return utf16_to_utf8(body, false);
    if (*cs == "utf-16be") return utf16_to_utf8(body, true);
    if (*cs == "iso-8859-1" || *cs == "latin1" || *cs == "windows-1252" || *cs == "us-ascii" ||
        *cs == "ascii" || *cs == "l1" || *cs == "iso8859-1" || *cs == "cp1252") {
      std::string out;
      // The first 256 code points match Latin-1, so each byte value is its own code point: 0xE9
      // becomes U+00E9. The cast keeps bytes above 0x7F from turning negative.
      for (char c : body) util::append_utf8(out, static_cast<unsigned char>(c));
      return out;
    }
  }
  return utf8_sanitize(body);
}

}  // namespace tavrix::core::net
