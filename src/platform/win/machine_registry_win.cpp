// HKEY_LOCAL_MACHINE through advapi32. Keys are opened per call and closed before it returns.
#include <windows.h>

#include <vector>

#include <fmt/format.h>

#include "platform/machine_registry.hpp"
#include "platform/win/spawn_win.hpp"
#include "platform/win/startup_entries_win.hpp"

namespace tavrix::platform {
namespace {

// Owns one registry handle and closes it on every way out of the methods below, early error
// returns included. Copying is deleted because two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

class WinRegistry final : public MachineRegistry {
 public:
  util::Result<std::vector<std::string>> subkeys(const std::string& key) override {
    Key k;
    if (const LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::to_wide(key).c_str(), 0, KEY_READ, k.out());
        rc != ERROR_SUCCESS) {
      return util::error(fmt::format("RegOpenKeyExW({}) failed: {}", key, rc));
    }
    std::vector<std::string> names;
    // Subkeys are fetched by position until ERROR_NO_MORE_ITEMS; another failure drops the names
    // gathered so far.
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      // Set again on each pass, since the call replaces the capacity with the length of the name
      // it returned. A key name has at most 255 characters, so 256 leaves room for the terminator.
      DWORD len = 256;
      const LONG rc = ::RegEnumKeyExW(k.get(), index, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return util::error(fmt::format("RegEnumKeyExW failed: {}", rc));
      names.push_back(win::to_utf8(std::wstring(name, wcsnlen(name, len))));
    }
    return names;
  }

  util::Result<std::string> read_string(const std::string& key, const std::string& value) override {
    Key k;
    if (const LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::to_wide(key).c_str(), 0, KEY_READ, k.out());
        rc != ERROR_SUCCESS) {
      return util::error(fmt::format("RegOpenKeyExW({}) failed: {}", key, rc));
    }
    const std::wstring wname = win::to_wide(value);
    DWORD size = 0;
    // With no data buffer the call only reports the size in bytes.
    LONG rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) return util::error(fmt::format("RegQueryValueExW({}) failed: {}", value, rc));
    // The second query is offered one unit less than the buffer holds, so the last unit stays
    // zero. A size of 10 bytes gives 7 units, of which 12 bytes are offered.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
    rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buf.data()), &got);
    if (rc != ERROR_SUCCESS) return util::error(fmt::format("RegQueryValueExW({}) failed: {}", value, rc));
    const std::size_t units = got / sizeof(wchar_t);
    // Stored text may or may not end in a zero, so it is cut at the first one or at the length
    // read.
    return win::to_utf8(std::wstring(buf.data(), wcsnlen(buf.data(), units)));
  }

  util::Status write_string(const std::string& key, const std::string& value, const std::string& data) override {
    Key k;
    // Opening does not create: the key must exist already.
    if (const LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::to_wide(key).c_str(), 0, KEY_SET_VALUE, k.out());
        rc != ERROR_SUCCESS) {
      return util::error(fmt::format("RegOpenKeyExW({}) failed: {}", key, rc));
    }
    const std::wstring wdata = win::to_wide(data);
    // The size of REG_SZ data is in bytes and counts the terminator: `abc` gives (3 + 1) * 2 = 8.
    const DWORD bytes = static_cast<DWORD>((wdata.size() + 1) * sizeof(wchar_t));
    if (const LONG rc = ::RegSetValueExW(k.get(), win::to_wide(value).c_str(), 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(wdata.c_str()), bytes);
        rc != ERROR_SUCCESS) {
      return util::error(fmt::format("RegSetValueExW({}) failed: {}", value, rc));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<MachineRegistry> make_machine_registry() { return std::make_unique<WinRegistry>(); }

}  // namespace tavrix::platform
