// The provider's plans and slip payments, pairing through the bot, and the
// reminder the home screen shows.
#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>

#include "controllers/provider_controller.h"

namespace orvu {

namespace {

// Talks to the provider's backend for the account behind the selected key. Plans, slip payments
// and reminders take the subscription id from the keys controller and put it in the request path,
// so without one no request is sent. Pairing works the other way round: beginPairing() makes a
// code and a bot link, and repeated pollPairing() calls ask about that code until a subscription
// arrives, which is then imported as a key. The controller may be destroyed during a wait, so a
// QPointer is tested before members are used again.
constexpr std::chrono::seconds kPackagesLimit{12};
constexpr std::chrono::seconds kSlipLimit{60};
constexpr std::chrono::seconds kPairLimit{8};
constexpr std::chrono::seconds kRemindLimit{10};
constexpr qint64 kPairingLifetimeMs = 3 * 60 * 1000;

}  // namespace

// Having no subscription, a failed request and any status but 200 all give nullopt, so the caller
// cannot tell them apart.
QCoro::Task<std::optional<PackageOffer>> ProviderController::fetchPackages() {
  const std::optional<QString> subId = m_keys.orvuSubId();
  if (!subId) co_return std::nullopt;
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/packages/") + *subId);
  const HttpResult answer = co_await m_http.get(url, {}, kPackagesLimit);
  if (!answer.ok || answer.status != 200) co_return std::nullopt;
  co_return readPackageOffer(answer.body);
}

QCoro::Task<SlipResult> ProviderController::buySlip(QString imageDataUrl, QString method,
                                                    qint64 packageId) {
  const std::optional<QString> subId = m_keys.orvuSubId();
  if (!subId) co_return SlipResult::noKey();

  nlohmann::ordered_json request;
  request["packageId"] = packageId;
  request["method"] = method.toStdString();
  request["imageBase64"] = imageDataUrl.toStdString();
  const QByteArray body = QByteArray::fromStdString(request.dump());
  HttpHeaders headers;
  headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/buy-slip/") + *subId);

  // Goes null if the controller is destroyed while the upload runs; the payment's result is still
  // returned then, and only the refresh of the keys is skipped.
  QPointer<ProviderController> self(this);
  const HttpResult answer = co_await m_http.post(url, headers, HttpBody(body), kSlipLimit);
  if (!answer.ok) co_return SlipResult::networkError();
  SlipResult result = readSlipReply(answer.status, answer.body);
  // Usage and expiry change with the credit; the result need not wait for them.
  if (result.ok && self) m_keys.updateSubscriptions();
  co_return result;
}

// Starting again replaces the code and restarts its lifetime, so an earlier link is no longer
// polled.
QString ProviderController::beginPairing() {
  const QDateTime started = m_timings.now();
  const quint32 random = QRandomGenerator::global()->bounded(quint32(2147483647));
  // Milliseconds in decimal, then the random number in hex: 1700000000000 and 255 give the letter
  // followed by 1700000000000ff.
  m_pairingCode = m_settings.pairingCodeLetter + QString::number(started.toMSecsSinceEpoch()) +
                  QString::number(random, 16);
  m_pairingStartedAt = started;
  return m_settings.telegramLinkBase + QLatin1Char('/') + m_settings.botUserName +
         QStringLiteral("?start=pair_") + *m_pairingCode;
}

// False covers no code, an expired one, a failed request and no subscription yet; except on expiry
// the code stays, so the next poll can try again.
QCoro::Task<bool> ProviderController::pollPairing() {
  if (!m_pairingCode) co_return false;
  // The limit itself counts as expired: at 179999 ms the code is still polled, at 180000 ms it is
  // dropped.
  if (m_pairingStartedAt && m_pairingStartedAt->msecsTo(m_timings.now()) >= kPairingLifetimeMs) {
    m_pairingCode.reset();
    co_return false;
  }
  // A copy, because beginPairing() may replace the member during the waits below.
  const QString code = *m_pairingCode;
  QPointer<ProviderController> self(this);
  const HttpResult answer = co_await m_http.get(
      QUrl(m_settings.backendBaseUrl + QStringLiteral("/pair/") + code), {}, kPairLimit);
  if (!self || !answer.ok || answer.status != 200) co_return false;
  const std::optional<nlohmann::json> object = readJsonObject(answer.body);
  if (!object) co_return false;
  const nlohmann::json& reply = *object;
  auto sub = reply.find("sub");
  if (sub == reply.end() || !sub->is_string() || sub->get<std::string>().empty()) co_return false;

  const bool imported =
      co_await m_keys.importFromRaw(QString::fromStdString(sub->get<std::string>()));
  if (!self || !imported) co_return false;
  // Only the code that was asked about: a pairing begun meanwhile stays pending.
  if (m_pairingCode == code) m_pairingCode.reset();
  co_return true;
}

// Without a subscription the old reminder is cleared; a failed or unreadable reply leaves it
// standing.
QCoro::Task<> ProviderController::fetchRemind() {
  const std::optional<QString> subId = m_keys.orvuSubId();
  if (!subId) {
    m_remindText.reset();
    notify();
    co_return;
  }
  QPointer<ProviderController> self(this);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/remind/") + *subId);
  const HttpResult answer = co_await m_http.get(url, {}, kRemindLimit);
  if (!self || !answer.ok || answer.status != 200) co_return;
  const std::optional<nlohmann::json> object = readJsonObject(answer.body);
  if (!object) co_return;
  const nlohmann::json& reply = *object;

  std::optional<QString> remind;
  auto show = reply.find("show");
  // Anything but a true "show", or a missing or null text, leaves `remind` empty and so clears the
  // reminder.
  if (show != reply.end() && show->is_boolean() && show->get<bool>()) {
    auto body = reply.find("text");
    if (body != reply.end() && !body->is_null()) {
      if (!body->is_string()) co_return;  // a reply of the wrong shape changes nothing
      remind = QString::fromStdString(body->get<std::string>());
    }
  }
  m_remindText = remind;
  notify();
}

// A text of only spaces counts as no reminder.
bool ProviderController::showRenewBanner() const {
  return m_remindText && !m_remindText->trimmed().isEmpty();
}

}  // namespace orvu
