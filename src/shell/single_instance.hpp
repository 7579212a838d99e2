// One running copy per user. The first start listens on a local socket (reachable by the same user
// only); a later start connects, hands over its arguments and working directory, and ends. A lock
// file keeps two starts at the same moment from both becoming the first; a socket left behind by a
// copy that died is removed and taken over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace tavrix::shell {

// What a later start hands over.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// Messages larger than this are refused by the receiver (and not sent).
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// {"args":[...],"cwd":"..."}; texts that are no UTF-8 are sent with U+FFFD in their place.
std::string encode_instance_message(const InstanceMessage& message);
// The message, or none when it is too large, no JSON, or not of the form above.
std::optional<InstanceMessage> parse_instance_message(std::string_view bytes);

// A short socket name, the same for the same identifier and user and different otherwise.
std::string instance_server_name(std::string_view identifier, std::string_view user);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    Primary,    // this process listens; the callback runs for each later start
    Secondary,  // the message went to the running copy; this process should exit with 0
    Failed,     // neither (the error says why); the caller may go on without the guard
  };
  using Callback = std::function<void(const InstanceMessage&)>;

  // `server_name`: a name from instance_server_name (or a full socket path); `lock_path`: a file in
  // a directory of the user. The callback runs on the thread that calls this (the GUI thread).
  static std::unique_ptr<SingleInstance> start(const QString& server_name, const QString& lock_path,
                                               const InstanceMessage& own, Callback on_message);
  ~SingleInstance() override;

  Role role() const { return role_; }
  const std::string& error() const { return error_; }

 private:
  SingleInstance() = default;
  bool send_to_running(const QString& server_name, const std::string& payload);
  void accept();

  Role role_ = Role::Failed;
  std::string error_;
  Callback on_message_;
  QLocalServer* server_ = nullptr;
};

}  // namespace tavrix::shell
