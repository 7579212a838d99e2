// Listeners from the kernel's socket tables: /proc/net/tcp and /proc/net/tcp6 give the inodes of
// the sockets in the LISTEN state on the port; the owning processes are those with a descriptor
// "socket:[inode]" under /proc/<pid>/fd. Processes whose descriptors this process may not read
// (another user's, without privileges) are not found.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "platform/port_listeners.hpp"

namespace tavrix::platform {
namespace {

constexpr std::string_view kListenState = "0A";

// Inodes of listening sockets on `port` in one table ("sl local rem st ... uid timeout inode").
void collect_listen_inodes(const char* table, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::size_t i = 0;
    while (i < line.size() && cols.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) cols.emplace_back(line.substr(start, i - start));
    }
    if (cols.size() < 10 || cols[3] != kListenState) continue;
    const auto& local = cols[1];
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    auto [p, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
    if (ec != std::errc{} || p != local.data() + local.size() || local_port != port) continue;
    std::uint64_t inode = 0;
    auto [q, ec2] = std::from_chars(cols[9].data(), cols[9].data() + cols[9].size(), inode);
    if (ec2 != std::errc{} || inode == 0) continue;
    inodes.insert(inode);
  }
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class ProcPortListeners : public PortListeners {
 public:
  std::vector<std::uint32_t> listening_pids(std::uint16_t port) override {
    std::set<std::uint64_t> inodes;
    collect_listen_inodes("/proc/net/tcp", port, inodes);
    collect_listen_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return {};

    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      auto name = proc.path().filename().string();
      if (!all_digits(name) || name.size() > 10) continue;
      auto pid = std::stoull(name);
      if (pid == 0 || pid > 0xFFFFFFFFull) continue;
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        std::uint64_t inode = 0;
        auto [p, pe] = std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
        if (pe != std::errc{} || !inodes.count(inode)) continue;
        pids.push_back(static_cast<std::uint32_t>(pid));
        break;
      }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
  }
};

}  // namespace

std::unique_ptr<PortListeners> make_port_listeners() { return std::make_unique<ProcPortListeners>(); }

}  // namespace tavrix::platform
