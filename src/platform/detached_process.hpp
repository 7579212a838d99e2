// Starts a program that is not followed and outlives this process (a folder or address opener, a
// new copy of the application). It gets the standard streams and nothing else of this process: no
// other descriptor, the default signal handling and an empty signal mask. The program is looked up
// in PATH when its name has no slash; it is started directly, never through a shell. The child is
// reaped in the background.
//
// Thread-safety: any thread. Failure: the system's error text (for example "No such file or
// directory").
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::platform {

util::Status start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrix::platform
