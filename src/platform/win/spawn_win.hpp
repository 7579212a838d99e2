// Starting console programs without a console window and with exactly the handles they are
// given: every process this program starts goes through here, so that a child never inherits
// another child's pipe ends (which would keep that child's output open after it ended).
#pragma once

#include <windows.h>

#include <string>

#include "util/result.hpp"

namespace tavrix::platform::win {

struct StdHandles {
  HANDLE in = nullptr;   // each must be inheritable; the same handle may serve twice
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// CreateProcessW with `program` (a full path: no search through the current folder or PATH),
// `command_line` (the program's own quoted name first), CREATE_NO_WINDOW and a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST of exactly the three handles. `extra_flags` are added to the
// creation flags (CREATE_SUSPENDED); `working_dir` is the child's working folder (empty: this
// process's). Fails with the system's error text.
util::Result<PROCESS_INFORMATION> create_process(const std::wstring& program, const std::wstring& command_line,
                                                 const StdHandles& handles, DWORD extra_flags = 0,
                                                 const std::wstring& working_dir = {});

// The null device, opened inheritable for reading and writing.
HANDLE open_null_device();

// The system folder (GetSystemDirectoryW), for tools that are started by full path.
std::wstring system_folder();

// UTF-16 to UTF-8 (invalid surrogates become U+FFFD).
std::string to_utf8(const std::wstring& text);

}  // namespace tavrix::platform::win
