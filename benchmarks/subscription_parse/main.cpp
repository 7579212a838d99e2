// The subscription download's answer for a generated, realistic subscription (about 40,000
// outbounds in 20 MiB): the time to parse the body and write the answer text, and the peak of
// the heap above the body it was handed while doing it. Goals: at most 0.25 s, and the body plus
// that peak at most 4 times the body. The former way (a tree, a reordered copy of it, then text) runs beside it for comparison.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/config_fetch.hpp"

namespace {

// Bytes now held through operator new, counted by the allocator's usable size and not by the size
// asked for. Both counters are constant-initialised, so allocations made while other statics are
// constructed already count correctly.
std::atomic<std::size_t> g_in_use{0};
// Highest level of g_in_use since measure() last reset it.
std::atomic<std::size_t> g_peak{0};

// Adds a block and raises the peak if the new level exceeds it. fetch_add returns the old level,
// hence the second addition: 100 in use and a block of 40 make 140.
void note_alloc(void* p) {
  const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends either when this level is stored or when
  // another thread has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted(std::size_t n, std::size_t align = 0) {
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at 64 become 163 / 64 * 64 = 128. In the plain case 0 becomes 1, since malloc(0) may return
  // null and operator new must not.
  void* p = align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  // The size has to be read before free(). It is the same figure that note_alloc() added, so a
  // block's addition and subtraction cancel out.
  g_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// These replace the global operators for the whole program, libraries' use of them included;
// direct malloc calls are not counted. Allocation and release must stay replaced together, or
// g_in_use would drift.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The size passed by the compiler is ignored in favour of the usable size, which is what was
// added.
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using Clock = std::chrono::steady_clock;
using Ordered = nlohmann::ordered_json;

const char* const kRegions[] = {"🇯🇵 Tokyo", "🇸🇬 Singapore", "🇺🇸 Los Angeles", "🇭🇰 Hong Kong", "🇩🇪 Frankfurt",
                                "🇬🇧 London",  "🇰🇷 Seoul",     "🇹🇼 Taipei",      "🇳🇱 Amsterdam", "🇨🇦 Toronto"};

// The lowest width hex digits of v, filled from the right and padded with zeros; higher digits are
// cut off: 0x1a2b at width 3 gives "a2b".
std::string hex(unsigned v, int width) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = k[v & 0xF];
  return s;
}

// Builds entry i from i alone, so every run produces the same text. The five kinds take turns: i =
// 7 has 7 % 5 = 2, a trojan entry, with region 7 (Taipei) and the tag ending "7 | IPLC x2.5".
Ordered outbound(unsigned i) {
  const std::string tag = std::string(kRegions[i % 10]) + " " + std::to_string(i) + " | IPLC x" +
                          std::to_string(1 + i % 3) + ".5";
  // The unsigned product wraps, which is well defined, and scatters the digits so that
  // neighbouring entries do not look alike.
  const std::string server = "n" + std::to_string(i) + "." + hex(i * 2654435761u, 8) + ".example.net";
  // Laid out as 8-4-4-4-12 digits; the literal "4" and "a" complete the third and fourth groups,
  // and the last is 8 + 4.
  const std::string uuid = hex(i * 2246822519u, 8) + "-" + hex(i, 4) + "-4" + hex(i * 7, 3) + "-a" +
                           hex(i * 13, 3) + "-" + hex(i * 3266489917u, 8) + hex(i, 4);
  Ordered o;
  switch (i % 5) {
    case 0:
      o = {{"type", "vless"}, {"tag", tag}, {"server", server}, {"server_port", 443}, {"uuid", uuid},
           {"flow", "xtls-rprx-vision"}, {"packet_encoding", "xudp"},
           {"tls", {{"enabled", true}, {"server_name", "www.microsoft.com"}, {"insecure", false},
                    {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                    {"reality", {{"enabled", true}, {"public_key", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"},
                                 {"short_id", hex(i, 8)}}}}}};
      break;
    case 1:
      o = {{"type", "vmess"}, {"tag", tag}, {"server", server}, {"server_port", 10000 + i % 5000}, {"uuid", uuid},
           {"security", "auto"}, {"alter_id", 0},
           {"transport", {{"type", "ws"}, {"path", "/ray?ed=2048"}, {"headers", {{"Host", "cdn." + server}}},
                          {"max_early_data", 2048}, {"early_data_header_name", "Sec-WebSocket-Protocol"}}},
           {"tls", {{"enabled", true}, {"server_name", "cdn." + server}}}};
      break;
    case 2:
      o = {{"type", "trojan"}, {"tag", tag}, {"server", server}, {"server_port", 443}, {"password", uuid},
           {"tls", {{"enabled", true}, {"server_name", server}, {"alpn", {"h2", "http/1.1"}}}},
           {"multiplex", {{"enabled", true}, {"protocol", "h2mux"}, {"max_connections", 4}, {"min_streams", 4},
                          {"padding", false}}}};
      break;
    case 3:
      o = {{"type", "shadowsocks"}, {"tag", tag}, {"server", server}, {"server_port", 20000 + i % 30000},
           {"method", "2022-blake3-aes-128-gcm"}, {"password", "p" + hex(i * 40503u, 8) + "Q=="},
           {"udp_over_tcp", false}};
      break;
    default:
      o = {{"type", "hysteria2"}, {"tag", tag}, {"server", server}, {"server_port", 8443}, {"up_mbps", 50},
           {"down_mbps", 200}, {"password", uuid}, {"obfs", {{"type", "salamander"}, {"password", hex(i, 6)}}},
           {"tls", {{"enabled", true}, {"server_name", server}, {"alpn", {"h3"}}, {"insecure", false}}}};
  }
  return o;
}

// Writes a whole configuration with count generated entries. Each tag appears in its entry and
// again in both group lists, so the text grows nearly in proportion to count.
std::string subscription(unsigned count) {
  Ordered outbounds = Ordered::array();
  Ordered tags = Ordered::array();
  for (unsigned i = 0; i < count; ++i) {
    auto o = outbound(i);
    // The tag must be copied before the entry is moved away on the next line.
    tags.push_back(o["tag"]);
    outbounds.push_back(std::move(o));
  }
  Ordered selector = {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}, {"default", tags[0]}};
  Ordered auto_test = {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags},
                       {"url", "https://www.gstatic.com/generate_204"}, {"interval", "3m"}, {"tolerance", 50}};
  // Both go in at the front, so the selector, inserted second, ends up first: selector, urltest,
  // the generated entries, direct.
  outbounds.insert(outbounds.begin(), auto_test);
  outbounds.insert(outbounds.begin(), selector);
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  Ordered config = {
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"dns", {{"servers", {{{"tag", "remote"}, {"address", "tls://8.8.8.8"}, {"detour", "proxy"}},
                            {{"tag", "local"}, {"address", "223.5.5.5"}, {"detour", "direct"}}}},
               {"final", "remote"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 6789}}}},
      {"outbounds", std::move(outbounds)},
      {"route", {{"rules", {{{"protocol", "dns"}, {"outbound", "dns-out"}},
                            {{"rule_set", {"geosite-cn", "geoip-cn"}}, {"outbound", "direct"}}}},
                 {"final", "proxy"}, {"auto_detect_interface", true}}},
  };
  return config.dump(2);
}

// The former way: a tree, a copy of it ordered by key, and the text of that copy.
std::string former_way(const std::string& body) {
  // nlohmann::json keeps object keys sorted, which gives the copy its order. With exceptions off,
  // a bad body yields a discarded value instead of a throw.
  auto sorted = nlohmann::json::parse(body, nullptr, false);
  std::function<Ordered(nlohmann::json &&)> to_ordered = [&](nlohmann::json&& j) -> Ordered {
    if (j.is_object()) {
      Ordered out = Ordered::object();
      for (auto& [k, v] : j.items()) out.emplace(k, to_ordered(std::move(v)));
      return out;
    }
    if (j.is_array()) {
      Ordered out = Ordered::array();
      for (auto& v : j) out.push_back(to_ordered(std::move(v)));
      return out;
    }
    // Strings are moved out, not copied, but the source tree's containers live until the function
    // returns, so they count towards the peak beside the copy.
    if (j.is_string()) return Ordered(std::move(j.get_ref<std::string&>()));
    return Ordered(j);
  };
  Ordered response = Ordered::object();
  response["data"] = to_ordered(std::move(sorted));
  response["headers"] = Ordered::object();
  response["status"] = 200;
  // Invalid UTF-8 is replaced in the output instead of making dump() throw.
  return response.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Median time in milliseconds, and the heap peak above the body and the answer's length, both in
// bytes.
struct Figures {
  double ms;
  std::size_t peak;
  std::size_t text;
};

// Each run gets its own copy of the body, made before the heap's level is taken: the peak is
// what the run needed beyond the body it was handed.
template <class F>
Figures measure(const std::string& body, F&& f) {
  std::vector<double> times;
  std::size_t peak = 0, text = 0;
  for (int run = 0; run < 5; ++run) {
    std::string input = body;
    const std::size_t base = g_in_use.load();
    // The peak restarts at the current level and can only rise from there, so the subtraction
    // below never goes negative.
    g_peak.store(base);
    const auto t0 = Clock::now();
    std::string out = f(std::move(input));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    peak = std::max(peak, g_peak.load() - base);
    text = out.size();
  }
  std::sort(times.begin(), times.end());
  // Of five sorted times, index 2 is the median; the peak is the largest of the runs.
  return {times[times.size() / 2], peak, text};
}

}  // namespace

int main(int argc, char** argv) {
  const double mib_wanted = argc > 1 ? std::atof(argv[1]) : 20.0;
  const auto target = static_cast<std::size_t>(mib_wanted * 1024 * 1024);
  unsigned count = 1000;
  std::string body = subscription(count);
  // Scales the trial's 1000 entries to the wanted size: if they took 0.5 MiB, 20 MiB needs 40,000.
  // The result is approximate, so the figures below use the real size.
  count = static_cast<unsigned>(static_cast<double>(count) * static_cast<double>(target) /
                                static_cast<double>(body.size()));
  body = subscription(count);
  const double mib = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  std::printf("subscription: %.1f MiB, %u outbounds\n", mib, count);
  if (argc > 2) std::ofstream(argv[2], std::ios::binary) << body;

  const tavrix::core::Json headers = {{"content-type", "application/json"},
                                      {"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}};
  const auto now = measure(body, [&](std::string input) {
    return tavrix::core::net::write_fetch_response(200, headers, std::move(input));
  });
  // The peak leaves out the body, so it is added back: a 20 MiB body with a 30 MiB peak gives 2.5.
  const double ratio = (static_cast<double>(body.size()) + static_cast<double>(now.peak)) /
                       static_cast<double>(body.size());
  std::printf("parse + reply: %.1f ms (%.0f MiB/s), answer text %.1f MiB; heap peak above the body %.1f MiB, "
              "body + peak = %.2f x body\n",
              now.ms, mib / now.ms * 1000, static_cast<double>(now.text) / (1024.0 * 1024.0),
              static_cast<double>(now.peak) / (1024.0 * 1024.0), ratio);
  // The goals are only printed; a missed one does not change the exit code.
  std::printf("goals: time <= 250 ms: %s; memory <= 4 x body: %s\n", now.ms <= 250 ? "met" : "NOT met",
              ratio <= 4.0 ? "met" : "NOT met");

  const auto before = measure(body, [](std::string input) { return former_way(input); });
  std::printf("former way (tree, ordered copy, text): %.1f ms, heap peak above the body %.1f MiB (%.2f x body)\n",
              before.ms, static_cast<double>(before.peak) / (1024.0 * 1024.0),
              (static_cast<double>(body.size()) + static_cast<double>(before.peak)) / static_cast<double>(body.size()));
  return 0;
}
