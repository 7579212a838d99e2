#include "shell/single_instance.hpp"
#include "util/utf8.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QElapsedTimer>
#include <QLockFile>
#include <QTimer>

#include <nlohmann/json.hpp>


namespace tavrix::shell {
namespace {

// How long a later start waits for the running copy, and how long the running copy keeps a
// connection that does not finish its message.
constexpr int kConnectMs = 1000;
constexpr int kTransferMs = 5000;
constexpr int kLockRetryMs = 200;

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : message.args) args.push_back(util::utf8_lossy(a));
  nlohmann::json j = {{"args", std::move(args)}, {"cwd", util::utf8_lossy(message.cwd)}};
  return j.dump();
}

std::optional<InstanceMessage> parse_instance_message(std::string_view bytes) {
  if (bytes.size() > kMaxInstanceMessage) return std::nullopt;
  const auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto args = j.find("args");
  const auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  InstanceMessage m;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}

std::string instance_server_name(std::string_view identifier, std::string_view user) {
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(QByteArrayView(identifier.data(), static_cast<qsizetype>(identifier.size())));
  h.addData(QByteArrayView("\0", 1));
  h.addData(QByteArrayView(user.data(), static_cast<qsizetype>(user.size())));
  return "tavrix-si-" + h.result().toHex().left(24).toStdString();
}

std::unique_ptr<SingleInstance> SingleInstance::start(const QString& server_name, const QString& lock_path,
                                                      const InstanceMessage& own, Callback on_message,
                                                      int lock_wait_ms) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->on_message_ = std::move(on_message);
  auto payload = encode_instance_message(own);
  if (payload.size() > kMaxInstanceMessage) payload.clear();  // can only look for a running copy

  // Answers the role when a running copy answered (handed over, or refused).
  const auto hand_over = [&]() -> std::optional<Role> {
    switch (self->send_to_running(server_name, payload)) {
      case Send::NoneRunning:
        return std::nullopt;
      case Send::Delivered:
        return Role::Secondary;
      case Send::Failed:
        self->error_ = payload.empty() ? "the arguments are too long to hand over to the running copy (over 64 KiB)"
                                       : "the running copy did not take the arguments";
        return Role::Failed;
    }
    return std::nullopt;
  };

  // Nobody answered: become the running copy, unless another start holds the lock (it runs, or is
  // about to listen). The lock orders starts that race; a lock left by a dead process is taken
  // over by QLockFile.
  auto lock = std::make_unique<QLockFile>(lock_path);
  lock->setStaleLockTime(0);
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    if (auto role = hand_over()) {
      self->role_ = *role;
      return self;
    }
    if (lock->tryLock(kLockRetryMs)) break;
    if (lock->error() != QLockFile::LockFailedError) {
      self->error_ = "the start-up lock " + lock_path.toStdString() + " cannot be made";
      return self;
    }
    if (waited.elapsed() >= lock_wait_ms) {
      self->error_ = "another copy holds the start-up lock " + lock_path.toStdString() + " and does not answer";
      return self;
    }
  }
  if (auto role = hand_over()) {
    self->role_ = *role;
    return self;
  }
  self->lock_ = std::move(lock);
  self->role_ = Role::Primary;

  auto* server = new QLocalServer(self.get());
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(server_name)) {
    // A socket left behind by a copy that ended without closing it: nobody answered on it above.
    QLocalServer::removeServer(server_name);
    if (!server->listen(server_name)) {
      // The lock still keeps later starts out; they are refused instead of handed over.
      self->error_ = "cannot listen on the instance socket: " + server->errorString().toStdString();
      delete server;
      return self;
    }
  }
  self->server_ = server;
  QObject::connect(server, &QLocalServer::newConnection, self.get(), [s = self.get()] { s->accept(); });
  return self;
}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
}

SingleInstance::Send SingleInstance::send_to_running(const QString& server_name, const std::string& payload) {
  QLocalSocket socket;
  socket.connectToServer(server_name);
  if (!socket.waitForConnected(kConnectMs)) return Send::NoneRunning;
  if (payload.empty()) return Send::Failed;
  socket.write(payload.data(), static_cast<qint64>(payload.size()));
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(kTransferMs)) return Send::Failed;
  // The running copy answers with one byte once it has read the whole message.
  if (!socket.waitForReadyRead(kTransferMs)) return Send::Failed;
  socket.disconnectFromServer();
  return Send::Delivered;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      if (static_cast<std::size_t>(buffer->size()) > kMaxInstanceMessage) {
        socket->abort();
        socket->deleteLater();
        return;
      }
      // A message is complete once it parses as one.
      auto message = parse_instance_message(std::string_view(buffer->constData(), static_cast<std::size_t>(buffer->size())));
      if (!message) return;
      buffer->clear();
      socket->write("1", 1);
      socket->flush();
      if (on_message_) on_message_(*message);
    });
    deadline->start(kTransferMs);
  }
}

}  // namespace tavrix::shell
