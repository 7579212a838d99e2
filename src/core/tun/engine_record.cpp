/*
 * Stores one engine path in a small text file, reads it back, and decides whether a requested path
 * names the same engine. Paths pass through the file as UTF-8 bytes, and the comparison works on
 * normalised text without touching the disk.
 */
#include "core/tun/engine_record.hpp"

#include "util/atomic_file.hpp"

namespace tavrix::core::tun {
namespace fs = std::filesystem;

util::Status write_engine_record(const fs::path& service_folder, const fs::path& engine) {
  const std::u8string u = engine.u8string();
  return util::write_file_atomic(service_folder / kEngineRecordFileName, std::string(u.begin(), u.end()));
}

util::Result<fs::path> read_engine_record(const fs::path& service_folder) {
  auto text = util::read_file(service_folder / kEngineRecordFileName);
  if (!text) return util::error(text.error());
  // Line ends and blanks at the end are dropped, so a file holding only those counts as having no
  // record.
  std::string s = std::move(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return util::error("no engine is recorded");
  return fs::path(std::u8string(s.begin(), s.end()));
}

namespace {
std::string normalise(const fs::path& p, bool windows_rules) {
  const std::u8string u = p.lexically_normal().u8string();
  std::string s(u.begin(), u.end());
  if (windows_rules) {
    for (char& c : s) {
      if (c == '/') c = '\\';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}
}  // namespace

bool same_engine_path(const fs::path& recorded, const fs::path& requested, bool windows_rules) {
  if (recorded.empty() || requested.empty()) return false;
  // A relative path would depend on the current folder, so it is refused before any comparison.
  if (!requested.is_absolute()) return false;
  return normalise(recorded, windows_rules) == normalise(requested, windows_rules);
}

}  // namespace tavrix::core::tun
