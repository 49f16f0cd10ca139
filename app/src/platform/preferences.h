// The per-user preferences store: typed reads that tell a value from a missing
// one and from a failure, and writes that report failure as a value.
#pragma once

#include <QHash>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

namespace orvu {

enum class PrefState { present, missing, failed };

template <typename T>
struct PrefRead {
  using State = PrefState;

  State state = State::missing;
  T value{};

  static PrefRead of(T v) { return {State::present, std::move(v)}; }
  static PrefRead none() { return {State::missing, T{}}; }
  static PrefRead failure() { return {State::failed, T{}}; }

  bool present() const { return state == State::present; }
  bool missing() const { return state == State::missing; }
  bool failed() const { return state == State::failed; }
  // The value, or `fallback` when it is missing or could not be read.
  T valueOr(T fallback) const { return present() ? value : std::move(fallback); }
};

class Preferences {
 public:
  virtual ~Preferences() = default;

  // A stored value that does not convert to the asked type reads as a failure.
  PrefRead<QString> getString(const QString& key) const;
  PrefRead<bool> getBool(const QString& key) const;
  PrefRead<qint64> getInt(const QString& key) const;
  PrefRead<QStringList> getStringList(const QString& key) const;

  bool setString(const QString& key, const QString& value);
  bool setBool(const QString& key, bool value);
  bool setInt(const QString& key, qint64 value);
  bool setStringList(const QString& key, const QStringList& value);
  // Removing a key that is not there succeeds.
  virtual bool remove(const QString& key) = 0;

 protected:
  // The stored form as the backend gives it back; its type may differ from the
  // written one (INI files keep only text).
  virtual PrefRead<QVariant> readRaw(const QString& key) const = 0;
  virtual bool writeRaw(const QString& key, const QVariant& value) = 0;
};

// QSettings: the registry on Windows, an INI file on Linux.
class SettingsPreferences final : public Preferences {
 public:
  // The user's store of organisation "Orvu", application "Orvu VPN".
  SettingsPreferences();
  // An INI file at `iniPath`, for tests.
  explicit SettingsPreferences(const QString& iniPath);

  bool remove(const QString& key) override;

 protected:
  PrefRead<QVariant> readRaw(const QString& key) const override;
  bool writeRaw(const QString& key, const QVariant& value) override;

 private:
  bool syncOk();

  std::unique_ptr<QSettings> m_settings;
  // The store is loaded once, at construction; a later failed write does not
  // make the values already held unreadable.
  bool m_readable;
};

// An in-memory store whose reads and writes can be made to fail.
class MemoryPreferences final : public Preferences {
 public:
  // Every read (or write and removal) fails while set; the stored values stay.
  void setFailReads(bool fail) { m_failReads = fail; }
  void setFailWrites(bool fail) { m_failWrites = fail; }
  // Only reads (or writes and removals) of `key` fail.
  void failReadsOf(const QString& key) { m_failingReadKeys.insert(key); }
  void failWritesOf(const QString& key) { m_failingWriteKeys.insert(key); }

  const QHash<QString, QVariant>& values() const { return m_values; }
  bool remove(const QString& key) override;

 protected:
  PrefRead<QVariant> readRaw(const QString& key) const override;
  bool writeRaw(const QString& key, const QVariant& value) override;

 private:
  bool writeFails(const QString& key) const;

  QHash<QString, QVariant> m_values;
  QSet<QString> m_failingReadKeys;
  QSet<QString> m_failingWriteKeys;
  bool m_failReads = false;
  bool m_failWrites = false;
};

}  // namespace orvu
