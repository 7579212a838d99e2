// The signed-in user's registration of a URL scheme (velmo-networktools://...) with the desktop:
// which program the system starts for a link of that scheme.
//
// The machine-wide registration is the installer's; the application only removes a per-user one,
// which an older version wrote and which would shadow the installer's.
//
// Implementations:
//  - Windows: the key HKCU\Software\Classes\<scheme> with "URL Protocol" and
//    shell\open\command; removal deletes the key with everything below it (RegDeleteTreeW).
//  - Linux: the scheme-handler entry "<scheme>-handler.desktop" (MimeType
//    x-scheme-handler/<scheme>) in the user's applications folder ($XDG_DATA_HOME/applications,
//    default ~/.local/share/applications). The folder is given to the constructor.
//  - Tests: an in-memory fake (tests/support/fakes/fake_scheme_registration.hpp).
//
// Thread-safety: any thread; nothing orders two callers.
// Schemes are checked before use: a letter, then letters, digits, '+', '-' or '.'; anything else
// is refused (no registry path or file name is ever built from other text).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

// Return codes of delete_user_registration, the system's own: 0 deleted, 2 there was none
// (ERROR_FILE_NOT_FOUND on Windows, ENOENT on Linux); any other value is the system's error code.
inline constexpr long kSchemeDeleted = 0;
inline constexpr long kSchemeNotRegistered = 2;
// Answered for a scheme that is refused before the system is asked (ERROR_INVALID_NAME / EINVAL
// would be ambiguous between the systems, so one value is used for both).
inline constexpr long kSchemeInvalid = 123;

class SchemeRegistration {
 public:
  virtual ~SchemeRegistration() = default;
  // Registers `program` for links of `scheme` for the signed-in user (the link is its one
  // argument).
  virtual util::Status register_for_user(const std::string& scheme, const std::filesystem::path& program) = 0;
  virtual util::Result<bool> user_registration_exists(const std::string& scheme) = 0;
  // Deletes the user's registration with everything below it; answers the system's code.
  virtual long delete_user_registration(const std::string& scheme) = 0;
};

std::unique_ptr<SchemeRegistration> make_scheme_registration();

// A letter, then letters, digits, '+', '-' or '.'; at most 64 characters.
bool is_valid_scheme_name(const std::string& scheme);

}  // namespace tavrix::platform
