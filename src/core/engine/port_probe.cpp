#include "core/engine/port_probe.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace tavrix::core::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Runs on a strand, so that the timer's close and the connect's completion never overlap.
util::Task<bool> probe_on_strand(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still run after this coroutine has returned.
  auto sock = std::make_shared<tcp::socket>(ex);
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([sock](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock->close(ignored);  // ends the pending connect with an error
    }
  });
  // as_tuple delivers a failed connect as a value, so a refused port does not throw.
  auto [ec] = co_await sock->async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  boost::system::error_code ignored;
  sock->close(ignored);
  co_return !ec;
}

}  // namespace

util::Task<bool> probe_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_on_strand(port, timeout), asio::use_awaitable);
}

bool probe_loopback_blocking(std::uint16_t port, std::chrono::milliseconds timeout) {
  asio::io_context ctx(1);
  tcp::socket sock(ctx);
  asio::steady_timer timer(ctx, timeout);
  bool connected = false;
  sock.async_connect(loopback(port), [&](boost::system::error_code ec) {
    connected = !ec;
    timer.cancel();
  });
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock.close(ignored);
    }
  });
  // Returns once both handlers have run, so `connected` is final and their references stay valid.
  ctx.run();
  boost::system::error_code ignored;
  sock.close(ignored);
  return connected;
}

}  // namespace tavrix::core::engine
