/*
 * Opens the loopback listeners, starts a coroutine for each accepted connection and keeps the
 * state the sessions share: traffic totals, live connections, selector choices and measured
 * delays. start() brings up the inbounds before the control interface. Sessions and timers
 * register closers through track(), and close() calls them to end whatever is still waiting. The
 * coroutines hold a shared pointer to the Runtime, so it has to be owned by a shared_ptr.
 */
#include "runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrix::standin {

namespace {

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace

// An empty variable counts as unset, and the built-in version is then used.
std::string engine_version() {
  const char* v = std::getenv("TAVRIX_STANDIN_VERSION");
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(TAVRIX_STANDIN_ENGINE_VERSION);
}

// On success bound_text holds the address and port in use. note is filled only when the configured
// address was replaced, so the caller can warn about it; failures come back as error text.
util::Result<std::shared_ptr<tcp::acceptor>> bind_loopback(asio::any_io_executor ex, const std::string& host,
                                                            std::uint16_t port, std::string& bound_text,
                                                            std::string& note) {
  boost::system::error_code ec;
  asio::ip::address configured;
  if (host.empty() || host == "localhost") {
    configured = asio::ip::address_v4::loopback();
  } else {
    configured = asio::ip::make_address(host, ec);
    if (ec) return util::error(fmt::format("invalid listen address {}", host));
  }
  asio::ip::address bind_to = configured;
  if (!is_loopback(configured)) {
    // This engine never listens beyond the machine itself.
    bind_to = asio::ip::address_v4::loopback();
    note = fmt::format("listen address {} is served on {} only", host.empty() ? "*" : host, bind_to.to_string());
  }
  tcp::endpoint ep(bind_to, port);
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  std::string listen_text = fmt::format("{}:{}", bind_to.is_v6() ? "[" + bind_to.to_string() + "]" : bind_to.to_string(), port);
  auto fail = [&](const boost::system::error_code& e) {
    std::string what = e == asio::error::address_in_use ? "address already in use" : e.message();
    return util::error(fmt::format("listen tcp {}: bind: {}", listen_text, what));
  };
  acceptor->open(ep.protocol(), ec);
  if (ec) return fail(ec);
  // Has to be set before bind to take effect. Its own error is not fatal, and bind overwrites the
  // code.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return fail(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // With port 0 the system picks the port, so the real one is read back; if that fails, the
  // requested port is shown.
  auto local = acceptor->local_endpoint(ec);
  bound_text = fmt::format("{}:{}", bind_to.is_v6() ? "[" + bind_to.to_string() + "]" : bind_to.to_string(),
                           ec ? port : local.port());
  return acceptor;
}

// mode_ reads config_ because the parameter has already been moved from, so config_ must be
// declared before mode_.
Runtime::Runtime(asio::any_io_executor ex, EngineLog& log, EngineConfig config, RunBehaviour behaviour,
                 std::map<std::string, DelayAnswer> delays)
    : ex_(std::move(ex)),
      log_(log),
      config_(std::move(config)),
      behaviour_(behaviour),
      delays_(std::move(delays)),
      mode_(config_.control ? config_.control->default_mode : std::string("Rule")) {}

// The first listener that cannot be opened ends the start with its error; those opened earlier
// stay in acceptors_ for close(). Inbounds of a kind not served are skipped with a warning and do
// not fail the start.
util::Status Runtime::start() {
  for (const auto& inbound : config_.inbounds) {
    std::string name = fmt::format("inbound/{}[{}]", inbound.type, inbound.tag.empty() ? inbound.type : inbound.tag);
    if (!inbound.served) {
      log_.warn(fmt::format("{}: not started: this engine serves only mixed, socks and http inbounds", name));
      continue;
    }
    std::string bound, note;
    auto acceptor = bind_loopback(ex_, inbound.listen, inbound.listen_port, bound, note);
    if (!acceptor) return util::error(fmt::format("start inbound/{}[{}]: {}", inbound.type, inbound.tag, acceptor.error()));
    if (!note.empty()) log_.warn(fmt::format("{}: {}", name, note));
    acceptors_.push_back(*acceptor);
    log_.info(fmt::format("{}: tcp server started at {}", name, bound));
    asio::co_spawn(ex_, accept_inbound(*acceptor, inbound), asio::detached);
  }
  if (config_.control && behaviour_.kind != RunBehaviour::Kind::no_control) {
    // With a delay, start() returns success before the control interface is listening; a delay of
    // 0 opens it at once.
    if (behaviour_.kind == RunBehaviour::Kind::slow_control && behaviour_.delay_ms > 0) {
      asio::co_spawn(ex_, open_control_later(behaviour_.delay_ms), asio::detached);
    } else if (auto st = open_control(); !st) {
      return st;
    }
  }
  return {};
}

// Reads config_.control without a check, so it may be called only when that is set; start() tests
// it before taking either route here.
util::Status Runtime::open_control() {
  std::string bound, note;
  auto acceptor = bind_loopback(ex_, config_.control->host, config_.control->port, bound, note);
  if (!acceptor) return util::error(fmt::format("start clash-api: external controller listen error: {}", acceptor.error()));
  if (!note.empty()) log_.warn(fmt::format("clash-api: {}", note));
  acceptors_.push_back(*acceptor);
  log_.info(fmt::format("clash-api: restful api listening at {}", bound));
  asio::co_spawn(ex_, accept_control(*acceptor), asio::detached);
  return {};
}

asio::awaitable<void> Runtime::open_control_later(std::uint32_t delay_ms) {
  auto self = shared_from_this();
  asio::steady_timer timer(ex_, std::chrono::milliseconds(delay_ms));
  // The closer refers to the local timer, so it is removed right after the wait, while the timer
  // still exists.
  auto id = track([&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  untrack(id);
  // close() cancels the wait, which then ends early; without this test a closed runtime would open
  // a new listener.
  if (closed_) co_return;
  if (auto st = open_control(); !st) {
    // start() has long returned and cannot report this failure, so the process ends here with
    // status 1, without running destructors.
    print_fatal(fmt::format("start service: {}", st.error()));
    std::_Exit(1);
  }
}

asio::awaitable<void> Runtime::accept_control(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor completes the pending accept with an error. This test must precede the
    // retry below, or the loop would spin on a closed acceptor.
    if (closed_ || !acceptor->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(ex_, serve_control_session(self, std::move(socket)), asio::detached);
  }
}

// The inbound is copied into the coroutine, and each session gets a copy of its own.
asio::awaitable<void> Runtime::accept_inbound(std::shared_ptr<tcp::acceptor> acceptor, InboundSpec inbound) {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || !acceptor->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(ex_, serve_inbound_session(self, inbound, std::move(socket)), asio::detached);
  }
}

void Runtime::close() {
  if (closed_) return;
  // Set before anything is closed, so that coroutines woken by the closing see it and stop. A
  // second call does nothing.
  closed_ = true;
  for (auto& a : acceptors_) {
    boost::system::error_code ec;
    a->close(ec);
  }
  acceptors_.clear();
  // Moved out first, so that a closer which leads to untrack() cannot change the map being walked.
  auto closers = std::move(closers_);
  closers_.clear();
  for (auto& [id, fn] : closers) fn();
}

// The pointer refers into config_.outbounds and is valid only while that list is unchanged.
const OutboundSpec* Runtime::find_outbound(const std::string& tag) const {
  for (const auto& o : config_.outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

// A selector gives the chosen member, else its configured default, else the first. Other groups
// give the fastest: with a at 120, b at 80 and c unmeasured the answer is b, and a tie keeps the
// earlier member. The group must have at least one member.
std::string Runtime::now_of(const OutboundSpec& group) const {
  if (group.type == "selector") {
    if (auto it = selected_.find(group.tag); it != selected_.end()) return it->second;
    return group.default_member.empty() ? group.members.front() : group.default_member;
  }
  // urltest: the member with the lowest measured delay, the first one before any test.
  std::string best = group.members.front();
  std::uint32_t best_delay = UINT32_MAX;
  for (const auto& m : group.members) {
    if (const auto* rec = last_delay(m); rec != nullptr && rec->delay < best_delay) {
      best = m;
      best_delay = rec->delay;
    }
  }
  return best;
}

// An unknown group or a tag outside its members leaves the current choice as it was. Open
// connections are not touched.
bool Runtime::select(const std::string& selector, const std::string& member) {
  const OutboundSpec* group = find_outbound(selector);
  if (group == nullptr || std::find(group->members.begin(), group->members.end(), member) == group->members.end())
    return false;
  selected_[selector] = member;
  return true;
}

std::string Runtime::resolve_leaf(const std::string& tag) const {
  std::string current = tag;
  // A chain without repeats needs no more steps than there are outbounds, so the bound matters
  // only for groups that contain each other, which would otherwise loop forever. An unknown tag is
  // returned as it is.
  for (std::size_t hops = 0; hops <= config_.outbounds.size(); ++hops) {
    const OutboundSpec* o = find_outbound(current);
    if (o == nullptr || !is_group_type(o->type)) return current;
    current = now_of(*o);
  }
  return current;
}

// An answer set for this tag takes precedence over the default delay.
DelayAnswer Runtime::delay_for(const std::string& leaf) const {
  if (auto it = delays_.find(leaf); it != delays_.end()) return it->second;
  return DelayAnswer{DelayAnswer::Kind::delay, default_delay_for(leaf)};
}

// Only the latest measurement per tag is kept.
void Runtime::record_delay(const std::string& tag, std::uint32_t delay) {
  history_[tag] = DelayRecord{std::chrono::system_clock::now(), delay};
}

const DelayRecord* Runtime::last_delay(const std::string& tag) const {
  auto it = history_.find(tag);
  return it == history_.end() ? nullptr : &it->second;
}

// The totals grow even when the connection is no longer registered, and they keep its bytes after
// it is removed.
void Runtime::count(std::uint64_t conn, std::uint64_t up, std::uint64_t down) {
  upload_total_ += up;
  download_total_ += down;
  if (auto it = connections_.find(conn); it != connections_.end()) {
    it->second.upload += up;
    it->second.download += down;
  }
}

// The caller must untrack the id before anything the closer refers to is destroyed.
std::uint64_t Runtime::track(std::function<void()> closer) {
  std::uint64_t id = next_id_++;
  closers_.emplace(id, std::move(closer));
  return id;
}

// Erasing an id that is gone does nothing, so guards may still call this after close() has emptied
// the map.
void Runtime::untrack(std::uint64_t id) { closers_.erase(id); }

std::uint64_t Runtime::add_connection(ConnectionRecord record, std::function<void()> closer) {
  std::uint64_t closer_id = track(std::move(closer));
  // Closers and connections draw from the same counter but have separate ids; connection_closer_
  // links the two.
  std::uint64_t id = next_id_++;
  connections_.emplace(id, std::move(record));
  connection_closer_.emplace(id, closer_id);
  return id;
}

// Forgets the closer without calling it, since the session is already ending. An unknown id does
// nothing.
void Runtime::remove_connection(std::uint64_t id) {
  if (auto it = connection_closer_.find(id); it != connection_closer_.end()) {
    untrack(it->second);
    connection_closer_.erase(it);
  }
  connections_.erase(id);
}

// Takes the text id of the record, not the numeric key of the map, hence the search. The record
// itself goes later, when the session's guard calls remove_connection().
bool Runtime::close_connection(const std::string& id) {
  for (const auto& [key, rec] : connections_) {
    if (rec.id != id) continue;
    auto closer = closers_.find(connection_closer_.at(key));
    // The closer can be missing once close() has taken them all; the connection still counts as
    // found.
    if (closer != closers_.end()) {
      // Called through a copy, which stays valid even if the call leads to the map entry being
      // erased.
      auto fn = closer->second;
      fn();
    }
    return true;
  }
  return false;
}

// The closers are collected before the first call, so that none of them can change the maps during
// the walk. Listeners and sessions still in their handshake have no connection entry and carry on.
void Runtime::close_all_connections() {
  std::vector<std::function<void()>> fns;
  for (const auto& [key, closer_id] : connection_closer_) {
    if (auto it = closers_.find(closer_id); it != closers_.end()) fns.push_back(it->second);
  }
  for (auto& fn : fns) fn();
}

std::string Runtime::connection_prefix(std::uint64_t id, std::chrono::steady_clock::time_point since) const {
  // The steady clock keeps the elapsed time right when the system time is changed; id 7 after 15
  // ms gives "[7 15ms]".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return fmt::format("[{} {}ms]", id, ms);
}

}  // namespace tavrix::standin
