// Autostart (the Run key) and the per-user URL scheme registration (Software\Classes) in the
// signed-in user's registry hive.
#include "platform/win/startup_entries_win.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "platform/win/console_tool_win.hpp"
#include "util/u8path.hpp"

namespace tavrix::platform::win {
namespace {

// Closes the registry key on each way out of a function. Fill an object through out() once: a
// second call would overwrite the open handle without closing it.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

util::Error registry_error(std::string_view what, LSTATUS rc) {
  return util::error(fmt::format("{}: {}", what, os_error_text(static_cast<std::uint32_t>(rc))));
}

// The registry counts bytes and expects the terminator to be stored too: "ab" is written as (2 +
// 1) * 2 = 6 bytes. A null name writes the key's default value.
LSTATUS set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Opens the key if it exists, otherwise creates it along with missing parents. The handle can
// write values and create subkeys but not read values.
LSTATUS create_key(const std::wstring& path, Key& key) {
  return RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, key.out(), nullptr);
}

// Deletes one value; an absent value or key counts as deleted.
LSTATUS delete_value(const wchar_t* key, const std::wstring& name) {
  const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The scheme goes into the path unescaped, so a backslash in it would address a deeper key.
// Callers check the name with is_valid_scheme_name first.
std::wstring scheme_key(const std::string& scheme) { return std::wstring(kClassesKey) + L"\\" + to_wide(scheme); }

}  // namespace

// Measures, then converts, with an explicit length so that the result has no extra terminator.
// Malformed UTF-8 is replaced, not rejected, because no error flag is passed; a failed measurement
// gives an empty string.
std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Text without blanks, tabs or quotes is returned unchanged, backslashes included; an empty
// argument becomes "" so that it still counts as one. Otherwise a backslash matters to the reader
// only in front of a quote, so runs of them are counted and written once the next character is
// known.
std::wstring quote_command_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Before a quote the run is doubled and one more escapes the quote: one backslash and a
      // quote become three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// ---- autostart ---------------------------------------------------------------------------

WinAutostart::WinAutostart(AutostartEntry entry) : entry_(std::move(entry)) {}

std::wstring WinAutostart::command_line() const {
  // The program is always quoted: an unquoted path with blanks would let Windows try its prefixes.
  std::wstring line = L"\"" + entry_.program.wstring() + L"\"";
  // Program C:\My App\a.exe with the arguments --tray and two words gives "C:\My App\a.exe" --tray
  // "two words".
  for (const auto& a : entry_.args) line += L" " + quote_command_argument(to_wide(a));
  return line;
}

// Enabled means that the Run value exists and that the approval value does not switch it off. The
// Run text is not compared with command_line(), so an entry for an older program path also counts.
util::Result<bool> WinAutostart::is_enabled() {
  const std::wstring name = to_wide(entry_.app_name);
  DWORD size = 0;
  // Both string types count; reading an expandable one needs RRF_NOEXPAND (else the call fails).
  constexpr DWORD kStrings = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  // No data buffer is passed: the call tests presence and type. A value of a type other than the
  // two string types is reported as an error, not as absent.
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), kStrings, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return registry_error("cannot read the autostart entry", rc);
  // The Task Manager keeps its own switch; an odd first byte means the user turned the entry off.
  BYTE approved[12] = {};
  // The size is both input and output, so it must be set to the buffer's capacity again after the
  // first call.
  size = sizeof approved;
  rc = RegGetValueW(HKEY_CURRENT_USER, kStartupApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, approved,
                    &size);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
    return registry_error("cannot read the autostart approval", rc);
  // A first byte of 2 is even and gives true; 3 is odd and gives false. An empty value counts as
  // enabled.
  return size == 0 || (approved[0] & 1) == 0;
}

// Writes the Run value, replacing an earlier one, then removes the approval value. Without the
// second step a leftover odd byte would keep is_enabled() false. If that step fails, the Run value
// is already written although an error is returned.
util::Status WinAutostart::enable() {
  Key key;
  LSTATUS rc = create_key(kRunKey, key);
  if (rc != ERROR_SUCCESS) return registry_error("cannot open the Run key", rc);
  rc = set_string(key.get(), to_wide(entry_.app_name).c_str(), command_line());
  if (rc != ERROR_SUCCESS) return registry_error("cannot write the autostart entry", rc);
  rc = delete_value(kStartupApprovedKey, to_wide(entry_.app_name));
  if (rc != ERROR_SUCCESS) return registry_error("cannot clear the autostart approval", rc);
  return {};
}

// Absent values count as deleted, so disabling twice succeeds. The approval value goes too, so no
// old switch is left behind for a later entry of the same name.
util::Status WinAutostart::disable() {
  const std::wstring name = to_wide(entry_.app_name);
  LSTATUS rc = delete_value(kRunKey, name);
  if (rc != ERROR_SUCCESS) return registry_error("cannot delete the autostart entry", rc);
  rc = delete_value(kStartupApprovedKey, name);
  if (rc != ERROR_SUCCESS) return registry_error("cannot clear the autostart approval", rc);
  return {};
}

// ---- scheme registration -----------------------------------------------------------------

util::Status WinSchemeRegistration::register_for_user(const std::string& scheme,
                                                       const std::filesystem::path& program) {
  // Both checks come before the first registry write, so a refused call changes nothing.
  if (!is_valid_scheme_name(scheme)) return util::error(fmt::format("`{}` is not a URL scheme", scheme));
  if (!program.is_absolute()) return util::error(fmt::format("the program path {} is not absolute", util::path_text(program)));
  Key root;
  LSTATUS rc = create_key(scheme_key(scheme), root);
  if (rc != ERROR_SUCCESS) return registry_error("cannot create the scheme key", rc);
  rc = set_string(root.get(), nullptr, L"URL:" + to_wide(scheme));
  // The shell takes a class key for a URL scheme when a value of this name is present.
  if (rc == ERROR_SUCCESS) rc = set_string(root.get(), L"URL Protocol", L"");
  if (rc != ERROR_SUCCESS) return registry_error("cannot write the scheme key", rc);
  Key command;
  // Creates the levels between as well. A failure from here on leaves the scheme key in place; a
  // repeated call opens the same keys and overwrites their values.
  rc = create_key(scheme_key(scheme) + L"\\shell\\open\\command", command);
  if (rc != ERROR_SUCCESS) return registry_error("cannot create the open command", rc);
  // The shell puts the URL in place of %1. The quotes around it keep a URL with blanks in one
  // argument, and those around the program do the same for its path.
  rc = set_string(command.get(), nullptr, L"\"" + program.wstring() + L"\" \"%1\"");
  if (rc != ERROR_SUCCESS) return registry_error("cannot write the open command", rc);
  return {};
}

// Tests for the key alone, in this user's hive: a half-written registration counts as present, and
// a machine-wide one is not seen.
util::Result<bool> WinSchemeRegistration::user_registration_exists(const std::string& scheme) {
  if (!is_valid_scheme_name(scheme)) return util::error(fmt::format("`{}` is not a URL scheme", scheme));
  Key key;
  const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, scheme_key(scheme).c_str(), 0, KEY_READ, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return registry_error("cannot open the scheme key", rc);
  return true;
}

// Removes the scheme key with everything below it, the open command included. The system's code is
// returned as it is, so an absent key gives ERROR_FILE_NOT_FOUND here, where delete_value() would
// report success.
long WinSchemeRegistration::delete_user_registration(const std::string& scheme) {
  if (!is_valid_scheme_name(scheme)) return kSchemeInvalid;
  return RegDeleteTreeW(HKEY_CURRENT_USER, scheme_key(scheme).c_str());
}

}  // namespace tavrix::platform::win

namespace tavrix::platform {

// The name is checked here because the WinAutostart constructor relies on it and does not check it
// again.
util::Result<std::unique_ptr<Autostart>> make_autostart(const AutostartEntry& entry) {
  if (!is_valid_autostart_name(entry.app_name))
    return util::error(fmt::format("`{}` cannot name an autostart entry", entry.app_name));
  return std::unique_ptr<Autostart>(std::make_unique<win::WinAutostart>(entry));
}

std::unique_ptr<SchemeRegistration> make_scheme_registration() {
  return std::make_unique<win::WinSchemeRegistration>();
}

}  // namespace tavrix::platform
