/*
 * Extracts the owners of one listening port from netstat text. Each row is cut off the front of
 * the output, filtered by state and local port, and its last column is parsed as the process id.
 * Rows that fail a step are skipped, so foreign text yields an empty list.
 */
#include "platform/port_listeners.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tavrix::platform {
namespace {

// The columns are views into the caller's text and are valid only as long as it is.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> cols;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) cols.push_back(line.substr(start, i - start));
  }
  return cols;
}

// Decimal unsigned 32-bit: an optional leading '+', then digits only, no overflow.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v never outgrows 64 bits; 4294967296 is refused at its last
    // digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool contains_listening(std::string_view line) {
  std::string upper(line);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("LISTENING") != std::string::npos;
}

}  // namespace

std::vector<std::uint32_t> parse_netstat_listening_pids(std::string_view output, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  std::vector<std::uint32_t> pids;
  while (!output.empty()) {
    auto nl = output.find('\n');
    // Without a line feed, nl is npos and the rest becomes the last row.
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!contains_listening(line)) continue;
    auto cols = split_ws(line);
    // Drops a row holding only "LISTENING".
    if (cols.size() < 2) continue;
    auto local = cols[1];
    // The last colon, since IPv6 addresses such as [::1]:6789 contain others.
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos || local.substr(colon + 1) != port_text) continue;
    std::uint32_t pid = 0;
    if (!parse_u32(cols.back(), pid) || pid == 0) continue;
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

}  // namespace tavrix::platform
