// In-memory system proxy for tests: keeps the LAN settings, per-connection settings and the phone
// book, records every call in order, and fails chosen operations on request.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_proxy.hpp"

namespace tavrix::test {

// Holds proxy settings in a map keyed by connection, with nullopt standing for the LAN, so what is
// written through the interface is what later reads and stored() give back. Each interface call
// follows one order under the mutex: log the call, look for a failure the test asked for, then
// read or change the state. Setup methods such as set_lan and add_dial_up_entry change the state
// without leaving a trace in the log.
class FakeSystemProxy final : public platform::SystemProxy {
 public:
  enum class Op { ReadLan, Write, AnnounceChanged, Refresh, DialUpEntries };

  // For a Write a null connection means the LAN, while for other operations it is only a filler,
  // so look at `op` first.
  struct Call {
    Op op;
    platform::ConnectionName connection;          // Write only
    platform::ConnectionProxyWrite options;       // Write only
  };

  // Every later call of op fails with message (until clear_failures).
  void fail(Op op, std::string message) {
    std::lock_guard lock(mu_);
    failures_[op] = std::move(message);
  }
  // Writes to that connection fail with message; other connections are written.
  void fail_write_to(const platform::ConnectionName& connection, std::string message) {
    std::lock_guard lock(mu_);
    write_failures_[connection] = std::move(message);
  }
  // Drops both kinds of failure, but keeps the stored settings and the call log.
  void clear_failures() {
    std::lock_guard lock(mu_);
    failures_.clear();
    write_failures_.clear();
  }

  void set_lan(platform::ConnectionProxySettings s) {
    std::lock_guard lock(mu_);
    // Replaces the LAN settings as a whole, where a write through the interface can leave some
    // fields as they were.
    connections_[std::nullopt] = std::move(s);
  }
  void add_dial_up_entry(std::string name) {
    std::lock_guard lock(mu_);
    phone_book_.push_back(std::move(name));
  }

  // What is stored for a connection (a fresh connection when nothing was written).
  platform::ConnectionProxySettings stored(const platform::ConnectionName& connection) const {
    std::lock_guard lock(mu_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? platform::ConnectionProxySettings{} : it->second;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The writes only, in order.
  std::vector<Call> writes() const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.op == Op::Write) out.push_back(c);
    return out;
  }

  util::Result<platform::ConnectionProxySettings> read_lan_settings() override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::ReadLan, std::nullopt, {}});
    if (auto f = failure(Op::ReadLan)) return util::error(*f);
    auto it = connections_.find(std::nullopt);
    // With nothing set or written for the LAN, the answer is default settings, not an error.
    return it == connections_.end() ? platform::ConnectionProxySettings{} : it->second;
  }

  util::Status write_connection_options(const platform::ConnectionName& connection,
                                        const platform::ConnectionProxyWrite& options) override {
    std::lock_guard lock(mu_);
    // Logged before the failure checks, so a failed write appears in writes() although stored() is
    // unchanged.
    calls_.push_back({Op::Write, connection, options});
    // A failure set for Op::Write hits every connection and its message wins over one set for this
    // connection alone.
    if (auto f = failure(Op::Write)) return util::error(*f);
    if (auto it = write_failures_.find(connection); it != write_failures_.end())
      return util::error(it->second);
    // The first write to a connection creates its entry from default settings.
    auto& s = connections_[connection];
    s.flags = options.flags;
    // The flags are always overwritten, but an absent server or bypass list keeps the stored one.
    // After a write with server "a:1", a second write with flags only still leaves "a:1" in place.
    if (options.proxy_server) s.proxy_server = *options.proxy_server;
    if (options.bypass_list) s.bypass_list = *options.bypass_list;
    return {};
  }

  util::Status announce_settings_changed() override { return simple(Op::AnnounceChanged); }
  util::Status refresh() override { return simple(Op::Refresh); }

  util::Result<std::vector<std::string>> dial_up_entries() override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::DialUpEntries, std::nullopt, {}});
    if (auto f = failure(Op::DialUpEntries)) return util::error(*f);
    return phone_book_;
  }

 private:
  // The caller must hold `mu_`: locking it again here would deadlock. The message is returned as a
  // copy and the failure stays set for later calls.
  std::optional<std::string> failure(Op op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  // Shared path for operations that change no stored state: they can only be logged and made to
  // fail.
  util::Status simple(Op op) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, std::nullopt, {}});
    if (auto f = failure(op)) return util::error(*f);
    return {};
  }

  mutable std::mutex mu_;
  std::map<platform::ConnectionName, platform::ConnectionProxySettings> connections_;
  std::vector<std::string> phone_book_;
  std::vector<Call> calls_;
  std::map<Op, std::string> failures_;
  std::map<platform::ConnectionName, std::string> write_failures_;
};

}  // namespace tavrix::test
