// The registry entries behind autostart and the scheme registration on Windows (the signed-in
// user's hive, HKEY_CURRENT_USER).
#pragma once

#include <string>

#include "platform/autostart.hpp"
#include "platform/scheme_registration.hpp"

namespace tavrix::platform::win {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kStartupApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr wchar_t kClassesKey[] = L"Software\\Classes";

class WinAutostart final : public Autostart {
 public:
  // `entry.app_name` must pass is_valid_autostart_name.
  explicit WinAutostart(AutostartEntry entry);
  util::Result<bool> is_enabled() override;
  util::Status enable() override;
  util::Status disable() override;

  // The Run value's text: the quoted program, then the arguments quoted where needed.
  std::wstring command_line() const;

 private:
  AutostartEntry entry_;
};

class WinSchemeRegistration final : public SchemeRegistration {
 public:
  util::Status register_for_user(const std::string& scheme, const std::filesystem::path& program) override;
  util::Result<bool> user_registration_exists(const std::string& scheme) override;
  long delete_user_registration(const std::string& scheme) override;
};

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quote_command_argument(const std::wstring& arg);

std::wstring to_wide(const std::string& text);

}  // namespace tavrix::platform::win
