/*
 * Delivers a command's answer to its sink once, whichever thread or path gets there first. Both
 * answering methods claim the shared `done` flag before touching a sink, and destruction or move
 * assignment answers an open call with an error. A moved-from Reply has no state, so destroying it
 * sends nothing.
 */
#include "core/commands/call.hpp"

#include <fmt/format.h>

namespace tavrix::core::commands {

Reply::Reply(Sink sink, std::string command, TextSink text_sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
  state_->command = std::move(command);
}

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    drop();
    state_ = std::move(o.state_);
  }
  return *this;
}

Reply::~Reply() { drop(); }

void Reply::drop() {
  if (!state_ || state_->done.load()) return;
  const std::string text = state_->command.empty()
                               ? std::string("the command ended without an answer")
                               : fmt::format("command `{}` ended without an answer", state_->command);
  try {
    answer(util::error(text));
  } catch (...) {
    // A sink that throws while the reply is being destroyed has nowhere to report to.
  }
}

bool Reply::answer(Answer a) {
  // The atomic exchange lets one caller through, so the sink can be moved out without a lock.
  if (!state_ || state_->done.exchange(true)) return false;
  auto sink = std::move(state_->sink);
  if (sink) sink(std::move(a));
  return true;
}

bool Reply::ok_text(std::string json_text) {
  if (!state_ || state_->done.exchange(true)) return false;
  if (auto text_sink = std::move(state_->text_sink)) {
    text_sink(std::move(json_text));
    return true;
  }
  auto sink = std::move(state_->sink);
  if (!sink) return true;
  // Parsing without exceptions turns malformed text into an error answer; `done` is already set,
  // so a throw here would leave the call unanswered.
  auto value = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    sink(util::error(state_->command.empty() ? std::string("the command answered text that is not JSON")
                                             : fmt::format("command `{}` answered text that is not JSON",
                                                           state_->command)));
  } else {
    sink(std::move(value));
  }
  return true;
}

bool Reply::answered() const { return state_ && state_->done.load(); }

}  // namespace tavrix::core::commands
