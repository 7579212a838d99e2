// Route and address changes from the rtnetlink multicast groups of IPv4 and IPv6 routes and
// addresses, read by one thread per watch.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/route_watch.hpp"

namespace tavrix::platform {

namespace {

// Owns both descriptors and the thread that waits on them. The callback runs on that thread, so it
// must not destroy the watch: the thread would be joining itself.
class LinuxRouteWatch : public RouteWatch {
 public:
  LinuxRouteWatch(int sock, int stop, std::function<void()> on_change)
      : sock_(sock), stop_(stop), on_change_(std::move(on_change)), thread_([this] { run(); }) {}

  // The write wakes poll(), and the join waits out a callback in progress. Only then are the
  // descriptors closed, so the thread never polls a closed or reused number.
  ~LinuxRouteWatch() override {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(sock_);
    ::close(stop_);
  }

 private:
  void run() {
    char buffer[16384];
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked before the socket, so changes still queued at destruction are not
      // reported.
      if (fds[1].revents != 0) return;
      bool changed = false;
      // Everything queued counts as one change; an overrun (ENOBUFS) is a change too.
      for (;;) {
        // MSG_DONTWAIT ends the drain once the queue is empty; a blocking read would leave the
        // thread deaf to stop_. Three queued messages thus give one callback.
        const ssize_t n = ::recv(sock_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (changed) on_change_();
    }
  }

  int sock_;
  int stop_;
  std::function<void()> on_change_;
  // Declared last because members are initialised in this order: run() starts at once and uses the
  // three above.
  std::thread thread_;
};

}  // namespace

util::Result<std::unique_ptr<RouteWatch>> watch_route_changes(std::function<void()> on_change) {
  const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return util::error(std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Changes queue on the socket from the bind on, even before the thread starts.
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first because close() may overwrite errno.
    const int e = errno;
    ::close(sock);
    return util::error(std::strerror(e));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    const int e = errno;
    ::close(sock);
    return util::error(std::strerror(e));
  }
  return std::unique_ptr<RouteWatch>(std::make_unique<LinuxRouteWatch>(sock, stop, std::move(on_change)));
}

}  // namespace tavrix::platform
