// AppData: the application's own record of small shared pieces of state: the last lines of engine
// output, the cached DNS server, the control-interface secret and the deep links waiting for the
// front end. Each field has its own lock, held only to copy, replace or append; no operation takes
// two locks. The secret is never logged or shown by anything here.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrix::core {

struct PendingDeepLink {
  std::string data;
  bool apply = false;

  // {"data":"...","apply":false}, members in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const PendingDeepLink&) const = default;
};

class AppData {
 public:
  // Index 0: the engine's standard-error lines; index 1: process-error texts.
  static constexpr std::size_t kMaxLines = 10;

  void push_log_line(std::string line, std::size_t index);
  std::string take_log_lines(std::size_t index);

  std::optional<std::string> get_cached_dns_server() const;
  void set_cached_dns_server(std::string server);

  std::optional<std::string> get_api_secret() const;
  void set_api_secret(std::string secret);

  // Links wait in the order they came, so links that arrive faster than the front end takes them
  // are each handed over (a second link never replaces the first). At most kMaxPendingLinks wait;
  // beyond that the oldest goes.
  static constexpr std::size_t kMaxPendingLinks = 8;
  void set_pending_deep_link(PendingDeepLink link);
  // The oldest waiting link, once; nullopt when none waits.
  std::optional<PendingDeepLink> take_pending_deep_link();

 private:
  struct Lines {
    std::mutex mu;
    std::deque<std::string> lines;
  };
  std::array<Lines, 2> log_lines_;

  mutable std::mutex dns_mu_;
  std::optional<std::string> cached_dns_server_;

  mutable std::mutex secret_mu_;
  std::optional<std::string> api_secret_;

  std::mutex link_mu_;
  std::deque<PendingDeepLink> pending_deep_links_;
};

}  // namespace tavrix::core
