/*
 * Decides whether a URL or a path falls under a Scope: a matching deny entry refuses, and without
 * a matching allow entry the answer is no as well. URLs are compared as plain text with a single
 * wildcard. Paths are first resolved, then cut into segments, so that `*` stays within one name
 * and `**` spans whole folders; patterns may begin with a folder variable, which is expanded
 * before matching.
 */
#include "shell/plugins/host/scope_match.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/u8path.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Iterative glob with `*` only; `*` stops at `stop` unless stop is '\0'.
bool glob(std::string_view pattern, std::string_view text, char stop) {
  // On a mismatch the last star takes one more character and matching resumes after it. For "a*c"
  // on "abcc" the star first takes "b", the first "c" matches but text is left over, so the star
  // grows to "bc" and the last "c" matches.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star_p && (stop == '\0' || text[*star_t] != stop)) {
      // star_t marks the next character the star would take, which is why the stop test looks
      // there and not at t.
      p = *star_p;
      t = ++*star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up; the pattern must be too, apart from trailing stars, which match nothing.
  return p == pattern.size();
}

std::string string_of(const nlohmann::json& entry, const char* key) {
  // An entry of another shape gives an empty string, which the callers treat as no pattern.
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // Follows links in the part that exists and normalises the rest, so a file that is yet to be
  // created can be checked too.
  auto out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

// The pattern with its leading folder variable replaced by the resolved folder; nothing when it
// names a variable it does not know or a folder that is not set.
std::optional<fs::path> expand(const std::string& pattern, const ScopeFolders& folders) {
  if (pattern.empty()) return std::nullopt;
  if (pattern[0] != '$') return util::u8path(pattern);
  static const std::pair<std::string_view, fs::path ScopeFolders::*> kVariables[] = {
      {"$APPCONFIG", &ScopeFolders::app_config}, {"$APPDATA", &ScopeFolders::app_data},
      {"$APPLOCALDATA", &ScopeFolders::app_local_data}, {"$APPCACHE", &ScopeFolders::app_cache},
      {"$APPLOG", &ScopeFolders::app_log}};
  for (const auto& [name, member] : kVariables) {
    std::string_view rest(pattern);
    if (!rest.starts_with(name)) continue;
    rest.remove_prefix(name.size());
    if (!rest.empty() && rest.front() != '/') continue;  // $APPDATA must not take $APPDATAX
    const fs::path& folder = folders.*member;
    if (folder.empty()) return std::nullopt;
    fs::path out = resolved(folder);
    // The slash is dropped because appending a path that starts with one would replace the folder.
    // "$APPDATA/" alone gives the folder itself.
    if (rest.size() > 1) out /= util::u8path(rest.substr(1));
    return out;
  }
  return std::nullopt;
}

bool segments_match(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& txt,
                    std::size_t ti) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      for (std::size_t k = ti; k <= txt.size(); ++k)
        if (segments_match(pat, pi + 1, txt, k)) return true;
      return false;
    }
    if (ti >= txt.size() || !glob(pat[pi], txt[ti], '/')) return false;
    ++pi;
    ++ti;
  }
  return ti == txt.size();
}

// Windows opens "Name.TXT. " as "name.txt": letters fold, trailing dots and blanks go.
std::string windows_form(std::string s) {
  // These two names consist of dots alone and would be trimmed to nothing.
  if (s != "." && s != "..") {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  }
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> segments(const fs::path& p, bool windows_rules) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    auto s = util::generic_path_text(part);
    if (s.empty()) continue;  // the empty name after a trailing separator
    // Pattern and path both come through here, so under Windows rules the two sides are folded
    // alike.
    out.push_back(windows_rules ? windows_form(std::move(s)) : std::move(s));
  }
  return out;
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) { return glob(pattern, url, '\0'); }

bool url_allowed(const Scope* scope, std::string_view url) {
  if (scope == nullptr) return false;
  for (const auto& entry : scope->deny)
    if (auto p = string_of(entry, "url"); !p.empty() && url_pattern_matches(p, url)) return false;
  for (const auto& entry : scope->allow)
    if (auto p = string_of(entry, "url"); !p.empty() && url_pattern_matches(p, url)) return true;
  return false;
}

bool path_pattern_matches(const fs::path& pattern, const fs::path& path, bool windows_rules) {
  // Compares the two as given, without expanding variables or touching the disk; path_allowed does
  // both beforehand.
  return segments_match(segments(pattern, windows_rules), 0, segments(path, windows_rules), 0);
}

util::Result<fs::path> path_allowed(const Scope* scope, const ScopeFolders& folders, const fs::path& path) {
  auto refused = [&path] { return util::error(fmt::format("forbidden path: {}", util::path_text(path))); };
  if (scope == nullptr || !path.is_absolute()) return refused();
  // On Windows a colon after the root names an alternate stream of a file, as in "a.txt:other".
  // relative_path leaves out the drive, so the colon of "C:" does not count.
  if (folders.windows_rules && util::generic_path_text(path.relative_path()).find(':') != std::string::npos) return refused();
  // Resolving comes before matching, so a path with ".." or a link is judged by where it leads.
  const fs::path target = resolved(path);
  auto any = [&](const std::vector<nlohmann::json>& list) {
    for (const auto& entry : list) {
      auto pattern = expand(string_of(entry, "path"), folders);
      if (pattern && path_pattern_matches(*pattern, target, folders.windows_rules)) return true;
    }
    return false;
  };
  if (any(scope->deny) || !any(scope->allow)) return refused();
  // Hands back the resolved path, the one the patterns were matched against, rather than the
  // caller's spelling.
  return target;
}

}  // namespace tavrix::shell::plugins
