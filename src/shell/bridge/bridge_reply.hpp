// The answer to one page call. Copies share one state: the first ok() or fail() is delivered,
// later ones are ignored, and a call whose last copy goes away unanswered is answered with an
// error, so every call gets exactly one answer. Safe to use from any thread; the delivery
// function decides where the answer is handed to the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrix::shell {

class BridgeReply {
 public:
  // ok: true for an answer, false for an error; payload: the answer or the error text as JSON.
  using Deliver = std::function<void(bool ok, std::string payload_json)>;

  BridgeReply(std::string command, Deliver deliver);

  void ok(const nlohmann::ordered_json& value) const;
  // An answer that is already JSON text, delivered as it stands.
  void ok_text(std::string json_text) const;
  void fail(std::string_view message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// JSON text of a value; invalid UTF-8 in strings is replaced rather than refused.
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace tavrix::shell
