// Who runs this process, as the system's access lists name it: the security identifier (SID) of
// the process token's user, in its text form ("S-1-5-21-...").
//
// Windows: GetTokenInformation(TokenUser) on the process token, ConvertSidToStringSidW. Linux: a
// stand-in derived from the user id, "S-1-5-21-0-0-0-<uid>", or the value of the environment
// variable TAVRIX_STANDIN_USER_SID when it is set (tests play a second user with it). The stand-in
// service manager checks access lists against this value.
//
// Thread-safety: any thread.
#pragma once

#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

util::Result<std::string> current_user_sid();

}  // namespace tavrix::platform
