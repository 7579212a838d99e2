// Children started with fork and exec and followed by one thread each, which polls the two
// output pipes and a pidfd of the child: the pidfd turns readable when the child ends, so the end
// is seen even while a descendant still holds the pipes open.
//
// A child holds its three standard streams and nothing else of this process (every other
// descriptor is closed at exec, whatever its close-on-exec flag), and it is killed when this
// process dies (PR_SET_PDEATHSIG). That signal follows the thread that forked, not the process,
// so every fork is made on one thread that lives as long as the process.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.hpp"

namespace tavrix::platform {
namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Splits a pipe's bytes into lines.
struct LineReader {
  int fd = -1;
  ChildEvent::Kind kind;
  std::string pending;

  template <class Emit>
  void feed(const char* data, std::size_t n, Emit&& emit) {
    pending.append(data, n);
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      auto end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      emit(ChildEvent{kind, pending.substr(start, end - start), {}, {}});
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  template <class Emit>
  void flush(Emit&& emit) {
    if (pending.empty()) return;
    if (pending.back() == '\r') pending.pop_back();
    emit(ChildEvent{kind, std::move(pending), {}, {}});
    pending.clear();
  }
  // Reads what is there now. Answers false once the pipe has ended (or failed).
  template <class Emit>
  bool drain(Emit&& emit) {
    char buf[65536];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        feed(buf, static_cast<std::size_t>(n), emit);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) emit(ChildEvent{ChildEvent::Kind::Error, "read failed: " + errno_text(errno), {}, {}});
      flush(emit);
      ::close(fd);
      fd = -1;
      return false;
    }
  }
};

struct State {
  std::mutex mu;
  pid_t pid = 0;
  int pidfd = -1;
  bool reaped = false;
  bool killed = false;
  std::optional<int> code;
};

class LinuxChild : public ChildProcess {
 public:
  explicit LinuxChild(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(s_->pid); }

  util::Status kill() override {
    std::lock_guard lock(s_->mu);
    // Reaping happens under this lock, so the id still names our child here.
    if (s_->reaped) return util::error("the process has already ended");
    s_->killed = true;
    if (::kill(s_->pid, SIGKILL) != 0) return util::error(errno_text(errno));
    return {};
  }

  util::Status request_reload() override {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return util::error("the process has already ended");
    if (::kill(s_->pid, SIGHUP) != 0) return util::error(errno_text(errno));
    return {};
  }

  Status status() const override {
    std::lock_guard lock(s_->mu);
    return {s_->reaped, s_->code};
  }

 private:
  std::shared_ptr<State> s_;
};

// Reaps the child if it has ended; answers the Terminated event then.
std::optional<ChildEvent> try_reap(State& s) {
  std::lock_guard lock(s.mu);
  if (s.reaped) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  s.reaped = true;
  auto end = ChildEvent::terminated(std::nullopt, std::nullopt);  // r < 0: collected elsewhere
  if (r > 0 && WIFEXITED(status)) {
    end.code = WEXITSTATUS(status);
  } else if (r > 0 && WIFSIGNALED(status)) {
    if (s.killed && WTERMSIG(status) == SIGKILL) {
      end.code = 1;
    } else {
      end.signal = WTERMSIG(status);
    }
  }
  s.code = end.code;
  return end;
}

void follow(std::shared_ptr<State> s, LineReader out, LineReader err, ChildSink sink) {
  auto emit = [&sink](ChildEvent e) { sink(std::move(e)); };
  bool ended = false;
  while (out.fd >= 0 || err.fd >= 0 || !ended) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out.fd >= 0) { out_i = static_cast<int>(n); fds[n++] = {out.fd, POLLIN, 0}; }
    if (err.fd >= 0) { err_i = static_cast<int>(n); fds[n++] = {err.fd, POLLIN, 0}; }
    if (!ended && s->pidfd >= 0) { pid_i = static_cast<int>(n); fds[n++] = {s->pidfd, POLLIN, 0}; }
    // Without a pidfd the end is looked for every 50 ms.
    int timeout = (!ended && s->pidfd < 0) ? 50 : -1;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      emit(ChildEvent{ChildEvent::Kind::Error, "poll failed: " + errno_text(errno), {}, {}});
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0) out.drain(emit);
    if (err_i >= 0 && fds[err_i].revents != 0) err.drain(emit);
    if (!ended && (pid_i < 0 || fds[pid_i].revents != 0)) {
      if (auto end = try_reap(*s)) {
        ended = true;
        // What the child wrote before it ended is in the pipes now: deliver it first.
        if (out.fd >= 0 && out.drain(emit)) out.flush(emit);
        if (err.fd >= 0 && err.drain(emit)) err.flush(emit);
        emit(std::move(*end));
      }
    }
  }
  if (out.fd >= 0) ::close(out.fd);
  if (err.fd >= 0) ::close(err.fd);
  {
    std::lock_guard lock(s->mu);
    if (s->pidfd >= 0) ::close(s->pidfd);
    s->pidfd = -1;
  }
  emit(ChildEvent{ChildEvent::Kind::Closed, {}, {}, {}});
}

// Runs jobs on one thread that is never ended (see the top of this file).
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* self = new ForkThread();  // kept to the end of the process, as its thread
    return *self;
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  ForkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Marks every descriptor from `first` on close-on-exec; only async-signal-safe calls.
void cloexec_from(int first) {
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC (1u << 2)
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 1u << 2) == 0) return;
#endif
  rlimit lim{};
  int last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576)
    last = static_cast<int>(lim.rlim_cur);
  for (int fd = first; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void report_and_exit(int report, int e) {
  (void)::write(report, &e, sizeof e);
  ::_exit(127);
}

// In the child between fork and exec: nothing but async-signal-safe calls. A failure is written
// to `report` as the errno and the child ends.
[[noreturn]] void exec_child(pid_t parent, const char* program, char* const* argv, const char* dir, int out_w,
                             int err_w, int report) {
  auto fail = [report](int e) { report_and_exit(report, e); };
  // Die with this process; if it died already, before the request was made, end now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // Handlers end at exec, ignored signals and the mask would not: the child starts clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A group of its own: Ctrl-C in a terminal reaches the application, whose quit routine clears
  // the proxy before it stops the engine, and not the engine first.
  (void)::setpgid(0, 0);

  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail(errno);
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
  cloexec_from(3);
  if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
  ::execv(program, argv);
  report_and_exit(report, errno);
}

}  // namespace

util::Result<std::shared_ptr<ChildProcess>> spawn_child(const ChildSpec& spec, ChildSink sink) {
  int out[2];
  int err[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return util::error(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    auto e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return util::error(errno_text(e));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    auto e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return util::error(errno_text(e));
  }
  // Everything the child needs is made before the fork: it may not allocate.
  const std::string program = spec.program.string();
  std::vector<std::string> words;
  words.reserve(spec.args.size() + 1);
  words.push_back(program);
  for (const auto& a : spec.args) words.push_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string dir = spec.working_dir.string();

  const pid_t parent = ::getpid();
  const auto [pid, fork_errno] = ForkThread::instance().run([&]() -> std::pair<pid_t, int> {
    pid_t p = ::fork();
    if (p == 0) exec_child(parent, program.c_str(), argv.data(), dir.empty() ? nullptr : dir.c_str(), out[1], err[1],
                           report[1]);
    return {p, p < 0 ? errno : 0};
  });
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  auto fail = [&](int e) {
    for (int fd : {out[0], err[0], report[0]}) ::close(fd);
    return util::error(errno_text(e));
  };
  if (pid < 0) return fail(fork_errno);
  // The report pipe closes at a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(child_errno);
  }
  ::close(report[0]);

  auto state = std::make_shared<State>();
  state->pid = pid;
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  state->pidfd = open_pidfd(state->pid);
  if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);

  std::thread(follow, state, LineReader{out[0], ChildEvent::Kind::Stdout, {}},
              LineReader{err[0], ChildEvent::Kind::Stderr, {}}, std::move(sink))
      .detach();
  return std::shared_ptr<ChildProcess>(std::make_shared<LinuxChild>(std::move(state)));
}

std::filesystem::path executable_path(const std::filesystem::path& dir, const std::string& name) {
  return dir / name;
}

}  // namespace tavrix::platform
