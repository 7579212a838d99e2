/*
 * Turns environment variables and short mode texts into the settings that a run, a configuration
 * check and the delay tests follow. Text is trimmed, cut at its separators and matched in full, so
 * a value that cannot be read comes back as an error naming its variable instead of silently
 * acting as the default. For a run, the mode text is chosen first and parsed, and the stream
 * settings are then added to the same object. No state is kept between calls.
 */
#include "behaviour.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace tavrix::standin {

namespace {

using util::error;

// The whole text must be the number: "12ms" stops at the "m" and is refused, as are a leading
// space, a "+" and a value too large for T. A refused text may still have changed `out`, so
// callers must not use it after false.
template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// An unset variable and one set to nothing both come back as an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The result points into the caller's characters, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

util::Result<RunBehaviour> parse_run_behaviour(std::string_view text) {
  text = trim(text);
  RunBehaviour b;
  auto bad = [&] { return error(fmt::format("TAVRIX_STANDIN_MODE: cannot understand \"{}\"", text)); };
  std::string_view head = text.substr(0, text.find(':'));
  // `rest` is empty both without a colon and with nothing after it, so "hang:" is read like
  // "hang".
  std::string_view rest = head.size() < text.size() ? text.substr(head.size() + 1) : std::string_view();
  if (text.empty() || text == "normal") return b;
  if (head == "exit") {
    b.kind = RunBehaviour::Kind::exit;
    // For "exit:3:250", `rest` is "3:250", `code` is "3" and the delay is read from "250". A
    // second colon with nothing behind it is refused, because parse_number rejects empty text.
    std::string_view code = rest.substr(0, rest.find(':'));
    if (!parse_number(code, b.exit_code)) return bad();
    if (code.size() < rest.size() && !parse_number(rest.substr(code.size() + 1), b.delay_ms)) return bad();
    return b;
  }
  if (head == "hang" && rest.empty()) {
    b.kind = RunBehaviour::Kind::hang;
    return b;
  }
  if (head == "crash") {
    b.kind = RunBehaviour::Kind::crash;
    if (!rest.empty() && !parse_number(rest, b.delay_ms)) return bad();
    return b;
  }
  if (head == "no-control" && rest.empty()) {
    b.kind = RunBehaviour::Kind::no_control;
    return b;
  }
  if (head == "slow-control") {
    b.kind = RunBehaviour::Kind::slow_control;
    // Unlike for "crash", the delay is required here: a bare "slow-control" is an error.
    if (!parse_number(rest, b.delay_ms)) return bad();
    return b;
  }
  return bad();
}

util::Result<RunBehaviour> run_behaviour_from_environment() {
  std::string text = env("TAVRIX_STANDIN_MODE");
  std::string file = env("TAVRIX_STANDIN_MODE_FILE");
  if (!file.empty()) {
    std::ifstream in(file);
    std::string line;
    // The variable's text stays in force when the file is absent or empty. A blank first line does
    // replace it, and then means normal behaviour.
    if (in && std::getline(in, line)) text = line;
  }
  auto behaviour = parse_run_behaviour(text);
  if (!behaviour) return behaviour;
  // trim returns a view into the temporary string from env, so it is copied before that temporary
  // is gone at the end of the statement.
  std::string split(trim(env("TAVRIX_STANDIN_SPLIT_STREAMS")));
  if (!split.empty()) {
    // Parsed into a local first, because a set optional is what turns splitting on; even 0 does
    // so.
    std::uint32_t ms = 0;
    if (!parse_number(std::string_view(split), ms))
      return error(fmt::format("TAVRIX_STANDIN_SPLIT_STREAMS: cannot understand \"{}\"", split));
    behaviour->stream_split_ms = ms;
  }
  std::string burst(trim(env("TAVRIX_STANDIN_LOG_BURST")));
  if (!burst.empty() && !parse_number(std::string_view(burst), behaviour->log_burst))
    return error(fmt::format("TAVRIX_STANDIN_LOG_BURST: cannot understand \"{}\"", burst));
  return behaviour;
}

util::Result<CheckBehaviour> check_behaviour_from_environment() {
  std::string v(trim(env("TAVRIX_STANDIN_CHECK")));
  CheckBehaviour b;
  if (v.empty() || v == "normal") return b;
  if (v == "fail") {
    b.kind = CheckBehaviour::Kind::fail;
    return b;
  }
  if (v == "hang") {
    b.kind = CheckBehaviour::Kind::hang;
    return b;
  }
  return error(fmt::format("TAVRIX_STANDIN_CHECK: cannot understand \"{}\"", v));
}

util::Result<std::map<std::string, DelayAnswer>> delays_from_environment() {
  std::map<std::string, DelayAnswer> out;
  std::string all = env("TAVRIX_STANDIN_DELAYS");
  std::string_view rest = all;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    // Must run before `item` is trimmed: the step past the comma relies on the untrimmed length.
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view();
    item = trim(item);
    if (item.empty()) continue;
    // The last "=" separates tag and value, so "a=b=120" gives the tag "a=b" and 120 ms.
    auto eq = item.rfind('=');
    if (eq == std::string_view::npos)
      return error(fmt::format("TAVRIX_STANDIN_DELAYS: missing '=' in \"{}\"", item));
    // Decoded only after the cuts, so that "%2C" in a tag does not act as a separator.
    std::string tag = percent_decode(item.substr(0, eq));
    std::string_view value = item.substr(eq + 1);
    DelayAnswer a;
    if (value == "timeout") {
      a.kind = DelayAnswer::Kind::timeout;
    } else if (value == "error") {
      a.kind = DelayAnswer::Kind::error;
    } else if (!parse_number(value, a.ms)) {
      return error(fmt::format("TAVRIX_STANDIN_DELAYS: bad value in \"{}\"", item));
    }
    // A tag named twice keeps its last answer.
    out[tag] = a;
  }
  return out;
}

std::uint32_t default_delay_for(std::string_view tag) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : tag) {
    h ^= c;
    h *= 16777619u;
  }
  // The remainder is 0 to 299, hence 30 to 329 ms. It is never 0, which the control interface
  // would report as a failed test.
  return 30 + h % 300;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: in "%2C" they give 2 * 16 + 12 = 44, a comma. An incomplete or
    // malformed escape such as "%2" or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tavrix::standin
