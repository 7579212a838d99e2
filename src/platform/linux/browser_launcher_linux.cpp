// Opens addresses with xdg-open, started directly (no shell) with the address as its only
// argument and nothing of this process but its standard streams; reaped in the background.
#include "platform/browser_launcher.hpp"
#include "platform/detached_process.hpp"

namespace tavrix::platform {
namespace {

class XdgBrowserLauncher final : public BrowserLauncher {
 public:
  util::Status open_url(const std::string& url) override { return start_detached("xdg-open", {url}); }
};

}  // namespace

std::unique_ptr<BrowserLauncher> make_browser_launcher() { return std::make_unique<XdgBrowserLauncher>(); }

}  // namespace tavrix::platform
