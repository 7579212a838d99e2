/*
 * Finds out whether the debugging endpoint named in the environment can be had. The setting is
 * parsed and then tried with a real bind and listen; if either fails, the variable is removed and
 * the reason goes back to the caller as text.
 */
#include "shell/startup/inspector_port.hpp"

#include <charconv>

#include <QByteArray>
#include <QtGlobal>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace tavrix::shell {

namespace {
constexpr const char* kVariable = "QTWEBENGINE_REMOTE_DEBUGGING";
}

std::optional<InspectorEndpoint> parse_inspector_endpoint(std::string_view setting) {
  InspectorEndpoint out{"127.0.0.1", 0};
  std::string_view port_text = setting;
  // The last colon splits address from port, so "::1:9222" gives "::1" and 9222. Without a colon
  // the whole text is the port and the address stays 127.0.0.1.
  if (const auto colon = setting.rfind(':'); colon != std::string_view::npos) {
    out.address = std::string(setting.substr(0, colon));
    port_text = setting.substr(colon + 1);
  }
  unsigned value = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
  // The number must use up the whole text, which refuses "9222 " with its trailing space. The
  // range is checked while the value is still unsigned, as the cast below would turn 65536 into 0.
  if (port_text.empty() || ec != std::errc{} || ptr != end || value == 0 || value > 65535 || out.address.empty())
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::optional<std::string> inspector_endpoint_unavailable(const InspectorEndpoint& endpoint) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(endpoint.address, ec);
  if (ec) return fmt::format("address {} is not an IP address", endpoint.address);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const boost::asio::ip::tcp::endpoint where(address, endpoint.port);
  // No address reuse: on Windows it would let the bind share a port another program listens on.
  acceptor.open(where.protocol(), ec);
  // Each step runs only if the one before worked, so ec keeps the first error. The acceptor closes
  // when it goes out of scope, which frees the port again.
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(1, ec);
  if (!ec) return std::nullopt;
  return ec.message();
}

std::optional<std::string> drop_unavailable_inspector_endpoint() {
  const QByteArray setting = qgetenv(kVariable);
  if (setting.isEmpty()) return std::nullopt;
  const auto text = setting.toStdString();
  std::optional<std::string> why;
  if (auto endpoint = parse_inspector_endpoint(text)) {
    why = inspector_endpoint_unavailable(*endpoint);
  } else {
    why = "not a port or address:port";
  }
  if (!why) return std::nullopt;
  qunsetenv(kVariable);
  return fmt::format("web inspector endpoint {} unavailable ({}): remote debugging is off for this run", text, *why);
}

}  // namespace tavrix::shell
