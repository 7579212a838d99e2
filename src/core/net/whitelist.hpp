// The verified-domain whitelist: a host is verified when the SHA-256 digest of the host or of one
// of its parent domains is one of the built-in digests or an entry of the cached list in
// whitelist_cache.json ({"hashes": [...], "updated_at": <unix seconds>}). Only digests are kept.
//
// Thread-safety: every accessor reads or writes the cache file afresh; writes go through a
// temporary file and a rename, so a concurrent reader sees the old or the new list.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrix::core::net {

inline constexpr std::string_view kWhitelistTarget = "velmo_sing_box_lib::commands::whitelist";

// SHA-256 of the text's bytes as 64 lowercase hex characters.
std::string sha256_hex(std::string_view text);

// The suffix candidates of a host, shortest first: a.b.c gives c, b.c, a.b.c. Empty labels stay.
std::vector<std::string> host_suffixes(std::string_view host);

// A JSON object kept in one file; a missing file is an empty store. A file that does not hold a
// JSON object is renamed to "<name>.invalid-<unix ms>" and the store reads as empty.
class JsonFileStore {
 public:
  static util::Result<JsonFileStore> open(const std::filesystem::path& file);
  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  util::Status save() const;

 private:
  std::filesystem::path file_;
  nlohmann::json data_ = nlohmann::json::object();
};

class Whitelist {
 public:
  // Seconds since 1970 by the wall clock; negative when the clock stands before 1970.
  using WallClock = std::function<std::int64_t()>;

  Whitelist(std::filesystem::path cache_file, std::array<std::string, 3> builtin_digests,
            WallClock clock = {});

  bool is_host_whitelisted(std::string_view host) const;
  std::vector<std::string> load_hashes() const;
  std::optional<std::uint64_t> load_updated_at() const;
  // Replaces the list and stamps it with the current time (0 before 1970). Failures are logged.
  void save(const std::vector<std::string>& hashes) const;

  std::int64_t now() const { return clock_(); }

 private:
  std::optional<JsonFileStore> open_store() const;

  std::filesystem::path file_;
  std::array<std::string, 3> builtin_;
  WallClock clock_;
};

// The entries of a downloaded list: lines split at LF (a CR before it dropped), trimmed of
// Unicode white space, blank lines left out; order and duplicates kept.
std::vector<std::string> split_whitelist_lines(std::string_view text);

// A response body as UTF-8 text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) wins and is
// dropped; else the charset of the Content-Type (UTF-8, UTF-16LE/BE, the Latin-1 family, ASCII);
// else UTF-8. Undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace tavrix::core::net
