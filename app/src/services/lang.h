// The app's current language: loaded from and saved to the preferences, read
// by every screen through `t`.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <initializer_list>

namespace orvu {

class Preferences;

// Placeholder values applied in this order (a QVariantMap is sorted by name).
using LangArgs = QList<QPair<QString, QString>>;

class Lang : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)

 public:
  static constexpr const char* kPrefKey = "app_lang";

  // Starts in English, with the bot user name of the build settings.
  explicit Lang(QObject* parent = nullptr);

  // The process-wide instance, made on first use.
  static Lang& I();

  QString languageCode() const { return m_code; }

  // Takes a stored "en" or "my" without notifying: nothing listens yet. Later
  // `set` calls write to `prefs`, which must outlive this object's use of it.
  void load(Preferences& prefs);

  // Ignores codes other than "en" and "my" and the current one. Listeners run
  // before the choice is written; a failed write keeps the change for this run.
  Q_INVOKABLE void set(const QString& code);

  // Never fails: a missing Burmese text shows in English, a missing key as itself.
  Q_INVOKABLE QString t(const QString& key, const QVariantMap& values = {}) const;
  QString t(const QString& key, const LangArgs& values) const;
  // Lets a braced list of text pairs pick the ordered form.
  QString t(const QString& key, std::initializer_list<QPair<QString, QString>> values) const {
    return t(key, LangArgs(values));
  }

  void setBotUserName(const QString& name) { m_botUserName = name; }
  QString botUserName() const { return m_botUserName; }

  // Back to a just-made instance: English, no store, the build's bot name.
  void resetForTests();

 signals:
  void languageChanged();

 private:
  QString m_code;
  QString m_botUserName;
  Preferences* m_prefs = nullptr;
};

// `t` of the process-wide instance.
QString t(const QString& key, const QVariantMap& values = {});
QString t(const QString& key, const LangArgs& values);
QString t(const QString& key, std::initializer_list<QPair<QString, QString>> values);

}  // namespace orvu
