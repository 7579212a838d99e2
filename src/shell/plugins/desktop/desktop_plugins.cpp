/*
 * Carries out page calls that reach the desktop: writing clipboard text, showing a message box,
 * ending or restarting the application and reading the stored deep links. A handler returns false
 * for an operation it does not know and true once it has taken the call, even if the answer is an
 * error. The message box is the one that answers later: it keeps a copy of the reply until the
 * user closes it. deep_links_in() stands apart and picks links out of an argument list.
 */
#include "shell/plugins/desktop/desktop_plugins.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>

#include <fmt/format.h>

#include "shell/plugins/host/args.hpp"

namespace tavrix::shell::plugins {
namespace {

// Changes ASCII letters only and leaves other bytes, such as those of UTF-8 text, as they are,
// independent of the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool ClipboardPlugin::handle(PluginCall& call) {
  if (call.op != "write_text") return false;
  auto text = string_arg(call, "text");
  // The comma runs fail() first and then returns true, since a call answered with an error still
  // counts as handled.
  if (!text) return call.reply.fail(text.error()), true;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return call.reply.fail("the clipboard is not available"), true;
  clipboard->setText(QString::fromStdString(*text));
  call.reply.ok(nullptr);
  return true;
}

bool DialogPlugin::handle(PluginCall& call) {
  if (call.op != "message") return false;
  auto message = string_arg(call, "message");
  auto title = optional_string_arg(call, "title");
  auto kind = optional_string_arg(call, "kind");
  auto buttons = optional_string_arg(call, "buttons");
  // The first error in this order is the one reported. The check must come before the values are
  // used below, because a failed result holds none.
  for (const auto* err : {message ? nullptr : &message.error(), title ? nullptr : &title.error(),
                          kind ? nullptr : &kind.error(), buttons ? nullptr : &buttons.error()})
    if (err) return call.reply.fail(*err), true;

  QMessageBox::Icon icon = QMessageBox::Information;
  // A kind that is left out means "info", while an unknown one is refused; buttons follow the same
  // rule with "Ok".
  const std::string k = kind->value_or("info");
  if (k == "warning") {
    icon = QMessageBox::Warning;
  } else if (k == "error") {
    icon = QMessageBox::Critical;
  } else if (k != "info") {
    return call.reply.fail(missing_key(call, "kind", "\"info\", \"warning\" or \"error\"")), true;
  }
  QMessageBox::StandardButtons set;
  const std::string b = buttons->value_or("Ok");
  if (b == "Ok") {
    set = QMessageBox::Ok;
  } else if (b == "OkCancel") {
    set = QMessageBox::Ok | QMessageBox::Cancel;
  } else if (b == "YesNo") {
    set = QMessageBox::Yes | QMessageBox::No;
  } else if (b == "YesNoCancel") {
    set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  } else {
    return call.reply.fail(missing_key(call, "buttons", "\"Ok\", \"OkCancel\", \"YesNo\" or \"YesNoCancel\"")), true;
  }

  QWidget* parent = parent_ ? parent_(QString::fromStdString(call.window_label)) : nullptr;
  auto* box = new QMessageBox(icon, QString::fromStdString(title->value_or(std::string())),
                              QString::fromStdString(*message), set, parent);
  // The box deletes itself once closed, so nothing here has to keep or free it.
  box->setAttribute(Qt::WA_DeleteOnClose, true);
  box->setTextFormat(Qt::PlainText);  // page text is never read as markup
  box->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
  // Escape and the close button give the "no" answer of the set.
  box->setEscapeButton(set.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel
                       : set.testFlag(QMessageBox::No)   ? QMessageBox::No
                                                         : QMessageBox::Ok);
  // The copy in the handler below keeps the call open after handle() returns. If the box is
  // destroyed without finishing, for example along with its parent, that copy goes too, and the
  // page gets the "ended without an answer" error once no other copy is left.
  BridgeReply reply = call.reply;
  QObject::connect(box, &QMessageBox::finished, box, [box, reply] {
    switch (box->standardButton(box->clickedButton())) {
      case QMessageBox::Cancel:
        reply.ok("Cancel");
        break;
      case QMessageBox::Yes:
        reply.ok("Yes");
        break;
      case QMessageBox::No:
        reply.ok("No");
        break;
      default:
        reply.ok("Ok");
        break;
    }
  });
  // Returns at once instead of waiting for the user, so the GUI thread goes on with its work.
  box->open();
  return true;
}

bool ProcessPlugin::handle(PluginCall& call) {
  if (call.op == "exit") {
    int code = 0;
    // A missing or null code means 0. A number written with a fraction, such as 3.0, is refused
    // because JSON stores it as floating point.
    if (auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < INT32_MIN || it->get<std::int64_t>() > INT32_MAX)
        return call.reply.fail(missing_key(call, "code", "a whole number")), true;
      code = static_cast<int>(it->get<std::int64_t>());
    }
    if (!exit_) return call.reply.fail("the application cannot be ended from here"), true;
    // Answered before exit_ is called, so the answer does not depend on exit_ returning.
    call.reply.ok(nullptr);
    exit_(code, false);
    return true;
  }
  if (call.op == "restart") {
    if (!exit_) return call.reply.fail("the application cannot be restarted from here"), true;
    call.reply.ok(nullptr);
    exit_(0, true);
    return true;
  }
  return false;
}

bool DeepLinkPlugin::handle(PluginCall& call) {
  if (call.op != "get_current") return false;
  // With no links the page gets null, not an empty array.
  if (current_.empty()) {
    call.reply.ok(nullptr);
  } else {
    call.reply.ok(current_);
  }
  return true;
}

// Keeps the order and spelling of the arguments and compares schemes without regard to ASCII case.
// With the scheme "velmo-networktools", "Velmo-NetworkTools:open" is returned unchanged, while
// "--silent" is skipped for having no colon and ":open" for having nothing before it.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    auto colon = arg.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const auto scheme = lower(arg.substr(0, colon));
    for (const auto& s : schemes)
      if (lower(s) == scheme) {
        out.push_back(arg);
        // Stops at the first match, so a scheme listed twice does not add the same argument twice.
        break;
      }
  }
  return out;
}

}  // namespace tavrix::shell::plugins
