/*
 * Turns the pages' event calls into calls on the bridge hub, which keeps the listeners and does
 * the delivery. Arguments are checked before the hub is touched, so a malformed call changes
 * nothing there. Each recognised operation is answered exactly once before handle() returns, and
 * the plugin keeps no state besides the hub reference, so the hub must outlive it.
 */
#include "shell/plugins/event/event_plugin.hpp"

#include "shell/plugins/host/args.hpp"

namespace tavrix::shell::plugins {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The target of emit_to: a window label, or an object naming one ({kind, label}).
util::Result<std::string> target_label(const PluginCall& call) {
  // An empty label falls through to the error on purpose: handle() uses an empty target for a
  // broadcast, so letting one pass would turn emit_to into emit.
  auto it = call.args.find("target");
  if (it != call.args.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  if (it != call.args.end() && it->is_object()) {
    auto label = it->find("label");
    if (label != it->end() && label->is_string() && !label->get<std::string>().empty())
      return label->get<std::string>();
  }
  return util::error(missing_key(call, "target", "a window label"));
}

}  // namespace

bool EventPlugin::handle(PluginCall& call) {
  if (call.op == "listen") {
    auto event = string_arg(call, "event");
    auto handler = number_arg(call, "handler");
    // The comma runs fail() first and then returns true: a refused call still counts as handled.
    if (!event) return call.reply.fail(event.error()), true;
    if (!handler) return call.reply.fail(handler.error()), true;
    if (!valid_event_name(*event)) return call.reply.fail("invalid event name " + *event), true;
    // The id in the answer is what the page must send back as `eventId` to unlisten; `handler` is
    // the page's own callback number.
    call.reply.ok(hub_.add_channel_listener(q(call.window_label), q(*event), *handler));
    return true;
  }
  if (call.op == "unlisten") {
    auto event = string_arg(call, "event");
    auto id = number_arg(call, "eventId");
    if (!event) return call.reply.fail(event.error()), true;
    if (!id) return call.reply.fail(id.error()), true;
    hub_.remove_channel_listener(q(call.window_label), q(*event), *id);
    call.reply.ok(nullptr);
    return true;
  }
  if (call.op == "emit" || call.op == "emit_to") {
    auto event = string_arg(call, "event");
    if (!event) return call.reply.fail(event.error()), true;
    // Stays empty for a plain emit, which addresses every window.
    std::string target;
    if (call.op == "emit_to") {
      auto label = target_label(call);
      if (!label) return call.reply.fail(label.error()), true;
      target = *label;
    }
    // A missing `payload` is delivered as null.
    nlohmann::ordered_json payload = nullptr;
    if (auto it = call.args.find("payload"); it != call.args.end()) payload = nlohmann::ordered_json(*it);
    // The hub reports a refusal, such as a reserved or badly formed name, as a non-empty text.
    auto err = hub_.deliver_page_event(q(target), q(*event), payload);
    if (!err.empty()) return call.reply.fail(err), true;
    call.reply.ok(nullptr);
    return true;
  }
  return false;
}

}  // namespace tavrix::shell::plugins
