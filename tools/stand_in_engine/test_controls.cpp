/*
 * Reads the "x_stand_in" object into a TestControls value and later carries out the parts that are
 * due once the engine has started. Loading only validates and records; the behaviour and
 * fail_check are left for the caller to act on. Applying writes scripted text straight to the
 * standard handles, past the stdio buffers, and may start a second process that outlives this one.
 * With fork, that process continues inside apply_started_controls; on Windows it is a new run of
 * the program that ends up in hold_pipes_command.
 */
#include "test_controls.hpp"
#include "util/u8path.hpp"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <time.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrix::standin {
namespace {

// Only a JSON integer without a minus sign passes, so -5, 1.5 and "300" in quotes are refused. The
// key is used for the error text alone.
util::Result<std::uint32_t> read_ms(const nlohmann::json& v, const char* key) {
  if (!v.is_number_unsigned()) return util::error(fmt::format("x_stand_in.{}: expected a number of milliseconds", key));
  return v.get<std::uint32_t>();
}

// One entry that isn't a string fails the whole list; an empty list is valid and prints nothing.
util::Result<std::vector<std::string>> read_lines(const nlohmann::json& v, const char* key) {
  if (!v.is_array()) return util::error(fmt::format("x_stand_in.{}: expected a list of lines", key));
  std::vector<std::string> out;
  for (const auto& line : v) {
    if (!line.is_string()) return util::error(fmt::format("x_stand_in.{}: expected a list of lines", key));
    out.push_back(line.get<std::string>());
  }
  return out;
}

// A write may take only part of the text, so the loop goes on from the first unsent byte: if 4 of
// 10 bytes go out, the next call sends 6 from offset 4. A failure ends it silently.
void write_all(int fd, const std::string& text) {
#ifdef _WIN32
  // Straight to the handle: the C runtime's text mode would add carriage returns.
  HANDLE h = ::GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    // A count of zero stops the loop too, since without progress it would spin.
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
#else
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
#endif
}

void write_line(int fd, const std::string& line, std::optional<std::uint32_t> split_ms) {
  if (!split_ms) {
    write_all(fd, line + "\n");
    return;
  }
  // Two writes with a pause between: a reader meets the line cut in the middle.
  const auto half = (line.size() + 1) / 2;
  // The half is rounded up: "hello" has half = 3 and goes out as "hel", then "lo" with the line
  // feed. For an empty line the first write sends nothing.
  write_all(fd, line.substr(0, half));
  std::this_thread::sleep_for(std::chrono::milliseconds(*split_ms));
  write_all(fd, line.substr(half) + "\n");
}

#ifdef _WIN32
// Starts this program again as the grandchild, inheriting only the three standard handles.
void start_holding_grandchild(std::uint32_t hold) {
  // Any failure here just means that no grandchild starts; nothing is reported to the caller.
  wchar_t self[32768];
  const DWORD len = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // A length equal to the buffer size means the path was cut off, and a cut path must not be run.
  if (len == 0 || len >= std::size(self)) return;
  // The path is quoted because it may contain spaces. The verb must match kHoldPipesVerb, followed
  // by process id and milliseconds in the order hold_pipes_command takes them.
  std::wstring line = L"\"" + std::wstring(self, len) + L"\" x-stand-in-hold-pipes " +
                      std::to_wstring(::GetCurrentProcessId()) + L" " + std::to_wstring(hold);
  HANDLE handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                       ::GetStdHandle(STD_ERROR_HANDLE)};
  HANDLE list[3];
  std::size_t count = 0;
  // Missing handles are skipped and repeated ones listed once. If output and error share handle B,
  // the handles A, B, B give the list A, B with a count of 2.
  for (HANDLE h : handles) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    bool seen = false;
    for (std::size_t i = 0; i < count; ++i) seen = seen || list[i] == h;
    if (seen) continue;
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    list[count++] = h;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The call above only asks for the needed size; the second one below initialises the list in
  // this storage, which must live until the list is deleted.
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return;
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires;
  // otherwise the attribute list would not be accepted.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles[0];
  si.StartupInfo.hStdOutput = handles[1];
  si.StartupInfo.hStdError = handles[2];
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  // Inheritance must be TRUE for the handle list to work, and the list then limits it to the
  // standard handles. The command line is passed as a writable buffer because CreateProcessW may
  // change it. Closing the returned handles doesn't end the child.
  if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &si.StartupInfo, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::DeleteProcThreadAttributeList(attributes);
}
#endif

}  // namespace

// The first bad key fails the whole load, so a caller never gets half-read controls.
util::Result<TestControls> load_test_controls(const std::string& config_path) {
  TestControls controls;
  std::ifstream in(util::u8path(config_path), std::ios::binary);
  if (!in) return controls;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next test
  // treats as having no controls.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("x_stand_in")) return controls;
  const auto& x = doc["x_stand_in"];
  if (!x.is_object()) return util::error("x_stand_in: expected an object");
  // The library's default object type keeps its keys sorted, and control_delay_ms, exit and
  // no_control all set the same behaviour. The last one visited wins: "exit" together with
  // "no_control": true ends as no_control, whatever their order in the file.
  for (const auto& [key, v] : x.items()) {
    if (key == "control_delay_ms") {
      auto ms = read_ms(v, "control_delay_ms");
      if (!ms) return util::error(ms.error());
      controls.behaviour = RunBehaviour{RunBehaviour::Kind::slow_control, 0, *ms};
    } else if (key == "no_control") {
      if (!v.is_boolean()) return util::error("x_stand_in.no_control: expected true or false");
      // A false value leaves the behaviour as it was, so one asked for by the environment can
      // still apply.
      if (v.get<bool>()) controls.behaviour = RunBehaviour{RunBehaviour::Kind::no_control, 0, 0};
    } else if (key == "exit") {
      if (!v.is_object() || !v.contains("code") || !v["code"].is_number_integer())
        return util::error("x_stand_in.exit: expected {\"code\": n, \"after_ms\": ms}");
      // Without "after_ms" the delay is 0; the exit still goes through the engine's timer and so
      // comes after the start.
      std::uint32_t after = 0;
      if (v.contains("after_ms")) {
        auto ms = read_ms(v["after_ms"], "exit.after_ms");
        if (!ms) return util::error(ms.error());
        after = *ms;
      }
      // {"code": 1, "after_ms": 200} gives exit code 1 and a delay of 200 ms.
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
    } else if (key == "split_writes_ms") {
      auto ms = read_ms(v, "split_writes_ms");
      if (!ms) return util::error(ms.error());
      controls.split_writes_ms = *ms;
    } else if (key == "stdout_unterminated") {
      if (!v.is_string()) return util::error("x_stand_in.stdout_unterminated: expected a text");
      controls.stdout_unterminated = v.get<std::string>();
    } else if (key == "report_control_open") {
      if (!v.is_string()) return util::error("x_stand_in.report_control_open: expected a file path");
      controls.report_control_open = v.get<std::string>();
    } else {
      // A misspelt key is refused, so a test can't pass by having its control ignored.
      return util::error(fmt::format("x_stand_in: unknown key {}", key));
    }
  }
  return controls;
}

// Runs on the caller's thread, so with split_writes_ms at 50 three lines hold the caller up for at
// least 150 ms.
void apply_started_controls(const TestControls& controls) {
  if (!controls.report_control_open.empty()) {
    // The steady clock is the system's monotonic clock (CLOCK_MONOTONIC on Linux).
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    std::ofstream(controls.report_control_open, std::ios::trunc) << ns << "\n";
  }
  // The writes below bypass stdio, so text still buffered there has to go out first to keep the
  // order.
  std::fflush(nullptr);
  for (const auto& line : controls.stdout_lines) write_line(1, line, controls.split_writes_ms);
  for (const auto& line : controls.stderr_lines) write_line(2, line, controls.split_writes_ms);
  if (!controls.stdout_unterminated.empty()) write_all(1, controls.stdout_unterminated);
  if (controls.hold_ports_ms) {
#ifdef _WIN32
    start_holding_grandchild(*controls.hold_ports_ms);
#else
    // Read before the fork, so that the child compares against the right id even if the parent
    // ends at once.
    const pid_t parent = ::getpid();
    const std::uint32_t hold = *controls.hold_ports_ms;
    // Only the child sees 0. A failed fork gives -1, and the engine simply carries on without a
    // grandchild.
    if (::fork() == 0) {
      // The grandchild keeps every descriptor it inherited: the listeners and the output pipes.
      // It calls only async-signal-safe functions.
      while (::getppid() == parent) {
        // Once the parent ends, the child gets another parent and getppid changes; this checks for
        // that every 10 ms.
        timespec tick{0, 10'000'000};
        ::nanosleep(&tick, nullptr);
      }
      write_all(2, "WARN[0000] stand-in grandchild still holds the ports\n");
      // The nanosecond part must stay below one second, hence the split: 60500 ms becomes 60 s and
      // 500,000,000 ns.
      timespec rest{static_cast<time_t>(hold / 1000), static_cast<long>(hold % 1000) * 1'000'000L};
      ::nanosleep(&rest, nullptr);
      ::_exit(0);
    }
#endif
  }
}

// Does its work only on Windows, where it waits without limit for the parent to end and then holds
// on for the given time. The inherited output handles stay open for as long as this process lives.
int hold_pipes_command([[maybe_unused]] const std::string& parent_pid, [[maybe_unused]] const std::string& hold_ms) {
#ifdef _WIN32
  const auto parent = static_cast<DWORD>(std::stoul(parent_pid));
  const auto hold = static_cast<DWORD>(std::stoul(hold_ms));
  // If the parent can't be opened, for instance because it has already ended, the wait is skipped
  // and the hold time starts at once.
  if (HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, parent)) {
    ::WaitForSingleObject(p, INFINITE);
    ::CloseHandle(p);
  }
  write_all(2, "WARN[0000] stand-in grandchild still holds the ports\n");
  ::Sleep(hold);
  return 0;
#else
  return 1;  // the grandchild is forked here
#endif
}

}  // namespace tavrix::standin
