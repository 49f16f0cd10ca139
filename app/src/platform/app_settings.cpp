/*
 * Builds the settings from string macros passed by the build, then lets environment variables
 * replace single values for one run. compiled() fills every field, and load() starts from that
 * result and walks a table that pairs each field's name with a pointer to the member. The variable
 * to look up is derived from that name by environmentName(). Nothing is cached, so each load()
 * reads the environment again.
 */
#include "platform/app_settings.h"

#include <QtGlobal>

// The values live in app/CMakeLists.txt alone, as cache variables.
#ifndef ORVU_SETTING_BACKEND_BASE_URL
#error "build settings are passed by app/CMakeLists.txt"
#endif

namespace orvu {

namespace {

struct Field {
  const char16_t* name;
  QString AppSettings::*member;
};

// A field left out of this table keeps its compiled value but cannot be overridden. Renaming an
// entry also renames its environment variable.
constexpr Field kFields[] = {
    {u"backendBaseUrl", &AppSettings::backendBaseUrl},
    {u"backendDomainLabel", &AppSettings::backendDomainLabel},
    {u"connectivityCheckBaseUrl", &AppSettings::connectivityCheckBaseUrl},
    {u"geoIpPrimaryBaseUrl", &AppSettings::geoIpPrimaryBaseUrl},
    {u"geoIpFallbackBaseUrl", &AppSettings::geoIpFallbackBaseUrl},
    {u"warpApiBaseUrl", &AppSettings::warpApiBaseUrl},
    {u"warpDefaultEndpoint", &AppSettings::warpDefaultEndpoint},
    {u"warpPeerPublicKey", &AppSettings::warpPeerPublicKey},
    {u"telegramLinkBase", &AppSettings::telegramLinkBase},
    {u"botUserName", &AppSettings::botUserName},
    {u"supportUserName", &AppSettings::supportUserName},
    {u"productSiteBaseUrl", &AppSettings::productSiteBaseUrl},
    {u"flagImageBaseUrl", &AppSettings::flagImageBaseUrl},
    {u"pairingCodeLetter", &AppSettings::pairingCodeLetter},
    {u"makerName", &AppSettings::makerName},
};

}  // namespace

AppSettings AppSettings::compiled() {
  AppSettings s;
  // QStringLiteral takes only a string literal, so each macro must expand to quoted text.
  s.backendBaseUrl = QStringLiteral(ORVU_SETTING_BACKEND_BASE_URL);
  s.backendDomainLabel = QStringLiteral(ORVU_SETTING_BACKEND_DOMAIN_LABEL);
  s.connectivityCheckBaseUrl = QStringLiteral(ORVU_SETTING_CONNECTIVITY_CHECK_BASE_URL);
  s.geoIpPrimaryBaseUrl = QStringLiteral(ORVU_SETTING_GEO_IP_PRIMARY_BASE_URL);
  s.geoIpFallbackBaseUrl = QStringLiteral(ORVU_SETTING_GEO_IP_FALLBACK_BASE_URL);
  s.warpApiBaseUrl = QStringLiteral(ORVU_SETTING_WARP_API_BASE_URL);
  s.warpDefaultEndpoint = QStringLiteral(ORVU_SETTING_WARP_DEFAULT_ENDPOINT);
  s.warpPeerPublicKey = QStringLiteral(ORVU_SETTING_WARP_PEER_PUBLIC_KEY);
  s.telegramLinkBase = QStringLiteral(ORVU_SETTING_TELEGRAM_LINK_BASE);
  s.botUserName = QStringLiteral(ORVU_SETTING_BOT_USER_NAME);
  s.supportUserName = QStringLiteral(ORVU_SETTING_SUPPORT_USER_NAME);
  s.productSiteBaseUrl = QStringLiteral(ORVU_SETTING_PRODUCT_SITE_BASE_URL);
  s.flagImageBaseUrl = QStringLiteral(ORVU_SETTING_FLAG_IMAGE_BASE_URL);
  s.pairingCodeLetter = QStringLiteral(ORVU_SETTING_PAIRING_CODE_LETTER);
  s.makerName = QStringLiteral(ORVU_SETTING_MAKER_NAME);
  return s;
}

AppSettings AppSettings::load() {
  AppSettings s = compiled();
  for (const Field& field : kFields) {
    // For example, the entry "botUserName" reads ORVU_BOT_USER_NAME.
    const QString variable = environmentName(QStringView(field.name));
    // An empty variable would leave an endpoint blank; treat it as unset.
    const QString value = qEnvironmentVariable(variable.toLocal8Bit().constData());
    if (!value.isEmpty()) s.*field.member = value;
  }
  return s;
}

// Each capital gets its own underscore, with no grouping: "geoIpPrimaryBaseUrl" gives
// ORVU_GEO_IP_PRIMARY_BASE_URL, but "baseURL" would give ORVU_BASE_U_R_L. A name starting with a
// capital would get two underscores after ORVU.
QString AppSettings::environmentName(QStringView name) {
  QString out = QStringLiteral("ORVU_");
  for (const QChar c : name) {
    if (c.isUpper()) out += u'_';
    out += c.toUpper();
  }
  return out;
}

}  // namespace orvu
