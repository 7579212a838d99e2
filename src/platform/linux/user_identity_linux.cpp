// Stand-in user identity: a SID text made from the user id, or the test seam.
#include <unistd.h>

#include <cstdlib>

#include "platform/user_identity.hpp"

namespace tavrix::platform {

util::Result<std::string> current_user_sid() {
  const char* seam = std::getenv("TAVRIX_STANDIN_USER_SID");
  if (seam && *seam) return std::string(seam);
  return "S-1-5-21-0-0-0-" + std::to_string(::getuid());
}

}  // namespace tavrix::platform
