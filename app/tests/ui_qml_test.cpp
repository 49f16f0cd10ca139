// Behaviour that lives in the screens themselves, on the real window, and the
// screenshot run of every screen in both languages.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "controllers/vpn_controller.h"
#include "fake_engine.h"
#include "i18n/lang.h"
#include "local_http.h"
#include "qt_wait.h"
#include "services/inbox_service.h"
#include "ui/app_model.h"
#include "ui/app_window.h"
#include "ui/root_shell.h"

using namespace std::chrono_literals;
using orvu::VpnStatus;

namespace {

struct NoWifi : orvu::ConnectivitySource {
  std::optional<bool> wifiNow() override { return false; }
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    orvu::Lang::I().resetForTests();
    settings = orvu::AppSettings::compiled();
    settings.backendBaseUrl = QString::fromStdString(web.http());
    settings.connectivityCheckBaseUrl = settings.geoIpPrimaryBaseUrl =
        settings.geoIpFallbackBaseUrl = settings.flagImageBaseUrl =
            QString::fromStdString(web.http("/nowhere"));
    controller = std::make_unique<orvu::VpnController>(engine, prefs, http, settings);
    QCoro::waitFor(controller->loadPersisted());
    inbox = std::make_unique<orvu::InboxService>(http, settings);
    model = std::make_unique<orvu::AppModel>(*controller, *inbox, push, prefs, settings);
    model->setUrlOpener([](const QString&) { return false; });
    shell = std::make_unique<orvu::RootShell>(*controller, *inbox, connectivity);
    orvu::provideNativeObjects(*model, *shell);
  }

  void open() {
    window = orvu::loadAppWindow(qml, &messages);
    ASSERT_NE(window, nullptr) << messages.join('\n').toStdString();
    spinFor(100ms);
  }
  // By the visual tree: list delegates are not QObject children of their list.
  static void collect(QQuickItem* at, const QString& name, QList<QQuickItem*>& out) {
    if (at->objectName() == name) out << at;
    for (QQuickItem* child : at->childItems()) collect(child, name, out);
  }
  QList<QQuickItem*> all(const QString& name) {
    QList<QQuickItem*> out;
    collect(window->contentItem(), name, out);
    return out;
  }
  QQuickItem* item(const QString& name) {
    const QList<QQuickItem*> found = all(name);
    return found.isEmpty() ? nullptr : found.first();
  }
  void tap(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    spinFor(50ms);
  }
  // Items with this name that are on screen.
  QList<QQuickItem*> shown(const QString& name) {
    QList<QQuickItem*> out;
    for (QQuickItem* i : all(name))
      if (i->isVisible() && i->opacity() > 0) out << i;
    return out;
  }

  std::string list = R"({"current":null,"servers":[
      {"id":1,"name":"Free SG","country":"Singapore","free":true},
      {"id":2,"name":"Frankfurt","country":"Germany","locked":true},
      {"id":3,"name":"Berlin","country":"Germany","locked":true}]})";
  LocalHttp web{[this](httplib::Server& s) {
    s.Get("/sub/abc123", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.1:443?type=tcp#Tokyo",
                      "text/plain");
    });
    s.Get("/app/servers/abc123", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(list, "application/json");
    });
  }};
  orvu::AppSettings settings;
  orvu::HttpClient http;
  FakeEngine engine{http};
  orvu::MemoryPreferences prefs;
  NoWifi connectivity;
  std::unique_ptr<orvu::VpnController> controller;
  std::unique_ptr<orvu::InboxService> inbox;
  orvu::PushService push{prefs};
  std::unique_ptr<orvu::AppModel> model;
  std::unique_ptr<orvu::RootShell> shell;
  QStringList messages;
  QQmlApplicationEngine qml;
  QQuickWindow* window = nullptr;
};

TEST_F(WindowTest, OneNoticeAtATime) {
  open();
  QQuickItem* host = item("snackHost");
  ASSERT_NE(host, nullptr);
  const QVariantMap none, withSubtitle{{"subtitle", "below"}};
  QMetaObject::invokeMethod(host, "show", Q_ARG(QVariant, "First"), Q_ARG(QVariant, none));
  QMetaObject::invokeMethod(host, "show", Q_ARG(QVariant, "Second"), Q_ARG(QVariant, withSubtitle));
  spinFor(100ms);
  const QList<QQuickItem*> snacks = shown("snack");
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_EQ(snacks[0]->property("title").toString(), "Second");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, ASecondTapWhileConnectingDisconnects) {
  ASSERT_TRUE(QCoro::waitFor(controller->importFromRaw(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home")));
  open();
  engine.startOutcome = std::nullopt;  // the start waits
  tap(item("powerButton"));
  EXPECT_TRUE(spinUntil([&] { return controller->status() == VpnStatus::connecting; }));
  EXPECT_EQ(model->status(), "connecting");
  tap(item("powerButton"));
  EXPECT_TRUE(spinUntil([&] { return controller->status() == VpnStatus::disconnected; }));
  EXPECT_EQ(engine.calls.back(), "stop");
  engine.release(orvu::StartResult{});
  spinFor(50ms);
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AFullyLockedGroupOffersPremiumAndNeverOpens) {
  ASSERT_TRUE(QCoro::waitFor(controller->importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  QCoro::waitFor(controller->fetchAppServers());
  open();
  shell->chooseTab(1);
  spinFor(150ms);
  ASSERT_TRUE(model->showPanel());
  QQuickItem* group = item("countryGroup_Germany");
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(shown("panelRow_2").isEmpty());
  tap(group);
  EXPECT_TRUE(spinUntil([&] {
    QObject* sheet = window->findChild<QObject*>("premiumSheet");
    return sheet && sheet->property("opened").toBool();
  }));
  EXPECT_TRUE(shown("panelRow_2").isEmpty()) << "the group stays closed";
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, PastingAKeyImportsItAndClosesThePage) {
  open();
  QMetaObject::invokeMethod(window, "pushScreen", Q_ARG(QVariant, "ImportScreen"),
                            Q_ARG(QVariant, QVariantMap()));
  spinFor(400ms);
  QQuickItem* page = item("importScreen");
  ASSERT_NE(page, nullptr);

  // Blank text: nothing is imported, nothing is said, the page stays.
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  ASSERT_NE(item("pasteField"), nullptr);
  item("pasteField")->setProperty("text", "  \n\t ");
  tap(item("pasteImport"));
  spinFor(300ms);
  EXPECT_TRUE(controller->keys().empty());
  EXPECT_TRUE(shown("snack").isEmpty());
  EXPECT_NE(item("importScreen"), nullptr);

  // Text that is no key: the failure notice, and the page stays for another try.
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  item("pasteField")->setProperty("text", "not a key");
  tap(item("pasteImport"));
  EXPECT_TRUE(spinUntil([&] { return !shown("snack").isEmpty(); }));
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "Could not read that key");
  EXPECT_NE(item("importScreen"), nullptr);

  // A working link: imported as entered, the success notice, the page closes.
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  item("pasteField")->setProperty(
      "text", "  vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.8:443?type=tcp#Pasted\n");
  tap(item("pasteImport"));
  EXPECT_TRUE(spinUntil([&] { return controller->keys().size() == 1; }));
  EXPECT_TRUE(spinUntil([&] { return item("importScreen") == nullptr; }, 2s));
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "Key added ✓");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, ALongPressOnAKeyAsksBeforeRemoving) {
  for (const char* host : {"203.0.113.11", "203.0.113.12"})
    ASSERT_TRUE(QCoro::waitFor(controller->importFromRaw(
        QStringLiteral("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@%1:443?type=tcp#K").arg(host))));
  open();
  shell->chooseTab(2);
  spinFor(200ms);
  const QString id = QString::fromStdString(controller->keys()[0].id);
  QQuickItem* row = item("keyRow_" + id);
  ASSERT_NE(row, nullptr);
  const QPoint centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
  QTest::mousePress(window, Qt::LeftButton, {}, centre);
  spinFor(1200ms);
  QTest::mouseRelease(window, Qt::LeftButton, {}, centre);
  spinFor(300ms);
  EXPECT_EQ(controller->keys().size(), 2u) << "nothing goes before the answer";
  QQuickItem* confirm = item("removeKeyConfirm");
  ASSERT_NE(confirm, nullptr);
  tap(confirm);
  EXPECT_TRUE(spinUntil([&] { return controller->keys().size() == 1; }));
  EXPECT_NE(controller->keys()[0].id, id.toStdString());
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AChangeOfLanguageRedrawsOpenScreens) {
  open();
  auto label = [&] {
    QList<QQuickItem*> texts;
    collect(item("navTab_0"), QString(), texts);
    for (QQuickItem* t : texts)
      if (t->property("text").isValid() && !t->property("text").toString().isEmpty())
        return t->property("text").toString();
    return QString();
  };
  EXPECT_EQ(label(), "Home");
  orvu::Lang::I().set("my");
  spinFor(50ms);
  EXPECT_EQ(label(), QString::fromUtf8("ပင်မ"));
  orvu::Lang::I().set("en");
  spinFor(50ms);
  EXPECT_EQ(label(), "Home");
}

// The screenshot run loads every screen in each main state; any QML warning
// or binding error fails it.
TEST(Screenshots, EveryStateInBothLanguages) {
  const QStringList states = {"home_loading",      "home_no_key",        "keys_empty",
                              "home_disconnected", "home_connecting",    "home_connected",
                              "home_error",        "home_renew_banner",  "home_plan_ended",
                              "keys_list",         "keys_auto",          "keys_remove_dialog",
                              "import",            "import_paste_dialog", "servers_list",
                              "servers_remove_dialog", "servers_panel",  "servers_panel_expanded",
                              "servers_premium_sheet"};
  for (const char* lang : {"en", "my"}) {
    SCOPED_TRACE(lang);
    QTemporaryDir dir;
    QProcess app;
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(ORVU_VPN_PATH, {"--screenshot", dir.path(), "--lang", lang});
    ASSERT_TRUE(app.waitForFinished(120000));
    const QString output = QString::fromUtf8(app.readAll());
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("qrc:/")) << output.toStdString();
    for (const QString& state : states) {
      const QFileInfo png(QDir(dir.path()).filePath(state + ".png"));
      EXPECT_TRUE(png.exists()) << state.toStdString();
      EXPECT_GT(png.size(), 5000) << state.toStdString();
    }
    EXPECT_EQ(QDir(dir.path()).entryList({"*.png"}).size(), states.size());
  }
}

}  // namespace
