// Machine-wide paths from the system: GetModuleFileNameW, GetTempPathW and the ProgramData known
// folder (not the environment, which a user can change). The protected folder gets an explicit
// owner and a protected DACL, so that inherited rights of ProgramData (where users may create
// files) do not reach it.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/system_paths.hpp"
#include "platform/win/console_tool_win.hpp"
#include "util/u8path.hpp"

namespace tavrix::platform {
namespace fs = std::filesystem;

namespace {
// Owner Administrators; SYSTEM and Administrators full control, Users read and execute, for the
// folder and everything in it; nothing inherited from above.
constexpr wchar_t kProtectedSddl[] =
    L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
}  // namespace

util::Result<fs::path> current_executable() {
  std::vector<wchar_t> buf(MAX_PATH);
  // A buffer that is too small gets a cut-off path and a return value equal to its size, so only a
  // smaller value proves that the path is complete. The size doubles from 260 (520, 1040 and so
  // on) to 33280; if that is still too small, the next test ends the loop.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::error(win::os_error_text(::GetLastError()));
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return util::error("the executable's path is too long");
    buf.resize(buf.size() * 2);
  }
}

util::Result<fs::path> temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // On success n leaves out the terminator and is at most MAX_PATH + 1 = 261, which fits the 262
  // units of the buffer. A larger n is the size needed, with no path to use.
  if (n == 0 || n > MAX_PATH + 1) return util::error(win::os_error_text(::GetLastError()));
  return fs::path(std::wstring(buf, n));
}

util::Result<fs::path> program_data_folder() {
  PWSTR raw = nullptr;
  // DONT_VERIFY returns the path without checking that the folder exists.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    // The system's contract asks for the buffer to be freed even when the call failed.
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return util::error(fmt::format("cannot resolve the ProgramData folder: {}",
                                   win::os_error_text(static_cast<std::uint32_t>(hr))));
  }
  fs::path p(std::wstring{raw});
  ::CoTaskMemFree(raw);
  return p;
}

namespace {

// CreateFileW reports failure as INVALID_HANDLE_VALUE while other calls use null, so valid()
// rejects both and neither is closed.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Owns a descriptor that the system allocated with LocalAlloc. Owner and DACL pointers obtained
// along with it lead into this block, so the object must outlive their use.
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (p_) ::LocalFree(p_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  PSECURITY_DESCRIPTOR* out() { return &p_; }
  PSECURITY_DESCRIPTOR get() const { return p_; }

 private:
  PSECURITY_DESCRIPTOR p_ = nullptr;
};

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  // IsWellKnownSid needs a valid SID, so the null and validity tests must come first.
  return sid != nullptr && ::IsValidSid(sid) && ::IsWellKnownSid(sid, type);
}
bool is_admins_or_system(PSID sid) {
  return is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinLocalSystemSid);
}

// The folder itself, never what a reparse point leads to; with the rights to read and set its
// owner and DACL.
Handle open_folder(const fs::path& folder) {
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. Sharing delete access matters to
  // protect_one(), which renames the folder while this handle is still open.
  return Handle(::CreateFileW(folder.wstring().c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// A folder we may keep: a folder, no reparse point, owned by Administrators or SYSTEM.
util::Result<bool> trusted(HANDLE h) {
  // Attributes and owner are read through the handle, not the path, so they describe the same
  // object that the caller later changes. False means a folder to move aside; an error means that
  // it could not be examined.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return util::error(win::os_error_text(::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  PSID owner = nullptr;
  LocalMemory sd;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, sd.out());
  // GetSecurityInfo returns its error directly, so GetLastError is not used here.
  if (rc != ERROR_SUCCESS) return util::error(win::os_error_text(rc));
  return is_admins_or_system(owner);
}

// Rights that change a folder, its content or its access list.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                        FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL;

// Reads back what protect() set: owner Administrators, a protected DACL, and no allowing entry
// that lets anyone but SYSTEM and Administrators change anything.
util::Status read_back(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory sd;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, sd.out());
  if (rc != ERROR_SUCCESS) return util::error(win::os_error_text(rc));
  // Stricter than trusted(): a folder owned by SYSTEM may be kept, but after protection the owner
  // must be Administrators.
  if (!is_well_known(owner, WinBuiltinAdministratorsSid)) return util::error("the owner is not Administrators");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The protected bit keeps inheritable entries of the parent folder from being merged into this
  // list.
  if (!::GetSecurityDescriptorControl(sd.get(), &control, &revision) || (control & SE_DACL_PROTECTED) == 0) {
    return util::error("the access list is not protected");
  }
  // A null DACL grants everyone full access, whereas a DACL with zero entries grants nobody access
  // and passes the loop below.
  if (dacl == nullptr) return util::error("the access list is empty (everyone may do anything)");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return util::error(win::os_error_text(::GetLastError()));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inside the entry and begins at SidStart, so the address of that field is
    // the SID's address.
    PSID trustee = const_cast<DWORD*>(&allowed->SidStart);
    // The Users mask 0x1200a9 shares no bit with kChangingRights and passes. The full control of
    // SYSTEM and Administrators does share bits, but those trustees are exempt.
    if (!is_admins_or_system(trustee) && (allowed->Mask & kChangingRights) != 0) {
      return util::error("the access list lets another trustee change the folder");
    }
  }
  return {};
}

// Each pass opens the folder afresh and either finishes or changes one thing and tries again. A
// missing folder takes two passes: create, then protect. One with a wrong owner takes three: move
// aside, create, protect. The fourth is spare, for a folder that appears or vanishes in between.
util::Status protect_one(const fs::path& folder, PSECURITY_DESCRIPTOR wanted) {
  const auto fail = [&folder](const std::string& step, const std::string& why) {
    return util::error(fmt::format("{} {}: {}", step, util::path_text(folder), why));
  };
  // Passing the descriptor at creation means that a new folder never exists with the rights
  // inherited from its parent.
  SECURITY_ATTRIBUTES sa{sizeof sa, wanted, FALSE};
  bool moved = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    Handle h = open_folder(folder);
    if (!h.valid()) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail("cannot open", win::os_error_text(err));
      // If the folder appeared after the failed open, that is no error: the next pass opens it and
      // examines its owner like any other.
      if (!::CreateDirectoryW(folder.wstring().c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail("cannot create", win::os_error_text(::GetLastError()));
      }
      continue;
    }
    auto ok = trusted(h.get());
    if (!ok) return fail("cannot examine", ok.error());
    if (!ok.value()) {
      // One move is the limit; a second unsuitable folder at the same path ends the call instead
      // of being chased.
      if (moved) return fail("cannot make", "it is still not ours after being moved aside");
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      // The time in milliseconds keeps names from different moves apart, such as
      // service.untrusted-1700000000000. The move does not replace an existing target, so a clash
      // of names fails.
      const fs::path aside = fs::path(folder).concat(".untrusted-" + std::to_string(ms));
      // Renames the reparse point itself, not what it leads to.
      if (!::MoveFileExW(folder.wstring().c_str(), aside.wstring().c_str(), 0)) {
        return fail("cannot move aside", win::os_error_text(::GetLastError()));
      }
      moved = true;
      continue;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(wanted, &owner, &defaulted);
    // Applied to existing folders as well, so rights that were changed since an earlier run are
    // set back. The owner and DACL pointers belong to `wanted` and are not freed here.
    const DWORD rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return fail("cannot protect", win::os_error_text(rc));
    // Reads through the same handle, so the check concerns the very folder that was just changed.
    if (auto back = read_back(h.get()); !back) return fail("cannot confirm the protection of", back.error());
    return {};
  }
  // Reached when all four passes ended in a retry.
  return fail("cannot create", "it did not appear");
}

}  // namespace

// Creates `base` with ordinary inherited rights, then protects each part of `relative` below it;
// with an empty `relative`, no folder is protected. After a failure, the folders already made stay
// as they are.
util::Status create_protected_folder(const fs::path& base, const fs::path& relative) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return util::error(fmt::format("cannot create {}: {}", util::path_text(base), ec.message()));
  LocalMemory wanted;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedSddl, SDDL_REVISION_1, wanted.out(), nullptr)) {
    return util::error(win::os_error_text(::GetLastError()));
  }
  fs::path folder = base;
  // Goes from the outside in: for Tavrix/service, Tavrix is protected first, so ordinary users can
  // no longer rename or replace entries in it when service is made.
  for (const auto& part : relative) {
    folder /= part;
    if (auto s = protect_one(folder, wanted.get()); !s) return s;
  }
  return {};
}

// Builds the path without creating anything; create_protected_folder() makes folders. An error
// from the lookup of the base is passed on unchanged.
util::Result<fs::path> tun_service_folder() {
  auto base = program_data_folder();
  if (!base) return base;
  return *base / "Tavrix" / "service";
}

fs::path standin_system_folder() { return {}; }

}  // namespace tavrix::platform
