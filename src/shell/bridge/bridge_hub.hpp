// The page <-> back-end bridge. Each window's page gets one BridgeObject, registered on its
// QWebChannel as "tavrix"; the hub routes the pages' calls to the command handler and delivers
// the back end's events and the pages' own events to the windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "shell/bridge/bridge_reply.hpp"

namespace tavrix::shell {

namespace plugins {
class PluginHost;
}

// Events that only the back end sends: a page may not emit them ("status-changed" without a
// payload is the pages' own request to rebuild the tray menu and stays allowed).
bool reserved_for_back_end(std::string_view event, const nlohmann::ordered_json& payload);

// Event names as pages and the back end use them: letters, digits and - / : _
bool valid_event_name(std::string_view name);

// The event a page emits once its first screen has been painted.
inline constexpr std::string_view kFirstPaintEvent = "tavrix://first-paint";

struct InvokeRequest {
  std::string command;
  nlohmann::ordered_json args;  // always an object
  std::string window_label;
};

// Answers whether it knew the command; when it did, it answers through the reply (now or later,
// from any thread).
using CommandHandler = std::function<bool(InvokeRequest&&, const BridgeReply&)>;

class BridgeHub;

// The object a page sees as channel.objects.tavrix. Lives on the GUI thread.
class BridgeObject : public QObject {
  Q_OBJECT
 public:
  // The address of the document the page shows now.
  using UrlSource = std::function<QUrl()>;

  // A child of the page; the page's document decides the origin.
  BridgeObject(QString label, QWebEnginePage* page, BridgeHub& hub);
  // Without a page (tests): the document's address comes from `current_url`.
  BridgeObject(QString label, UrlSource current_url, BridgeHub& hub);
  // The window's page is going away with its window: what it made goes too.
  ~BridgeObject() override;
  const QString& label() const { return label_; }
  // Whether the page currently shows the application's own origin.
  bool app_origin() const;
  // Which document the page shows: a new one starts with each load of the page.
  std::uint64_t document() const { return document_; }
  // The page has begun loading a new document: what the old one made goes, and answers to its
  // calls are not sent.
  void document_replaced();

 public Q_SLOTS:
  // A call of the page. The result is its answer, "1" or "0" (answer or error) followed by its
  // JSON: a QString when the back end answered during the call, else a QFuture<QString> that the
  // web channel sends as the call's response once it finishes. A call thus costs one message
  // each way either way. A future that is cancelled instead carries no answer: its document is
  // gone or left the app's origin, or the hub went away.
  QVariant invoke(const QString& command, const QString& args_json);
  void emit(const QString& event, const QString& payload_json, const QString& target_label);

 Q_SIGNALS:
  void event(const QString& name, const QString& payload_json);
  void callback(double channel_id, const QString& payload_json);

 private:
  bool caller_allowed(const char* what) const;

  QString label_;
  UrlSource current_url_;
  std::uint64_t document_ = 0;
  BridgeHub& hub_;
  QPointer<BridgeHub> hub_alive_;
};

// Answers, callbacks and events may be given from any thread at any time, also while or after
// the hub is destroyed (a task of the run time that ends late, a reply whose last copy goes away
// with the run time): they are queued to the GUI thread only while the hub lives and dropped
// after, never touching a destroyed hub.
class BridgeHub : public QObject, public core::EventSink {
  Q_OBJECT
 public:
  explicit BridgeHub(QObject* parent = nullptr);
  ~BridgeHub() override;

  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  // The host that answers `plugin:` calls; without one they fail as "plugin ... not found".
  void set_plugin_host(plugins::PluginHost* host) { plugins_ = host; }
  // Told the label of each window whose page reports its first paint (kFirstPaintEvent). GUI thread.
  void set_first_paint_listener(std::function<void(const QString& label)> listener) {
    first_paint_listener_ = std::move(listener);
  }
  void first_paint_reported(const QString& label) {
    if (first_paint_listener_) first_paint_listener_(label);
  }

  // GUI thread.
  BridgeObject* attach(const QString& label, QWebEnginePage* page);
  BridgeObject* attach(const QString& label, BridgeObject::UrlSource current_url);
  // Answers the result of BridgeObject::invoke for a page of the app's origin.
  QVariant handle_invoke(BridgeObject& from, const QString& command, const QString& args_json);
  // Delivers an event to every window (empty target) or to the window with that label, if the
  // window shows a page of the app's origin. Answers, callbacks and events never reach a document
  // of another origin.
  void deliver_event(const QString& target_label, const QString& name, const QString& payload_json);

  // An event emitted by a page, checked against the back end's reserved events. GUI thread.
  // Answers an error text when it was refused.
  std::string deliver_page_event(const QString& target_label, const QString& name,
                                 const nlohmann::ordered_json& payload);

  // Listeners that a page registered through `plugin:event|listen`: events of that name that
  // reach the window are sent to the page's callback channel as {event, id, payload}. GUI thread.
  double add_channel_listener(const QString& label, const QString& event, double channel_id);
  bool remove_channel_listener(const QString& label, const QString& event, double id);
  void drop_channel_listeners(const QString& label);
  // The window's page is being replaced by a new document: its channel listeners and what it made
  // through the plugins (menus, tray icons) go. GUI thread.
  void page_replaced(const QString& label);
  // A window's bridge is being destroyed (its window and page are): when it is still the bridge of
  // its label, that page's listeners and resources go as on a reload. GUI thread.
  void bridge_destroyed(BridgeObject& bridge);

  // A sender of callback-channel messages to that page; usable from any thread.
  std::function<void(double, const nlohmann::ordered_json&)> channel_sender(BridgeObject& to);

  // core::EventSink: any thread; the event is queued to the GUI thread.
  std::string emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::string emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  std::string queue_event(QString target, QString name, QString payload);

  // Whether the hub still lives, shared with everything that posts to it from other threads. The
  // destructor marks it gone under the lock, so a post holds the hub alive while it queues.
  struct Liveness {
    std::mutex mu;
    bool alive = true;
  };
  // Queues `fn` to the hub's thread; false (and `fn` dropped) once the hub is gone.
  static bool post(const std::shared_ptr<Liveness>& liveness, BridgeHub* hub, std::function<void()> fn);
  const std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();

  struct ChannelListener {
    double id;
    QString event;
    double channel;
  };

  CommandHandler handler_;
  plugins::PluginHost* plugins_ = nullptr;
  std::function<void(const QString& label)> first_paint_listener_;
  std::map<QString, QPointer<BridgeObject>> bridges_;
  std::map<QString, std::vector<ChannelListener>> channel_listeners_;
  double next_listener_id_ = 1;
};

}  // namespace tavrix::shell
