#include "shell/single_instance.hpp"

#include <fstream>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QEventLoop>
#include <QMetaObject>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::shell {
namespace {

TEST(InstanceMessage, RoundTripsAndRefusesMalformedInput) {
  const InstanceMessage m{{"C:\\app.exe", "--silent", "velmo-networktools://config?data=a&apply=1", "тест"}, "C:\\Users\\u"};
  EXPECT_EQ(parse_instance_message(encode_instance_message(m)), m);
  EXPECT_EQ(parse_instance_message(encode_instance_message({})), InstanceMessage{});

  // Bytes that are no UTF-8 travel as U+FFFD instead of breaking the message.
  EXPECT_EQ(parse_instance_message(encode_instance_message({{"a\xFF"}, "d"})), (InstanceMessage{{"a\xEF\xBF\xBD"}, "d"}));

  const std::string big(kMaxInstanceMessage, 'x');
  const char* bad[] = {
      "", "[]", "null", "{", R"({"args":[]})", R"({"cwd":""})", R"({"args":"a","cwd":""})",
      R"({"args":[1],"cwd":""})", R"({"args":[],"cwd":3})", R"({"args":[],"cwd":""} trailing)",
  };
  for (const char* b : bad) EXPECT_EQ(parse_instance_message(b), std::nullopt) << b;
  const std::string oversized = R"({"args":[")" + big + R"("],"cwd":""})";
  EXPECT_EQ(parse_instance_message(oversized), std::nullopt);
}

TEST(InstanceMessage, ServerNameDependsOnIdentifierAndUser) {
  const auto a = instance_server_name("com.tavrix.app", "alice");
  EXPECT_EQ(a, instance_server_name("com.tavrix.app", "alice"));
  EXPECT_NE(a, instance_server_name("com.tavrix.app", "bob"));
  EXPECT_NE(a, instance_server_name("com.tavrix.ap", "palice"));
  EXPECT_LE(a.size(), 40u);
}

QCoreApplication& qt_app() {
  static int argc = 1;
  static char name[] = "single_instance_test";
  static char* argv[] = {name, nullptr};
  if (auto* existing = QCoreApplication::instance()) return *existing;
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

TEST(SingleInstance, LaterStartHandsOverItsArgumentsAfterAStaleSocketWasReplaced) {
  qt_app();
  test::TempDir dir;
  const auto socket_path = QString::fromStdString((dir.path() / "instance.sock").string());
  const auto lock_path = QString::fromStdString((dir.path() / "instance.lock").string());
  std::ofstream(dir.path() / "instance.sock") << "left behind";

  std::vector<InstanceMessage> received;
  QEventLoop loop;
  auto first = SingleInstance::start(socket_path, lock_path, {{"first"}, "/"}, [&](const InstanceMessage& m) {
    received.push_back(m);
    loop.quit();
  });
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary) << first->error();

  const InstanceMessage second_args{{"app", "--silent", "velmo-networktools://config?data=x"}, "/home/u"};
  SingleInstance::Role second_role = SingleInstance::Role::Failed;
  std::thread second([&] {
    auto s = SingleInstance::start(socket_path, lock_path, second_args, nullptr);
    second_role = s->role();
    // Ends the wait also when the hand-over failed, so that the checks below report it.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  second.join();

  EXPECT_EQ(second_role, SingleInstance::Role::Secondary);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], second_args);
}

// A later start that cannot hand over never becomes a second running copy: it is refused while the
// first runs, and only a start with no copy running becomes the first.
TEST(SingleInstance, LaterStartThatCannotHandOverIsRefused) {
  qt_app();
  test::TempDir dir;
  const auto socket_path = QString::fromStdString((dir.path() / "instance.sock").string());
  const auto lock_path = QString::fromStdString((dir.path() / "instance.lock").string());
  const InstanceMessage too_long{{"app", std::string(kMaxInstanceMessage + 1, 'x')}, "/"};

  {
    // No copy runs: even arguments too long to hand over make the first copy.
    auto alone = SingleInstance::start(socket_path, lock_path, too_long, nullptr, 300);
    EXPECT_EQ(alone->role(), SingleInstance::Role::Primary) << alone->error();
  }

  std::vector<InstanceMessage> received;
  auto first = SingleInstance::start(socket_path, lock_path, {{"first"}, "/"},
                                     [&](const InstanceMessage& m) { received.push_back(m); });
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary) << first->error();

  auto long_start = SingleInstance::start(socket_path, lock_path, too_long, nullptr, 300);
  EXPECT_EQ(long_start->role(), SingleInstance::Role::Failed);
  EXPECT_EQ(long_start->error(), "the arguments are too long to hand over to the running copy (over 64 KiB)");

  // The first copy's socket is gone (removed by hand, say): the lock it holds still keeps a later
  // start from running beside it.
  QFile::remove(socket_path);
  auto unreachable = SingleInstance::start(socket_path, lock_path, {{"app"}, "/"}, nullptr, 300);
  EXPECT_EQ(unreachable->role(), SingleInstance::Role::Failed);
  EXPECT_NE(unreachable->error().find("holds the start-up lock"), std::string::npos) << unreachable->error();
  QCoreApplication::processEvents();
  EXPECT_TRUE(received.empty());

  // Once the first copy has ended, a start takes over its lock.
  first.reset();
  auto next = SingleInstance::start(socket_path, lock_path, {{"app"}, "/"}, nullptr, 300);
  EXPECT_EQ(next->role(), SingleInstance::Role::Primary) << next->error();
}

}  // namespace
}  // namespace tavrix::shell
