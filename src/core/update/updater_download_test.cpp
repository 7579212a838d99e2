// The updater's check and download against an HTTPS server on loopback with a test authority
// (the server is OpenSSL's, so these run in the native test program only).
#include "core/update/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "core/update/minisign.hpp"
#include "support/fakes/loopback_tls_server.hpp"
#include "support/fakes/run_task.hpp"
#include "support/fakes/test_signer.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::update {
namespace {

using test::LoopbackTlsServer;
using test::TestSigner;

// Gives each test its own certificates, signing key and runtime. Without the openssl tool no
// certificates can be made, so the tests are skipped instead of failing.
class UpdaterNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::make_test_certificates(dir_.path())) GTEST_SKIP() << "openssl tool not available";
  }

  // An updater at 1.4.43, older than the 1.5.0 the tests offer, which accepts the test signer's
  // key and the test authority's certificate. The platform is fixed to match manifest() whatever
  // system the tests run on.
  UpdaterConfig config(std::vector<std::string> endpoints) const {
    UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.pubkey = signer_.public_key_file(true);
    c.current_version = SemVer::parse("1.4.43");
    c.current_version_text = "1.4.43";
    c.platform = "linux-x86_64";
    c.ca_file = (dir_.path() / "ca.pem").string();
    return c;
  }

  std::string manifest(const std::string& version, const std::string& url, const std::string& signature) const {
    nlohmann::ordered_json m = {{"version", version},
                                {"notes", "fixes"},
                                {"pub_date", "2026-12-01T00:00:00Z"},
                                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
  }

  // Members are destroyed in reverse order, so the runtime goes first and the directory with the
  // certificates last.
  test::TempDir dir_;
  TestSigner signer_;
  util::Runtime runtime_{2, 4};
};

TEST_F(UpdaterNet, CheckFallsBackThroughEndpoints) {
  // check asks just for a signature that is not empty, so a placeholder does; parsing it is left
  // to download.
  const std::string good = manifest("1.5.0", "https://127.0.0.1/setup.exe", "c2ln");
  // Each target reaches another failure branch of check: a status outside 2xx, a manifest cut off
  // in the middle, a timeout and a connection closed without an answer.
  LoopbackTlsServer server(dir_.path(), [&](const test::TlsRequest& r) -> std::string {
    if (r.target == "/down") return LoopbackTlsServer::response(503, "Service Unavailable", "");
    if (r.target == "/garbage") return LoopbackTlsServer::response(200, "OK", "{\"version\":");
    if (r.target == "/slow") {
      // Well past the 400 ms the request is given below, so the good manifest comes too late to
      // count.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return LoopbackTlsServer::response(200, "OK", good);
    }
    if (r.target == "/good") return LoopbackTlsServer::response(200, "OK", good);
    return "";  // closed without an answer
  });
  CheckRequest req;
  req.timeout = std::chrono::milliseconds(400);
  req.headers = {{"accept", "application/json"}, {"stage", "beta"}, {"user-agent", "Tavrix/1.4.43"}};
  auto r = test::run_task(runtime_, check(runtime_,
                                          config({server.url("/down"), server.url("/closed"), server.url("/garbage"),
                                                  server.url("/slow"), server.url("/good")}),
                                          req));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "1.5.0");
  const auto seen = server.requests();
  // One request for each endpoint, in order: none was skipped and none was tried twice.
  ASSERT_EQ(seen.size(), 5u);
  // The leading line break pins the match to the start of a header line, so the text cannot match
  // inside another value.
  EXPECT_NE(seen.back().head.find("\r\nstage: beta"), std::string::npos) << seen.back().head;
  EXPECT_NE(seen.back().head.find("\r\nuser-agent: Tavrix/1.4.43"), std::string::npos);

  // Every endpoint failing is an error naming the last one's reason.
  auto all_bad = test::run_task(runtime_, check(runtime_, config({server.url("/down")}), req));
  ASSERT_FALSE(all_bad);
  EXPECT_NE(all_bad.error().find("503"), std::string::npos) << all_bad.error();
}

TEST_F(UpdaterNet, CheckRefusalsAndRedirects) {
  const std::string good = manifest("1.5.0", "https://127.0.0.1/setup.exe", "c2ln");
  LoopbackTlsServer server(dir_.path(), [&](const test::TlsRequest& r) -> std::string {
    // /hop/N redirects N more times before the manifest; /plain redirects to plain http.
    if (r.target.rfind("/hop/", 0) == 0) {
      // Counts down: /hop/2 leads to /hop/1, then to /hop/0, which answers with the manifest.
      const int n = std::stoi(r.target.substr(5));
      if (n == 0) return LoopbackTlsServer::response(200, "OK", good);
      return LoopbackTlsServer::response(302, "Found", "", {{"Location", "/hop/" + std::to_string(n - 1)}});
    }
    if (r.target == "/plain")
      return LoopbackTlsServer::response(302, "Found", "", {{"Location", "http://127.0.0.1:9/manifest"}});
    return "";
  });
  CheckRequest req;
  // Five redirects are exactly the limit set in exchange_options, so this passes and /hop/6 below
  // is one too many.
  auto five = test::run_task(runtime_, check(runtime_, config({server.url("/hop/5")}), req));
  ASSERT_TRUE(five) << five.error();
  EXPECT_TRUE(five->has_value());
  EXPECT_FALSE(test::run_task(runtime_, check(runtime_, config({server.url("/hop/6")}), req)));
  EXPECT_FALSE(test::run_task(runtime_, check(runtime_, config({server.url("/plain")}), req)));

  // Taken after the earlier checks, so that any request the refused header lets through would show
  // as a difference.
  const auto before = server.requests().size();
  req.headers = {{"stage", "beta\r\nx-injected: 1"}};
  auto injected = test::run_task(runtime_, check(runtime_, config({server.url("/hop/0")}), req));
  EXPECT_FALSE(injected);
  EXPECT_EQ(server.requests().size(), before);  // refused before any request

  auto unconfigured = config({server.url("/hop/0")});
  // /hop/0 would answer with a good manifest, so the failure has to come from the empty key.
  unconfigured.pubkey.clear();
  auto none = test::run_task(runtime_, check(runtime_, unconfigured, CheckRequest{}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("not configured"), std::string::npos);
}

// Written from the thread that sends the events and read by the test, hence the mutex.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;
  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;
};

// Each callback holds its own share of the record, so it stays valid for as long as any copy of
// the events does.
DownloadEvents recording(const std::shared_ptr<Recorded>& rec) {
  DownloadEvents e;
  e.started = [rec](std::optional<std::uint64_t> len) {
    std::lock_guard lock(rec->mu);
    rec->events.push_back("Started");
    rec->content_length = len;
  };
  e.progress = [rec](std::size_t n) {
    std::lock_guard lock(rec->mu);
    // A run of progress events is kept as one entry, so the expected list does not depend on how
    // the body was cut into pieces. back() needs an entry, so this relies on "Started" coming
    // first.
    if (rec->events.back() != "Progress") rec->events.push_back("Progress");
    rec->received += n;
  };
  e.finished = [rec] {
    std::lock_guard lock(rec->mu);
    rec->events.push_back("Finished");
  };
  return e;
}

// Files in the download folders under `dir` (none once a failed or dropped download is gone).
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // Files lying directly in dir are left out; what counts is inside a download folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().parent_path() != dir) out.push_back(e.path());
  return out;
}

TEST_F(UpdaterNet, DownloadReportsProgressAndStreamsToAPrivateFile) {
  std::string installer(20u << 20, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with buffers sized in
  // powers of two: 65536 bytes further on it has shifted by 25 places. A block written twice or in
  // the wrong order would therefore show in the comparison.
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 131 % 251);
  LoopbackTlsServer server(dir_.path(), [&](const test::TlsRequest& r) -> std::string {
    return LoopbackTlsServer::response(200, "OK", installer, {}, r.target == "/with-length");
  });
  const std::string sig = signer_.sign(installer, "version:1.5.0 file:tavrix-1.5.0-setup.exe");
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with a content length" : "without one");
    test::TempDir temp;
    auto rec = std::make_shared<Recorded>();
    auto events = recording(rec);
    // Each piece is on disk before the next one comes: the body is never gathered in memory.
    auto on_disk_behind = std::make_shared<std::atomic<int>>(0);
    // inner takes a copy of the recording callback before this assignment replaces it. It runs
    // first, so that received already includes this piece, and it releases the mutex before the
    // lock below takes it again; std::mutex must not be locked twice by one thread.
    events.progress = [rec, on_disk_behind, inner = events.progress, root = temp.path()](std::size_t n) {
      inner(n);
      std::uintmax_t written = 0;
      for (const auto& f : files_under(root)) written += std::filesystem::file_size(f);
      std::lock_guard lock(rec->mu);
      // A mismatch means that a piece was announced before it was in the file, or that another
      // file lies in the folder. It is counted here and checked after the download.
      if (written != rec->received) ++*on_disk_behind;
    };
    UpdateOffer offer;
    offer.version = "1.5.0";
    offer.url = server.url(with_length ? "/with-length" : "/no-length");
    offer.signature = sig;
    auto r = test::run_task(runtime_, download(runtime_, config({}), offer, temp.path(), events));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*on_disk_behind, 0);
    EXPECT_EQ(r->size, installer.size());
    EXPECT_EQ(r->file_name, "tavrix-1.5.0-setup.exe");
    EXPECT_EQ(r->file.filename(), "tavrix-1.5.0-setup.exe");
    // The file sits exactly one level down, in the folder made for this download.
    EXPECT_EQ(r->file.parent_path().parent_path(), temp.path());
    // A single file also shows that "download.part" was renamed and not copied.
    EXPECT_EQ(files_under(temp.path()), std::vector<std::filesystem::path>{r->file});
    {
      // The inner block closes this stream before the folder is removed below, which an open file
      // would prevent on Windows.
      std::ifstream in(r->file, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == installer);
    }
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(r->file.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
#endif
    EXPECT_EQ(rec->events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(rec->received, installer.size());
    // Without the header the download must still succeed and report an empty length, not 0.
    if (with_length) EXPECT_EQ(rec->content_length, installer.size());
    else EXPECT_FALSE(rec->content_length.has_value());
    // Dropped without being installed: the folder goes with the last holder.
    const auto folder = r->file.parent_path();
    *r = VerifiedInstaller{};
    // Overwriting the result dropped the last share of the folder, and keep() was not called, so
    // the destructor removed it.
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

// The size limit holds at the head (an announced length above it is refused before a byte of the
// body is read) and while a body without a length arrives (cut off at the limit); either way
// nothing is left on disk.
TEST_F(UpdaterNet, DownloadRefusesWhatExceedsTheLimit) {
  const std::size_t limit = 1u << 20;
  // Three times the limit, so the cut has to happen while the body is still arriving.
  const std::string big(3 * limit, 'b');
  // Exactly the limit, to show that the limit itself is still allowed.
  const std::string fits(limit, 'f');
  LoopbackTlsServer server(dir_.path(), [&](const test::TlsRequest& r) -> std::string {
    // Announces far more than it sends, then holds the connection: only the head can refuse it.
    if (r.target == "/announced") {
      // Written by hand because the announced length must differ from the 1000 bytes sent.
      // 9000000000 also does not fit in 32 bits, so a length cut to that width would be noticed.
      std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\nConnection: close\r\n\r\n" + std::string(1000, 'a');
      return raw;
    }
    if (r.target == "/unannounced") return LoopbackTlsServer::response(200, "OK", big, {}, false);
    return LoopbackTlsServer::response(200, "OK", fits, {}, true);
  });
  struct Case {
    const char* target;
    // The body also chooses the checks: an empty one leads to those for a refusal.
    std::string body;  // what a good download holds; empty: refused
  } cases[] = {{"/announced", ""}, {"/unannounced", ""}, {"/fits", fits}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::TempDir temp;
    auto cfg = config({});
    cfg.max_installer_bytes = limit;
    cfg.download_timeout = std::chrono::seconds(20);
    auto rec = std::make_shared<Recorded>();
    UpdateOffer offer;
    offer.version = "1.5.0";
    offer.url = server.url(c.target);
    // For the refused cases the signature covers the whole big body, so "/unannounced" would
    // verify if it were not cut off. That leaves the limit as the reason for its failure.
    offer.signature = signer_.sign(c.body.empty() ? big : c.body, "version:1.5.0 file:setup.exe");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = test::run_task(runtime_, download(runtime_, cfg, offer, temp.path(), recording(rec)));
    if (!c.body.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size, limit);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("update download failed: the installer exceeds {} bytes", limit));
    // Progress must not report bytes beyond the limit, even for the piece that crosses it.
    EXPECT_LE(rec->received, limit);
    if (std::string(c.target) == "/announced") {
      EXPECT_EQ(rec->received, 0u);
      // Far below the 20-second timeout, so the refusal came from the announced length and not
      // from waiting for the rest of the body.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    // The folder itself must be gone, not just the part file in it.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }
}

TEST_F(UpdaterNet, ADeviceNameInTheCommentIsNotUsedOnDisk) {
  const std::string installer = "installer";
  LoopbackTlsServer server(dir_.path(), [&](const test::TlsRequest&) {
    return LoopbackTlsServer::response(200, "OK", installer);
  });
  // Covers bare names, an extension and mixed letter case. "lpt3.msi" is judged by its stem
  // "lpt3", digit included.
  for (const char* name : {"CON", "con.exe", "NUL", "COM1", "lpt3.msi"}) {
    SCOPED_TRACE(name);
    test::TempDir temp;
    UpdateOffer offer;
    offer.version = "1.5.0";
    offer.url = server.url("/setup.exe");
    offer.signature = signer_.sign(installer, std::string("version:1.5.0 file:") + name);
    // The empty events are allowed: download tests each callback before calling it.
    auto r = test::run_task(runtime_, download(runtime_, config({}), offer, temp.path(), {}));
    // An unusable name does not fail the download: the signature is valid, so just the name is
    // replaced.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->file_name, "tavrix-update.exe");
    EXPECT_EQ(r->file.filename(), "tavrix-update.exe");
  }
}

TEST_F(UpdaterNet, DownloadRefusesBadOrReplayedSignatures) {
  const std::string installer = "the installer of 1.4.40";
  LoopbackTlsServer server(dir_.path(), [&](const test::TlsRequest&) {
    return LoopbackTlsServer::response(200, "OK", installer);
  });
  struct Case {
    const char* name;
    std::string signature;
  };
  // Signs with a key that config() does not name.
  const TestSigner stranger;
  // The first three carry a valid signature and fail on the comment: "1.4.40" is not the offered
  // "1.5.0", a lone timestamp holds no version word, and two version words are one too many. The
  // last two already fail in verify.
  const std::vector<Case> cases = {
      // A real, validly signed older installer offered under a higher version number.
      {"replayed older installer", signer_.sign(installer, "version:1.4.40 file:tavrix-1.4.40-setup.exe")},
      {"no version in the comment", signer_.sign(installer, "timestamp:1700000000")},
      // Two version words: neither may be picked, the offered one included.
      {"two version words", signer_.sign(installer, "version:1.4.40 version:1.5.0 file:a.exe")},
      {"signed by a stranger", stranger.sign(installer, "version:1.5.0 file:a.exe")},
      {"signature of another file", signer_.sign("other bytes", "version:1.5.0 file:a.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer;
    // The same offer for each case, so the signature is the one thing that differs.
    offer.version = "1.5.0";
    offer.url = server.url("/setup.exe");
    offer.signature = c.signature;
    test::TempDir temp;
    auto r = test::run_task(runtime_, download(runtime_, config({}), offer, temp.path(), {}));
    ASSERT_FALSE(r);
    // Both verify's errors and those about the comment carry this text, so one check serves for
    // the five cases.
    EXPECT_NE(r.error().find("signature verification failed"), std::string::npos) << r.error();
    // The body had been written to disk before the signature was checked, so this shows that a
    // refused installer is removed again.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }
}

}  // namespace
}  // namespace tavrix::core::update
