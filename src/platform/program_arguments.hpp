// The process's command line as UTF-8 text, the program's name first. Every argument inside the
// program is UTF-8; the conversion from the system's form happens here, once.
//   Linux: argv as given (the system passes bytes; UTF-8 is the convention).
//   Windows: GetCommandLineW split by CommandLineToArgvW and converted from UTF-16, whatever the
//     ANSI code page (argv of main() is in that code page and loses what it cannot hold).
#pragma once

#include <string>
#include <vector>

namespace tavrix::platform {

std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tavrix::platform
