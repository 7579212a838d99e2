// The machine-wide registry (HKEY_LOCAL_MACHINE), reduced to what the DNS override needs:
// list a key's subkeys, read the first string of a value, write a REG_SZ value.
//
// Windows: advapi32 (RegOpenKeyExW / RegEnumKeyExW / RegQueryValueExW / RegSetValueExW); every
// opened key is closed before the call returns. Linux: a stand-in that keeps the tree as one JSON
// file (see machine_registry_linux.cpp for its form); like Windows it refuses writes unless the
// caller runs elevated (platform/elevation.hpp). Key paths are relative to HKLM, with backslashes;
// names compare without regard to ASCII case, as Windows does.
//
// Thread-safety: calls may come from any thread; the Linux stand-in serialises its file accesses
// within the process, not across processes.
//
// Failure texts name the failing call the Windows way: "RegOpenKeyExW({key}) failed: {code}",
// "RegEnumKeyExW failed: {code}", "RegQueryValueExW({value}) failed: {code}",
// "RegSetValueExW({value}) failed: {code}" (2: not found, 5: access denied).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::platform {

class MachineRegistry {
 public:
  virtual ~MachineRegistry() = default;
  // Names of the key's direct subkeys, in the registry's enumeration order.
  virtual util::Result<std::vector<std::string>> subkeys(const std::string& key) = 0;
  // The value's data as UTF-8 up to the first NUL, whatever its type (so of a multi-string only
  // the first string). A missing key or value is an error.
  virtual util::Result<std::string> read_string(const std::string& key, const std::string& value) = 0;
  // Writes the value as REG_SZ into an existing key (the key is not created).
  virtual util::Status write_string(const std::string& key, const std::string& value,
                                    const std::string& data) = 0;
};

std::unique_ptr<MachineRegistry> make_machine_registry();

}  // namespace tavrix::platform
