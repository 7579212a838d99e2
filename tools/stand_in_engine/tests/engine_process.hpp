// Runs the engine executable as a child process and follows its output line by line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Spawns a child with both output streams piped back and turns what it prints into two growing
// lists of lines. One reader thread per stream appends lines under `mu_` and signals `cv_`;
// callers sleep on `cv_` until a matching line or the end of the output arrives. The exit status
// takes a separate path: `wait()` reaps the child once and caches the result. Output and exit are
// independent, so lines can still be searched after the child has been reaped.
extern char** environ;

namespace tavrix::test {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit with a code
  int code = -1;
  int signal = 0;  // terminating signal when !exited
};

class EngineProcess {
 public:
  // Lines a run is allowed to take to appear before a test gives up (a guard against a hang, not
  // a measure of speed).
  static constexpr std::chrono::seconds kPatience{30};

  EngineProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of this child and out of others spawned
    // meanwhile; a stray write end would delay end of file.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_text{TAVRIX_STANDIN_ENGINE_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the strings are all in place, since a growing vector moves
    // them.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TAVRIX_STANDIN_", 15) == 0) continue;  // only what the test asks for
      env_text.emplace_back(*e);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; with one still open, `read` would never report
    // the end.
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd, out_lines_, out_done_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_lines(fd, err_lines_, err_done_); });
  }

  ~EngineProcess() {
    // A reaped pid may already belong to another process, so the kill is skipped then. Killing
    // before joining ends the output the readers block on.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // The reader threads hold `this` and references to members, so the object must stay where it is.
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Blocks without a time limit; `kPatience` does not apply here.
  ExitStatus wait() {
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (WIFEXITED(status)) {
        status_ = ExitStatus{true, WEXITSTATUS(status), 0};
      } else if (WIFSIGNALED(status)) {
        status_ = ExitStatus{false, -1, WTERMSIG(status)};
      }
    }
    return status_;
  }

  // The first standard-error line at or after `from` that contains `needle`; empty when the
  // output ends (or the patience runs out) first. `index` receives its position.
  std::optional<std::string> wait_for_err(const std::string& needle, std::size_t from = 0, std::size_t* index = nullptr) {
    return wait_for(err_lines_, err_done_, needle, from, index);
  }
  std::vector<std::string> err_lines() {
    std::lock_guard lock(mu_);
    return err_lines_;
  }
  // Waits for both output streams to end (the child has exited or closed them).
  std::pair<std::string, std::string> wait_for_output() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_done_ && err_done_; });
    auto join = [](const std::vector<std::string>& lines) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      return all;
    };
    // Each line gets its newline back, even a last one that was printed without it.
    return {join(out_lines_), join(err_lines_)};
  }

 private:
  void read_lines(int fd, std::vector<std::string>& lines, bool& done) {
    // Holds an unfinished line between reads: "ab\ncd" and then "e\n" give "ab" and "cde".
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines.push_back(pending.substr(0, nl));
        }
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // A last line without a newline still counts, and it is stored under the same lock as `done`,
    // so no waiter sees the end without it.
    if (!pending.empty()) lines.push_back(pending);
    done = true;
    cv_.notify_all();
  }

  std::optional<std::string> wait_for(std::vector<std::string>& lines, bool& done, const std::string& needle,
                                      std::size_t from, std::size_t* index) {
    std::unique_lock lock(mu_);
    // Survives wake-ups, so each line is searched once however often the predicate runs.
    std::size_t next = from;
    auto found = [&]() -> bool {
      for (; next < lines.size(); ++next) {
        if (lines[next].find(needle) != std::string::npos) return true;
      }
      return done;
    };
    cv_.wait_for(lock, kPatience, found);
    // Also tells a match from the end of output or a timeout, which leave `next` past the last
    // line.
    if (next < lines.size()) {
      if (index != nullptr) *index = next;
      return lines[next];
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  // Guards the line lists and the done flags, which the reader threads share with the callers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
  bool out_done_ = false;
  bool err_done_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace tavrix::test
