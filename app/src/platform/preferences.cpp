/*
 * Layers typed access over stores that hold QVariant values. Each getter calls readRaw(), passes a
 * missing or failed state on unchanged, and accepts a value only when its stored type fits; the
 * setters hand theirs to writeRaw(). The QSettings store syncs after each change to learn whether
 * it worked, while the in-memory store consults its failure switches before touching its hash.
 */
#include "platform/preferences.h"

namespace orvu {

namespace {

bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

}  // namespace

PrefRead<QString> Preferences::getString(const QString& key) const {
  const PrefRead<QVariant> raw = readRaw(key);
  // Keeps missing and failed apart for the caller; the value beside either state is just an empty
  // default.
  if (!raw.present()) return {raw.state, {}};
  if (isText(raw.value)) return PrefRead<QString>::of(raw.value.toString());
  return PrefRead<QString>::failure();
}

PrefRead<bool> Preferences::getBool(const QString& key) const {
  const PrefRead<QVariant> raw = readRaw(key);
  if (!raw.present()) return {raw.state, false};
  if (raw.value.typeId() == QMetaType::Bool) return PrefRead<bool>::of(raw.value.toBool());
  // QVariant's own conversion takes any other text as true: accept only these.
  if (isText(raw.value)) {
    // The match is exact, so "True" and "1" are failures.
    const QString text = raw.value.toString();
    if (text == u"true") return PrefRead<bool>::of(true);
    if (text == u"false") return PrefRead<bool>::of(false);
  }
  return PrefRead<bool>::failure();
}

PrefRead<qint64> Preferences::getInt(const QString& key) const {
  const PrefRead<QVariant> raw = readRaw(key);
  if (!raw.present()) return {raw.state, 0};
  // Whole numbers are taken as they are, and text must parse completely: "12" gives 12, while
  // "12x" or an empty string fails. Other types, such as a double or a bool, fail too.
  switch (raw.value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return PrefRead<qint64>::of(raw.value.toLongLong());
    case QMetaType::QString: {
      bool ok = false;
      const qint64 n = raw.value.toString().toLongLong(&ok);
      if (ok) return PrefRead<qint64>::of(n);
      break;
    }
    default:
      break;
  }
  return PrefRead<qint64>::failure();
}

PrefRead<QStringList> Preferences::getStringList(const QString& key) const {
  const PrefRead<QVariant> raw = readRaw(key);
  if (!raw.present()) return {raw.state, {}};
  // An INI file reads a one-item list back as text and an empty one as invalid.
  if (raw.value.typeId() == QMetaType::QStringList) {
    return PrefRead<QStringList>::of(raw.value.toStringList());
  }
  // The text "a" becomes the list ["a"], so a value stored with setString() can also be read as a
  // list.
  if (isText(raw.value)) return PrefRead<QStringList>::of({raw.value.toString()});
  // A missing key has already returned above, so an invalid value here belongs to a key that
  // exists.
  if (!raw.value.isValid()) return PrefRead<QStringList>::of({});
  return PrefRead<QStringList>::failure();
}

bool Preferences::setString(const QString& key, const QString& value) {
  return writeRaw(key, value);
}

bool Preferences::setBool(const QString& key, bool value) { return writeRaw(key, value); }

bool Preferences::setInt(const QString& key, qint64 value) {
  return writeRaw(key, QVariant::fromValue(value));
}

bool Preferences::setStringList(const QString& key, const QStringList& value) {
  return writeRaw(key, value);
}

SettingsPreferences::SettingsPreferences()
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Orvu",
                                             "Orvu VPN")),
      m_readable(m_settings->status() == QSettings::NoError) {}

// m_readable is computed from m_settings, so m_settings must stay declared before it in the class.
SettingsPreferences::SettingsPreferences(const QString& iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)),
      m_readable(m_settings->status() == QSettings::NoError) {}

PrefRead<QVariant> SettingsPreferences::readRaw(const QString& key) const {
  if (!m_readable) return PrefRead<QVariant>::failure();
  // contains() is asked first because value() returns an invalid QVariant for an absent key, which
  // getStringList() would take for a stored empty list.
  if (!m_settings->contains(key)) return PrefRead<QVariant>::none();
  return PrefRead<QVariant>::of(m_settings->value(key));
}

bool SettingsPreferences::writeRaw(const QString& key, const QVariant& value) {
  m_settings->setValue(key, value);
  return syncOk();
}

bool SettingsPreferences::remove(const QString& key) {
  m_settings->remove(key);
  return syncOk();
}

// QSettings writes lazily; syncing at once is what makes a failed write visible.
bool SettingsPreferences::syncOk() {
  m_settings->sync();
  return m_settings->status() == QSettings::NoError;
}

PrefRead<QVariant> MemoryPreferences::readRaw(const QString& key) const {
  // Checked before the lookup, so a key set to fail reports a failure even when it holds no value.
  if (m_failReads || m_failingReadKeys.contains(key)) return PrefRead<QVariant>::failure();
  const auto it = m_values.constFind(key);
  if (it == m_values.constEnd()) return PrefRead<QVariant>::none();
  return PrefRead<QVariant>::of(*it);
}

bool MemoryPreferences::writeRaw(const QString& key, const QVariant& value) {
  // A failed write leaves the earlier value in place.
  if (writeFails(key)) return false;
  m_values.insert(key, value);
  return true;
}

bool MemoryPreferences::remove(const QString& key) {
  if (writeFails(key)) return false;
  // The result does not depend on whether the key was there.
  m_values.remove(key);
  return true;
}

bool MemoryPreferences::writeFails(const QString& key) const {
  return m_failWrites || m_failingWriteKeys.contains(key);
}

}  // namespace orvu
