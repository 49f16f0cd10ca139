#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

namespace orvu {

namespace {
// A forwarded link is one line; anything longer is not one of ours.
constexpr qint64 kMaxLink = 64 * 1024;
}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), m_name(std::move(name)) {
  // Only this user's processes may hand us links.
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&m_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->bytesAvailable() > kMaxLink) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        const QString link = QString::fromUtf8(socket->readLine()).trimmed();
        socket->disconnectFromServer();
        emit linkReceived(link);
      });
    }
  });
}

QString SingleInstance::defaultName() {
  // Per user: the home folder tells users apart on every platform.
  const QByteArray home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toUtf8();
  return QStringLiteral("orvu_vpn-") +
         QString::fromLatin1(
             QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16));
}

bool SingleInstance::forwardToRunning(const QString& link, int waitMs) {
  QLocalSocket socket;
  socket.connectToServer(m_name);
  if (!socket.waitForConnected(waitMs)) return false;
  socket.write(link.toUtf8() + '\n');
  socket.waitForBytesWritten(waitMs);
  socket.waitForDisconnected(waitMs);
  return true;
}

bool SingleInstance::listen() {
  if (m_server.listen(m_name)) return true;
  // A name left behind by an instance that died is taken over; a live one was
  // found by forwardToRunning first.
  QLocalServer::removeServer(m_name);
  return m_server.listen(m_name);
}

}  // namespace orvu
