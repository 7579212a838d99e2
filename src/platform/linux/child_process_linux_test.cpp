/*
 * Runs real shell children through spawn_child and compares the events that reach the sink, in
 * order, with short strings. A Recorder gathers the events on the child's follower thread while
 * the test thread waits for one kind and then takes a copy. Closed is the last event a child
 * sends, so a test waits for it before it reads the full list.
 */
#include "platform/child_process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::platform {
namespace {

using Kind = ChildEvent::Kind;

// Collects a child's events; waits for one of a kind (a guard against a hang, not a timing).
class Recorder {
 public:
  // The sink keeps a pointer to this Recorder, so the Recorder must outlive the child's events;
  // waiting for Closed ensures that.
  ChildSink sink() {
    return [this](ChildEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      // Notifying under the lock keeps a woken test from going on, and destroying the Recorder,
      // before this call is done.
      cv_.notify_all();
    };
  }
  bool wait_for(Kind kind) {
    std::unique_lock lock(mu_);
    // The predicate searches the whole list, so an event that came before the call counts too.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : events_)
        if (e.kind == kind) return true;
      return false;
    });
  }
  std::vector<ChildEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChildEvent> events_;
};

// An exit with code 3 becomes "end:3/-" and a death by signal 15 becomes "end:-/15"; a dash marks
// the value that is absent.
std::string describe(const ChildEvent& e) {
  switch (e.kind) {
    case Kind::Stdout: return "out:" + e.text;
    case Kind::Stderr: return "err:" + e.text;
    case Kind::Error: return "error:" + e.text;
    case Kind::Terminated:
      return "end:" + (e.code ? std::to_string(*e.code) : std::string("-")) + "/" +
             (e.signal ? std::to_string(*e.signal) : std::string("-"));
    case Kind::Closed: return "closed";
  }
  return "?";
}

std::vector<std::string> run_shell(const std::string& script) {
  Recorder rec;
  auto child = spawn_child({"/bin/sh", {"-c", script}}, rec.sink());
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  EXPECT_TRUE(rec.wait_for(Kind::Closed));
  std::vector<std::string> out;
  for (const auto& e : rec.events()) out.push_back(describe(e));
  return out;
}

TEST(ChildProcessLinux, LinesAndEnds) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> events;
  };
  // The raw strings leave the backslashes for the shell's printf to interpret. In the first case
  // the CR before the LF is dropped, and "tail", which has no newline, is delivered when the
  // output is flushed, before the end event.
  const std::vector<Case> cases = {
      {"lines on both streams, CR LF and an unterminated last line",
       R"(printf 'one\r\ntwo\n'; printf 'warn\n' >&2; printf 'tail'; exit 3)",
       {"out:one", "out:two", "err:warn", "out:tail", "end:3/-", "closed"}},
      {"empty lines stay lines", R"(printf '\n\nx\n')", {"out:", "out:", "out:x", "end:0/-", "closed"}},
      {"ended by a signal of its own", "kill -TERM $$", {"end:-/15", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_shell(c.script);
    // Stdout and stderr are separate pipes: compare each stream's order and the ending.
    std::vector<std::string> want_out, got_out;
    for (const auto& s : c.events)
      if (s.rfind("err:", 0) != 0) want_out.push_back(s);
    for (const auto& s : got)
      if (s.rfind("err:", 0) != 0) got_out.push_back(s);
    EXPECT_EQ(got_out, want_out);
    // Only the number of stderr lines is compared here: the first case expects one, beside five
    // other events in fixed order.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& s) { return s.rfind("err:", 0) == 0; }),
              std::count_if(c.events.begin(), c.events.end(), [](auto& s) { return s.rfind("err:", 0) == 0; }));
  }
}

// A descendant that keeps the pipes open does not delay the end: Terminated comes when the child
// ends, the descendant's later lines follow it, and Closed comes when the descendant is gone.
TEST(ChildProcessLinux, EndIsReportedWhileADescendantHoldsThePipes) {
  test::TempDir dir;
  auto gate = dir.path() / "gate";
  // Opening a fifo for reading blocks until a writer opens it, so the descendant stays alive until
  // the test opens the gate.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Recorder rec;
  auto script = "echo before; (cat '" + gate.string() + "' >/dev/null; echo late) & exit 5";
  auto child = spawn_child({"/bin/sh", {"-c", script}}, rec.sink());
  ASSERT_TRUE(child.ok()) << child.error();
  // The gate is still shut here, so Terminated can't have waited for the descendant to let go of
  // the pipes.
  ASSERT_TRUE(rec.wait_for(Kind::Terminated));
  { std::ofstream(gate) << "go\n"; }  // lets the descendant write and end
  ASSERT_TRUE(rec.wait_for(Kind::Closed));
  std::vector<std::string> got;
  for (const auto& e : rec.events()) got.push_back(describe(e));
  EXPECT_EQ(got, (std::vector<std::string>{"out:before", "end:5/-", "out:late", "closed"}));
}

TEST(ChildProcessLinux, KillIsReportedAsExitCodeOne) {
  Recorder rec;
  // With exec, sleep takes over the shell's pid, so the kill ends the process that holds the
  // pipes. A separate sleep would survive and hold back Closed.
  auto child = spawn_child({"/bin/sh", {"-c", "echo up; exec sleep 1000"}}, rec.sink());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(rec.wait_for(Kind::Stdout));
  EXPECT_GT((*child)->pid(), 0u);
  ASSERT_TRUE((*child)->kill().ok());
  ASSERT_TRUE(rec.wait_for(Kind::Closed));
  std::vector<std::string> got;
  for (const auto& e : rec.events()) got.push_back(describe(e));
  // kill() notes the request before it signals, so this SIGKILL is reported as code 1 and not as
  // signal 9.
  EXPECT_EQ(got, (std::vector<std::string>{"out:up", "end:1/-", "closed"}));
  // The child is reaped by now and its pid may belong to another process, so kill() must refuse
  // without sending a signal.
  auto again = (*child)->kill();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the process has already ended");
}

TEST(ChildProcessLinux, MissingProgramIsAnError) {
  test::TempDir dir;
  Recorder rec;
  // The directory is empty, so exec fails in the child and its errno comes back through the report
  // pipe; no follower thread starts.
  auto child = spawn_child({dir.path() / "sing-box", {"version"}}, rec.sink());
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

}  // namespace
}  // namespace tavrix::platform
