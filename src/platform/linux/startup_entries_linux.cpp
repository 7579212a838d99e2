// XDG desktop entries for autostart and for the scheme handler.
#include "platform/linux/startup_entries_linux.hpp"

#include <cerrno>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// Also drops a trailing '\r', so files with CRLF line ends compare correctly: "Hidden = true\r"
// yields the key "Hidden" and the value "true" once both halves are trimmed.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Whether the [Desktop Entry] group switches the entry off.
bool entry_switched_off(const std::string& content) {
  std::istringstream lines(content);
  std::string line;
  // Keys ahead of the first group header belong to no group and are ignored.
  bool in_main_group = false;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header ends the main group, so a "Hidden=true" below "[Desktop Action New]" does
      // not switch the entry off.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    // Splits at the first '=', so a value may contain more of them; a line without one is skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto key = trim(line.substr(0, eq));
    const auto value = trim(line.substr(eq + 1));
    // The comparison is exact: "True" or "1" does not count. "Hidden=false" decides nothing
    // either, and the scan goes on, because the other key may still switch the entry off.
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

// Builds the command part of an Exec value: program and arguments are quoted one by one and joined
// by single spaces, so "/opt/a b/x" with "--min" gives "/opt/a b/x" "--min", quotes included. The
// first part that cannot be written fails the whole line.
util::Result<std::string> exec_line(const fs::path& program, const std::vector<std::string>& args) {
  if (!program.is_absolute()) return util::error(fmt::format("the program path {} is not absolute", program.string()));
  auto line = desktop_exec_argument(program.string());
  if (!line) return line;
  std::string out = *line;
  for (const auto& a : args) {
    auto quoted = desktop_exec_argument(a);
    if (!quoted) return quoted;
    out += ' ';
    out += *quoted;
  }
  return out;
}

util::Result<std::string> read_entry(const fs::path& file) { return util::read_file(file); }

}  // namespace

// Works in two passes whose order matters. For a$b the first gives "a\$b" and the second "a\\$b";
// a single backslash ends up as four. An empty argument becomes a pair of quotes and so still
// counts as an argument.
util::Result<std::string> desktop_exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and get UTF-8 text refused as control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return util::error("a desktop entry cannot hold control characters");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a string value: its backslashes are escaped once more, and '%'
  // starts a field code unless doubled.
  std::string out;
  // Has to run over the quoted text, not the argument: the backslashes added by the quoting need
  // doubling too.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// The path facility already knows the XDG rules: the folders of an "application" named after the
// wanted sub-folder are exactly $XDG_CONFIG_HOME/autostart and $XDG_DATA_HOME/applications.
util::Result<fs::path> xdg_autostart_folder() {
  auto paths = resolve_app_paths("autostart");
  if (!paths) return util::error(paths.error());
  return paths->config_dir;
}

util::Result<fs::path> xdg_applications_folder() {
  auto paths = resolve_app_paths("applications");
  if (!paths) return util::error(paths.error());
  return paths->data_dir;
}

// ---- autostart ---------------------------------------------------------------------------

LinuxAutostart::LinuxAutostart(fs::path folder, AutostartEntry entry)
    : folder_(std::move(folder)), entry_(std::move(entry)) {}

// The name goes into the path as given; make_autostart() checks it before building the object.
fs::path LinuxAutostart::file() const { return folder_ / (entry_.app_name + ".desktop"); }

// Enabled means that the file exists and its main group does not switch it off. A missing file is
// a plain "no", and a file with neither of the two keys counts as enabled.
util::Result<bool> LinuxAutostart::is_enabled() {
  std::error_code ec;
  const bool exists = fs::exists(file(), ec);
  // Tested before `exists`, which is also false on an error; the other way round, an unreadable
  // folder would pass for a disabled entry.
  if (ec) return util::error(fmt::format("cannot read {}: {}", file().string(), ec.message()));
  if (!exists) return false;
  auto content = read_entry(file());
  if (!content) return util::error(content.error());
  return !entry_switched_off(*content);
}

util::Status LinuxAutostart::enable() {
  auto exec = exec_line(entry_.program, entry_.args);
  if (!exec) return util::error(exec.error());
  // The file is written anew as a whole, so a "Hidden=true" left in an older one disappears and
  // is_enabled() answers true afterwards.
  const std::string content = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry_.app_name, *exec);
  return util::write_file_atomic(file(), content);
}

util::Status LinuxAutostart::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(file(), ec);
  if (ec) return util::error(fmt::format("cannot remove {}: {}", file().string(), ec.message()));
  return {};
}

util::Result<std::unique_ptr<Autostart>> make_autostart(const AutostartEntry& entry) {
  if (!is_valid_autostart_name(entry.app_name))
    return util::error(fmt::format("`{}` cannot name an autostart entry", entry.app_name));
  auto folder = xdg_autostart_folder();
  if (!folder) return util::error(folder.error());
  return std::unique_ptr<Autostart>(std::make_unique<LinuxAutostart>(*folder, entry));
}

// ---- scheme registration -----------------------------------------------------------------

LinuxSchemeRegistration::LinuxSchemeRegistration(fs::path folder) : folder_(std::move(folder)) {}

util::Status LinuxSchemeRegistration::register_for_user(const std::string& scheme, const fs::path& program) {
  if (!is_valid_scheme_name(scheme)) return util::error(fmt::format("`{}` is not a URL scheme", scheme));
  // An empty folder, which make_scheme_registration() passes when none is known, is not absolute.
  // Without this check the entry would land in the working directory.
  if (!folder_.is_absolute()) return util::error("the user's applications folder is unknown");
  auto exec = exec_line(program, {});
  if (!exec) return util::error(exec.error());
  // "%u" is added after exec_line() has doubled the percent signs of the program path, so it alone
  // remains a field code, the one the launcher replaces with the opened link.
  const std::string content = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={0} link handler\n"
      "Exec={1} %u\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "MimeType=x-scheme-handler/{0};\n",
      scheme, *exec);
  return util::write_file_atomic(folder_ / (scheme + "-handler.desktop"), content);
}

util::Result<bool> LinuxSchemeRegistration::user_registration_exists(const std::string& scheme) {
  if (!is_valid_scheme_name(scheme)) return util::error(fmt::format("`{}` is not a URL scheme", scheme));
  // With no folder known nothing can have been registered, so this is a "no" and not an error.
  if (!folder_.is_absolute()) return false;
  std::error_code ec;
  const bool exists = fs::exists(folder_ / (scheme + "-handler.desktop"), ec);
  if (ec) return util::error(ec.message());
  return exists;
}

// Gives one number for every outcome: kSchemeInvalid for a bad name, kSchemeDeleted for a removed
// file, ENOENT when there was none or no folder is known, and otherwise the system's error value.
long LinuxSchemeRegistration::delete_user_registration(const std::string& scheme) {
  if (!is_valid_scheme_name(scheme)) return kSchemeInvalid;
  if (!folder_.is_absolute()) return static_cast<long>(ENOENT);
  std::error_code ec;
  const bool removed = fs::remove(folder_ / (scheme + "-handler.desktop"), ec);
  if (ec) return ec.value();
  // remove() reports a missing file through its result and not through `ec`, so that case is
  // turned into ENOENT here.
  return removed ? kSchemeDeleted : static_cast<long>(ENOENT);
}

std::unique_ptr<SchemeRegistration> make_scheme_registration() {
  // Without a home folder there is no per-user registration either: an empty folder finds none
  // and writes nothing.
  auto folder = xdg_applications_folder();
  return std::make_unique<LinuxSchemeRegistration>(folder ? *folder : fs::path());
}

}  // namespace tavrix::platform
