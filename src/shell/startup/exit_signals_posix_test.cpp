#include "shell/startup/exit_signals.hpp"

#include <signal.h>

#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace tavrix::shell {
namespace {

QCoreApplication& qt_app() {
  static int argc = 1;
  static char name[] = "exit_signals_test";
  static char* argv[] = {name, nullptr};
  if (auto* existing = QCoreApplication::instance()) return *existing;
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// The signal that would end the process reaches the message loop instead, once, as a call on
// the loop's thread; signals that come together make one call.
TEST(ExitSignals, ReachTheLoopInsteadOfEndingTheProcess) {
  qt_app();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_name(sig));
    std::vector<int> seen;
    QEventLoop loop;
    std::string error;
    auto watcher = ExitSignals::install(
        [&](int s) {
          seen.push_back(s);
          QTimer::singleShot(50, &loop, &QEventLoop::quit);  // time for a second, wrong call
        },
        &error);
    ASSERT_TRUE(watcher) << error;
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_EQ(::raise(sig), 0);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // a guard against a hang
    loop.exec();
    EXPECT_EQ(seen, std::vector<int>{sig});
  }
}

}  // namespace
}  // namespace tavrix::shell
