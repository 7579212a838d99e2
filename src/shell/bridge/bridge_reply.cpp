/*
 * Every way of answering, the shared state's destructor included, must win claim() before it may
 * call the delivery function, and this keeps a second answer out.
 */
#include "shell/bridge/bridge_reply.hpp"

#include <atomic>

#include <fmt/format.h>

namespace tavrix::shell {

struct BridgeReply::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> done{false};

  // The atomic exchange returns the old value, so of several racing threads just one sees false
  // and wins.
  bool claim() { return !done.exchange(true); }
  ~State() {
    if (claim()) deliver(false, to_json_text(fmt::format("command `{}` ended without an answer", command)));
  }
};

BridgeReply::BridgeReply(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

void BridgeReply::ok(const nlohmann::ordered_json& value) const {
  if (state_->claim()) state_->deliver(true, to_json_text(value));
}

void BridgeReply::ok_text(std::string json_text) const {
  if (state_->claim()) state_->deliver(true, std::move(json_text));
}

void BridgeReply::fail(std::string_view message) const {
  if (state_->claim()) state_->deliver(false, to_json_text(std::string(message)));
}

// Turns true at the claim, so another thread may see it before delivery has finished.
bool BridgeReply::answered() const { return state_->done.load(); }

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavrix::shell
