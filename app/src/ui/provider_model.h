// The provider as its screens show it: the servers panel, plans and payment,
// the account card, the inbox, and the links to its bot and support.
#pragma once

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include "controllers/vpn_controller.h"
#include "services/inbox_service.h"
#include "services/provider_replies.h"

namespace orvu {

// The provider's servers as the servers panel lays them out.
struct PanelGroup {
  QString country;
  std::vector<AppServer> servers;
  bool allLocked() const;
  bool hasCurrent(std::optional<qint64> current) const;
};
struct PanelLayout {
  std::vector<AppServer> free;
  std::vector<PanelGroup> groups;  // by country (by name when it has none), first seen first
};
PanelLayout layoutPanel(const std::vector<AppServer>& servers);

class ProviderModel : public QObject {
  Q_OBJECT
  // ---- the servers panel ----
  Q_PROPERTY(bool hasOrvuSub READ hasOrvuSub NOTIFY changed)
  Q_PROPERTY(bool appServersLoading READ appServersLoading NOTIFY changed)
  Q_PROPERTY(bool showPanel READ showPanel NOTIFY changed)
  Q_PROPERTY(QVariantList freeServers READ freeServers NOTIFY panelChanged)
  Q_PROPERTY(QVariantList premiumGroups READ premiumGroups NOTIFY panelChanged)
  // ---- the account card ----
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
  // ---- the inbox ----
  Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadChanged)
  Q_PROPERTY(QString unreadBadge READ unreadBadgeText NOTIFY unreadChanged)

 public:
  ProviderModel(VpnController& controller, InboxService& inbox, AppSettings settings,
                QObject* parent = nullptr);

  void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

  bool hasOrvuSub() const { return m_state.hasOrvuSub; }
  bool appServersLoading() const { return m_state.appServersLoading; }
  bool showPanel() const { return m_state.showPanel; }
  QVariantList freeServers() const { return m_freeServers; }
  QVariantList premiumGroups() const { return m_premiumGroups; }
  QString accountName() const { return m_state.accountName; }
  QString accountPlanLine() const { return m_state.accountPlanLine; }
  bool hasSubInfo() const { return m_state.hasSubInfo; }
  QString subUsedGbLabel() const { return m_state.subUsedGbLabel; }
  QString subTotalGbLabel() const { return m_state.subTotalGbLabel; }
  double subFraction() const { return m_state.subFraction; }
  QString subExpiryText() const { return m_state.subExpiryText; }
  bool hasSubDaysLeft() const { return m_state.hasSubDaysLeft; }
  int subDaysLeft() const { return m_state.subDaysLeft; }
  int unreadCount() const { return m_unread; }
  QString unreadBadgeText() const;

  // ---- the servers panel ----
  Q_INVOKABLE void fetchAppServers();
  // `done(result)`: "ok", "premium" or "error".
  Q_INVOKABLE void switchAppServer(qint64 id, QObject* owner, QJSValue done);
  // The subscriptions, then the provider's list when there is a subscription.
  Q_INVOKABLE void refreshServers(QObject* owner, QJSValue done);

  // ---- links to the provider ----
  // Links to the provider's bot (with "?start=" and `start`), its support
  // account, and the share link that invites a friend in the current language.
  Q_INVOKABLE QString botLink(const QString& start) const;
  Q_INVOKABLE QString supportLink() const;
  Q_INVOKABLE QString inviteLink() const;

  // ---- plans and payment ----
  // `done(offer)`: null on failure, else {packages, payAccounts}.
  Q_INVOKABLE void fetchPackages(QObject* owner, QJSValue done);
  Q_INVOKABLE QVariantList durationChoices(const QVariantList& packages) const;
  Q_INVOKABLE QVariant initialDays(const QVariantList& packages) const;
  Q_INVOKABLE QVariant defaultPackageFor(const QVariantList& packages, const QVariant& days) const;
  Q_INVOKABLE QVariantList tierPackages(const QVariantList& packages, const QVariant& days) const;
  Q_INVOKABLE QVariantMap planLabel(qint64 days) const;
  Q_INVOKABLE QVariantList features(const QVariantMap& package) const;
  Q_INVOKABLE QString priceText(qint64 mmk) const;
  Q_INVOKABLE QString methodLabel(const QString& method) const;
  Q_INVOKABLE QString stripFirstWord(const QString& text) const;
  Q_INVOKABLE QString tierColor(const QString& tier) const;
  // {ok, dataUrl}: the file's bytes as they are, behind a JPEG data prefix.
  Q_INVOKABLE QVariantMap readSlip(const QVariant& fileUrl) const;
  // `done({ok, warn, message})`; message is "" when there is none.
  Q_INVOKABLE void buySlip(const QString& dataUrl, const QString& method, qint64 packageId,
                           QObject* owner, QJSValue done);

  // ---- the inbox ----
  Q_INVOKABLE QVariantList inboxItems() const;
  Q_INVOKABLE bool inboxHasSubId() const { return m_inbox.subId().has_value(); }
  // {key, values, text}: a language key with its number, or a fixed text.
  Q_INVOKABLE QVariantMap when(double createdAtMs) const;
  Q_INVOKABLE void refreshInbox(QObject* owner, QJSValue done);
  // Refresh, then mark read: what opening the inbox does.
  Q_INVOKABLE void openInbox(QObject* owner, QJSValue done);

  // Slips larger than this are refused as unreadable: the whole file is held
  // in memory twice over while it is encoded and sent.
  static constexpr qint64 kMaxSlipBytes = 25 * 1024 * 1024;

 signals:
  void changed();
  void panelChanged();
  void unreadChanged();

 private:
  struct Scalars {
    bool hasOrvuSub = false, appServersLoading = false, showPanel = false;
    QString accountName, accountPlanLine;
    bool hasSubInfo = false;
    QString subUsedGbLabel, subTotalGbLabel;
    double subFraction = 0;
    QString subExpiryText;
    bool hasSubDaysLeft = false;
    int subDaysLeft = 0;
    bool operator==(const Scalars&) const = default;
  };
  void refresh();
  QVariantMap panelRow(const AppServer& server) const;

  VpnController& m_controller;
  InboxService& m_inbox;
  AppSettings m_settings;
  std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };
  Scalars m_state;
  QVariantList m_freeServers, m_premiumGroups;
  int m_unread = 0;
};

}  // namespace orvu
