// One run of a configuration: its listeners, its sessions and the state the control interface
// shows and changes (selected nodes, delay history, mode, traffic, open connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "behaviour.hpp"
#include "engine_config.hpp"
#include "engine_log.hpp"
#include "util/result.hpp"

namespace tavrix::standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct DelayRecord {
  std::chrono::system_clock::time_point time;
  std::uint32_t delay = 0;
};

struct ConnectionRecord {
  std::string id;
  std::string inbound;  // "mixed/mixed"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::chrono::system_clock::time_point start;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(asio::any_io_executor ex, EngineLog& log, EngineConfig config, RunBehaviour behaviour,
          std::map<std::string, DelayAnswer> delays);

  // Opens the listeners. Fails with the engine's start error text (for example a port in use).
  util::Status start();
  // Closes the listeners and every open session.
  void close();

  // --- state read and changed by the control interface and the inbounds ---
  asio::any_io_executor executor() const { return ex_; }
  EngineLog& log() { return log_; }
  const EngineConfig& config() const { return config_; }
  bool closed() const { return closed_; }
  const RunBehaviour& behaviour() const { return behaviour_; }

  const OutboundSpec* find_outbound(const std::string& tag) const;
  std::string now_of(const OutboundSpec& group) const;
  bool select(const std::string& selector, const std::string& member);
  // The leaf a tag leads to when groups are followed to their current member.
  std::string resolve_leaf(const std::string& tag) const;
  DelayAnswer delay_for(const std::string& leaf) const;
  void record_delay(const std::string& tag, std::uint32_t delay);
  const DelayRecord* last_delay(const std::string& tag) const;

  const std::string& mode() const { return mode_; }
  void set_mode(std::string mode) { mode_ = std::move(mode); }

  std::uint64_t upload_total() const { return upload_total_; }
  std::uint64_t download_total() const { return download_total_; }
  void count(std::uint64_t conn, std::uint64_t up, std::uint64_t down);

  // Sessions register a way to end them; `close` and the control interface use it.
  std::uint64_t track(std::function<void()> closer);
  void untrack(std::uint64_t id);
  std::uint64_t add_connection(ConnectionRecord record, std::function<void()> closer);
  void remove_connection(std::uint64_t id);
  const std::map<std::uint64_t, ConnectionRecord>& connections() const { return connections_; }
  bool close_connection(const std::string& id);
  void close_all_connections();

  // The "[id 12ms]" prefix of a connection's log lines.
  std::string connection_prefix(std::uint64_t id, std::chrono::steady_clock::time_point since) const;

 private:
  asio::awaitable<void> open_control_later(std::uint32_t delay_ms);
  util::Status open_control();
  asio::awaitable<void> accept_control(std::shared_ptr<tcp::acceptor> acceptor);
  asio::awaitable<void> accept_inbound(std::shared_ptr<tcp::acceptor> acceptor, InboundSpec inbound);

  asio::any_io_executor ex_;
  EngineLog& log_;
  EngineConfig config_;
  RunBehaviour behaviour_;
  std::map<std::string, DelayAnswer> delays_;
  bool closed_ = false;

  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, DelayRecord> history_;
  std::string mode_;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::map<std::uint64_t, ConnectionRecord> connections_;
  std::map<std::uint64_t, std::uint64_t> connection_closer_;
};

// Binds a listener on the loopback address that stands for a configured listen address.
util::Result<std::shared_ptr<tcp::acceptor>> bind_loopback(asio::any_io_executor ex, const std::string& host,
                                                            std::uint16_t port, std::string& bound_text,
                                                            std::string& note);

// The control interface: one HTTP session on an accepted socket.
asio::awaitable<void> serve_control_session(std::shared_ptr<Runtime> rt, tcp::socket socket);
// The mixed (or socks, or http) inbound: one proxy session on an accepted socket.
asio::awaitable<void> serve_inbound_session(std::shared_ptr<Runtime> rt, InboundSpec inbound, tcp::socket socket);

// The engine version this program reports.
std::string engine_version();

}  // namespace tavrix::standin
