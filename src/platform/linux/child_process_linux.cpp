// Children started with Boost.Process v2 and followed by one thread each, which polls the two
// output pipes and a pidfd of the child: the pidfd turns readable when the child ends, so the end
// is seen even while a descendant still holds the pipes open.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.hpp"

namespace tavrix::platform {
namespace {

namespace bp = boost::process::v2;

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

}  // namespace

util::Result<std::shared_ptr<ChildProcess>> spawn_child(const ChildSpec& spec, ChildSink sink) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return util::error(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    auto e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return util::error(errno_text(e));
  }
  auto state = std::make_shared<State>();
  {
    boost::asio::io_context ctx;
    try {
      bp::process proc(ctx, spec.program, spec.args, bp::process_stdio{nullptr, out[1], err[1]});
      state->pid = proc.id();
      proc.detach();
    } catch (const boost::system::system_error& e) {
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      return util::error(e.code().message());
    }
  }
  ::close(out[1]);
  ::close(err[1]);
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
