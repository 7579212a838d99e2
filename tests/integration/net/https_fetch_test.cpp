// The subscription download over HTTPS against a loopback TLS server whose certificate comes from
// a certificate authority made for the test (TLS checks stay on; the test CA is the trust anchor).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/config_fetch.hpp"
#include "support/fakes/loopback_dns_server.hpp"
#include "support/fakes/loopback_http_server.hpp"
#include "support/fakes/net_log_capture.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::net {
namespace {

using namespace std::chrono_literals;

// Makes a CA and a server certificate for `host` signed by it, with the openssl tool.
bool make_certificates(const std::filesystem::path& dir, const std::string& ca_name, const std::string& host) {
  // The path goes into a shell command between single quotes, so it must not contain one itself.
  const auto d = dir.string();
  // Clients check the host against the subjectAltName, so the name has to be in the certificate's
  // extensions. The file must exist before the signing step reads it.
  if (!util::write_file_atomic(dir / "ext.cnf", "subjectAltName=DNS:" + host + "\n")) return false;
  // Three steps, each run only if the one before succeeded: a self-signed authority, a server key
  // with its request, and the request signed by the authority. The authority's files carry
  // ca_name, but the leaf files have fixed names, so a second call in the same folder replaces the
  // leaf with one signed by the new authority.
  const std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + ca_name +
      ".key -out " + ca_name + ".pem -days 2 -subj '/CN=" + ca_name + "' >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr "
      "-subj '/CN=" + host + "' >/dev/null 2>&1 && "
      "openssl x509 -req -in leaf.csr -CA " + ca_name + ".pem -CAkey " + ca_name +
      ".key -CAcreateserial -out leaf.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
  // The tool's output is discarded, so false covers a missing tool as well as a failed step.
  return std::system(cmd.c_str()) == 0;
}

// A loopback HTTPS server answering every request with one fixed response.
class LoopbackTlsServer {
 public:
  // The socket is already listening when the constructor returns, so a test may connect at once;
  // early connections wait in the backlog.
  LoopbackTlsServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::string response)
      : response_(std::move(response)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("certificate");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialisation, so the system picks a free port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    // Reads back the port the system chose, which port() then hands to the tests.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because loop() uses ctx_ and fd_ without a lock and neither changes until the
    // thread has been joined.
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackTlsServer() {
    // The flag is set before the shutdown wakes the blocked accept, so the thread finds it set and
    // leaves. The socket and the context are released only after the join, as the thread may still
    // be using them.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_; }

 private:
  // Serves one connection at a time, with one response per connection.
  void loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Goes back to the loop condition, which is how the thread ends once the destructor has shut
      // the socket down.
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that breaks off the handshake, for instance over an untrusted certificate, gets
      // no response and isn't counted.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string in;
        char buf[4096];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends its headers.
        while (in.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::string response_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

class HttpsFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the two calls matters: the second overwrites the leaf, so the certificate the
    // servers use is signed by test-ca, and other-ca remains an authority that signed nothing in
    // use. A skip here also skips the test body.
    if (!make_certificates(dir_.path(), "other-ca", kHost)) GTEST_SKIP() << "openssl tool not available";
    std::filesystem::rename(dir_.path() / "other-ca.pem", dir_.path() / "other.pem");
    if (!make_certificates(dir_.path(), "test-ca", kHost)) GTEST_SKIP() << "openssl tool not available";
    endpoints_.dns_candidates = {"127.0.0.51"};
    endpoints_.default_dns_server = "127.0.0.51";
    endpoints_.dns_port = dns_.port();
    endpoints_.accelerator_base_url = relay_.base_url();
    timings_.dns_probe = 300ms;
    timings_.accelerator_connect = 1000ms;
  }

  // ca_file is the trust anchor for this download. A failure keeps its error text, and a success
  // is parsed, with the downloaded document under "data".
  util::Result<Json> fetch(const std::string& ca_file, std::uint16_t port) {
    endpoints_.ca_file = ca_file;
    FetchContext ctx{runtime_, endpoints_, timings_, whitelist_, app_data_, [] { return false; }};
    auto r = test::run_task(runtime_, fetch_config_with_optimal_dns(ctx, fmt::format("https://{}:{}/s?t=1", kHost, port), "ua"));
    if (!r) return util::error(r.error());
    return Json::parse(r->text);
  }

  static constexpr const char* kHost = "sub.verified.test";
  test::NetLogCapture logs_;
  test::TempDir dir_;
  util::Runtime runtime_{2, 2};
  test::DnsStandInGroup dns_{{{"127.0.0.51", test::DnsBehaviour::Answer, 0ms, {127, 0, 0, 1}}}};
  test::LoopbackHttpServer relay_{[](const test::SeenRequest&) { return test::HttpReply::status(200, "OK", "{\"r\":1}"); }};
  // The first hash is of verified.test, the parent domain of kHost, rather than of kHost itself.
  Whitelist whitelist_{dir_.path() / "whitelist_cache.json",
                       {sha256_hex("verified.test"), sha256_hex("x.test"), sha256_hex("y.test")}};
  NetEndpoints endpoints_;
  NetTimings timings_;
  AppData app_data_;
};

// The "tls" field can only come from the TLS server, and the empty request list shows that the
// relay wasn't asked as well.
TEST_F(HttpsFetch, TrustsTheTestAuthorityForThePinnedHost) {
  LoopbackTlsServer server(dir_.path() / "leaf.pem", dir_.path() / "leaf.key",
                           "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"tls\":1}");
  auto r = fetch((dir_.path() / "test-ca.pem").string(), server.port());
  ASSERT_TRUE(r) << r.error() << "\n" << logs_.dump();
  EXPECT_EQ((*r)["data"]["tls"], 1);
  EXPECT_TRUE(relay_.requests().empty());
}

// The server's leaf is signed by test-ca while the download trusts only other.pem. The direct
// attempt therefore fails, and the value under "r" comes from the relay, asked exactly once.
TEST_F(HttpsFetch, UntrustedCertificateIsAConnectErrorAndVerifiedHostsUseTheRelay) {
  LoopbackTlsServer server(dir_.path() / "leaf.pem", dir_.path() / "leaf.key",
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto r = fetch((dir_.path() / "other.pem").string(), server.port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["data"]["r"], 1);
  EXPECT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(logs_.starting_with("[CONFIG_LOAD] 主地址失败 reason=CONNECT_ERROR(").size(), 1u) << logs_.dump();
}

// A subscription asked for over https may move (a redirect), but never down to plain http: the
// download is refused with its reason, the http address is never asked, and the relay is not
// tried either (nothing failed to connect).
TEST_F(HttpsFetch, ARedirectFromHttpsToHttpIsRefused) {
  test::LoopbackHttpServer plain([](const test::SeenRequest&) {
    return test::HttpReply::status(200, "OK", "{\"plain\":1}");
  });
  // The upper-case entry checks that the scheme is compared without regard to case. The relative
  // one keeps the scheme and port of the request it answers.
  struct Case {
    std::string location;
    bool refused;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/s?t=1", plain.port()), true},
      {fmt::format("HTTP://127.0.0.1:{}/s?t=1", plain.port()), true},
      {"/moved?t=2", false},  // on the same https server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Redirects once, then answers.
    LoopbackTlsServer server(dir_.path() / "leaf.pem", dir_.path() / "leaf.key",
                             "HTTP/1.1 302 Found\r\nLocation: " + c.location +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto r = fetch((dir_.path() / "test-ca.pem").string(), server.port());
    // The allowed case can't be judged by r, since it never gets a final answer. Each connection
    // carries one response, so two or more handshakes prove that the redirect was followed.
    if (c.refused) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), "a redirect from https to http was refused");
    } else {
      // The fixed answer redirects again and again: curl gives up after its redirect limit, but
      // every hop stayed on https.
      EXPECT_GE(server.handshakes(), 2);
    }
  }
  // Both servers outlive the loop, so these checks cover all three cases together.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace tavrix::core::net
