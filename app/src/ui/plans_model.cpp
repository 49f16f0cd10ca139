/*
 * Loads the packages on offer, tracks which duration and package are chosen, and sends the payment
 * slip. load() fetches the offer, stores it as variant maps for QML and picks a first selection;
 * chooseDays() and choosePackage() then change it, all three through select(). The choice rules
 * themselves work on PackageChoice values, which choicesOf() rebuilds from the stored maps. For
 * payment, readSlip() turns a file into a data URL that sendSlip() can pass to the provider,
 * answering with a ticketed signal.
 */
#include "ui/plans_model.h"

#include <QFile>
#include <QPointer>
#include <QUrl>

#include "core/display.h"
#include "ui/screen_support.h"

namespace orvu {

namespace {

// These names are read back by choicesOf(), selectedPackage() and features(). Renaming one here
// alone would make them read zero, false or empty text without an error.
QVariantMap packageMap(const OrvuPackage& p) {
  return {{"id", p.id},     {"name", p.name},   {"priceMmk", p.priceMmk}, {"gb", p.gb},
          {"days", p.days}, {"tier", p.tier()}, {"popular", p.popular()}};
}

std::vector<PackageChoice> choicesOf(const QVariantList& packages) {
  std::vector<PackageChoice> out;
  for (const QVariant& v : packages) {
    const QVariantMap m = v.toMap();
    out.push_back({m.value("id").toLongLong(), m.value("priceMmk").toLongLong(),
                   m.value("days").toLongLong(), m.value("popular").toBool()});
  }
  return out;
}

std::optional<qint64> numberOf(const QVariant& value) {
  bool ok = false;
  const qint64 n = value.toLongLong(&ok);
  // QML's undefined arrives as an invalid variant and its null as a null one; both mean no choice,
  // as does text that is no number. A real 0 is kept as a number.
  if (!value.isValid() || value.isNull() || !ok) return std::nullopt;
  return n;
}

QVariant nullable(std::optional<qint64> value) {
  // A variant holding nullptr reaches QML as null, where an empty variant would be undefined.
  return value ? QVariant(*value) : QVariant::fromValue(nullptr);
}

QVariantMap keyTextMap(const KeyText& k) {
  QVariantMap values;
  // The number is stored under the name the text itself gives for it; a text without a number gets
  // an empty map.
  if (k.n) values.insert(QString::fromStdString(k.param), QString::number(*k.n));
  return {{"key", QString::fromStdString(k.key)}, {"values", values}};
}

std::optional<qint64> toQint(std::optional<int64_t> value) {
  return value ? std::optional<qint64>(qint64(*value)) : std::nullopt;
}

}  // namespace

PlansModel::PlansModel(VpnController& controller, QObject* parent)
    : QObject(parent), m_controller(controller) {}

QVariant PlansModel::selectedDays() const { return nullable(m_days); }

QVariant PlansModel::selectedPackageId() const { return nullable(m_packageId); }

QVariant PlansModel::selectedPackage() const {
  // Looked up in the current packages each time, so an id that a reload has dropped gives null.
  if (m_packageId) {
    for (const QVariant& p : m_packages)
      if (p.toMap().value("id").toLongLong() == *m_packageId) return p;
  }
  return QVariant::fromValue(nullptr);
}

void PlansModel::setLoading(bool loading, bool failed) {
  if (loading == m_loading && failed == m_failed) return;
  m_loading = loading;
  m_failed = failed;
  emit loadingChanged();
}

void PlansModel::load() {
  // Only the latest load may store its result; an earlier one still waiting finds its round
  // outdated and ends quietly.
  const int round = ++m_loadRound;
  setLoading(true, false);
  [](PlansModel* self, int round) -> QCoro::Task<> {
    QPointer<PlansModel> alive(self);
    // Remembered before the wait, to notice a subscription changed during it.
    const std::optional<QString> subId = self->m_controller.keys().orvuSubId();
    const std::optional<PackageOffer> offer =
        co_await self->m_controller.provider().fetchPackages();
    if (!alive || round != self->m_loadRound) co_return;
    // Another subscription was chosen meanwhile: its own packages are wanted.
    if (self->m_controller.keys().orvuSubId() != subId) {
      // Starts over with a new round. Loading is still true, so setLoading() sends nothing and the
      // screen shows one unbroken wait.
      self->load();
      co_return;
    }
    if (!offer) {
      // Packages and selection from an earlier load stay as they are; only the flags change.
      self->setLoading(false, true);
      co_return;
    }
    QVariantList packages;
    for (const OrvuPackage& p : offer->packages) packages.append(packageMap(p));
    QVariantMap accounts;
    for (auto it = offer->payAccounts.cbegin(); it != offer->payAccounts.cend(); ++it)
      accounts.insert(it.key(),
                      QVariantMap{{"phone", it->phone}, {"name", it->name}, {"note", it->note}});
    self->m_packages = std::move(packages);
    self->m_payAccounts = std::move(accounts);
    self->m_durations.clear();
    const std::vector<PackageChoice> choices = choicesOf(self->m_packages);
    for (int64_t d : orvu::durationChoices(choices)) self->m_durations.append(qint64(d));
    // Sent before the new selection is made, so a handler of this signal still reads the previous
    // days and package.
    emit self->packagesChanged();
    const std::optional<qint64> days = toQint(orvu::initialDays(choices));
    self->select(days, toQint(orvu::defaultPackageFor(choices, days)));
    // Comes last, so that packages and selection are both in place when loading ends.
    self->setLoading(false, false);
  }(this, round);
}

void PlansModel::select(std::optional<qint64> days, std::optional<qint64> packageId) {
  QVariantList row;
  if (days) {
    const std::vector<PackageChoice> choices = choicesOf(m_packages);
    for (const PackageChoice& c : packagesOfDuration(choices, *days)) {
      // The rules return bare choices, so each is matched by id to its full map. The row keeps the
      // order packagesOfDuration() gave.
      for (const QVariant& p : m_packages) {
        if (p.toMap().value("id").toLongLong() == c.id) {
          row.append(p);
          break;
        }
      }
    }
  }
  // The row is compared as well: after a reload the same days and package id can carry a new
  // price, and the screen must hear of it.
  if (days == m_days && packageId == m_packageId && row == m_tierRow) return;
  m_days = days;
  m_packageId = packageId;
  m_tierRow = std::move(row);
  emit selectionChanged();
}

void PlansModel::chooseDays(const QVariant& days) {
  const std::optional<qint64> d = numberOf(days);
  // A new duration always brings its own default package, replacing the one chosen before.
  select(d, toQint(orvu::defaultPackageFor(choicesOf(m_packages), d)));
}

void PlansModel::choosePackage(const QVariant& id) { select(m_days, numberOf(id)); }

// ---- how a package reads ----

QVariantMap PlansModel::planLabel(qint64 days) const { return keyTextMap(planLabelKey(days)); }

QVariantList PlansModel::features(const QVariantMap& package) const {
  QVariantList out;
  for (const KeyText& k :
       packageFeatures(package.value("tier").toString().toStdString(),
                       package.value("gb").toLongLong(), package.value("days").toLongLong()))
    out.append(keyTextMap(k));
  return out;
}

QString PlansModel::priceText(qint64 mmk) const { return qs(orvu::priceText(mmk)); }

QString PlansModel::methodLabel(const QString& method) const {
  return qs(orvu::methodLabel(method.toStdString()));
}

QString PlansModel::stripFirstWord(const QString& text) const {
  return qs(orvu::stripFirstWord(text.toStdString()));
}

QString PlansModel::tierColor(const QString& tier) const {
  return qs(tierColorHex(tier.toStdString()));
}

// ---- payment ----

QVariantMap PlansModel::readSlip(const QVariant& fileUrl) const {
  const QUrl url = fileUrl.toUrl();
  // Accepts a file URL or a plain path: "/tmp/slip.jpg" has no scheme, is not a local-file URL,
  // and is used as written.
  const QString path = url.isLocalFile() ? url.toLocalFile() : fileUrl.toString();
  QFile file(path);
  QVariantMap failed{{"ok", false}, {"dataUrl", QString()}};
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return failed;
  // Refuses by the reported size first, so a huge file is not read into memory.
  if (file.size() > kMaxSlipBytes) return failed;
  // Asks for one byte over the limit because the reported size may be out of date. With a limit of
  // 10, getting 11 bytes back shows that the file is too large.
  const QByteArray bytes = file.read(kMaxSlipBytes + 1);
  if (bytes.isEmpty() || bytes.size() > kMaxSlipBytes || file.error() != QFile::NoError)
    return failed;
  return {{"ok", true},
          {"dataUrl",
           QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64())}};
}

int PlansModel::sendSlip(const QString& dataUrl, const QString& method, qint64 packageId) {
  const int ticket = ++m_lastTicket;
  [](PlansModel* self, QString dataUrl, QString method, qint64 packageId,
     int ticket) -> QCoro::Task<> {
    QPointer<PlansModel> alive(self);
    const SlipResult r = co_await self->m_controller.provider().buySlip(dataUrl, method, packageId);
    if (!alive) co_return;
    // A refusal outranks a warning, and a missing warn counts as no warning.
    const Vpn::SlipOutcome outcome = !r.ok ? Vpn::SlipOutcome::Refused
                                     : r.warn.value_or(false)
                                         ? Vpn::SlipOutcome::AcceptedWithWarning
                                         : Vpn::SlipOutcome::Accepted;
    emit self->slipSent(ticket, outcome, r.message.value_or(QString()));
  }(this, dataUrl, method, packageId, ticket);
  return ticket;
}

}  // namespace orvu
