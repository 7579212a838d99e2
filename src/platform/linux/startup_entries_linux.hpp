// The XDG desktop entries behind autostart and the scheme registration on Linux, with the folder
// they live in given by the caller (tests use their own; the factories use the XDG folders).
#pragma once

#include <filesystem>
#include <string>

#include "platform/autostart.hpp"
#include "platform/scheme_registration.hpp"

namespace tavrix::platform {

// "<folder>/<app name>.desktop", an XDG autostart entry.
class LinuxAutostart final : public Autostart {
 public:
  // `entry.app_name` must pass is_valid_autostart_name.
  LinuxAutostart(std::filesystem::path folder, AutostartEntry entry);
  util::Result<bool> is_enabled() override;
  util::Status enable() override;
  util::Status disable() override;

  std::filesystem::path file() const;

 private:
  std::filesystem::path folder_;
  AutostartEntry entry_;
};

// "<folder>/<scheme>-handler.desktop" with MimeType x-scheme-handler/<scheme>.
class LinuxSchemeRegistration final : public SchemeRegistration {
 public:
  explicit LinuxSchemeRegistration(std::filesystem::path folder);
  util::Status register_for_user(const std::string& scheme, const std::filesystem::path& program) override;
  util::Result<bool> user_registration_exists(const std::string& scheme) override;
  long delete_user_registration(const std::string& scheme) override;

 private:
  std::filesystem::path folder_;
};

// One argument of a desktop entry's Exec key: double-quoted with the reserved characters escaped,
// then written as a string value ('\' doubled, '%' as "%%"). Fails for text with line breaks or
// other control characters, which an entry cannot hold.
util::Result<std::string> desktop_exec_argument(const std::string& arg);

// $XDG_CONFIG_HOME/autostart and $XDG_DATA_HOME/applications (XDG defaults below the home folder).
util::Result<std::filesystem::path> xdg_autostart_folder();
util::Result<std::filesystem::path> xdg_applications_folder();

}  // namespace tavrix::platform
