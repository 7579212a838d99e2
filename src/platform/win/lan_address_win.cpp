// The LAN address from the output of "ipconfig", run without a console window from the system
// folder (by full path: a bare name would be looked up in this program's folder and the current
// folder first). Its standard error is not looked at.
#include <string>

#include "platform/ipconfig_output.hpp"
#include "platform/lan_address.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

class IpconfigLanAddress final : public LanAddress {
 public:
  util::Result<std::string> lan_ipv4() override {
    auto run = win::run_console_tool(L"ipconfig.exe", L"");
    if (!run.ok()) return util::error(run.error());
    return ipconfig::lan_address_from_output(run->out);
  }
};

}  // namespace

std::unique_ptr<LanAddress> make_lan_address() { return std::make_unique<IpconfigLanAddress>(); }

}  // namespace tavrix::platform
