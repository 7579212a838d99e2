// Benchmarks of the network services (run by hand, not by ctest):
//  1. the resolver race against loopback stand-ins with set delays (fastest 20 ms, others slower,
//     some silent): answer time against the fastest delay (goal: within 5 ms);
//  2. the subscription download of a 20 MiB body from a loopback server, compared with the curl
//     command line on the same URL in the same run (goal: at least 0.8 of curl's throughput).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/net/body_json.hpp"
#include "core/net/config_fetch.hpp"
#include "core/net/dns_race.hpp"
#include "core/net/http_client.hpp"
#include "support/fakes/loopback_dns_server.hpp"
#include "support/fakes/loopback_http_server.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace tavrix;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a copy, so the caller's order is kept. The vector must not be empty; for an even count
// this is the upper of the two middle values, and for 15 values it is index 7.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void bench_race(util::Runtime& rt) {
  std::vector<test::DnsStandIn> specs;
  specs.push_back({"127.0.0.41", test::DnsBehaviour::Answer, 20ms});
  for (int i = 0; i < 14; ++i)
    specs.push_back({"127.0.0." + std::to_string(42 + i), test::DnsBehaviour::Answer, std::chrono::milliseconds(40 + 20 * i)});
  for (int i = 0; i < 14; ++i) specs.push_back({"127.0.0." + std::to_string(60 + i), test::DnsBehaviour::Silent});
  test::DnsStandInGroup group(specs);
  core::net::DnsRace race;
  for (auto& s : specs) race.candidates.push_back(s.address);
  race.default_server = "127.0.0.41";
  race.port = group.port();
  race.probe_timeout = 500ms;
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto t = Clock::now();
    auto winner = test::run_task(rt, core::net::find_optimal_dns_server(rt.executor(), race));
    times.push_back(ms_since(t));
    if (winner != "127.0.0.41") std::printf("  run %d: unexpected winner %s\n", i, winner.c_str());
    // The pause exceeds the 500 ms probe timeout; without it, leftover probes would overlap the
    // next round and disturb its time.
    std::this_thread::sleep_for(600ms);  // let the slow and silent probes of this run end
  }
  const double m = median(times);
  std::printf("race (29 resolvers, fastest at 20 ms): median answer %.2f ms, over the fastest by %.2f ms (goal <= 5 ms): %s\n",
              m, m - 20.0, m - 20.0 <= 5.0 ? "met" : "NOT met");
}

// Each round times the full command, the bare transfer, the JSON step and curl one after another,
// so a change in machine load affects all four series alike.
void bench_download(util::Runtime& rt) {
  const std::size_t size = 20u * 1024u * 1024u;
  // The text around the padding is 8 characters before and 2 after, hence the 10 taken off: the
  // body is exactly 20 MiB.
  const std::string body = "{\"pad\":\"" + std::string(size - 10, 'a') + "\"}";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  test::LoopbackHttpServer server([&](const test::SeenRequest&) { return test::HttpReply{test::HttpReply::Action::Send, reply, false}; });
  const std::string url = server.base_url() + "/sub";

  test::DnsStandInGroup dns({{"127.0.0.40", test::DnsBehaviour::Answer}});
  test::TempDir dir;
  core::net::NetEndpoints endpoints;
  endpoints.dns_candidates = {"127.0.0.40"};
  endpoints.default_dns_server = "127.0.0.40";
  endpoints.dns_port = dns.port();
  core::net::NetTimings timings;
  core::net::Whitelist whitelist(dir.path() / "whitelist_cache.json", {"", "", ""});
  core::AppData app_data;

  std::vector<double> ours, raw, curl, parse;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    core::net::FetchContext ctx{rt, endpoints, timings, whitelist, app_data, [] { return false; }};
    auto r = test::run_task(rt, core::net::fetch_config_with_optimal_dns(ctx, url, "bench"));
    ours.push_back(ms_since(t));
    // A result can be present and still carry no data, so a null "data" is reported as a failure
    // too.
    if (!r || r->text.starts_with("{\"data\":null")) std::printf("  download failed\n");

    t = Clock::now();
    // Goes straight to the URL with no DNS choice or JSON work, accepting only status 200, to show
    // what the transfer alone costs.
    core::net::HttpRequest req{url, {}, [](int s) { return s == 200; }};
    core::net::HttpOptions opt;
    opt.timeout = 30s;
    auto o = core::net::http_get_blocking(req, opt);
    raw.push_back(ms_since(t));
    (void)o;

    t = Clock::now();
    // Fresh in every round, because the parser appends to it.
    std::string parsed;
    const bool parsed_ok = core::net::append_body_json(body, parsed);
    parse.push_back(ms_since(t));
    if (!parsed_ok) std::printf("  parse failed\n");

    t = Clock::now();
    // The proxy option keeps curl from going through a proxy set in the environment. The measured
    // time includes starting the shell and curl itself.
    const std::string cmd = "curl -s --noproxy '*' -o /dev/null '" + url + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("  curl failed\n");
    curl.push_back(ms_since(t));
  }
  // The times are in milliseconds, so the rates below multiply by 1000: 20 MiB in 40 ms is 500
  // MiB/s.
  const double mb = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  const double t_ours = median(ours), t_raw = median(raw), t_curl = median(curl);
  std::printf("download of %.1f MiB: command %.1f ms (%.0f MiB/s, with DNS choice and JSON parse), transfer only %.1f ms "
              "(%.0f MiB/s), curl %.1f ms (%.0f MiB/s)\n",
              mb, t_ours, mb / t_ours * 1000, t_raw, mb / t_raw * 1000, t_curl, mb / t_curl * 1000);
  std::printf("JSON parse and rewrite of the body alone: %.1f ms\n", median(parse));
  // With the same body on both sides, the throughput ratio is the inverse ratio of times: curl at
  // 40 ms against 50 ms gives 0.80, which meets the goal. The verdict uses the full command, not
  // the bare transfer.
  std::printf("transfer throughput / curl: %.2f, command / curl: %.2f (goal >= 0.8): %s\n", t_curl / t_raw,
              t_curl / t_ours, t_curl / t_ours >= 0.8 ? "met" : "NOT met");
}

}  // namespace

// The benchmarks run one after the other so they don't compete for the machine. A missed goal is
// only printed; the exit code stays 0.
int main() {
  util::Runtime rt(4, 4);
  bench_race(rt);
  bench_download(rt);
  return 0;
}
