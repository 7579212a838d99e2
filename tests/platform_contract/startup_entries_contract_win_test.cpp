// The autostart and scheme-registration contracts against the registry (run under Wine in CI).
#include "platform_contract/startup_entries_contract.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/win/startup_entries_win.hpp"

namespace tavrix::test {
namespace {

// Runs the shared autostart and scheme-registration cases against the Windows classes. The
// autostart factory hands each case the object under test with two helpers that go straight to the
// registry: one reads the Run value and splits it into arguments, the other plants the mark of an
// entry switched off by the user. A case can so compare the object with what is really stored.
// Text comes back as UTF-8, and empty text returns early because WideCharToMultiByte fails on a
// zero length.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The Run value, split the way Windows splits a command line.
util::Result<std::vector<std::string>> run_value_arguments(const std::wstring& name) {
  wchar_t buffer[2048] = {};
  // The size is in bytes, not characters. A value too long for the buffer, or of another type than
  // REG_SZ, ends in the same error as a missing one.
  DWORD size = sizeof buffer;
  const LSTATUS rc =
      RegGetValueW(HKEY_CURRENT_USER, platform::win::kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (rc != ERROR_SUCCESS) return util::error("no Run value");
  int argc = 0;
  // An unquoted "C:\Program Files\..." would come back as two arguments, so missing quotes show up
  // here. The whole array is one block, freed by a single LocalFree.
  wchar_t** argv = CommandLineToArgvW(buffer, &argc);
  if (argv == nullptr) return util::error("the Run value does not split");
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

AutostartSubject registry_autostart(const std::string& name, const std::filesystem::path& program) {
  AutostartSubject s;
  s.autostart = std::make_unique<platform::win::WinAutostart>(platform::AutostartEntry{name, program, {"--silent"}});
  const std::wstring wname = platform::win::to_wide(name);
  s.launch_command = [wname] { return run_value_arguments(wname); };
  s.switch_off_by_user = [wname] {
    // What the Task Manager writes for an entry it switched off.
    const BYTE off[12] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    HKEY key = nullptr;
    // Opens the key or creates it, so a profile that has never had this key works too.
    RegCreateKeyExW(HKEY_CURRENT_USER, platform::win::kStartupApprovedKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, wname.c_str(), 0, REG_BINARY, off, sizeof off);
    RegCloseKey(key);
  };
  return s;
}

INSTANTIATE_TEST_SUITE_P(Win32, AutostartContract,
                         ::testing::Values(AutostartImplementation{"Registry", registry_autostart,
                                                                   "C:\\Program Files\\Tavrix\\tavrix.exe",
                                                                   "C:\\Program Files\\Tav rix\\tavrix.exe"}),
                         [](const auto& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(Win32, SchemeRegistrationContract,
                         ::testing::Values(SchemeRegistrationImplementation{
                             "Registry", [] { return std::make_shared<platform::win::WinSchemeRegistration>(); },
                             "C:\\Program Files\\Tavrix\\tavrix.exe"}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tavrix::test
