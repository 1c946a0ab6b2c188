/*
 * Decides whether this start becomes the running program or hands over to one that already
 * listens. claim() first tries to deliver "show" at the path and calls listen() only when nobody
 * answers there. A primary instance then serves later starts from the Qt event loop, turning each
 * "show" line into a call of onShow. server_ stays set only in the primary role.
 */
#include "ArdvexApp/ui/shell/SingleInstance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "platform/ipc/RuntimeDirectory.h"

namespace ardvex::ui {
namespace {

// Bounds the connect and the write separately, so one sendShow() can wait about 4 s in all.
constexpr int kConnectMilliseconds = 2000;

enum class Reach { sent, noServer, refused, failed };

Reach sendShow(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kConnectMilliseconds)) {
    switch (socket.error()) {
      case QLocalSocket::ServerNotFoundError:
        return Reach::noServer;
      case QLocalSocket::ConnectionRefusedError:
        return Reach::refused;
      default:
        return Reach::failed;
    }
  }
  // The newline is required: the receiver acts on complete lines only.
  socket.write(QByteArray(SingleInstance::kShowMessage) + '\n');
  socket.waitForBytesWritten(kConnectMilliseconds);
  socket.disconnectFromServer();
  return Reach::sent;
}

}  // namespace

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() = default;

std::string SingleInstance::defaultSocketPath(std::string& reason) {
  const auto environment = platform::RuntimeDirectory::current();
  const std::string directory = platform::RuntimeDirectory::directoryFor(environment);
  const auto check = platform::RuntimeDirectory::ensure(directory, environment.uid);
  if (!check.ok()) {
    reason = check.reason;
    return {};
  }
  return directory + "/" + kSocketName;
}

SingleInstance::Claim SingleInstance::claim(const std::string& socketPath) {
  Claim result;
  const QString path = QString::fromStdString(socketPath);
  switch (sendShow(path)) {
    case Reach::sent:
      result.role = Role::secondary;
      return result;
    case Reach::refused:
      // Nobody listens behind the file: a crashed run left it.
      QLocalServer::removeServer(path);
      break;
    case Reach::noServer:
      break;
    case Reach::failed:
      // The role stays at its default, unguarded. The socket file is left alone, since this error
      // does not show that its owner is gone.
      result.reason = "cannot reach " + socketPath;
      return result;
  }
  listen(socketPath, result);
  return result;
}

void SingleInstance::listen(const std::string& socketPath, Claim& claim) {
  server_ = std::make_unique<QLocalServer>();
  // Must come before listen(), which creates the socket with the access set here.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString path = QString::fromStdString(socketPath);
  if (!server_->listen(path)) {
    // Another start won the race between the look and the bind.
    if (server_->serverError() == QAbstractSocket::AddressInUseError && sendShow(path) == Reach::sent) {
      claim.role = Role::secondary;
    } else {
      claim.reason = "cannot listen at " + socketPath + ": " + server_->errorString().toStdString();
    }
    server_.reset();
    return;
  }
  claim.role = Role::primary;
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    // Takes every connection that is pending, until null says there are no more.
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      // The server is the parent of its sockets, so without this each finished peer would stay in
      // memory until the server goes.
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // A line may arrive in pieces: "sh" stays buffered until "ow" and the newline come with a
        // later readyRead. Other lines are read and dropped.
        while (peer->canReadLine()) {
          if (peer->readLine().trimmed() == kShowMessage && onShow) onShow();
        }
        // One short line is all a later start says; anything longer is not
        // ours to buffer.
        if (peer->bytesAvailable() > 64) peer->abort();
      });
    }
  });
}

}  // namespace ardvex::ui
