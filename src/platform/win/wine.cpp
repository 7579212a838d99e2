/*
 * Tells Wine from Windows by looking in the loaded ntdll for an export that Wine adds.
 */
#include "platform/win/wine.hpp"

#include <windows.h>

namespace tavrix::platform::win {

std::optional<std::string> wine_version() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  using GetVersionFn = const char*(__cdecl*)();
  auto fn = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (fn == nullptr) return std::nullopt;
  const char* v = fn();
  // A null version still counts as Wine.
  return std::string(v != nullptr ? v : "");
}

}  // namespace tavrix::platform::win
