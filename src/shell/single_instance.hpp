// One running copy per user. The first start listens on a local socket (reachable by the same user
// only) and holds a lock file for as long as it runs; a later start connects, hands over its
// arguments and working directory, and ends. A later start that can neither hand over (its
// arguments are too long, the running copy does not answer) nor take the lock must not run: two
// copies would share the log, the database and the engine's ports. A socket and a lock left behind
// by a copy that died are taken over.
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
class QLockFile;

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
    Primary,    // this process is the running copy; the callback runs for each later start
                // (error() may hold a warning: not listening, later starts are refused then)
    Secondary,  // the message went to the running copy; this process should exit with 0
    Failed,     // another copy runs or starts and the hand-over failed (the error says why):
                // this process must end without touching anything
  };
  using Callback = std::function<void(const InstanceMessage&)>;

  // `server_name`: a name from instance_server_name (or a full socket path); `lock_path`: a file in
  // a directory of the user. The callback runs on the thread that calls this (the GUI thread).
  // `lock_wait_ms`: how long a later start waits for a start in progress to become the running copy.
  static std::unique_ptr<SingleInstance> start(const QString& server_name, const QString& lock_path,
                                               const InstanceMessage& own, Callback on_message,
                                               int lock_wait_ms = 10000);
  ~SingleInstance() override;

  Role role() const { return role_; }
  const std::string& error() const { return error_; }

 private:
  SingleInstance() = default;
  enum class Send { NoneRunning, Delivered, Failed };
  // An empty payload only looks whether a running copy answers (Failed when one does).
  Send send_to_running(const QString& server_name, const std::string& payload);
  void accept();

  Role role_ = Role::Failed;
  std::string error_;
  Callback on_message_;
  QLocalServer* server_ = nullptr;
  std::unique_ptr<QLockFile> lock_;  // held while this process is the running copy
};

}  // namespace tavrix::shell
