// The user's notification opt-in and the subscription it is for.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "platform/preferences.h"

namespace orvu {

// No push channel exists: the inbox is how messages reach the user.
class PushService : public QObject {
  Q_OBJECT

 public:
  explicit PushService(Preferences& prefs, QObject* parent = nullptr);

  // True when missing or unreadable.
  bool optIn() const;
  void setOptIn(bool value);
  void updateSubId(std::optional<QString> subId);
  const std::optional<QString>& subId() const { return m_subId; }

 private:
  Preferences& m_prefs;
  std::optional<QString> m_subId;
};

}  // namespace orvu
