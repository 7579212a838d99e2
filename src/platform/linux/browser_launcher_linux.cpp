// Opens addresses with xdg-open, started directly (no shell) with the address as its only
// argument; the child is reaped in the background.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "platform/browser_launcher.hpp"

extern char** environ;

namespace tavrix::platform {
namespace {

class XdgBrowserLauncher final : public BrowserLauncher {
 public:
  util::Status open_url(const std::string& url) override {
    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) return util::error(std::strerror(rc));
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return {};
  }
};

}  // namespace

std::unique_ptr<BrowserLauncher> make_browser_launcher() { return std::make_unique<XdgBrowserLauncher>(); }

}  // namespace tavrix::platform
