// One running app per user: a second start hands its link to the first one
// over a local socket and leaves.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace orvu {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `name` identifies the app and user; tests pass their own.
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // True when a running instance took `link` (possibly empty): this one should leave.
  bool forwardToRunning(const QString& link, int waitMs = 1000);
  // Becomes the running instance; false when the name cannot be taken.
  bool listen();

  static QString defaultName();

 signals:
  void linkReceived(const QString& link);

 private:
  QString m_name;
  QLocalServer m_server;
};

}  // namespace orvu
