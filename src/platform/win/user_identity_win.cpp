// The process token's user SID in its text form.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/user_identity.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {

util::Result<std::string> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return util::error("OpenProcessToken failed: " + win::os_error_text(::GetLastError()));
  }
  // The call below, made without a buffer, is expected to fail and only reports the needed size,
  // so its result is ignored.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // If no size was reported, the buffer still holds the bare structure, and the second call
  // decides about success.
  std::vector<unsigned char> buf(size == 0 ? sizeof(TOKEN_USER) : size);
  const BOOL ok = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size);
  // Saved before CloseHandle, which may overwrite the last error.
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return util::error("GetTokenInformation(TokenUser) failed: " + win::os_error_text(err));
  // User.Sid points into buf, so buf must live until the conversion is done.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    return util::error("ConvertSidToStringSidW failed: " + win::os_error_text(::GetLastError()));
  }
  std::string sid;
  for (const wchar_t* p = text; *p; ++p) sid.push_back(static_cast<char>(*p));  // digits, 'S' and '-' only
  ::LocalFree(text);
  return sid;
}

}  // namespace tavrix::platform
