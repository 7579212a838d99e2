#include "shell/bridge/bridge_hub.hpp"

#include <QMetaObject>

#include <fmt/format.h>

#include "shell/assets/scheme_handler.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {

constexpr std::string_view kTarget = "tavrix_shell::bridge";

// Event names as pages and the back end use them: letters, digits and - / : _
bool valid_event_name(const QString& name) {
  if (name.isEmpty()) return false;
  for (QChar c : name) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
              c == u'/' || c == u':' || c == u'_';
    if (!ok) return false;
  }
  return true;
}

QString to_qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

BridgeObject::BridgeObject(QString label, QWebEnginePage* page, BridgeHub& hub)
    : QObject(page), label_(std::move(label)), page_(page), hub_(hub) {}

bool BridgeObject::caller_allowed(const char* what) const {
  if (page_ && is_app_origin(page_->url())) return true;
  util::log::warn(kTarget, "refused {} from a page outside the app's origin ({})", what,
                  page_ ? page_->url().toDisplayString().toStdString() : std::string("no page"));
  return false;
}

void BridgeObject::invoke(double call_id, const QString& command, const QString& args_json) {
  if (!caller_allowed("a call")) {
    Q_EMIT reply(call_id, false, QString::fromStdString(to_json_text("the page's origin may not use the host bridge")));
    return;
  }
  hub_.handle_invoke(*this, call_id, command, args_json);
}

void BridgeObject::emit(const QString& event, const QString& payload_json, const QString& target_label) {
  if (!caller_allowed("an event")) return;
  if (!valid_event_name(event)) {
    util::log::warn(kTarget, "page event with an invalid name dropped");
    return;
  }
  auto payload = nlohmann::ordered_json::parse(payload_json.toStdString(), nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  hub_.deliver_event(target_label, event, QString::fromStdString(to_json_text(payload)));
}

BridgeHub::BridgeHub(QObject* parent) : QObject(parent) {}

BridgeObject* BridgeHub::attach(const QString& label, QWebEnginePage* page) {
  auto* bridge = new BridgeObject(label, page, *this);
  bridges_[label] = bridge;
  return bridge;
}

void BridgeHub::handle_invoke(BridgeObject& from, double call_id, const QString& command, const QString& args_json) {
  QPointer<BridgeObject> target(&from);
  std::string name = command.toStdString();
  // Answers travel back to the page on the GUI thread, whichever thread gives them.
  BridgeReply reply(name, [this, target, call_id](bool ok, std::string payload) {
    QMetaObject::invokeMethod(
        this,
        [target, call_id, ok, payload = QString::fromStdString(payload)] {
          if (target) Q_EMIT target->reply(call_id, ok, payload);
        },
        Qt::QueuedConnection);
  });

  auto args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
  if (args.is_null()) args = nlohmann::json::object();
  if (args.is_discarded() || !args.is_object()) {
    reply.fail(fmt::format("invalid args for command {}: expected a JSON object", name));
    return;
  }
  if (name.starts_with("plugin:")) {
    reply.fail(fmt::format("plugin operation not available: {}", name));
    return;
  }
  bool known = false;
  if (handler_) {
    try {
      known = handler_(InvokeRequest{name, std::move(args), from.label().toStdString()}, reply);
    } catch (const std::exception& e) {
      util::log::error(kTarget, "command {} threw: {}", name, e.what());
      reply.fail(fmt::format("command {} failed: {}", name, e.what()));
      return;
    }
  }
  if (!known) reply.fail(fmt::format("Command {} not found", name));
}

void BridgeHub::deliver_event(const QString& target_label, const QString& name, const QString& payload_json) {
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (!it->second) {
      it = bridges_.erase(it);
      continue;
    }
    if (target_label.isEmpty() || it->first == target_label) Q_EMIT it->second->event(name, payload_json);
    ++it;
  }
}

std::string BridgeHub::queue_event(QString target, QString name, QString payload) {
  bool queued = QMetaObject::invokeMethod(
      this, [this, target = std::move(target), name = std::move(name), payload = std::move(payload)] {
        deliver_event(target, name, payload);
      },
      Qt::QueuedConnection);
  return queued ? std::string() : std::string("the event could not be queued to the windows");
}

std::string BridgeHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  return queue_event(QString(), to_qstring(event), QString::fromStdString(to_json_text(payload)));
}

std::string BridgeHub::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  if (label.empty()) return "no window label given";
  return queue_event(to_qstring(label), to_qstring(event), QString::fromStdString(to_json_text(payload)));
}

}  // namespace tavrix::shell
