/*
 * Checks the parsing with a table of settings, and the port trial with a listener of the test's
 * own. The second test sets the variable in the environment of the whole test process and clears
 * it again at its end.
 */
#include "shell/startup/inspector_port.hpp"

#include <QByteArray>
#include <QtGlobal>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace tavrix::shell {
namespace {

TEST(InspectorPort, ReadsThePortAndTheAddress) {
  struct Case {
    const char* setting;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // The edges are port 1 as the lowest, 65536 as the first one too large, an empty port after the
  // colon, an empty address before it, and a trailing space.
  const Case cases[] = {
      {"9222", std::pair<std::string, std::uint16_t>{"127.0.0.1", 9222}},
      {"127.0.0.1:40001", std::pair<std::string, std::uint16_t>{"127.0.0.1", 40001}},
      {"0.0.0.0:1", std::pair<std::string, std::uint16_t>{"0.0.0.0", 1}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"port", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":9222", std::nullopt},
      {"9222 ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_inspector_endpoint(c.setting);
    if (!c.want) {
      EXPECT_FALSE(got) << c.setting;
      continue;
    }
    // ASSERT leaves the test here on failure, because the lines below read through the optional.
    ASSERT_TRUE(got) << c.setting;
    EXPECT_EQ(got->address, c.want->first) << c.setting;
    EXPECT_EQ(got->port, c.want->second) << c.setting;
  }
}

// A port another program listens on is reported and the variable removed; a free one is kept.
TEST(InspectorPort, ATakenPortIsLeftOffAndAFreeOneKept) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which stays held until close(), so the test relies on
  // no fixed number.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = holder.local_endpoint().port();
  const auto setting = "127.0.0.1:" + std::to_string(taken);

  EXPECT_TRUE(inspector_endpoint_unavailable({"127.0.0.1", taken}));
  ASSERT_TRUE(qputenv("QTWEBENGINE_REMOTE_DEBUGGING", setting.c_str()));
  auto line = drop_unavailable_inspector_endpoint();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("web inspector endpoint " + setting + " unavailable"), std::string::npos) << *line;
  EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));

  // The same port is tried again once it is free, so the holder is what differs between the two
  // halves.
  holder.close();
  EXPECT_FALSE(inspector_endpoint_unavailable({"127.0.0.1", taken}));
  ASSERT_TRUE(qputenv("QTWEBENGINE_REMOTE_DEBUGGING", setting.c_str()));
  EXPECT_FALSE(drop_unavailable_inspector_endpoint());
  EXPECT_EQ(qgetenv("QTWEBENGINE_REMOTE_DEBUGGING").toStdString(), setting);
  qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
}

}  // namespace
}  // namespace tavrix::shell
