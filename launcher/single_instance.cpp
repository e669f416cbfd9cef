#include "launcher/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace vt::launcher {
namespace {

constexpr int kAnswerMs = 500;

QString instance_name() { return QStringLiteral("velmora-tandrix-launcher-%1").arg(getuid()); }

// Whether the process at the other end of `socket` runs as this user.
bool same_user(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == getuid();
}

}  // namespace

bool SingleInstance::hand_over_to_running() {
  QLocalSocket socket;
  socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
  socket.connectToServer(instance_name());
  if (!socket.waitForConnected(kAnswerMs) || !same_user(socket)) return false;
  socket.write("raise\n");
  if (!socket.waitForBytesWritten(kAnswerMs)) return false;
  // The running launcher answers once its window is on its way forward.
  return socket.waitForReadyRead(kAnswerMs) && socket.readAll().startsWith("ok");
}

SingleInstance::SingleInstance(std::function<void()> come_forward)
    : server_(std::make_unique<QLocalServer>()), come_forward_(std::move(come_forward)) {
  server_->setSocketOptions(QLocalServer::AbstractNamespaceOption);
  if (!server_->listen(instance_name())) return;
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (!same_user(*peer)) {
        peer->abort();
        continue;
      }
      QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (!peer->readAll().startsWith("raise")) return;
        come_forward_();
        peer->write("ok\n");
        peer->flush();
        peer->disconnectFromServer();
      });
    }
  });
}

SingleInstance::~SingleInstance() = default;

}  // namespace vt::launcher
