// A command call as the bridge hands it to the dispatcher, and the reply channel that answers it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrix::core::commands {

using Json = nlohmann::ordered_json;

// The answer of a command: a JSON value, or an error text that the page receives as a string.
using Answer = util::Result<Json>;

// Takes exactly one answer. The first of ok()/fail()/answer() wins and is passed to the sink; later
// ones are ignored and return false. Safe to answer from any thread, also from several at once.
// Move-only. A Reply destroyed without an answer fails its call with
// "command `<name>` ended without an answer", so a lost task never leaves the page waiting.
//
// The sink runs on the thread that answers (a worker thread for async commands); the bridge must
// carry the answer over to the GUI thread itself. Text in an answer is UTF-8, but a sink that
// serialises should not trust that (dump with a replacing error handler).
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  // Takes an answer that is already JSON text (see ok_text).
  using TextSink = std::function<void(std::string json_text)>;

  Reply() = default;  // no sink: answers are dropped
  explicit Reply(Sink sink, std::string command = {}, TextSink text_sink = {});
  Reply(Reply&& o) noexcept = default;
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  bool ok(Json value) { return answer(std::move(value)); }
  bool fail(std::string error) { return answer(util::error(std::move(error))); }
  bool answer(Answer a);
  // An answer written as JSON text by its body. It goes to the text sink as it stands; without
  // one it is parsed and goes to the sink as a value.
  bool ok_text(std::string json_text);
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> done{false};
    Sink sink;
    TextSink text_sink;
    std::string command;
  };
  void drop();

  std::unique_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Json args = Json::object();  // the page's arguments; keys in camelCase
  std::string window_label;    // label of the window whose page made the call
  Reply reply;
};

}  // namespace tavrix::core::commands
