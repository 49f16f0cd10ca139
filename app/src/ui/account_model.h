// The account card as the Account screen shows it (the identity line, the
// plan and the selected subscription's usage), and the links to the
// provider's bot and support that the Account and Settings screens open.
#pragma once

#include <QObject>
#include <QString>

#include "controllers/vpn_controller.h"
#include "platform/app_settings.h"

namespace orvu {

class AccountModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasOrvuSub READ hasOrvuSub NOTIFY changed)
  // The identity line as shown, "Guest" (in the current language) included.
  Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
  Q_PROPERTY(QString accountPlanLine READ accountPlanLine NOTIFY changed)
  Q_PROPERTY(bool hasSubInfo READ hasSubInfo NOTIFY changed)
  Q_PROPERTY(QString subUsedGbLabel READ subUsedGbLabel NOTIFY changed)
  Q_PROPERTY(QString subTotalGbLabel READ subTotalGbLabel NOTIFY changed)
  Q_PROPERTY(double subFraction READ subFraction NOTIFY changed)
  Q_PROPERTY(QString subExpiryText READ subExpiryText NOTIFY changed)
  Q_PROPERTY(bool hasSubDaysLeft READ hasSubDaysLeft NOTIFY changed)
  Q_PROPERTY(int subDaysLeft READ subDaysLeft NOTIFY changed)

 public:
  AccountModel(VpnController& controller, AppSettings settings, QObject* parent = nullptr);

  bool hasOrvuSub() const { return m_state.hasOrvuSub; }
  QString accountName() const { return m_state.accountName; }
  QString accountPlanLine() const { return m_state.accountPlanLine; }
  bool hasSubInfo() const { return m_state.hasSubInfo; }
  QString subUsedGbLabel() const { return m_state.subUsedGbLabel; }
  QString subTotalGbLabel() const { return m_state.subTotalGbLabel; }
  double subFraction() const { return m_state.subFraction; }
  QString subExpiryText() const { return m_state.subExpiryText; }
  bool hasSubDaysLeft() const { return m_state.hasSubDaysLeft; }
  int subDaysLeft() const { return m_state.subDaysLeft; }

  // Links to the provider's bot (with "?start=" and `start`), its support
  // account, and the share link that invites a friend in the current language.
  Q_INVOKABLE QString botLink(const QString& start) const;
  Q_INVOKABLE QString supportLink() const;
  Q_INVOKABLE QString inviteLink() const;

 signals:
  void changed();

 private:
  struct Scalars {
    bool hasOrvuSub = false;
    QString accountName, accountPlanLine;
    bool hasSubInfo = false;
    QString subUsedGbLabel, subTotalGbLabel;
    double subFraction = 0;
    QString subExpiryText;
    bool hasSubDaysLeft = false;
    int subDaysLeft = 0;
    bool operator==(const Scalars&) const = default;
  };
  void update();

  VpnController& m_controller;
  AppSettings m_settings;
  Scalars m_state;
};

}  // namespace orvu
