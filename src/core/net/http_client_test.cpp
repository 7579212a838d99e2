#include "core/net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/fakes/loopback_http_server.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::net {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::SeenRequest;

TEST(HttpClient, BodyIsBoundedAndReadOnlyWhenWanted) {
  test::LoopbackHttpServer server([](const SeenRequest& r) {
    return HttpReply::status(200, "OK", std::string(r.target == "/big" ? 5000 : 100, 'x'));
  });
  HttpOptions options;
  options.timeout = 2000ms;
  options.max_body = 1000;
  const auto want_200 = [](int s) { return s == 200; };

  auto big = http_get_blocking({server.base_url() + "/big", {}, want_200}, options);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(big));
  EXPECT_EQ(std::get<HttpResponse>(big).status, 200);
  EXPECT_TRUE(std::get<HttpResponse>(big).body_too_large);
  EXPECT_TRUE(std::get<HttpResponse>(big).body.empty());

  auto small = http_get_blocking({server.base_url() + "/small", {}, want_200}, options);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(small));
  EXPECT_EQ(std::get<HttpResponse>(small).body, std::string(100, 'x'));
  EXPECT_FALSE(std::get<HttpResponse>(small).body_error);

  auto unwanted = http_get_blocking({server.base_url() + "/small", {}, nullptr}, options);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(unwanted));
  EXPECT_TRUE(std::get<HttpResponse>(unwanted).body.empty());
  EXPECT_FALSE(std::get<HttpResponse>(unwanted).body_error);
}

TEST(HttpClient, RefusesHeaderInjectionAndOtherSchemesBeforeSending) {
  test::LoopbackHttpServer server([](const SeenRequest&) { return HttpReply::status(200, "OK"); });
  HttpOptions options;
  options.timeout = 2000ms;
  const std::pair<HttpRequest, HttpErrorKind> cases[] = {
      {{server.base_url() + "/", {{"User-Agent", "a\r\nX-Injected: 1"}}, nullptr}, HttpErrorKind::Other},
      {{server.base_url() + "/", {{"User-Agent", std::string("a\0b", 3)}}, nullptr}, HttpErrorKind::Other},
      {{"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", {}, nullptr}, HttpErrorKind::Other},
      {{"file:///etc/hostname", {}, nullptr}, HttpErrorKind::Other},
  };
  for (const auto& [request, kind] : cases) {
    auto o = http_get_blocking(request, options);
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(o)) << request.url;
    EXPECT_EQ(std::get<HttpFailure>(o).kind, kind) << request.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A connection whose answer was read whole is kept for the next request to the same server; a
// request that asks for a fresh connection neither takes the kept one nor leaves its own behind;
// an answer whose body is not read closes its connection.
TEST(HttpClient, KeepsConnectionsUnlessAFreshOneIsAsked) {
  test::LoopbackHttpServer server([](const SeenRequest&) { return HttpReply::kept(200, "OK", "fine"); });
  struct Step {
    const char* what;
    bool fresh;
    bool read_body;
    std::size_t connections;  // accepted by the server after the step
  };
  const Step steps[] = {
      {"first request", false, true, 1},
      {"the same server again", false, true, 1},
      {"fresh", true, true, 2},
      {"fresh again", true, true, 3},
      {"the kept connection is still there", false, true, 3},
      {"body not read", false, false, 3},
      {"its connection was closed", false, true, 4},
  };
  for (const auto& step : steps) {
    HttpOptions options;
    options.timeout = 2000ms;
    options.fresh_connection = step.fresh;
    HttpRequest request{server.base_url() + "/node", {}, nullptr};
    if (step.read_body) request.want_body = [](int) { return true; };
    auto o = http_get_blocking(request, options);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(o)) << step.what;
    EXPECT_EQ(std::get<HttpResponse>(o).body, step.read_body ? "fine" : "") << step.what;
    EXPECT_EQ(server.connections(), step.connections) << step.what;
  }
  EXPECT_EQ(server.requests().size(), std::size(steps));
}

// An announced length above the limit is refused with the head: no byte of the body is taken,
// and the transfer does not wait for a body that the server is still sending (or never sends).
TEST(HttpClient, AnAnnouncedLengthAboveTheLimitIsRefusedAtTheHead) {
  test::LoopbackHttpServer server([](const SeenRequest& r) {
    const std::string length = r.target == "/huge" ? "90000000000000000000000" : "5000";
    return HttpReply{HttpReply::Action::Send,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + std::string(10, 'x'), true};
  });
  for (const char* target : {"/big", "/huge"}) {
    SCOPED_TRACE(target);
    HttpOptions options;
    options.timeout = 3000ms;
    options.max_body = 1000;
    std::size_t taken = 0;
    HttpRequest request{server.base_url() + target, {}, [](int) { return true; }};
    request.body_sink = [&taken](std::string_view piece) {
      taken += piece.size();
      return true;
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto o = http_get_blocking(request, options);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(o));
    const auto& r = std::get<HttpResponse>(o);
    EXPECT_TRUE(r.body_too_large);
    EXPECT_EQ(r.body_error, "response body exceeds 1000 bytes");
    EXPECT_EQ(taken, 0u);
  }
}

// A transfer ends within a fraction of a second once its cancel flag is raised, whether the
// server says nothing at all or stalls in the middle of a body.
TEST(HttpClient, ACancelledTransferEndsAtOnce) {
  test::LoopbackHttpServer server([](const SeenRequest& r) {
    if (r.target == "/silent") return HttpReply::hang();
    return HttpReply{HttpReply::Action::Send, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'x'), true};
  });
  for (const char* target : {"/silent", "/stalled-body"}) {
    SCOPED_TRACE(target);
    HttpOptions options;
    options.timeout = 30000ms;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    options.cancel = flag;
    std::thread raiser([flag] {
      std::this_thread::sleep_for(300ms);
      flag->store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto o = http_get_blocking({server.base_url() + target, {}, [](int) { return true; }}, options);
    const auto took = std::chrono::steady_clock::now() - t0;
    raiser.join();
    EXPECT_LT(took, 1000ms);
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(o));
    EXPECT_EQ(std::get<HttpFailure>(o).message, kTransferCancelled);
  }
}

// The process-wide cancel ends running transfers and every later one (run in a child process:
// it cannot be undone).
TEST(HttpClientDeathTest, CancelAllTransfersEndsTheRunningAndLaterOnes) {
  // On Windows gtest keeps the child's output in a file of the temporary folder, which it names
  // through the ANSI code page: a folder such as the Wine suite's "Tävrix-測試" cannot hold it.
  const std::string temp = util::path_text(std::filesystem::temp_directory_path());
  if (std::filesystem::path::preferred_separator == '\\' &&
      std::any_of(temp.begin(), temp.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    GTEST_SKIP() << "gtest's death tests cannot capture output in the temporary folder " << temp
                 << " (named through the ANSI code page)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::LoopbackHttpServer server([](const SeenRequest&) { return HttpReply::hang(); });
        HttpOptions options;
        options.timeout = 30000ms;
        std::thread canceller([] {
          std::this_thread::sleep_for(300ms);
          cancel_all_transfers();
        });
        const auto t0 = std::chrono::steady_clock::now();
        auto running = http_get_blocking({server.base_url() + "/", {}, nullptr}, options);
        auto later = http_get_blocking({server.base_url() + "/", {}, nullptr}, options);
        canceller.join();
        const bool quick = std::chrono::steady_clock::now() - t0 < 1500ms;
        const auto cancelled = [](const HttpOutcome& o) {
          return std::holds_alternative<HttpFailure>(o) && std::get<HttpFailure>(o).message == kTransferCancelled;
        };
        std::_Exit(quick && cancelled(running) && cancelled(later) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tavrix::core::net
