// The process entry's first decision: the elevated helper personality or the application.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrix::app {

inline constexpr char kHelperFlag[] = "--tavrix-tun-helper";

// args: the command line without the program name. When the first argument equals the helper
// flag (whole argument, case-sensitive), answers the arguments behind it. The flag anywhere else
// does not count: the elevated run always puts it first, and a command line that some other
// program built around a link or a document (the flag among other arguments) must not reach the
// elevated verbs.
std::optional<std::vector<std::string>> helper_mode_args(const std::vector<std::string>& args);

// The elevated helper personality; answers the process exit code.
int run_tun_helper(const std::vector<std::string>& args);

// The desktop application; answers the process exit code. `args`: the command line as UTF-8, the
// program's name first (argc and argv go to Qt only).
int run(int& argc, char** argv, const std::vector<std::string>& args);

}  // namespace tavrix::app
