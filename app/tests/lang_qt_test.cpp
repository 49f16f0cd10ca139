/*
 * Exercises the Qt language object: loading a stored code, switching it, filling texts, and the
 * names QML reaches it by. Most tests build their own Lang, usually over a MemoryPreferences whose
 * reads or writes can be made to fail, and attach a Listener to see when a change is announced and
 * what the store holds then. The last tests go through the shared instance, so a fixture resets it
 * before and after them. Expected Burmese passes through shown, because the texts come out with
 * syllable breaks in them.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QVariant>
#include <optional>

#include "services/lang.h"
#include "core/myanmar_breaks.h"
#include "platform/preferences.h"

namespace orvu {
namespace {

// Burmese as the app shows it, with its syllable breaks.
QString shown(const char* utf8) { return QString::fromStdString(withMyanmarBreaks(utf8)); }

// Counts notifications and records what a listener sees at that moment.
struct Listener {
  int calls = 0;
  QString codeSeen;
  // Empty if no store was given or the key was absent at the last notification, so a value from an
  // earlier one does not linger.
  std::optional<QVariant> storedSeen;
  QString textSeen;

  // The connection has no receiver object, so the lambda runs directly inside the emit and records
  // the state of that moment. It captures this, lang and prefs by address: they must still exist
  // whenever the language changes.
  void attach(Lang& lang, const MemoryPreferences* prefs = nullptr) {
    QObject::connect(&lang, &Lang::languageChanged, [this, &lang, prefs] {
      ++calls;
      codeSeen = lang.languageCode();
      textSeen = lang.t("nav.home");
      if (prefs && prefs->values().contains(Lang::kPrefKey))
        storedSeen = prefs->values().value(Lang::kPrefKey);
      else
        storedSeen.reset();
    });
  }
};

TEST(LangLoad, TakesOnlyExactlyEnOrMyAndNeverNotifies) {
  struct Case {
    std::optional<QString> stored;  // none: nothing stored
    bool failRead;
    QString expected;
  };
  const Case cases[] = {
      {"my", false, "my"},   {"en", false, "en"}, {std::nullopt, false, "en"}, {"MY", false, "en"},
      {"My", false, "en"},   {"EN", false, "en"}, {"", false, "en"},           {" my", false, "en"},
      {"my\n", false, "en"}, {"fr", false, "en"}, {"my", true, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>").toStdString());
    MemoryPreferences prefs;
    if (c.stored) {
      ASSERT_TRUE(prefs.setString(Lang::kPrefKey, *c.stored));
    }
    // Switched on after the value is stored, so the last case holds a good "my" that only the
    // failed read keeps from being used.
    prefs.setFailReads(c.failRead);
    Lang lang;
    Listener listener;
    listener.attach(lang);
    lang.load(prefs);
    EXPECT_EQ(lang.languageCode(), c.expected);
    // Zero even where the code went from "en" to "my": texts fetched before load are not refreshed
    // by a signal.
    EXPECT_EQ(listener.calls, 0);
    EXPECT_EQ(lang.t("nav.home"), c.expected == "my" ? shown("ပင်မ") : "Home");
  }
}

TEST(LangLoad, AStoredValueOfAnotherTypeStartsInEnglish) {
  MemoryPreferences prefs;
  // The list's one element is a valid code, but the value is a list and not a string, so it does
  // not count.
  ASSERT_TRUE(prefs.setStringList(Lang::kPrefKey, {"my"}));
  Lang lang;
  lang.load(prefs);
  EXPECT_EQ(lang.languageCode(), "en");
}

TEST(LangSet, OtherCodesAndTheCurrentOneChangeAndStoreNothing) {
  for (const QString code : {"fr", "", "MY", "En", "my ", "en"}) {
    SCOPED_TRACE(code.toStdString());
    MemoryPreferences prefs;
    Lang lang;
    lang.load(prefs);
    Listener listener;
    listener.attach(lang);
    lang.set(code);
    EXPECT_EQ(lang.languageCode(), "en");
    EXPECT_EQ(listener.calls, 0);
    // Not even the default "en" is written: the store keeps showing that nothing was chosen.
    EXPECT_FALSE(prefs.values().contains(Lang::kPrefKey));
  }
  // And the current one after a change.
  MemoryPreferences prefs;
  Lang lang;
  lang.load(prefs);
  lang.set("my");
  Listener listener;
  listener.attach(lang);
  lang.set("my");
  EXPECT_EQ(listener.calls, 0);
}

TEST(LangSet, ListenersRunBeforeTheChoiceIsWritten) {
  MemoryPreferences prefs;
  ASSERT_TRUE(prefs.setString(Lang::kPrefKey, "en"));
  Lang lang;
  lang.load(prefs);
  Listener listener;
  listener.attach(lang, &prefs);

  lang.set("my");
  EXPECT_EQ(listener.calls, 1);
  EXPECT_EQ(listener.codeSeen, "my");
  EXPECT_EQ(listener.textSeen, shown("ပင်မ"));
  // The signal comes first and the write second, so the listener finds the new code and text but
  // the old stored value. For "en" to "my" it sees "en" in the store, which holds "my" once set
  // returns.
  ASSERT_TRUE(listener.storedSeen);
  EXPECT_EQ(listener.storedSeen->toString(), "en");
  EXPECT_EQ(prefs.getString(Lang::kPrefKey).valueOr("-"), "my");

  lang.set("en");
  EXPECT_EQ(listener.calls, 2);
  EXPECT_EQ(listener.textSeen, "Home");
  EXPECT_EQ(listener.storedSeen->toString(), "my");
  EXPECT_EQ(prefs.getString(Lang::kPrefKey).valueOr("-"), "en");
}

TEST(LangSet, AFailedWriteKeepsTheChangeUntilTheNextStart) {
  MemoryPreferences prefs;
  ASSERT_TRUE(prefs.setString(Lang::kPrefKey, "en"));
  // Turned on after the first "en" is in place, since that write has to succeed.
  prefs.setFailWrites(true);
  {
    Lang lang;
    lang.load(prefs);
    Listener listener;
    listener.attach(lang);
    lang.set("my");
    EXPECT_EQ(lang.languageCode(), "my");
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(lang.t("nav.account"), shown("အကောင့်"));
  }
  // A second Lang over the same store stands for the next start: it finds the "en" that the failed
  // write left there.
  Lang restarted;
  restarted.load(prefs);
  EXPECT_EQ(restarted.languageCode(), "en");
}

TEST(LangSet, WithoutALoadedStoreTheChangeStillHappens) {
  // With no load there is no store to write to; the new code and the signal must not depend on
  // one.
  Lang lang;
  Listener listener;
  listener.attach(lang);
  lang.set("my");
  EXPECT_EQ(lang.languageCode(), "my");
  EXPECT_EQ(listener.calls, 1);
}

// A key that no table has is its own text and still gets its placeholders filled, which lets "{a}"
// serve as a template here.
TEST(LangT, MapsFillInNameOrderAndListsInTheirOwnOrder) {
  Lang lang;
  EXPECT_EQ(lang.t("home.noProtoKey", QVariantMap{{"p", "VLESS"}}), "No VLESS key yet");
  EXPECT_EQ(lang.t("time.min", QVariantMap{{"n", 5}}), "5 min ago");
  EXPECT_EQ(lang.t("time.min"), "{n} min ago");
  EXPECT_EQ(lang.t("keys.removeBody", LangArgs{{"name", "Work"}}), "Remove \"Work\" from the app?");
  // A map is applied a, b whatever order it was written in; a list as written.
  EXPECT_EQ(lang.t("{a}", QVariantMap{{"b", "x"}, {"a", "{b}"}}), "x");
  // b goes first and finds nothing to fill; a then puts in "{b}", which stays. In the map above a
  // goes first, so b turns its "{b}" into "x".
  EXPECT_EQ(lang.t("{a}", LangArgs{{"b", "x"}, {"a", "{b}"}}), "{b}");
  // A braced list of texts is taken in its own order; one with other values is a map.
  EXPECT_EQ(lang.t("{a}", {{"b", "x"}, {"a", "{b}"}}), "{b}");
  // The number makes this a map, so a goes first: "{b} {b}", then "2 2". In written order it would
  // end as "{b} 2".
  EXPECT_EQ(lang.t("{a} {b}", {{"b", 2}, {"a", "{b}"}}), "2 2");
  lang.set("my");
  EXPECT_EQ(lang.t("account.daysLeft", QVariantMap{{"n", 12}}), shown("12 ရက် ကျန်သည်"));
  EXPECT_EQ(lang.t("missing.key", QVariantMap{{"n", 12}}), "missing.key");
}

TEST(LangT, TheBotUserNameGoesAfterTheAtSign) {
  Lang lang;
  lang.setBotUserName("KeyBot");
  EXPECT_EQ(lang.t("account.bot.sub"), "Get your key from @KeyBot");
  lang.set("my");
  EXPECT_EQ(lang.t("qr.hint"), shown("@KeyBot မှ QR ကုဒ်ကို ချိန်ပါ"));

  // Unset, it is the build setting, which the environment overrides.
  qputenv("ORVU_BOT_USER_NAME", "FromEnvBot");
  // The name is taken during construction: the variable is gone again before the text is asked
  // for.
  Lang fresh;
  qunsetenv("ORVU_BOT_USER_NAME");
  EXPECT_EQ(fresh.t("imp.noKeyA"), "Get one free from @FromEnvBot");
}

TEST(LangQml, LanguageCodeIsANotifyingPropertyAndSetAndTAreInvokable) {
  Lang lang;
  const QMetaObject* meta = lang.metaObject();
  const QMetaProperty property = meta->property(meta->indexOfProperty("languageCode"));
  ASSERT_TRUE(property.isValid());
  EXPECT_TRUE(property.hasNotifySignal());
  EXPECT_EQ(property.notifySignal().name(), "languageChanged");

  Listener listener;
  listener.attach(lang);
  // Called by name through the meta-object, which fails if the method is not invokable or its
  // parameter types differ.
  ASSERT_TRUE(QMetaObject::invokeMethod(&lang, "set", Q_ARG(QString, "my")));
  EXPECT_EQ(lang.property("languageCode").toString(), "my");
  EXPECT_EQ(listener.calls, 1);

  QString text;
  const QVariantMap values{{"n", 3}};
  ASSERT_TRUE(QMetaObject::invokeMethod(&lang, "t", Q_RETURN_ARG(QString, text),
                                        Q_ARG(QString, "time.hour"), Q_ARG(QVariantMap, values)));
  EXPECT_EQ(text, shown("3 နာရီက"));
}

class LangInstance : public ::testing::Test {
 protected:
  void SetUp() override { Lang::I().resetForTests(); }
  void TearDown() override { Lang::I().resetForTests(); }
};

TEST_F(LangInstance, TheFreeFunctionReadsTheOneInstance) {
  EXPECT_EQ(&Lang::I(), &Lang::I());
  EXPECT_EQ(t("nav.home"), "Home");
  Lang::I().set("my");
  EXPECT_EQ(t("nav.home"), shown("ပင်မ"));
  EXPECT_EQ(t("time.day", QVariantMap{{"n", 2}}), shown("2 ရက်က"));
  // y goes first and gives "{x}{x}", then x fills both. In name order, x before y, the result
  // would be "1{x}".
  EXPECT_EQ(t("{x}{y}", LangArgs{{"y", "{x}"}, {"x", "1"}}), "11");
  EXPECT_EQ(t("{x}{y}", {{"y", "{x}"}, {"x", "1"}}), "11");
}

TEST_F(LangInstance, ResetForgetsTheLanguageTheStoreAndTheBotName) {
  MemoryPreferences prefs;
  ASSERT_TRUE(prefs.setString(Lang::kPrefKey, "my"));
  Lang::I().load(prefs);
  Lang::I().setBotUserName("Other");
  ASSERT_EQ(Lang::I().languageCode(), "my");

  Lang::I().resetForTests();
  EXPECT_EQ(Lang::I().languageCode(), "en");
  // Compared with a fresh object and not a fixed text, because the default name depends on the
  // build and the environment.
  EXPECT_EQ(Lang::I().botUserName(), Lang().botUserName());
  Lang::I().set("my");
  // Ends on "en" on purpose: a store still attached would now hold "en", while ending on "my"
  // would look the same as no write.
  Lang::I().set("en");
  EXPECT_EQ(prefs.getString(Lang::kPrefKey).valueOr("-"), "my");
}

}  // namespace
}  // namespace orvu
