// Stand-in elevation: the program starts directly, with TAVRIX_STANDIN_ELEVATED=1 added to its
// environment, which the stand-ins of the service manager and the registry take for administrator
// rights. The parameter text is split the way a Windows program splits its command line.
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/elevation.hpp"
#include "platform/linux/clean_spawn_linux.hpp"


namespace tavrix::platform {
namespace {

// Splits a parameter text by the rules of the Windows C run time: white space separates items;
// inside or outside quotes 2n backslashes before a quote give n backslashes and the quote opens or
// closes, 2n+1 give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> split_windows_parameters(std::string_view text) {
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string item;
    bool quoted = false;
    while (i < text.size()) {
      const char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < text.size() && text[i] == '\\') ++n, ++i;
        if (i < text.size() && text[i] == '"') {
          item.append(n / 2, '\\');
          if (n % 2 == 1) {
            item.push_back('"');
            ++i;
          }
        } else {
          item.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          item.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      item.push_back(c);
      ++i;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

util::Result<std::optional<std::uint32_t>> run_elevated(const std::string& program,
                                                        const std::string& parameters) {
  // The system takes both as C strings: a NUL would end them early.
  if (program.find('\0') != std::string::npos || parameters.find('\0') != std::string::npos) {
    return util::error("ShellExecuteExW failed: the command line contains a NUL character");
  }
  const char* mode = std::getenv("TAVRIX_STANDIN_ELEVATION");
  if (mode && std::string_view(mode) == "decline") {
    return util::error("ShellExecuteExW failed: The operation was canceled by the user.");
  }
  const auto spawned = linux_spawn::spawn_clean(program, split_windows_parameters(parameters),
                                                {.set_env = {{"TAVRIX_STANDIN_ELEVATED", "1"}}});
  if (spawned.error != 0) return util::error(std::string("ShellExecuteExW failed: ") + std::strerror(spawned.error));
  const pid_t pid = spawned.pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return util::error(std::string("WaitForSingleObject returned WAIT_EVENT(") +
                         std::to_string(errno) + ")");
    }
  }
  if (WIFEXITED(status)) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  // A program ended by a signal: Windows would report the code given to TerminateProcess; the
  // signal number with the high bit stands in for it.
  return std::optional<std::uint32_t>(0x80000000u | static_cast<std::uint32_t>(WTERMSIG(status)));
}

bool running_elevated() {
  const char* mark = std::getenv("TAVRIX_STANDIN_ELEVATED");
  return mark && std::string_view(mark) == "1";
}

}  // namespace tavrix::platform
