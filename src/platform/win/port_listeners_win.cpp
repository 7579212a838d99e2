// Listeners from the IP helper's TCP tables (GetExtendedTcpTable, IPv4 and IPv6): the rows in the
// listening state for the port, with their owning process ids. netstat's state column is
// translated on Windows in other languages, so its output cannot be read reliably; its parser
// stays for the record (parse_netstat_listening_pids).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "platform/port_listeners.hpp"

namespace tavrix::platform {
namespace {

// The system's idle process and the kernel own no killable socket.
bool killable(DWORD pid) { return pid != 0 && pid != 4; }

// The table of one address family, or nothing when it cannot be read.
std::vector<unsigned char> tcp_table(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(size + 4096);  // the table may grow between the two calls
  }
  return {};
}

class TcpTablePortListeners : public PortListeners {
 public:
  std::vector<std::uint32_t> listening_pids(std::uint16_t port) override {
    std::vector<std::uint32_t> out;
    auto add = [&](DWORD state, DWORD local_port, DWORD pid) {
      if (state != MIB_TCP_STATE_LISTEN) return;
      if (ntohs(static_cast<u_short>(local_port)) != port || !killable(pid)) return;
      if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    };
    if (auto v4 = tcp_table(AF_INET); !v4.empty()) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) add(t->table[i].dwState, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
    }
    if (auto v6 = tcp_table(AF_INET6); !v6.empty()) {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) add(t->table[i].dwState, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<PortListeners> make_port_listeners() { return std::make_unique<TcpTablePortListeners>(); }

}  // namespace tavrix::platform
