// The provider's messages as the Inbox screen shows them, and the unread
// badge on Home's bell. The list is read when the screen's own opening or
// pull ends; it does not follow the service in between.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

#include "services/inbox_service.h"

namespace orvu {

class InboxModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadChanged)
  Q_PROPERTY(QString unreadBadge READ unreadBadgeText NOTIFY unreadChanged)
  // Opening: the first read and the marking read are under way.
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  // A pull's refresh is under way.
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY loadingChanged)
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
  Q_PROPERTY(bool hasSubId READ hasSubId NOTIFY itemsChanged)

 public:
  explicit InboxModel(InboxService& inbox, QObject* parent = nullptr);

  void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

  int unreadCount() const { return m_unread; }
  QString unreadBadgeText() const;
  bool loading() const { return m_loading; }
  bool refreshing() const { return m_refreshing; }
  QVariantList items() const { return m_items; }
  bool hasSubId() const { return m_hasSubId; }

  // What opening the screen does: refresh, then mark read.
  Q_INVOKABLE void open();
  // The pull: a refresh without marking read; one at a time.
  Q_INVOKABLE void reload();
  // Brings the messages (and the badge) up to date; the list stays as shown.
  Q_INVOKABLE void refresh();
  // {key, values, text}: a language key with its number, or a fixed text.
  Q_INVOKABLE QVariantMap when(double createdAtMs) const;

 signals:
  void unreadChanged();
  void loadingChanged();
  void itemsChanged();

 private:
  void reread();

  InboxService& m_inbox;
  std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };
  int m_unread = 0;
  bool m_loading = false, m_refreshing = false, m_hasSubId = false;
  QVariantList m_items;
  // Only the latest opening ends the loading.
  int m_openRound = 0;
};

}  // namespace orvu
