/*
 * Turns kernel network changes and logind's D-Bus signals into lifecycle events on a channel.
 * start makes an eventfd and the netlink sockets, then runs up to two threads. One re-evaluates
 * the default route after rtnetlink notifications; the other follows sleep and shutdown signals
 * and holds a shutdown delay lock until the receiver answers or a time limit passes. Both send
 * through one mutex-guarded sender and wait on their own descriptor together with the eventfd,
 * which stop signals before it joins them.
 */
#include "platform/linux/lifecycle_monitor_linux.hpp"

#include <dbus/dbus.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"

namespace tavrix::platform {
namespace {

using Kind = LifecycleEvent::Kind;

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

class Fd {
 public:
  // Sole owner of a descriptor, with -1 for none. Moving leaves -1 in the source, so each
  // descriptor is closed once.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int e) { return std::system_category().message(e); }

// The event sender shared by the monitor's threads; the channel closes when the last thread that
// holds it has ended.
struct SenderBox {
  explicit SenderBox(LifecycleEventSender s) : sender(std::move(s)) {}
  // Serialises the connectivity and logind threads, which share this sender.
  std::mutex mu;
  LifecycleEventSender sender;
  bool send(LifecycleEvent e) {
    std::lock_guard lock(mu);
    return sender.send(std::move(e));
  }
};

// --- rtnetlink ---------------------------------------------------------------------------------

// NLMSG_DATA without its C cast.
template <class T>
const T* message_payload(const nlmsghdr* h) {
  // The payload starts after the aligned header. The pointer leads into the receive buffer, so it
  // holds only until the next recv overwrites that.
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
}

// With groups 0 the socket gets no multicast notifications and suits dump requests; with group
// bits set it receives the kernel's change messages. Keeping the two uses on separate sockets
// stops notifications from mixing with dump answers.
util::Result<Fd> open_netlink(std::uint32_t groups) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return util::error(fmt::format("netlink socket: {}", errno_text(errno)));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return util::error(fmt::format("netlink bind: {}", errno_text(errno)));
  return fd;
}

// Sends a dump request and hands each answered message to on_message.
util::Status netlink_dump(int fd, std::uint16_t type, const void* payload, std::size_t payload_len,
                          const std::function<void(const nlmsghdr&)>& on_message) {
  // Shared by all calls, so a late answer to an earlier request is told apart by its number and
  // skipped below.
  static std::atomic<std::uint32_t> seq{1};
  std::vector<char> req(NLMSG_SPACE(payload_len), 0);
  auto* h = reinterpret_cast<nlmsghdr*>(req.data());
  // The length field excludes trailing padding, while the buffer includes it. For a 12-byte rtmsg
  // both come to 28 with the 16-byte header.
  h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload_len));
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->nlmsg_seq = seq.fetch_add(1);
  std::memcpy(req.data() + NLMSG_HDRLEN, payload, payload_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.data(), h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return util::error(fmt::format("netlink send: {}", errno_text(errno)));
  std::vector<char> buf(64 * 1024);
  // A dump may span several datagrams, each with several messages, so only the DONE message, an
  // ERROR message or a failed receive ends it.
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::error(fmt::format("netlink receive: {}", errno_text(errno)));
    }
    auto len = static_cast<unsigned int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
      if (m->nlmsg_seq != h->nlmsg_seq) continue;
      if (m->nlmsg_type == NLMSG_DONE) return {};
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* e = message_payload<nlmsgerr>(m);
        // The kernel sends a negative errno: -13 is turned into 13, EACCES.
        return util::error(fmt::format("netlink dump: {}", errno_text(-e->error)));
      }
      on_message(*m);
    }
  }
}

// True when the main table has a unicast default route, IPv4 or IPv6, through a usable interface.
// Routes name interfaces only by index, so the links are dumped first to give the route callback
// their flags.
util::Result<bool> has_default_route(int fd) {
  std::map<int, unsigned> link_flags;
  ifinfomsg link_req{};
  link_req.ifi_family = AF_UNSPEC;
  auto links = netlink_dump(fd, RTM_GETLINK, &link_req, sizeof link_req, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = message_payload<ifinfomsg>(&m);
    link_flags[ifi->ifi_index] = ifi->ifi_flags;
  });
  if (!links) return util::error(links.error());

  const auto usable = [&](int index) {
    auto it = link_flags.find(index);
    if (it == link_flags.end()) return false;
    const unsigned f = it->second;
    // IFF_UP is the administrative setting and IFF_RUNNING the operational state; an interface
    // with its cable unplugged can have the first without the second. An index absent from the
    // link dump counts as unusable.
    return (f & IFF_UP) != 0 && (f & IFF_RUNNING) != 0 && (f & IFF_LOOPBACK) == 0;
  };
  bool found = false;
  rtmsg route_req{};
  route_req.rtm_family = AF_UNSPEC;
  auto routes = netlink_dump(fd, RTM_GETROUTE, &route_req, sizeof route_req, [&](const nlmsghdr& m) {
    // After a match the remaining messages are still read and ignored, so that the dump is drained
    // to its end and the socket is ready for the next request.
    if (m.nlmsg_type != RTM_NEWROUTE || found) return;
    const auto* r = message_payload<rtmsg>(&m);
    if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
    // This header field has 8 bits; a table number such as 1000 fits only in the RTA_TABLE
    // attribute, which replaces the value below.
    std::uint32_t table = r->rtm_table;
    std::vector<int> out_interfaces;
    auto len = static_cast<int>(RTM_PAYLOAD(&m));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        std::memcpy(&table, RTA_DATA(a), sizeof table);
      } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
        int oif = 0;
        std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        out_interfaces.push_back(oif);
      } else if (a->rta_type == RTA_MULTIPATH) {
        auto remaining = static_cast<int>(RTA_PAYLOAD(a));
        // Each next hop of a multipath route has its own interface. The remaining length is
        // reduced before nh advances, because it needs the current entry's length: two 16-byte
        // entries take it from 32 to 16 to 0, which ends the loop.
        for (auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a)); RTNH_OK(nh, remaining);
             remaining -= static_cast<int>(NLMSG_ALIGN(nh->rtnh_len)), nh = RTNH_NEXT(nh)) {
          out_interfaces.push_back(nh->rtnh_ifindex);
        }
      }
    }
    // Checked only after all attributes are read, since RTA_TABLE may have changed the number.
    // Defaults in other policy routing tables do not count.
    if (table != RT_TABLE_MAIN) return;
    for (int oif : out_interfaces) {
      // One usable next hop is enough for a multipath route.
      if (usable(oif)) found = true;
    }
  });
  if (!routes) return util::error(routes.error());
  return found;
}

// --- D-Bus helpers -----------------------------------------------------------------------------

struct DBusErrorGuard {
  // libdbus wants an error initialised before use and unset when passed to a call. A guard may
  // therefore serve several calls only as long as none has failed, which is why logind_loop
  // returns once one is set.
  DBusError e;
  DBusErrorGuard() { dbus_error_init(&e); }
  ~DBusErrorGuard() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e) != 0; }
  std::string text() const { return set() ? fmt::format("{}: {}", e.name, e.message) : std::string("unknown error"); }
};

struct MessagePtr {
  // Holds one reference, released at scope exit; null is allowed, so a failed call's reply can be
  // wrapped directly and tested afterwards.
  DBusMessage* m = nullptr;
  explicit MessagePtr(DBusMessage* msg) : m(msg) {}
  MessagePtr(const MessagePtr&) = delete;
  MessagePtr& operator=(const MessagePtr&) = delete;
  ~MessagePtr() {
    if (m) dbus_message_unref(m);
  }
};

// The unique name that owns logind's well-known name; empty when nobody does.
std::string logind_owner(DBusConnection* c) {
  MessagePtr call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetNameOwner"));
  if (!call.m) return {};
  const char* name = kLogindName;
  dbus_message_append_args(call.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusErrorGuard err;
  // Blocks the calling thread for up to 5 seconds, during which it does not look at the stop
  // eventfd.
  MessagePtr reply(dbus_connection_send_with_reply_and_block(c, call.m, 5000, &err.e));
  if (!reply.m) return {};
  const char* owner = nullptr;
  if (!dbus_message_get_args(reply.m, &err.e, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) || owner == nullptr) return {};
  // owner points into the reply; the returned string copies it before the reply is released.
  return owner;
}

// A shutdown delay lock: logind waits for this file descriptor to be closed (at most its own
// InhibitDelayMaxSec) before it goes on with a power-off or reboot.
util::Result<Fd> take_shutdown_inhibitor(DBusConnection* c, const std::string& who) {
  MessagePtr call(dbus_message_new_method_call(kLogindName, kLogindPath, kLogindManager, "Inhibit"));
  if (!call.m) return util::error("out of memory");
  const char* what = "shutdown";
  const char* w = who.c_str();
  const char* why = "Clearing the system proxy before the session ends";
  const char* mode = "delay";
  dbus_message_append_args(call.m, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &w, DBUS_TYPE_STRING, &why,
                           DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
  DBusErrorGuard err;
  MessagePtr reply(dbus_connection_send_with_reply_and_block(c, call.m, 5000, &err.e));
  if (!reply.m) return util::error(err.text());
  int fd = -1;
  if (!dbus_message_get_args(reply.m, &err.e, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) return util::error(err.text());
  // libdbus hands out a duplicate of the descriptor, so releasing the reply does not end the lock.
  // It lasts until this Fd is closed.
  return Fd(fd);
}

struct ConnectionPtr {
  // Meant for private connections only: libdbus requires those to be closed before the last
  // reference goes, and forbids closing shared ones.
  DBusConnection* c = nullptr;
  ConnectionPtr() = default;
  ConnectionPtr(const ConnectionPtr&) = delete;
  ConnectionPtr& operator=(const ConnectionPtr&) = delete;
  ~ConnectionPtr() {
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
};

// --- the monitor -------------------------------------------------------------------------------

class LinuxLifecycleMonitor final : public LifecycleMonitor {
 public:
  LinuxLifecycleMonitor(LinuxLifecycleOptions options, LifecycleEventSender sender)
      : options_(std::move(options)), box_(std::make_shared<SenderBox>(std::move(sender))) {}

  ~LinuxLifecycleMonitor() override { stop(); }

  // Call once per object: the end of a successful start gives up box_, which a second start would
  // need. A failure to open the netlink sockets is only a diagnostic and leaves logind watching in
  // place; a missing eventfd or a thread that cannot be created fails the start.
  util::Status start() {
    stop_fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_.valid()) return util::error(fmt::format("eventfd: {}", errno_text(errno)));
    // The sockets are made here, in the caller's network namespace.
    Fd events, query;
    std::string netlink_error;
    if (options_.watch_connectivity) {
      auto e = open_netlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                            RTMGRP_IPV6_ROUTE);
      auto q = open_netlink(0);
      // Both sockets or neither: notifications are of no use without a socket to query the routes
      // on.
      if (e && q) {
        events = std::move(*e);
        query = std::move(*q);
      } else {
        netlink_error = !e ? e.error() : q.error();
      }
    }
    try {
      if (options_.watch_connectivity) {
        if (events.valid()) {
          // The thread owns both sockets and a share of the sender, but uses this unguarded, so
          // the object must outlive it; the destructor's stop sees to that.
          threads_.emplace_back([this, box = box_, ev = std::move(events), q = std::move(query)]() mutable {
            connectivity_loop(*box, ev, q);
          });
        } else {
          diagnostic(fmt::format("network connectivity monitoring unavailable ({})", netlink_error));
        }
      }
      if (options_.watch_logind) {
        threads_.emplace_back([this, box = box_] { logind_loop(*box); });
      }
    } catch (const std::system_error& e) {
      // The connectivity thread may already be running when the second one fails to start; it has
      // to be joined before returning.
      stop();
      return util::error(e.what());
    }
    box_.reset();  // the threads hold it now
    return {};
  }

  // The eventfd is written but never read, so it stays readable and wakes both threads, including
  // one that reaches its wait later. A repeated call finds no threads left to join. It must not be
  // called from a monitor thread, for instance inside the diagnostics callback, as that thread
  // would join itself.
  void stop() override {
    if (stop_fd_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_.get(), &one, sizeof one);
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    box_.reset();
  }

 private:
  // Called from start and from both threads, so a diagnostics callback must cope with concurrent
  // calls.
  void diagnostic(const std::string& text) const {
    if (options_.common.diagnostics) {
      options_.common.diagnostics(text);
    } else {
      util::log::stderr_line(fmt::format("tavrix_lifecycle: {}", text));
    }
  }

  // Waits until fd is readable or stop is asked; false on stop.
  bool wait_readable(int fd) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Stop is tested first and wins when both are ready. An error or hang-up on fd also returns
      // true, leaving the caller to discover it on its next read.
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  void connectivity_loop(SenderBox& box, Fd& events, Fd& query) {
    diagnostic("network connectivity monitoring active (rtnetlink routes and addresses)");
    std::optional<bool> last;  // unreported until the first evaluation
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // The event socket was subscribed in start, before this first evaluation, so a change made
      // during the check is queued and brings another round.
      auto up = has_default_route(query.get());
      if (!up) {
        diagnostic(fmt::format("network connectivity check failed: {}", up.error()));
      } else if (!last || *last != *up) {
        last = *up;
        box.send(LifecycleEvent::of(*up ? Kind::NetworkUp : Kind::NetworkDown));
      }
      if (!wait_readable(events.get())) return;
      // Several notifications usually come together: take all of them, then evaluate once.
      for (;;) {
        // Contents are discarded, since the routes are queried afresh; the loop ends when the
        // queue is empty and recv reports EAGAIN.
        const auto n = ::recv(events.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) continue;
        if (errno == EINTR || errno == ENOBUFS) continue;  // ENOBUFS: some were lost, look again
        break;
      }
    }
  }

  void logind_loop(SenderBox& box) {
    DBusErrorGuard err;
    ConnectionPtr conn;
    if (options_.bus_address.empty()) {
      conn.c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.e);
    } else {
      conn.c = dbus_connection_open_private(options_.bus_address.c_str(), &err.e);
      // A connection opened by address must still register with the bus before it can exchange
      // messages; dbus_bus_get_private has done that itself.
      if (conn.c && !dbus_bus_register(conn.c, &err.e)) {
        dbus_connection_close(conn.c);
        dbus_connection_unref(conn.c);
        conn.c = nullptr;
      }
    }
    if (!conn.c) {
      diagnostic(fmt::format("system D-Bus not available ({}) — suspend, resume and session end are not watched",
                             err.text()));
      return;
    }
    // By default libdbus ends the whole process when a bus connection drops. The loop below
    // reports the loss instead.
    dbus_connection_set_exit_on_disconnect(conn.c, FALSE);
    std::string owner = logind_owner(conn.c);
    if (owner.empty()) {
      diagnostic("logind is not running on the system D-Bus — suspend, resume and session end are not watched");
      return;
    }
    for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
      const auto rule = fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='{}'", kLogindName,
                                    kLogindPath, kLogindManager, member);
      // Passing an error object makes this wait for the bus's reply, so a refused rule is noticed
      // here.
      dbus_bus_add_match(conn.c, rule.c_str(), &err.e);
      if (err.set()) {
        diagnostic(fmt::format("cannot subscribe to logind's {}: {}", member, err.text()));
        return;
      }
    }
    // Taken after the subscriptions, so a shutdown announced while the lock is held reaches this
    // thread. Without the lock the signals are still followed.
    auto inhibitor = take_shutdown_inhibitor(conn.c, options_.who);
    if (!inhibitor) diagnostic(fmt::format("no shutdown delay from logind ({}); session end is not held back", inhibitor.error()));
    Fd lock = inhibitor ? std::move(*inhibitor) : Fd();
    diagnostic("session and power monitoring active (logind PrepareForSleep, PrepareForShutdown)");

    int bus_fd = -1;
    if (!dbus_connection_get_unix_fd(conn.c, &bus_fd)) return;
    for (;;) {
      // Messages already read are handled before the next wait.
      dbus_connection_read_write(conn.c, 0);
      // Blocking calls such as GetNameOwner can move signals from the socket into libdbus's queue,
      // where poll cannot see them. The queue is therefore emptied before each wait.
      while (DBusMessage* raw = dbus_connection_pop_message(conn.c)) {
        MessagePtr m(raw);
        handle_logind_message(box, conn.c, m.m, owner, lock);
      }
      if (!dbus_connection_get_is_connected(conn.c)) {
        diagnostic("the system D-Bus connection was lost — session and power monitoring ended");
        return;
      }
      if (!wait_readable(bus_fd)) return;
    }
  }

  void handle_logind_message(SenderBox& box, DBusConnection* c, DBusMessage* m, std::string& owner, Fd& lock) {
    const bool sleep = dbus_message_is_signal(m, kLogindManager, "PrepareForSleep") != 0;
    const bool shutdown = dbus_message_is_signal(m, kLogindManager, "PrepareForShutdown") != 0;
    if (!sleep && !shutdown) return;
    // Only logind itself may announce these; anyone can send a signal to this connection.
    const char* sender = dbus_message_get_sender(m);
    if (sender == nullptr) return;
    // Signals carry the sender's unique name, such as ":1.7", which changes when logind restarts.
    // On a difference the current owner is looked up once more, and the signal is dropped if it
    // still does not match.
    if (owner != sender) {
      owner = logind_owner(c);  // logind may have been restarted
      if (owner != sender) return;
    }
    DBusErrorGuard err;
    dbus_bool_t start = FALSE;
    if (!dbus_message_get_args(m, &err.e, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) return;
    if (sleep) {
      // logind sends true before sleeping and false after resuming.
      box.send(LifecycleEvent::of(start ? Kind::WillSleep : Kind::DidWake));
      return;
    }
    if (!start) {
      // A shutdown that was called off: hold the next one back again.
      if (!lock.valid()) {
        if (auto again = take_shutdown_inhibitor(c, options_.who)) lock = std::move(*again);
      }
      return;
    }
    // The reply half travels with the event, and this thread waits on the other half until the
    // answer or shutdown_answer_limit. The stop eventfd is not polled meanwhile, so a stop made
    // now can take that long to join.
    auto [reply, waiter] = ShutdownReply::make();
    box.send(LifecycleEvent{Kind::ShuttingDown, std::move(reply)});
    (void)waiter.wait_until(std::chrono::steady_clock::now() + options_.common.shutdown_answer_limit);
    // Closed after the wait whether or not an answer came, so a silent receiver delays the
    // shutdown only up to the limit.
    lock.reset();  // logind goes on
  }

  LinuxLifecycleOptions options_;
  std::shared_ptr<SenderBox> box_;
  Fd stop_fd_;
  std::vector<std::thread> threads_;
};

}  // namespace

// A one-time query on a socket of its own, independent of any running monitor.
util::Result<bool> linux_has_default_route() {
  auto fd = open_netlink(0);
  if (!fd) return util::error(fd.error());
  return has_default_route(fd->get());
}

util::Result<StartedLifecycleMonitor> start_linux_lifecycle_monitor(LinuxLifecycleOptions options) {
  auto [sender, receiver] = make_lifecycle_channel();
  auto monitor = std::make_unique<LinuxLifecycleMonitor>(std::move(options), std::move(sender));
  // On failure the monitor is destroyed on return, and its destructor stops whatever had started.
  if (auto st = monitor->start(); !st) return util::error(st.error());
  return StartedLifecycleMonitor{std::move(monitor), std::move(receiver)};
}

util::Result<StartedLifecycleMonitor> start_lifecycle_monitor(LifecycleMonitorOptions options) {
  LinuxLifecycleOptions linux_options;
  // Only the common part is filled in; the Linux-specific options keep their defaults.
  linux_options.common = std::move(options);
  return start_linux_lifecycle_monitor(std::move(linux_options));
}

}  // namespace tavrix::platform
