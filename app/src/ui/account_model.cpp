/*
 * Turns the state of the selected key into the ready-made texts and numbers of the account card,
 * and builds the links. A change of keys, usage or language runs update, which fills a fresh
 * Scalars and compares it with m_state. Only a difference replaces m_state and emits changed, so
 * unrelated signals cause no redraw.
 */
#include "ui/account_model.h"

#include <QUrl>

#include "core/display.h"
#include "services/lang.h"
#include "ui/screen_support.h"

namespace orvu {

AccountModel::AccountModel(VpnController& controller, AppSettings settings, QObject* parent)
    : QObject(parent), m_controller(controller), m_settings(std::move(settings)) {
  connect(&m_controller.keys(), &KeysController::changed, this, &AccountModel::update);
  connect(&m_controller.usage(), &UsageController::changed, this, &AccountModel::update);
  connect(&Lang::I(), &Lang::languageChanged, this, &AccountModel::update);
  // Fills m_state before the first getter is called.
  update();
}

void AccountModel::update() {
  const KeysController& c = m_controller.keys();
  const UsageController& usage = m_controller.usage();
  const VpnKey* key = c.selectedKey();
  Scalars next;
  next.hasOrvuSub = c.hasOrvuSub();
  // The usage title wins, then the selected key's name. Keys without a selection show the product
  // name, and no keys at all show the guest text.
  if (std::optional<QString> title = usage.title(key))
    next.accountName = *title;
  else if (c.hasKeys())
    next.accountName = key ? qs(key->name) : QStringLiteral("Orvu VPN");
  else
    next.accountName = Lang::I().t(QStringLiteral("account.guest"));
  next.hasSubInfo = usage.hasQuota(key);
  next.accountPlanLine =
      next.hasSubInfo ? QStringLiteral("Orvu VPN · Premium") : QStringLiteral("Orvu VPN");
  // Unknown usage is shown as zero.
  next.subUsedGbLabel = qs(usedGbLabel(usage.usedBytes(key).value_or(0)));
  next.subTotalGbLabel = qs(totalGbLabel(next.hasSubInfo ? usage.totalBytes(key) : std::nullopt));
  next.subFraction = usage.fraction(key);
  if (std::optional<QDateTime> expiry = usage.expiry(key)) {
    // Converted to local time before the date is taken: an expiry at 22:00 UTC falls on the next
    // day at UTC+3.
    const QDate date = expiry->toLocalTime().date();
    next.subExpiryText = qs(shortDate(date.day(), date.month(), date.year()));
  }
  if (std::optional<qint64> days = usage.daysLeft(key)) {
    // The flag tells zero days left from an unknown number.
    next.hasSubDaysLeft = true;
    next.subDaysLeft = static_cast<int>(*days);
  }
  if (!(next == m_state)) {
    m_state = std::move(next);
    emit changed();
  }
}

// `start` is appended as given, so it must already be fit for a query value.
QString AccountModel::botLink(const QString& start) const {
  return m_settings.telegramLinkBase + u'/' + m_settings.botUserName + QStringLiteral("?start=") +
         start;
}

QString AccountModel::supportLink() const {
  return m_settings.telegramLinkBase + u'/' + m_settings.supportUserName;
}

QString AccountModel::inviteLink() const {
  auto encode = [](const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
  };
  return m_settings.telegramLinkBase + QStringLiteral("/share/url?url=") +
         encode(m_settings.productSiteBaseUrl + QStringLiteral("/app")) + QStringLiteral("&text=") +
         encode(Lang::I().t(QStringLiteral("account.shareText")));
}

}  // namespace orvu
