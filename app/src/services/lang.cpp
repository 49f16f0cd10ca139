/*
 * Holds the current language code and turns keys into text by passing the code, the placeholder
 * values and the bot user name to translate. The free t functions all go through the one instance
 * of Lang::I. Until load has attached a store, set changes the language without saving it.
 */
#include "services/lang.h"

#include "core/lang_tables.h"
#include "platform/app_settings.h"
#include "platform/preferences.h"

namespace orvu {
namespace {

bool isLanguageCode(const QString& code) { return code == "en" || code == "my"; }

QString lookup(const QString& code, const QString& key, const QString& botUserName,
               const LangValues& values) {
  return QString::fromStdString(
      translate(code.toStdString(), key.toStdString(), values, botUserName.toStdString()));
}

}  // namespace

Lang::Lang(QObject* parent)
    : QObject(parent), m_code("en"), m_botUserName(AppSettings::load().botUserName) {}

Lang& Lang::I() {
  // A function-local static is built once, even when several threads make the first call.
  static Lang instance;
  return instance;
}

void Lang::load(Preferences& prefs) {
  // Kept even when the stored code is missing or refused, so a later set can still save.
  m_prefs = &prefs;
  const auto stored = prefs.getString(kPrefKey);
  if (stored.present() && isLanguageCode(stored.value)) m_code = stored.value;
}

void Lang::set(const QString& code) {
  if (!isLanguageCode(code) || code == m_code) return;
  m_code = code;
  emit languageChanged();
  // Nothing to tell the user: the choice simply is not remembered.
  if (m_prefs) m_prefs->setString(kPrefKey, code);
}

QString Lang::t(const QString& key, const QVariantMap& values) const {
  LangValues ordered;
  ordered.reserve(values.size());
  // toString gives non-text values their text form: an int 5 is passed on as "5".
  for (auto it = values.cbegin(); it != values.cend(); ++it)
    ordered.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  return lookup(m_code, key, m_botUserName, ordered);
}

QString Lang::t(const QString& key, const LangArgs& values) const {
  LangValues ordered;
  ordered.reserve(values.size());
  for (const auto& [name, value] : values)
    ordered.emplace_back(name.toStdString(), value.toStdString());
  return lookup(m_code, key, m_botUserName, ordered);
}

void Lang::resetForTests() {
  // Assigned directly, so languageChanged is not emitted.
  m_code = "en";
  m_botUserName = AppSettings::load().botUserName;
  m_prefs = nullptr;
}

QString t(const QString& key, const QVariantMap& values) { return Lang::I().t(key, values); }
QString t(const QString& key, const LangArgs& values) { return Lang::I().t(key, values); }
QString t(const QString& key, std::initializer_list<QPair<QString, QString>> values) {
  return Lang::I().t(key, LangArgs(values));
}

}  // namespace orvu
