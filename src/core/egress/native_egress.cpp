// The pinned connect of this system: an Asio socket pinned through the platform layer.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/egress/activation.hpp"
#include "core/egress/probe.hpp"
#include "platform/interface_pin.hpp"
#include "util/log.hpp"

namespace tavrix::core::egress {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class AsioNativeEgress : public NativeEgress {
 public:
  explicit AsioNativeEgress(ProbeTimings timings) : timings_(timings) {}

  util::Task<ProbeOutcome> connect_bound_probe(tcp::endpoint target, platform::DefaultEgress egress,
                                               std::optional<asio::ip::address> source) override {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(target.protocol(), ec);
    if (ec) co_return ProbeOutcome::Inconclusive;
    const bool v6 = target.address().is_v6();
    const std::uint32_t if_index = v6 ? egress.ipv6_if_index : egress.if_index;
    if (if_index == 0) {  // index 0 would take the pin off: the connect could go anywhere
      util::log::info(kEgressLogTarget, "[egress] probe of {} skipped: interface has no {} index", target.address().to_string(),
                      v6 ? "IPv6" : "IPv4");
      co_return ProbeOutcome::Inconclusive;
    }
    if (!platform::pin_socket_to_interface(static_cast<std::uint64_t>(socket.native_handle()), v6, if_index))
      co_return ProbeOutcome::Inconclusive;  // the socket closes with its object
    if (source) {
      socket.bind(tcp::endpoint(*source, 0), ec);
      if (ec) co_return ProbeOutcome::Inconclusive;
    }
    asio::steady_timer limit(ex, timings_.connect);
    auto [order, connect_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket.async_connect(target, asio::deferred),
                                                         limit.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) co_return ProbeOutcome::Failed;  // the limit passed first
    if (!connect_ec) co_return ProbeOutcome::Connected;  // closed at once, nothing sent
    co_return connect_error_outcome(connect_ec);
  }

 private:
  ProbeTimings timings_;
};

}  // namespace

// Boost.System maps EACCES, WSAEACCES and ERROR_ACCESS_DENIED (5) to permission_denied through
// the system category's conditions; the explicit Asio value stays for clarity.
ProbeOutcome connect_error_outcome(const boost::system::error_code& ec) {
  if (ec == asio::error::access_denied || ec == boost::system::errc::permission_denied ||
      ec == boost::system::errc::address_not_available)
    return ProbeOutcome::Inconclusive;
  return ProbeOutcome::Failed;
}

std::shared_ptr<NativeEgress> make_native_egress(ProbeTimings timings) {
  return std::make_shared<AsioNativeEgress>(timings);
}

}  // namespace tavrix::core::egress
