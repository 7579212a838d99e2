#include "test_controls.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrix::standin {
namespace {

util::Result<std::uint32_t> read_ms(const nlohmann::json& v, const char* key) {
  if (!v.is_number_unsigned()) return util::error(fmt::format("x_stand_in.{}: expected a number of milliseconds", key));
  return v.get<std::uint32_t>();
}

util::Result<std::vector<std::string>> read_lines(const nlohmann::json& v, const char* key) {
  if (!v.is_array()) return util::error(fmt::format("x_stand_in.{}: expected a list of lines", key));
  std::vector<std::string> out;
  for (const auto& line : v) {
    if (!line.is_string()) return util::error(fmt::format("x_stand_in.{}: expected a list of lines", key));
    out.push_back(line.get<std::string>());
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

util::Result<TestControls> load_test_controls(const std::string& config_path) {
  TestControls controls;
  std::ifstream in(config_path, std::ios::binary);
  if (!in) return controls;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("x_stand_in")) return controls;
  const auto& x = doc["x_stand_in"];
  if (!x.is_object()) return util::error("x_stand_in: expected an object");
  for (const auto& [key, v] : x.items()) {
    if (key == "control_delay_ms") {
      auto ms = read_ms(v, "control_delay_ms");
      if (!ms) return util::error(ms.error());
      controls.behaviour = RunBehaviour{RunBehaviour::Kind::slow_control, 0, *ms};
    } else if (key == "no_control") {
      if (!v.is_boolean()) return util::error("x_stand_in.no_control: expected true or false");
      if (v.get<bool>()) controls.behaviour = RunBehaviour{RunBehaviour::Kind::no_control, 0, 0};
    } else if (key == "exit") {
      if (!v.is_object() || !v.contains("code") || !v["code"].is_number_integer())
        return util::error("x_stand_in.exit: expected {\"code\": n, \"after_ms\": ms}");
      std::uint32_t after = 0;
      if (v.contains("after_ms")) {
        auto ms = read_ms(v["after_ms"], "exit.after_ms");
        if (!ms) return util::error(ms.error());
        after = *ms;
      }
      controls.behaviour = RunBehaviour{RunBehaviour::Kind::exit, v["code"].get<int>(), after};
    } else if (key == "stdout" || key == "stderr") {
      auto lines = read_lines(v, key.c_str());
      if (!lines) return util::error(lines.error());
      (key == "stdout" ? controls.stdout_lines : controls.stderr_lines) = std::move(*lines);
    } else if (key == "fail_check") {
      if (!v.is_boolean()) return util::error("x_stand_in.fail_check: expected true or false");
      controls.fail_check = v.get<bool>();
    } else if (key == "hold_ports_ms") {
      auto ms = read_ms(v, "hold_ports_ms");
      if (!ms) return util::error(ms.error());
      controls.hold_ports_ms = *ms;
    } else if (key == "report_control_open") {
      if (!v.is_string()) return util::error("x_stand_in.report_control_open: expected a file path");
      controls.report_control_open = v.get<std::string>();
    } else {
      return util::error(fmt::format("x_stand_in: unknown key {}", key));
    }
  }
  return controls;
}

void apply_started_controls(const TestControls& controls) {
  if (!controls.report_control_open.empty()) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long ns = static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
    std::ofstream(controls.report_control_open, std::ios::trunc) << ns << "\n";
  }
  std::fflush(nullptr);
  for (const auto& line : controls.stdout_lines) write_all(1, line + "\n");
  for (const auto& line : controls.stderr_lines) write_all(2, line + "\n");
  if (controls.hold_ports_ms) {
    const pid_t parent = ::getpid();
    const std::uint32_t hold = *controls.hold_ports_ms;
    if (::fork() == 0) {
      // The grandchild keeps every descriptor it inherited: the listeners and the output pipes.
      // It calls only async-signal-safe functions.
      while (::getppid() == parent) {
        timespec tick{0, 10'000'000};
        ::nanosleep(&tick, nullptr);
      }
      write_all(2, "WARN[0000] stand-in grandchild still holds the ports\n");
      timespec rest{static_cast<time_t>(hold / 1000), static_cast<long>(hold % 1000) * 1'000'000L};
      ::nanosleep(&rest, nullptr);
      ::_exit(0);
    }
  }
}

}  // namespace tavrix::standin
