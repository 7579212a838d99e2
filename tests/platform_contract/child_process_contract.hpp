// The engine-child contract of platform/child_process.hpp as a table of cases, run with the
// stand-in engine as the child: natively against the Linux layer, and in the Windows cross build
// against the CreateProcessW layer (under Wine). The stand-in's test controls ("x_stand_in" in
// the configuration it runs) make it print, split its writes, exit, or leave a grandchild that
// holds its output pipes.
//
// A file that includes this defines kStandInEngineDir (the folder of the stand-in engine).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::test {

using ChildKind = platform::ChildEvent::Kind;

// Collects a child's events; waits for one of a kind (a guard against a hang, not a timing).
class ChildRecorder {
 public:
  platform::ChildSink sink() {
    return [this](platform::ChildEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  bool wait_for(ChildKind kind, std::chrono::seconds patience = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return has_locked(kind); });
  }
  bool has(ChildKind kind) {
    std::lock_guard lock(mu_);
    return has_locked(kind);
  }
  // "out:<line>", "err:<line>", "error:<text>", "end:<code>/<signal>", "closed".
  std::vector<std::string> described() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(describe(e));
    return out;
  }
  static std::string describe(const platform::ChildEvent& e) {
    switch (e.kind) {
      case ChildKind::Stdout: return "out:" + e.text;
      case ChildKind::Stderr: return "err:" + e.text;
      case ChildKind::Error: return "error:" + e.text;
      case ChildKind::Terminated:
        return "end:" + (e.code ? std::to_string(*e.code) : std::string("-")) + "/" +
               (e.signal ? std::to_string(*e.signal) : std::string("-"));
      case ChildKind::Closed: return "closed";
    }
    return "?";
  }

 private:
  bool has_locked(ChildKind kind) const {
    return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.kind == kind; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::ChildEvent> events_;
};

// Writes a configuration for the stand-in engine that opens no port and logs nothing of its own,
// with these test controls.
inline std::filesystem::path write_child_config(const std::filesystem::path& dir, const std::string& name,
                                                const nlohmann::json& controls) {
  nlohmann::json doc = {
      {"log", {{"disabled", true}}},
      {"inbounds", nlohmann::json::array()},
      {"outbounds", nlohmann::json::array({{{"type", "direct"}, {"tag", "direct"}}})},
  };
  if (!controls.is_null()) doc["x_stand_in"] = controls;
  auto path = dir / (name + ".json");
  std::ofstream(path, std::ios::trunc) << doc.dump();
  return path;
}

inline platform::ChildSpec engine_run(const std::filesystem::path& engine_dir, const std::filesystem::path& config) {
  return {platform::executable_path(engine_dir, "sing-box"), {"run", "-c", config.string(), "--disable-color"}};
}

// The events of one stream (and the endings), in order.
inline std::vector<std::string> only(const std::vector<std::string>& events, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0 || e.rfind("end:", 0) == 0 || e == "closed") out.push_back(e);
  return out;
}

class ChildProcessContract : public ::testing::Test {
 protected:
  std::filesystem::path engine_dir() const { return kStandInEngineDir; }
  TempDir dir_;
};

TEST_F(ChildProcessContract, LinesAndTheEndInOrder) {
  struct Case {
    const char* name;
    nlohmann::json controls;
    std::vector<std::string> out;  // standard output events, then the end
    std::vector<std::string> err;  // standard error events, then the end
  };
  std::vector<std::string> many_out;
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 3000; ++i) {
    many.push_back("line " + std::to_string(i) + std::string(40, 'x'));
    many_out.push_back("out:" + many.back().get<std::string>());
  }
  many_out.push_back("end:0/-");
  many_out.push_back("closed");
  const std::vector<Case> cases = {
      {"lines on both streams and the exit code",
       {{"stdout", {"one", "two"}}, {"stderr", {"warn"}}, {"exit", {{"code", 3}, {"after_ms", 0}}}},
       {"out:one", "out:two", "end:3/-", "closed"},
       {"err:warn", "end:3/-", "closed"}},
      {"lines cut across reads, a carriage return before the line feed, an empty line and a last line "
       "without a line feed",
       {{"stdout", {"first half|second half", "crlf\r", ""}},
        {"stderr", {"an error line cut in two"}},
        {"split_writes_ms", 150},
        {"stdout_unterminated", "tail"},
        {"exit", {{"code", 0}, {"after_ms", 0}}}},
       {"out:first half|second half", "out:crlf", "out:", "out:tail", "end:0/-", "closed"},
       {"err:an error line cut in two", "end:0/-", "closed"}},
      {"everything written before the end arrives before it",
       {{"stdout", many}, {"exit", {{"code", 0}, {"after_ms", 0}}}},
       many_out,
       {"end:0/-", "closed"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRecorder rec;
    auto config = write_child_config(dir_.path(), "case" + std::to_string(n++), c.controls);
    auto child = platform::spawn_child(engine_run(engine_dir(), config), rec.sink());
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_GT((*child)->pid(), 0u);
    ASSERT_TRUE(rec.wait_for(ChildKind::Closed));
    const auto got = rec.described();
    EXPECT_EQ(only(got, "out:"), c.out);
    EXPECT_EQ(only(got, "err:"), c.err);
    const auto st = (*child)->status();
    EXPECT_TRUE(st.ended);
  }
}

TEST_F(ChildProcessContract, KillIsReportedAsExitCodeOne) {
  ChildRecorder rec;
  auto config = write_child_config(dir_.path(), "kill", {{"stdout", {"up"}}});
  auto child = platform::spawn_child(engine_run(engine_dir(), config), rec.sink());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(rec.wait_for(ChildKind::Stdout));
  EXPECT_FALSE((*child)->status().ended);
  ASSERT_TRUE((*child)->kill().ok());
  ASSERT_TRUE(rec.wait_for(ChildKind::Closed));
  EXPECT_EQ(rec.described(), (std::vector<std::string>{"out:up", "end:1/-", "closed"}));
  const auto st = (*child)->status();
  EXPECT_TRUE(st.ended);
  EXPECT_EQ(st.code, 1);
  auto again = (*child)->kill();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the process has already ended");
}

// A grandchild that keeps the output pipes open does not delay the report of the child's end:
// Terminated comes when the child ends, Closed only when the grandchild is gone too.
TEST_F(ChildProcessContract, GrandchildHoldingThePipesDoesNotDelayTheEnd) {
  ChildRecorder rec;
  auto config = write_child_config(dir_.path(), "grandchild",
                                   {{"stdout", {"before"}}, {"hold_ports_ms", 4000}, {"exit", {{"code", 5}, {"after_ms", 0}}}});
  auto child = platform::spawn_child(engine_run(engine_dir(), config), rec.sink());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(rec.wait_for(ChildKind::Terminated));
  EXPECT_FALSE(rec.has(ChildKind::Closed)) << "the end waited for the grandchild";
  ASSERT_TRUE(rec.wait_for(ChildKind::Closed));
  auto got = rec.described();
  EXPECT_EQ(only(got, "out:"), (std::vector<std::string>{"out:before", "end:5/-", "closed"}));
  EXPECT_NE(std::find(got.begin(), got.end(), "err:WARN[0000] stand-in grandchild still holds the ports"), got.end());
}

// Children spawned at the same moment from two threads: each sees the end of its own output while
// the other still runs (neither holds the other's pipe ends).
TEST_F(ChildProcessContract, ChildrenSpawnedAtOnceKeepTheirOwnPipes) {
  auto long_config = write_child_config(dir_.path(), "long", {{"stdout", {"up"}}});
  auto short_config = write_child_config(dir_.path(), "short", {{"stdout", {"done"}}, {"exit", {{"code", 0}, {"after_ms", 0}}}});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ChildRecorder long_rec, short_rec;
    util::Result<std::shared_ptr<platform::ChildProcess>> long_child = util::error("not spawned");
    util::Result<std::shared_ptr<platform::ChildProcess>> short_child = util::error("not spawned");
    // Both threads spin until the other has arrived. (std::barrier of the mingw runtime can miss
    // its wake-up and leave a thread waiting for good.)
    std::atomic<int> arrived{0};
    auto together = [&arrived] {
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      together();
      long_child = platform::spawn_child(engine_run(engine_dir(), long_config), long_rec.sink());
    });
    std::thread b([&] {
      together();
      short_child = platform::spawn_child(engine_run(engine_dir(), short_config), short_rec.sink());
    });
    a.join();
    b.join();
    ASSERT_TRUE(long_child.ok()) << long_child.error();
    ASSERT_TRUE(short_child.ok()) << short_child.error();
    EXPECT_TRUE(short_rec.wait_for(ChildKind::Closed, std::chrono::seconds(30)))
        << "the short child's output stayed open while the other child ran";
    EXPECT_FALSE(long_rec.has(ChildKind::Terminated));
    // Ended once it runs (its first line), as a running engine is.
    ASSERT_TRUE(long_rec.wait_for(ChildKind::Stdout));
    ASSERT_TRUE((*long_child)->kill().ok());
    ASSERT_TRUE(long_rec.wait_for(ChildKind::Closed));
    EXPECT_EQ(short_rec.described(), (std::vector<std::string>{"out:done", "end:0/-", "closed"}));
  }
}

TEST_F(ChildProcessContract, MissingProgramIsAnError) {
  ChildRecorder rec;
  auto child = platform::spawn_child({platform::executable_path(dir_.path(), "sing-box"), {"version"}}, rec.sink());
  ASSERT_FALSE(child.ok());
  EXPECT_FALSE(child.error().empty());
}

}  // namespace tavrix::test
