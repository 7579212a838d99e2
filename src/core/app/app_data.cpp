/*
 * Keeps the shared state behind one lock per piece: log lists are filled line by line and emptied
 * in one go, the DNS server and the secret are replaced whole, and deep links form a bounded
 * first-in, first-out queue. Getters return copies, so a caller holds no reference into state that
 * another thread may change.
 */
#include "core/app/app_data.hpp"

namespace tavrix::core {

nlohmann::ordered_json PendingDeepLink::to_json() const {
  nlohmann::ordered_json j;
  j["data"] = data;
  j["apply"] = apply;
  return j;
}

// An index with no list is ignored. The number of lists is fixed, so that check needs no lock.
void AppData::push_log_line(std::string line, std::size_t index) {
  if (index >= log_lines_.size()) return;
  auto& l = log_lines_[index];
  std::lock_guard lock(l.mu);
  l.lines.push_back(std::move(line));
  if (l.lines.size() > kMaxLines) l.lines.pop_front();
}

std::string AppData::take_log_lines(std::size_t index) {
  if (index >= log_lines_.size()) return {};
  auto& l = log_lines_[index];
  std::deque<std::string> taken;
  {
    std::lock_guard lock(l.mu);
    // Swapping takes all lines at once, so the joining below runs unlocked and does not hold up
    // push_log_line.
    taken.swap(l.lines);
  }
  std::string out;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i != 0) out += '\n';
    out += taken[i];
  }
  return out;
}

std::optional<std::string> AppData::get_cached_dns_server() const {
  std::lock_guard lock(dns_mu_);
  return cached_dns_server_;
}

void AppData::set_cached_dns_server(std::string server) {
  std::lock_guard lock(dns_mu_);
  cached_dns_server_ = std::move(server);
}

std::optional<std::string> AppData::get_api_secret() const {
  std::lock_guard lock(secret_mu_);
  return api_secret_;
}

void AppData::set_api_secret(std::string secret) {
  std::lock_guard lock(secret_mu_);
  api_secret_ = std::move(secret);
}

void AppData::set_pending_deep_link(PendingDeepLink link) {
  std::lock_guard lock(link_mu_);
  if (pending_deep_links_.size() >= kMaxPendingLinks) pending_deep_links_.pop_front();
  pending_deep_links_.push_back(std::move(link));
}

std::optional<PendingDeepLink> AppData::take_pending_deep_link() {
  std::lock_guard lock(link_mu_);
  if (pending_deep_links_.empty()) return std::nullopt;
  auto link = std::move(pending_deep_links_.front());
  pending_deep_links_.pop_front();
  return link;
}

}  // namespace tavrix::core
