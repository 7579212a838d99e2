#include "shell/bridge/bridge_hub.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <QMetaObject>

#include <fmt/format.h>

#include "shell/assets/scheme_handler.hpp"
#include "shell/plugins/host/plugin_host.hpp"
#include "shell/startup/trace.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {

constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::bridge";

QString to_qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The result of BridgeObject::invoke for an answer given during the call.
QString inline_answer(bool ok, std::string_view payload_json) {
  return QLatin1Char(ok ? '1' : '0') + to_qstring(payload_json);
}

// Where the answer of one call goes: into the call's own result while the call runs on the GUI
// thread, else (an answer from a worker, or later) queued to the page as a reply signal.
struct AnswerSlot {
  std::mutex mutex;
  bool open = true;
  std::optional<std::pair<bool, std::string>> answer;

  bool take(bool ok, std::string& payload) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    answer.emplace(ok, std::move(payload));
    return true;
  }
  QString close() {
    std::lock_guard lock(mutex);
    open = false;
    return answer ? inline_answer(answer->first, answer->second) : QString();
  }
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
  // A new document has none of the old one's callback channels, menus or tray icons.
  if (page) connect(page, &QWebEnginePage::loadStarted, this, [this] { hub_.page_replaced(label_); });
}

BridgeObject::BridgeObject(QString label, UrlSource current_url, BridgeHub& hub)
    : label_(std::move(label)), current_url_(std::move(current_url)), hub_(hub), hub_alive_(&hub) {}

BridgeObject::~BridgeObject() {
  if (hub_alive_) hub_alive_->bridge_destroyed(*this);
}

bool BridgeObject::app_origin() const { return current_url_ && is_app_origin(current_url_()); }

bool BridgeObject::caller_allowed(const char* what) const {
  if (app_origin()) return true;
  const QUrl url = current_url_ ? current_url_() : QUrl();
  util::log::warn(kTarget, "refused {} from a page outside the app's origin ({})", what,
                  url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString());
  return false;
}

QString BridgeObject::invoke(double call_id, const QString& command, const QString& args_json) {
  if (!caller_allowed("a call")) return inline_answer(false, to_json_text("the page's origin may not use the host bridge"));
  return hub_.handle_invoke(*this, call_id, command, args_json);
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

BridgeHub::BridgeHub(QObject* parent) : QObject(parent) {}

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

QString BridgeHub::handle_invoke(BridgeObject& from, double call_id, const QString& command, const QString& args_json) {
  QPointer<BridgeObject> target(&from);
  std::string name = command.toStdString();
  trace::call(name);
  // An answer given while the call runs goes back as its result; later ones travel back to the
  // page on the GUI thread, whichever thread gives them.
  auto slot = std::make_shared<AnswerSlot>();
  BridgeReply reply(name, [hub = this, liveness = liveness_, target, call_id, slot](bool ok, std::string payload) {
    if (slot->take(ok, payload)) return;
    post(liveness, hub, [target, call_id, ok, payload = QString::fromStdString(payload)] {
      // The page may have left the app's origin while the call ran: the answer is not for it.
      if (target && target->app_origin()) Q_EMIT target->reply(call_id, ok, payload);
    });
  });

  auto args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
  if (args.is_null()) args = nlohmann::json::object();
  if (args.is_discarded() || !args.is_object()) {
    reply.fail(fmt::format("invalid args for command {}: expected a JSON object", name));
    return slot->close();
  }
  if (name.starts_with("plugin:")) {
    // Checked against the permission table before any plugin code runs.
    if (plugins_ == nullptr) {
      reply.fail(fmt::format("plugin {} not found", plugins::plugin_of(name)));
      return slot->close();
    }
    plugins_->dispatch(plugins::PageCall{name, std::move(args), from.label().toStdString(), from.app_origin()}, reply,
                       channel_sender(from));
    return slot->close();
  }
  bool known = false;
  if (handler_) {
    try {
      known = handler_(InvokeRequest{name, std::move(args), from.label().toStdString()}, reply);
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
