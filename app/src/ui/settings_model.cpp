#include "ui/settings_model.h"

#include <QTimer>

#include "services/advanced_settings.h"
#include "ui/screen_support.h"

namespace orvu {

SettingsModel::SettingsModel(VpnController& controller, PushService& push, Preferences& prefs,
                             const AppSettings& settings, QObject* parent)
    : QObject(parent),
      m_controller(controller),
      m_push(push),
      m_prefs(prefs),
      m_makerName(settings.makerName) {
  connect(&m_controller.settings(), &SettingsController::changed, this, &SettingsModel::refresh);
  refresh();
}

void SettingsModel::refresh() {
  const SettingsController& c = m_controller.settings();
  Scalars next{c.fragment(), c.autoConnectWifi(), c.killSwitch()};
  if (next == m_state) return;
  m_state = next;
  emit changed();
}

void SettingsModel::setKillSwitch(bool on) { detach(m_controller.setKillSwitch(on)); }

void SettingsModel::pushOptIn(QObject* owner, QJSValue done) {
  // Answered on a later turn, as a store that must be asked would.
  QTimer::singleShot(0, this, [this, owner = QPointer<QObject>(owner), done]() mutable {
    callBack(owner, done, {QJSValue(m_push.optIn())});
  });
}

void SettingsModel::setPushOptIn(bool on) { m_push.setOptIn(on); }

void SettingsModel::loadDnsSettings(QObject* owner, QJSValue done) {
  QTimer::singleShot(0, this, [this, owner = QPointer<QObject>(owner), done]() mutable {
    const DnsSettings s = orvu::loadDnsSettings(m_prefs);
    callBackWith(owner, done,
                 QVariantMap{{"remote", s.remote}, {"direct", s.direct}, {"fake", s.fake}});
  });
}

void SettingsModel::saveDnsSettings(const QString& remote, const QString& direct, bool fake) {
  orvu::saveDnsSettings(m_prefs, remote, direct, fake);
}

void SettingsModel::loadRoutingSettings(QObject* owner, QJSValue done) {
  QTimer::singleShot(0, this, [this, owner = QPointer<QObject>(owner), done]() mutable {
    const RoutingSettings s = orvu::loadRoutingSettings(m_prefs);
    callBackWith(owner, done,
                 QVariantMap{{"blockAds", s.blockAds},
                             {"bypassLan", s.bypassLan},
                             {"resolveDest", s.resolveDest},
                             {"ipv6", s.ipv6}});
  });
}

void SettingsModel::saveRoutingSettings(bool blockAds, bool bypassLan, bool resolveDest,
                                        const QString& ipv6) {
  orvu::saveRoutingSettings(m_prefs, {blockAds, bypassLan, resolveDest, ipv6});
}

}  // namespace orvu
