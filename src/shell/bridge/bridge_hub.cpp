#include "shell/bridge/bridge_hub.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <QFuture>
#include <QMetaObject>
#include <QPromise>

#include <fmt/format.h>

#include "shell/assets/scheme_handler.hpp"
#include "shell/plugins/host/plugin_host.hpp"
#include "shell/startup/trace.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {

constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::bridge";

QString to_qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A call's answer as BridgeObject::invoke gives it back.
QString answer_text(bool ok, std::string_view payload_json) {
  return QLatin1Char(ok ? '1' : '0') + to_qstring(payload_json);
}

// Where the answer of one call goes: while the call runs, into its result; once it returned
// without one, into the future it returned, which the web channel sends as the call's response.
class AnswerSlot {
 public:
  // Any thread. True when the call still runs and the answer became its result.
  bool take(QString& text) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    answer_ = std::move(text);
    return true;
  }

  // GUI thread, as the call returns: the answer given meanwhile, or a future for a later one.
  QVariant close() {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (answer_) return std::move(*answer_);
    promise_.emplace();
    promise_->start();
    return QVariant::fromValue(promise_->future());
  }

  // GUI thread, for an answer given after close(): finishes the future with it, or cancels the
  // future when the answer may not be sent (a cancelled future carries no answer). A slot that
  // goes away unfinished cancels it too.
  void finish_later(QString text, bool send) {
    if (!promise_) return;
    if (send) {
      promise_->addResult(std::move(text));
      promise_->finish();
    }
    promise_.reset();
  }

 private:
  std::mutex mutex_;
  bool running_ = true;
  std::optional<QString> answer_;
  std::optional<QPromise<QString>> promise_;
};

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool reserved_for_back_end(std::string_view event, const nlohmann::ordered_json& payload) {
  if (event == "engine-state" || event == "backend-log" || event == "deep_link_pending") return true;
  return event == "status-changed" && !payload.is_null();
}

BridgeObject::BridgeObject(QString label, QWebEnginePage* page, BridgeHub& hub)
    : QObject(page),
      label_(std::move(label)),
      current_url_([page = QPointer<QWebEnginePage>(page)] { return page ? page->url() : QUrl(); }),
      hub_(hub),
      hub_alive_(&hub) {
  if (page) connect(page, &QWebEnginePage::loadStarted, this, &BridgeObject::document_replaced);
}

BridgeObject::BridgeObject(QString label, UrlSource current_url, BridgeHub& hub)
    : label_(std::move(label)), current_url_(std::move(current_url)), hub_(hub), hub_alive_(&hub) {}

BridgeObject::~BridgeObject() {
  if (hub_alive_) hub_alive_->bridge_destroyed(*this);
}

bool BridgeObject::app_origin() const { return current_url_ && is_app_origin(current_url_()); }

void BridgeObject::document_replaced() {
  ++document_;
  // A new document has none of the old one's callback channels, menus or tray icons.
  hub_.page_replaced(label_);
}

bool BridgeObject::caller_allowed(const char* what) const {
  if (app_origin()) return true;
  const QUrl url = current_url_ ? current_url_() : QUrl();
  util::log::warn(kTarget, "refused {} from a page outside the app's origin ({})", what,
                  url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString());
  return false;
}

QVariant BridgeObject::invoke(const QString& command, const QString& args_json) {
  if (!caller_allowed("a call")) return answer_text(false, to_json_text("the page's origin may not use the host bridge"));
  return hub_.handle_invoke(*this, command, args_json);
}

void BridgeObject::emit(const QString& event, const QString& payload_json, const QString& target_label) {
  if (!caller_allowed("an event")) return;
  if (trace::on()) trace::call("emit:" + event.toStdString());
  auto payload = nlohmann::ordered_json::parse(payload_json.toStdString(), nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  if (auto err = hub_.deliver_page_event(target_label, event, payload); !err.empty()) {
    util::log::warn(kTarget, "page event from window {} dropped: {}", label_.toStdString(), err);
    return;
  }
  if (event == QLatin1String(kFirstPaintEvent.data(), static_cast<qsizetype>(kFirstPaintEvent.size())))
    hub_.first_paint_reported(label_);
}

BridgeHub::BridgeHub(QObject* parent) : QObject(parent) {
  // Registers the future's conversion to QFuture<void>, by which the web channel knows a result
  // that is to be waited for.
  qRegisterMetaType<QFuture<QString>>();
}

BridgeHub::~BridgeHub() {
  std::lock_guard lock(liveness_->mu);
  liveness_->alive = false;
}

bool BridgeHub::post(const std::shared_ptr<Liveness>& liveness, BridgeHub* hub, std::function<void()> fn) {
  std::lock_guard lock(liveness->mu);
  if (!liveness->alive) return false;
  // Queued while the hub cannot go away; a queued call that the hub does not live to run is
  // discarded with it.
  return QMetaObject::invokeMethod(hub, std::move(fn), Qt::QueuedConnection);
}

BridgeObject* BridgeHub::attach(const QString& label, QWebEnginePage* page) {
  auto* bridge = new BridgeObject(label, page, *this);
  bridges_[label] = bridge;
  channel_listeners_.erase(label);
  return bridge;
}

BridgeObject* BridgeHub::attach(const QString& label, BridgeObject::UrlSource current_url) {
  auto* bridge = new BridgeObject(label, std::move(current_url), *this);
  bridges_[label] = bridge;
  channel_listeners_.erase(label);
  return bridge;
}

namespace {

// The arguments of a call: a JSON object, where "null" stands for none; nothing when the text is
// not an object.
template <class Json>
std::optional<Json> call_args(const QString& text) {
  auto args = Json::parse(text.toStdString(), nullptr, false);
  if (args.is_null()) return Json::object();
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  return args;
}

}  // namespace

QVariant BridgeHub::handle_invoke(BridgeObject& from, const QString& command, const QString& args_json) {
  std::string name = command.toStdString();
  trace::call(name);
  // An answer given while the call runs is its result; a later one, from whichever thread, is
  // carried to the GUI thread and finishes the future the call returned.
  auto slot = std::make_shared<AnswerSlot>();
  BridgeReply reply(name, [hub = this, liveness = liveness_, target = QPointer<BridgeObject>(&from),
                           document = from.document(), slot](bool ok, std::string payload) {
    QString text = answer_text(ok, payload);
    if (slot->take(text)) return;
    post(liveness, hub, [slot, target, document, text = std::move(text)]() mutable {
      // The page may have loaded another document or left the app's origin while the call ran:
      // the answer is not for it.
      slot->finish_later(std::move(text), target && target->document() == document && target->app_origin());
    });
  });

  const auto invalid_args = [&] {
    reply.fail(fmt::format("invalid args for command {}: expected a JSON object", name));
    return slot->close();
  };
  if (name.starts_with("plugin:")) {
    auto args = call_args<nlohmann::json>(args_json);
    if (!args) return invalid_args();
    // Checked against the permission table before any plugin code runs.
    if (plugins_ == nullptr) {
      reply.fail(fmt::format("plugin {} not found", plugins::plugin_of(name)));
      return slot->close();
    }
    plugins_->dispatch(plugins::PageCall{std::move(name), std::move(*args), from.label().toStdString(), from.app_origin()},
                       std::move(reply), channel_sender(from));
    return slot->close();
  }
  auto args = call_args<nlohmann::ordered_json>(args_json);
  if (!args) return invalid_args();
  bool known = false;
  if (handler_) {
    try {
      known = handler_(InvokeRequest{name, std::move(*args), from.label().toStdString()}, reply);
    } catch (const std::exception& e) {
      util::log::error(kTarget, "command {} threw: {}", name, e.what());
      reply.fail(fmt::format("command {} failed: {}", name, e.what()));
      return slot->close();
    }
  }
  if (!known) reply.fail(fmt::format("Command {} not found", name));
  return slot->close();
}

void BridgeHub::deliver_event(const QString& target_label, const QString& name, const QString& payload_json) {
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (!it->second) {
      channel_listeners_.erase(it->first);
      it = bridges_.erase(it);
      continue;
    }
    // Only a document of the app's origin hears events: a page that left it (about:blank, say)
    // still holds the window's channel transport.
    if ((target_label.isEmpty() || it->first == target_label) && it->second->app_origin()) {
      Q_EMIT it->second->event(name, payload_json);
      if (auto l = channel_listeners_.find(it->first); l != channel_listeners_.end()) {
        // Copied: a callback may not change the list under the loop, but be safe.
        auto listeners = l->second;
        for (const auto& listener : listeners) {
          if (listener.event != name) continue;
          // One pass over the pattern: a payload holding "%1" stays as it is.
          auto message = QStringLiteral(R"({"event":%1,"id":%2,"payload":%3})")
                             .arg(QString::fromStdString(to_json_text(name.toStdString())),
                                  QString::number(listener.id, 'g', 17), payload_json);
          Q_EMIT it->second->callback(listener.channel, message);
        }
      }
    }
    ++it;
  }
}

std::string BridgeHub::deliver_page_event(const QString& target_label, const QString& name,
                                          const nlohmann::ordered_json& payload) {
  const std::string event = name.toStdString();
  if (!valid_event_name(event)) return fmt::format("invalid event name {}", to_json_text(event));
  if (reserved_for_back_end(event, payload))
    return fmt::format("event {} is sent by the application only", event);
  deliver_event(target_label, name, QString::fromStdString(to_json_text(payload)));
  return {};
}

double BridgeHub::add_channel_listener(const QString& label, const QString& event, double channel_id) {
  double id = next_listener_id_++;
  channel_listeners_[label].push_back({id, event, channel_id});
  return id;
}

bool BridgeHub::remove_channel_listener(const QString& label, const QString& event, double id) {
  auto it = channel_listeners_.find(label);
  if (it == channel_listeners_.end()) return false;
  auto& list = it->second;
  auto before = list.size();
  std::erase_if(list, [&](const ChannelListener& l) { return l.id == id && l.event == event; });
  return list.size() != before;
}

void BridgeHub::drop_channel_listeners(const QString& label) { channel_listeners_.erase(label); }

void BridgeHub::page_replaced(const QString& label) {
  drop_channel_listeners(label);
  if (plugins_) plugins_->page_reset(label.toStdString());
}

void BridgeHub::bridge_destroyed(BridgeObject& bridge) {
  // A window made again under the same label may already have its new bridge: leave that one be.
  auto it = bridges_.find(bridge.label());
  if (it != bridges_.end() && it->second.data() != &bridge && it->second) return;
  if (it != bridges_.end()) bridges_.erase(it);
  page_replaced(bridge.label());
}

std::function<void(double, const nlohmann::ordered_json&)> BridgeHub::channel_sender(BridgeObject& to) {
  QPointer<BridgeObject> target(&to);
  return [hub = this, liveness = liveness_, target](double channel_id, const nlohmann::ordered_json& payload) {
    post(liveness, hub, [target, channel_id, text = QString::fromStdString(to_json_text(payload))] {
      if (target && target->app_origin()) Q_EMIT target->callback(channel_id, text);
    });
  };
}

std::string BridgeHub::queue_event(QString target, QString name, QString payload) {
  bool queued = post(liveness_, this, [this, target = std::move(target), name = std::move(name), payload = std::move(payload)] {
    deliver_event(target, name, payload);
  });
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
