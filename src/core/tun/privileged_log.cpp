/*
 * Appends lines to capped, access-restricted log files. Both public functions build the complete
 * text first, then take the process-wide lock and pass it to append_locked, which rotates,
 * creates, restricts and writes in that order. The lock also guards the set of restricted paths,
 * so append_locked must run with it held.
 */
#include "core/tun/privileged_log.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/private_file.hpp"

namespace tavrix::core::tun {
namespace {

namespace fs = std::filesystem;

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// Files whose access this process has already set.
std::set<fs::path>& restricted() {
  static std::set<fs::path> files;
  return files;
}

void append_locked(const fs::path& file, std::string_view text, std::uintmax_t cap) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // With a cap of 64 and 40-byte lines, the second line gives 40 + 40 = 80 > 64 and moves the file
  // first. A missing file sets ec and skips the move.
  if (!ec && size + text.size() > cap) {
    fs::path older = file;
    older += ".1";
    fs::rename(file, older, ec);
  }
  if (!fs::exists(file, ec)) {
    // Made empty and closed to users before the first line goes in.
    std::ofstream(file, std::ios::binary | std::ios::app).close();
    // The entry belongs to the file that was just moved or deleted. Without the erase, the new
    // file at the same path would count as restricted and keep its default access.
    restricted().erase(file);
  }
  if (!restricted().count(file)) {
    if (!platform::restrict_to_administrators(file)) return;  // never log into a file others may read
    restricted().insert(file);
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

std::string log_stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return "[" + (secs < 0 ? std::string("?") : std::to_string(secs)) + "] ";
}

void append_privileged_log(const fs::path& file, std::string_view message, std::uintmax_t cap) {
  std::string text = log_stamp();
  text.append(message);
  text.push_back('\n');
  std::lock_guard lock(log_mutex());
  append_locked(file, text, cap);
}

void append_privileged_line(const fs::path& file, std::string_view line, std::uintmax_t cap) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(log_mutex());
  append_locked(file, text, cap);
}

}  // namespace tavrix::core::tun
