// The process entry's first decision: the elevated helper personality or the application.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrix::app {

inline constexpr char kHelperFlag[] = "--tavrix-tun-helper";

// args: the command line without the program name. When an argument equals the helper flag
// (whole argument, case-sensitive), answers the arguments behind the first such flag.
std::optional<std::vector<std::string>> helper_mode_args(const std::vector<std::string>& args);

// The elevated helper personality; answers the process exit code.
int run_tun_helper(const std::vector<std::string>& args);

// The desktop application; answers the process exit code. `args`: the command line as UTF-8, the
// program's name first (argc and argv go to Qt only).
int run(int& argc, char** argv, const std::vector<std::string>& args);

}  // namespace tavrix::app
