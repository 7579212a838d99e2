// A real process that listens on a loopback TCP port: a forked child of the test, which either
// opens its own listener on 127.0.0.1 (port chosen by the system) or keeps one it inherited. It
// sits idle until it is killed; the destructor kills and reaps it if the test did not.
// Linux only. The child calls only async-signal-safe functions, so forking a threaded test is safe.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrix::test {

class ListeningChild {
 public:
  // A child with its own listener on 127.0.0.1.
  ListeningChild() : ListeningChild(-1) {}

  // A child that keeps `inherited_fd` (a listening socket of the test) open; port() is then 0.
  explicit ListeningChild(int inherited_fd) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Keep only the pipe and the inherited listener: other sockets of the test stay the test's.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != fds[1] && fd != inherited_fd) ::close(fd);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::uint16_t port = 0;
      if (inherited_fd < 0) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, SOMAXCONN) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
          ::_exit(3);
        port = ntohs(a.sin_port);
      }
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid_ > 0) {
      std::uint16_t port = 0;
      if (::read(fds[0], &port, sizeof port) == sizeof port) {
        port_ = port;
        ready_ = true;
      }
    }
    ::close(fds[0]);
  }
  ~ListeningChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Waits for the child to end and answers the signal that ended it (0 for a normal exit).
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  bool reaped_ = false;
};

// A listening socket of the calling process on loopback (IPv4 or IPv6), closed on destruction.
class OwnListener {
 public:
  explicit OwnListener(bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, SOMAXCONN) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return;
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~OwnListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on now, for a server the test starts later. It is drawn
// below the system's ephemeral range, so the outgoing connections of tests running beside this one
// cannot take it as their local port in the meantime.
inline std::uint16_t unused_port() {
  static std::atomic<unsigned> seed{static_cast<unsigned>(::getpid()) * 2654435761u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    unsigned x = seed.fetch_add(7919u) * 2654435761u;
    auto port = static_cast<std::uint16_t>(20000 + (x >> 8) % 12000);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

}  // namespace tavrix::test
