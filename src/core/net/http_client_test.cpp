#include "core/net/http_client.hpp"

#include <gtest/gtest.h>

#include "support/fakes/loopback_http_server.hpp"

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

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tavrix::core::net
