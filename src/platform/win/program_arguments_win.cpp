/*
 * Splits the process's UTF-16 command line and returns the arguments as UTF-8, program name
 * included, so characters outside the ANSI code page survive. argc and argv serve only when the
 * split fails.
 */
#include "platform/program_arguments.hpp"

#include <windows.h>

#include <shellapi.h>

#include "platform/win/spawn_win.hpp"

namespace tavrix::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {  // no memory: the narrow form is all there is
    std::vector<std::string> out;
    // A null entry becomes an empty string, so later arguments keep their positions.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return out;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win::to_utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace tavrix::platform
