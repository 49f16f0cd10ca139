// Plans and payment as the Plans and Pay screens show them: the provider's
// packages, the chosen duration and package, and sending a payment slip.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

#include "controllers/vpn_controller.h"
#include "ui/qml_enums.h"

namespace orvu {

class PlansModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY loadingChanged)
  Q_PROPERTY(QVariantList packages READ packages NOTIFY packagesChanged)
  Q_PROPERTY(QVariantMap payAccounts READ payAccounts NOTIFY packagesChanged)
  Q_PROPERTY(QVariantList durations READ durations NOTIFY packagesChanged)
  // null until packages arrive with a duration to offer.
  Q_PROPERTY(QVariant selectedDays READ selectedDays NOTIFY selectionChanged)
  Q_PROPERTY(QVariantList tierRow READ tierRow NOTIFY selectionChanged)
  Q_PROPERTY(QVariant selectedPackageId READ selectedPackageId NOTIFY selectionChanged)
  Q_PROPERTY(QVariant selectedPackage READ selectedPackage NOTIFY selectionChanged)

 public:
  explicit PlansModel(VpnController& controller, QObject* parent = nullptr);

  bool loading() const { return m_loading; }
  bool failed() const { return m_failed; }
  QVariantList packages() const { return m_packages; }
  QVariantMap payAccounts() const { return m_payAccounts; }
  QVariantList durations() const { return m_durations; }
  QVariant selectedDays() const;
  QVariantList tierRow() const { return m_tierRow; }
  QVariant selectedPackageId() const;
  QVariant selectedPackage() const;

  // Fetches the packages of the selected key's subscription; the default
  // duration and package are chosen once they arrive.
  Q_INVOKABLE void load();
  // A duration, and that duration's default package.
  Q_INVOKABLE void chooseDays(const QVariant& days);
  Q_INVOKABLE void choosePackage(const QVariant& id);

  // ---- how a package reads ----
  Q_INVOKABLE QVariantMap planLabel(qint64 days) const;
  Q_INVOKABLE QVariantList features(const QVariantMap& package) const;
  Q_INVOKABLE QString priceText(qint64 mmk) const;
  Q_INVOKABLE QString methodLabel(const QString& method) const;
  Q_INVOKABLE QString stripFirstWord(const QString& text) const;
  Q_INVOKABLE QString tierColor(const QString& tier) const;

  // ---- payment ----
  // {ok, dataUrl}: the file's bytes as they are, behind a JPEG data prefix.
  Q_INVOKABLE QVariantMap readSlip(const QVariant& fileUrl) const;
  // slipSent() answers with the returned ticket.
  Q_INVOKABLE int sendSlip(const QString& dataUrl, const QString& method, qint64 packageId);

  // Slips larger than this are refused as unreadable: the whole file is held
  // in memory twice over while it is encoded and sent.
  static constexpr qint64 kMaxSlipBytes = 25 * 1024 * 1024;

 signals:
  void loadingChanged();
  void packagesChanged();
  void selectionChanged();
  // `message` is the provider's words, "" when it gave none.
  void slipSent(int ticket, orvu::Vpn::SlipOutcome outcome, const QString& message);

 private:
  void setLoading(bool loading, bool failed);
  void select(std::optional<qint64> days, std::optional<qint64> packageId);

  VpnController& m_controller;
  bool m_loading = false, m_failed = false;
  QVariantList m_packages, m_durations, m_tierRow;
  QVariantMap m_payAccounts;
  std::optional<qint64> m_days, m_packageId;
  // Only the latest load may answer.
  int m_loadRound = 0;
  int m_lastTicket = 0;
};

}  // namespace orvu
