// The provider's inbox of the current subscription, held in memory.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/provider_replies.h"

namespace orvu {

class InboxService : public QObject {
  Q_OBJECT

 public:
  InboxService(HttpClient& http, AppSettings settings, QObject* parent = nullptr);

  int unread() const { return m_unread; }
  const std::optional<QString>& subId() const { return m_subId; }
  const std::vector<InboxItem>& items() const { return m_items; }

  // Follows the subscription: a new id empties the inbox and fetches it again.
  void setSubId(std::optional<QString> subId);
  QCoro::Task<> refresh();
  QCoro::Task<> markRead();

 signals:
  void unreadChanged(int unread);
  // A fetch replaced the items.
  void itemsChanged();

 private:
  void setUnread(int value);

  HttpClient& m_http;
  AppSettings m_settings;
  std::optional<QString> m_subId;
  std::vector<InboxItem> m_items;
  int m_unread = 0;
  // Bumped with every change of subscription, so a reply for an earlier one
  // that arrives late is dropped.
  quint64 m_generation = 0;
};

}  // namespace orvu
