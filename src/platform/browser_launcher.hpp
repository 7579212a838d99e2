// Hands a web address to the user's default browser. The caller decides which addresses may be
// opened; this layer passes the text as one argument and never through a shell.
//
// Thread-safety: any thread; the call returns once the hand-off was made (it does not wait for the
// browser). Failure: the system's error text.
#pragma once

#include <memory>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual util::Status open_url(const std::string& url) = 0;
};

std::unique_ptr<BrowserLauncher> make_browser_launcher();

}  // namespace tavrix::platform
