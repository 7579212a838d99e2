/*
 * Tests the gate through a BridgeHub, whose listener passes on reports from the window "main"
 * alone, and then through its timer with no page at all. Both tests call gui_app() before they
 * build a gate, and they turn the event loop by hand.
 */
#include "shell/startup/first_paint_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "shell/assets/scheme_handler.hpp"
#include "shell/bridge/bridge_hub.hpp"
#include "shell/plugins/testing/plugin_call_testing.hpp"

namespace tavrix::shell {
namespace {

using namespace std::chrono_literals;

// Spins the event loop for at least the given span, so that timers can fire inside a test without
// exec().
void run_events_for(std::chrono::milliseconds span) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < span.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(FirstPaintGate, WorkWaitsForTheMainPagesFirstPaintAndRunsOnceInOrder) {
  plugins::plugin_testing::gui_app();
  BridgeHub hub;
  // Ten seconds is far beyond the 50 ms of event handling below, so the gate opens here through
  // the report and not through its timer.
  FirstPaintGate gate(10s);
  hub.set_first_paint_listener([&gate](const QString& label) {
    if (label == QStringLiteral("main")) gate.painted();
  });
  const QUrl url = app_url(QStringLiteral("index.html"));
  auto* main = hub.attach(QStringLiteral("main"), [url] { return url; });
  auto* log = hub.attach(QStringLiteral("sing-box-log"), [url] { return url; });
  std::vector<std::string> ran;
  gate.after_first_paint([&] { ran.push_back("housekeeping"); });
  gate.after_first_paint([&] { ran.push_back("autostart"); });

  // Other events, and the first paint of another window, open nothing.
  main->emit(QStringLiteral("tavrix:theme-change"), QStringLiteral("\"dark\""), QString());
  log->emit(QString::fromLatin1(kFirstPaintEvent.data(), static_cast<qsizetype>(kFirstPaintEvent.size())),
            QStringLiteral("null"), QString());
  // Gives anything the two events may have queued time to arrive, so that an empty list is not
  // just an early look.
  run_events_for(50ms);
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(gate.open());

  main->emit(QString::fromLatin1(kFirstPaintEvent.data(), static_cast<qsizetype>(kFirstPaintEvent.size())),
             QStringLiteral("null"), QString());
  // Checked with no turn of the event loop in between: the report has to reach the gate within
  // emit() itself.
  EXPECT_EQ(ran, (std::vector<std::string>{"housekeeping", "autostart"}));
  // A second report runs nothing again; work given later runs at once.
  main->emit(QString::fromLatin1(kFirstPaintEvent.data(), static_cast<qsizetype>(kFirstPaintEvent.size())),
             QStringLiteral("null"), QString());
  gate.after_first_paint([&] { ran.push_back("late"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"housekeeping", "autostart", "late"}));
  delete main;
  delete log;
}

TEST(FirstPaintGate, APageThatNeverReportsLetsTheWorkGoAfterTheLimit) {
  plugins::plugin_testing::gui_app();
  FirstPaintGate gate(100ms);
  int ran = 0;
  gate.after_first_paint([&] { ++ran; });
  // 40 ms stays below the 100 ms limit; the further 300 ms bring the total to about 340 ms, well
  // past it.
  run_events_for(40ms);
  EXPECT_EQ(ran, 0);
  run_events_for(300ms);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(gate.open());
}

}  // namespace
}  // namespace tavrix::shell
