// Listeners from "netstat -ano": its LISTENING rows for the port and their owning process ids.
#include "platform/port_listeners.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

class NetstatPortListeners : public PortListeners {
 public:
  std::vector<std::uint32_t> listening_pids(std::uint16_t port) override {
    auto run = win::run_console_tool(L"netstat.exe", L"-ano");
    if (!run.ok()) return {};
    return parse_netstat_listening_pids(run->out, port);
  }
};

}  // namespace

std::unique_ptr<PortListeners> make_port_listeners() { return std::make_unique<NetstatPortListeners>(); }

}  // namespace tavrix::platform
