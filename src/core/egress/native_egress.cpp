// The pinned connect of this system: an Asio socket pinned through the platform layer.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/egress/probe.hpp"
#include "platform/interface_pin.hpp"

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
    if (!platform::pin_socket_to_interface(static_cast<std::uint64_t>(socket.native_handle()), v6,
                                           v6 ? egress.ipv6_if_index : egress.if_index))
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
    if (connect_ec == asio::error::access_denied || connect_ec == boost::system::errc::address_not_available)
      co_return ProbeOutcome::Inconclusive;
    co_return ProbeOutcome::Failed;
  }

 private:
  ProbeTimings timings_;
};

}  // namespace

std::shared_ptr<NativeEgress> make_native_egress(ProbeTimings timings) {
  return std::make_shared<AsioNativeEgress>(timings);
}

}  // namespace tavrix::core::egress
