/*
 * Tests the small page-facing plugins by handing each a made-up call and checking whether handle()
 * claimed it, what was answered and what effect followed. Launchers and the exit callback are
 * lambdas that record their arguments, so no browser starts and the test process does not end,
 * while dialogs and the clipboard run on a real Qt application. Tests that need Qt call gui_app()
 * before they touch it. A false from handle() means the operation was not claimed; a refusal is a
 * claimed call that is answered with an error.
 */
#include "shell/plugins/desktop/desktop_plugins.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "shell/plugins/opener/opener_plugin.hpp"
#include "shell/plugins/os/os_plugin.hpp"
#include "shell/plugins/testing/plugin_call_testing.hpp"

namespace tavrix::shell::plugins {
namespace {

using plugin_testing::make_call;

// Finds the box through Qt's list of top-level windows, since the plugin hands out no pointer to
// it; a message box is listed there even when it has a parent. Boxes that exist but are no longer
// visible are passed over, so each round of the dialog test gets its own box. Null when none is
// open.
QMessageBox* open_box() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

TEST(DialogPlugin, AnswersWithThePressedButtonOnceTheBoxIsClosed) {
  plugin_testing::gui_app();
  QWidget window;
  window.show();
  // Only the label "main" resolves to the window, so the parent check below also proves that the
  // plugin looks up the label of the calling window.
  DialogPlugin plugin([&](const QString& label) { return label == "main" ? &window : nullptr; });
  // Rows without `kind` expect the Information icon, and the first row, without `buttons`, expects
  // an Ok button: together they pin the defaults.
  struct Case {
    nlohmann::json args;
    QMessageBox::StandardButton press;
    const char* answer;
    QMessageBox::Icon icon;
  } cases[] = {
      {{{"message", "Connect failed: <b>x</b>"}, {"title", "Error"}, {"kind", "error"}}, QMessageBox::Ok, "Ok",
       QMessageBox::Critical},
      {{{"message", "Stop?"}, {"kind", "warning"}, {"buttons", "OkCancel"}}, QMessageBox::Cancel, "Cancel",
       QMessageBox::Warning},
      {{{"message", "Stop?"}, {"buttons", "OkCancel"}}, QMessageBox::Ok, "Ok", QMessageBox::Information},
      {{{"message", "Sure?"}, {"buttons", "YesNo"}}, QMessageBox::No, "No", QMessageBox::Information},
  };
  for (const auto& c : cases) {
    auto t = make_call("dialog", "message", c.args);
    ASSERT_TRUE(plugin.handle(t.call));
    // The call must still be pending here: handle() returns with the box open, and the answer
    // depends on a button nobody has pressed yet.
    EXPECT_FALSE(t.answered()) << "answered before the box was closed";
    QMessageBox* box = open_box();
    ASSERT_NE(box, nullptr) << c.args;
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->icon(), c.icon);
    // Plain text stops Qt from guessing at rich text: the bold tags in the first case's message
    // must show as typed.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), c.args["message"].get<std::string>());
    // button() gives null when the box lacks that standard button, so a wrong button set stops the
    // test at this line rather than at the answer.
    box->button(c.press)->click();
    // Gives whatever the click queued a turn before the answer is checked.
    QCoreApplication::processEvents();
    ASSERT_TRUE(t.answered());
    EXPECT_EQ(t.payload(), c.answer);
  }

  // A `kind` outside info, warning and error is refused, and the error has to name the offending
  // key.
  auto bad = make_call("dialog", "message", {{"message", "x"}, {"kind", "fatal"}});
  plugin.handle(bad.call);
  EXPECT_NE(bad.error().find("`kind`"), std::string::npos) << bad.error();
  auto no_text = make_call("dialog", "message", {{"title", "x"}});
  plugin.handle(no_text.call);
  EXPECT_NE(no_text.error().find("`message`"), std::string::npos);

  // A box whose window goes away first still answers its call, with an error.
  auto orphan = make_call("dialog", "message", {{"message", "bye"}});
  {
    // Locals are destroyed in reverse order: first the plugin, then the window, which takes its
    // child box along. The call is left with no button ever pressed.
    QWidget gone;
    gone.show();
    DialogPlugin over_gone([&](const QString&) { return &gone; });
    over_gone.handle(orphan.call);
    orphan.call.reply = BridgeReply("x", [](bool, std::string) {});  // drop the test's own copy
  }
  QCoreApplication::processEvents();
  ASSERT_TRUE(orphan.answered());
  EXPECT_FALSE(orphan.ok());
}

TEST(ClipboardPlugin, WritesTheText) {
  plugin_testing::gui_app();
  ClipboardPlugin plugin;
  // The non-ASCII characters would expose a wrong conversion between UTF-8 and QString.
  auto t = make_call("clipboard-manager", "write_text", {{"text", "127.0.0.1:6789 中文"}});
  ASSERT_TRUE(plugin.handle(t.call));
  EXPECT_TRUE(t.ok());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "127.0.0.1:6789 中文");
  auto bad = make_call("clipboard-manager", "write_text", {{"text", 5}});
  plugin.handle(bad.call);
  EXPECT_FALSE(bad.ok());
  // Reading the clipboard is not offered to pages: the operation is not even claimed.
  auto read = make_call("clipboard-manager", "read_text");
  EXPECT_FALSE(plugin.handle(read.call));
}

TEST(ProcessPlugin, AnswersThenAsksForTheExit) {
  // Each pair holds the code and the restart flag the plugin asked for, in order.
  std::vector<std::pair<int, bool>> exits;
  ProcessPlugin plugin([&](int code, bool restart) { exits.emplace_back(code, restart); });
  struct Case {
    const char* op;
    nlohmann::json args;
    bool ok;
  } cases[] = {
      {"exit", {{"code", 3}}, true},      {"exit", nlohmann::json::object(), true}, {"restart", nlohmann::json::object(), true},
      {"exit", {{"code", "3"}}, false},   {"exit", {{"code", 1.5}}, false},
  };
  for (const auto& c : cases) {
    auto t = make_call("process", c.op, c.args);
    ASSERT_TRUE(plugin.handle(t.call));
    EXPECT_EQ(t.ok(), c.ok) << c.op << c.args;
  }
  // Five calls, three exits: a missing `code` counts as 0, a restart asks for code 0 with the flag
  // set, and the text "3" and the fraction 1.5 are refused without reaching the callback.
  EXPECT_EQ(exits, (std::vector<std::pair<int, bool>>{{3, false}, {0, false}, {0, true}}));
}

TEST(DeepLinkPlugin, CurrentLinksFromTheStartArguments) {
  const std::vector<std::string> schemes{"velmo-networktools"};
  // The match ignores case but the link keeps its own spelling. The last argument merely begins
  // with the scheme's letters and has one more before the colon, so it must not match.
  EXPECT_EQ(deep_links_in({"--silent", "VELMO-NetworkTools://config?data=abc", "https://x", "velmo-networktoolsx://y"},
                          schemes),
            std::vector<std::string>{"VELMO-NetworkTools://config?data=abc"});
  EXPECT_TRUE(deep_links_in({"--silent"}, schemes).empty());

  // No links is answered as null, not as an empty list; pages can tell the two apart.
  DeepLinkPlugin none({});
  auto t = make_call("deep-link", "get_current");
  ASSERT_TRUE(none.handle(t.call));
  EXPECT_EQ(t.payload(), nullptr);
  DeepLinkPlugin one({"velmo-networktools://config?data=abc"});
  auto u = make_call("deep-link", "get_current");
  one.handle(u.call);
  EXPECT_EQ(u.payload(), nlohmann::json::array({"velmo-networktools://config?data=abc"}));
}

TEST(OpenerPlugin, OpensOnlyAddressesOfTheScope) {
  std::vector<std::string> opened;
  // Records the address and reports success, so `opened` lists exactly what passed the checks.
  UrlLauncher launcher = [&](const std::string& url) -> util::Status {
    opened.push_back(url);
    return {};
  };
  Scope scope;
  // The schemes the pages may open; an address that fits none of these patterns is refused.
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back({{"url", p}});
  OpenerPlugin opener(launcher);
  ShellPlugin shell(launcher);
  struct Case {
    PluginService* plugin;
    const char* op;
    nlohmann::json args;
    bool ok;
  } cases[] = {
      {&opener, "open_url", {{"url", "https://provider.example/"}}, true},
      {&opener, "open_url", {{"url", "mailto:help@example.com"}}, true},
      {&opener, "open_url", {{"url", "tel:+4912345"}}, true},
      {&opener, "open_url", {{"url", "file:///etc/passwd"}}, false},
      {&opener, "open_url", {{"url", "javascript:alert(1)"}}, false},
      {&opener, "open_url", {{"url", "https://a.example/ --new-window"}}, false},
      {&opener, "open_url", {{"url", "https://a.example/"}, {"with", "firefox"}}, false},
      {&opener, "open_url", nlohmann::json::object(), false},
      {&opener, "open_path", {{"path", "/etc"}}, false},
      {&opener, "reveal_item_in_dir", {{"path", "/etc"}}, false},
      {&shell, "open", {{"path", "https://provider.example/"}}, true},
      {&shell, "open", {{"path", "/usr/bin/xterm"}}, false},
      {&shell, "execute", {{"program", "sing-box"}, {"args", {"version"}}}, false},
      {&shell, "spawn", {{"program", "cmd"}}, false},
      {&shell, "kill", {{"pid", 1}}, false},
  };
  for (const auto& c : cases) {
    auto t = make_call("opener", c.op, c.args);
    // The call holds a pointer, so the scope has to outlive every call that uses it.
    t.call.plugin_scope = &scope;
    // Refused operations are claimed as well: handle() is true in every row, and only the reply
    // tells success from refusal.
    ASSERT_TRUE(c.plugin->handle(t.call)) << c.op;
    EXPECT_EQ(t.ok(), c.ok) << c.op << " " << c.args << " -> " << t.payload();
  }
  // Four successful rows, four launches: no refused address reached the launcher.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://provider.example/", "mailto:help@example.com", "tel:+4912345",
                                              "https://provider.example/"}));

  auto failing = make_call("opener", "open_url", {{"url", "https://x.example/"}});
  failing.call.plugin_scope = &scope;
  // A launcher that fails passes its reason on: the error names the address and ends with the
  // launcher's own text.
  OpenerPlugin broken([](const std::string&) -> util::Status { return util::error("no browser"); });
  broken.handle(failing.call);
  EXPECT_EQ(failing.error(), "failed to open https://x.example/: no browser");
  // Without a scope nothing is opened.
  auto unscoped = make_call("opener", "open_url", {{"url", "https://x.example/"}});
  opener.handle(unscoped.call);
  EXPECT_FALSE(unscoped.ok());
}

TEST(OsPlugin, LocaleTagsAndFacts) {
  // The encoding after the dot and the modifier after the @ are cut and the underscore becomes a
  // hyphen, so sr_RS@latin gives sr-RS. C, POSIX and an empty name stand for no language and give
  // no tag.
  struct Case {
    const char* name;
    std::optional<std::string> tag;
  } cases[] = {{"zh_CN.UTF-8", "zh-CN"}, {"en_US", "en-US"}, {"de", "de"}, {"C", std::nullopt},
               {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt}, {"sr_RS@latin", "sr-RS"}};
  for (const auto& c : cases) EXPECT_EQ(bcp47_tag(c.name), c.tag) << c.name;

  plugin_testing::gui_app();
  // Reads the machine the test runs on, so these expectations hold on Linux only.
  const auto facts = current_os_facts();
  EXPECT_EQ(facts.os_type, "linux");
  EXPECT_EQ(facts.family, "unix");
  EXPECT_EQ(facts.exe_extension, "");
  EXPECT_FALSE(facts.arch.empty());
  EXPECT_FALSE(facts.version.empty());

  // Invented facts of another system show that the plugin answers from what it was given, not from
  // the host. The missing locale must come out as null.
  OsPlugin plugin(OsFacts{std::nullopt, "windows", "windows", "windows", "x86_64", "10.0.22631", "exe"});
  std::map<std::string, nlohmann::json> expected{{"locale", nullptr},         {"os_type", "windows"},
                                                 {"platform", "windows"},     {"family", "windows"},
                                                 {"arch", "x86_64"},          {"version", "10.0.22631"},
                                                 {"exe_extension", "exe"}};
  for (const auto& [op, answer] : expected) {
    auto t = make_call("os", op);
    ASSERT_TRUE(plugin.handle(t.call)) << op;
    EXPECT_EQ(t.payload(), answer) << op;
  }
  // An operation without a matching fact is left unclaimed.
  auto hostname = make_call("os", "hostname");
  EXPECT_FALSE(plugin.handle(hostname.call));
}

}  // namespace
}  // namespace tavrix::shell::plugins
