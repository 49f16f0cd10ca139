#include "services/push_service.h"

namespace orvu {

namespace {

const QString kOptInKey = QStringLiteral("noti_opt_in");

}  // namespace

PushService::PushService(Preferences& prefs, QObject* parent) : QObject(parent), m_prefs(prefs) {}

bool PushService::optIn() const { return m_prefs.getBool(kOptInKey).valueOr(true); }

void PushService::setOptIn(bool value) {
  m_prefs.setBool(kOptInKey, value);  // a failed write keeps the old choice; nothing to tell
}

void PushService::updateSubId(std::optional<QString> subId) { m_subId = std::move(subId); }

}  // namespace orvu
