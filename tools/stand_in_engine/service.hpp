// The engine's three verbs.
#pragma once

#include <string>
#include <vector>

namespace tavrix::standin {

struct CommandOptions {
  std::string config_path = "config.json";
  std::string directory;
  bool disable_color = false;
  bool name_only = false;  // version -n
};

int version_command(const CommandOptions& options);
int check_command(const CommandOptions& options);
int run_command(const CommandOptions& options);

// Parses the command line and runs the verb; answers the exit code.
int engine_main(const std::vector<std::string>& args);

}  // namespace tavrix::standin
