// Stand-in DNS resolvers on loopback UDP sockets for tests. Each answers every datagram it gets
// according to its behaviour: a proper reply with an A record, a reply with another ID, a reply
// to another question, a datagram without the response bit, a short datagram, a reply without
// answers, silence, or a forged reply (another ID and question, answer 203.0.113.66) followed
// 30 ms later by the proper one; optionally after a delay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {

enum class DnsBehaviour { Answer, WrongId, WrongQuestion, NotAResponse, Short, NoAnswers, Silent, ForgedFirst };

struct DnsStandIn {
  std::string address;  // 127.0.0.x
  DnsBehaviour behaviour = DnsBehaviour::Answer;
  std::chrono::milliseconds delay{0};
  std::array<std::uint8_t, 4> answer{127, 0, 0, 1};
};

class LoopbackDnsServer {
 public:
  // Binds to `spec.address` on `port` (0: any free port). Throws when the port is taken.
  LoopbackDnsServer(DnsStandIn spec, std::uint16_t port) : spec_(std::move(spec)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, spec_.address.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      throw std::runtime_error("port taken");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackDnsServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  int datagrams() const { return received_.load(); }
  // The last query received (empty when none).
  std::vector<std::uint8_t> last_query() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void loop() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::vector<std::uint8_t> q(buf, buf + n);
      {
        std::lock_guard lock(mu_);
        last_ = q;
      }
      ++received_;
      if (spec_.delay.count() > 0) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, spec_.delay, [this] { return stopping_; })) return;
      }
      if (spec_.behaviour == DnsBehaviour::ForgedFirst) {
        std::vector<std::uint8_t> forged = make_reply(q, DnsBehaviour::WrongId, {203, 0, 113, 66});
        if (forged.size() > 13) forged[13] = forged[13] == 'x' ? 'y' : 'x';  // and another question
        ::sendto(fd_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(30), [this] { return stopping_; })) return;
      }
      std::vector<std::uint8_t> reply = make_reply(q, spec_.behaviour, spec_.answer);
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  static std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& q, DnsBehaviour behaviour,
                                              const std::array<std::uint8_t, 4>& address) {
    if (behaviour == DnsBehaviour::Silent || q.size() < 12) return {};
    if (behaviour == DnsBehaviour::Short) return {q[0], q[1], 0x81, 0x80};
    std::vector<std::uint8_t> r = q;
    r[2] = behaviour == DnsBehaviour::NotAResponse ? 0x01 : 0x81;
    r[3] = 0x80;
    if (behaviour == DnsBehaviour::WrongId) r[0] ^= 0xFF;
    if (behaviour == DnsBehaviour::WrongQuestion && r.size() > 13) r[13] = r[13] == 'x' ? 'y' : 'x';
    if (behaviour == DnsBehaviour::NoAnswers) return r;
    r[7] = 1;  // ANCOUNT
    const std::uint8_t answer[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04};
    r.insert(r.end(), std::begin(answer), std::end(answer));
    r.insert(r.end(), address.begin(), address.end());
    return r;
  }

  DnsStandIn spec_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::uint8_t> last_;
  std::thread thread_;
};

// Several stand-ins that share one port (distinct 127.0.0.x addresses), since the race asks every
// resolver on the same port.
class DnsStandInGroup {
 public:
  explicit DnsStandInGroup(const std::vector<DnsStandIn>& specs) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      servers_.clear();
      try {
        std::uint16_t port = 0;
        for (const auto& s : specs) {
          servers_.push_back(std::make_unique<LoopbackDnsServer>(s, port));
          port = servers_.back()->port();
        }
        port_ = port;
        return;
      } catch (const std::runtime_error&) {
      }
    }
    throw std::runtime_error("no common free port");
  }
  std::uint16_t port() const { return port_; }
  LoopbackDnsServer& at(std::size_t i) { return *servers_.at(i); }
  int total_datagrams() const {
    int n = 0;
    for (auto& s : servers_) n += s->datagrams();
    return n;
  }

 private:
  std::vector<std::unique_ptr<LoopbackDnsServer>> servers_;
  std::uint16_t port_ = 0;
};

}  // namespace tavrix::test
