// Behaviour that lives in the screens themselves, on the real window, and the
// screenshot run of every screen in both languages.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "controllers/vpn_controller.h"
#include "core/myanmar_breaks.h"
#include "local_http.h"
#include "qt_wait.h"
#include "services/diagnostics.h"
#include "services/inbox_service.h"
#include "services/lang.h"
#include "services/push_service.h"
#include "services/service_engine.h"
#include "support/fake_engine.h"
#include "support/local_settings.h"
#include "ui/app_model.h"
#include "ui/app_window.h"
#include "ui/root_shell.h"
#include "ui/window_placement.h"
#include "ui/world_map_image.h"

using namespace std::chrono_literals;
using orvu::VpnStatus;

namespace {

// Drives the app's QML window as a user would and checks what it shows, sends and stores. The
// WindowTest fixture puts a controller, a model and a shell on top of a scripted engine, a local
// web server and preferences held in memory, and hands them to the QML side before open() loads
// the window. A test then finds items by object name, taps or types, spins the event loop until a
// state appears and compares. The server's handlers run on other threads, so replies a test swaps
// are read under a mutex and the hold flags are atomic. QML warnings gather in one list, which the
// window tests expect to be empty at their end. The last tests need no window of their own: they
// run the showcase program once per language and check the world map's image ids.
struct NoWifi : orvu::ConnectivitySource {
  std::optional<bool> wifiNow() override { return false; }
};

// Members are destroyed in reverse order of declaration, and this order counts on it. The QML
// engine comes near the end, so the screens go before the shell, model and controller they read.
// The real engine is declared above the controller that holds a reference to it. Keep to this when
// adding a member.
class WindowTest : public ::testing::Test {
 protected:
  // The web server is a member, so it already has its address when the settings are pointed at it
  // here. The inbox must exist before build(), which passes it to the model and the shell.
  // Language is one object for the whole process, so it is reset first in case an earlier test
  // changed it.
  WindowTest() {
    orvu::Lang::I().resetForTests();
    settings = orvu::test::localSettings(web.http());
    // No handler is registered under this path, so a flag request fails quickly and the screens
    // fall back to letters. open() knows the path and leaves the resulting warning out of the
    // messages.
    settings.flagImageBaseUrl = QString::fromStdString(web.http("/nowhere"));
    settings.warpApiBaseUrl = QString::fromStdString(web.http());
    inbox = std::make_unique<orvu::InboxService>(http, settings);
    build(engine);
  }

  // May run twice in one test: once from the constructor and again from useRealEngine(). The old
  // objects go in the order shell, model, controller, because the first two were made with
  // references to the controller. The inbox, push service and preferences stay the same across
  // both runs.
  void build(orvu::ConnectionEngine& with) {
    shell.reset();
    model.reset();
    controller.reset();
    controller = std::make_unique<orvu::VpnController>(with, prefs, http, settings);
    // Waits for the stored state to be loaded before the model and shell are made, so that they
    // start from a settled controller and not from one still reading its preferences.
    QCoro::waitFor(controller->loadPersisted());
    model = std::make_unique<orvu::AppModel>(*controller, *inbox, push, prefs, settings);
    // Reports that the URL was not opened, so a test that reaches a link through the model starts
    // no browser on the machine.
    model->setUrlOpener([](const QString&) { return false; });
    shell = std::make_unique<orvu::RootShell>(*controller, *inbox, connectivity);
    orvu::provideNativeObjects(*model, *shell);
  }
  // The app's own engine in the scripted one's place; call before open().
  void useRealEngine(orvu::EngineOptions options) {
    // Kept in a member because the controller takes the engine by reference. Replacing the pointer
    // here is possible since the controller that exists at this moment still refers to the
    // scripted engine; build() then swaps it for one on the real engine.
    realEngine =
        std::make_unique<orvu::ServiceEngine>(orvu::TrafficTotal(prefs), std::move(options));
    build(*realEngine);
  }

  // Listens for warnings before loading, so that messages from the load itself are caught too. A
  // failed ASSERT in here ends this helper and not the test that called it, so the window can
  // still be null afterwards.
  void open() {
    // The flag service of these tests has no pictures: a flag then shows its
    // letters, and Qt says once that the picture did not come.
    QObject::connect(&qml, &QQmlEngine::warnings, &qml, [this](const QList<QQmlError>& list) {
      for (const QQmlError& e : list) {
        const QString text = e.toString();
        // Both parts have to match. A picture that fails to load from another address, or another
        // kind of message about a flag, still lands in the list and fails the test.
        if (!(text.contains(u"QQuickImage: Error transferring") && text.contains(u"/nowhere/"))) {
          messages.append(text);
        }
      }
    });
    window = orvu::loadAppWindow(qml);
    ASSERT_NE(window, nullptr) << messages.join('\n').toStdString();
    spinFor(100ms);
  }
  // The provider's key imported and its servers fetched, the window on the Servers tab.
  void openServersWithTheProvidersKey() {
    // The import comes first because the list is asked for under the id in this link, abc123. The
    // server answers the link itself with one VLESS key and the list request with the three
    // servers of the list member.
    ASSERT_TRUE(QCoro::waitFor(
        controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
    QCoro::waitFor(controller->provider().fetchAppServers());
    open();
    shell->chooseTab(1);
    spinFor(150ms);
  }
  // By the visual tree: list delegates are not QObject children of their list.
  static void collect(QQuickItem* at, const QString& name, QList<QQuickItem*>& out) {
    // Walks depth first, a parent before its children, so the first hit is the one nearest the
    // start of the tree. An empty name matches items without a name, which the language test uses
    // to reach a tab's label.
    if (at->objectName() == name) out << at;
    for (QQuickItem* child : at->childItems()) collect(child, name, out);
  }
  QList<QQuickItem*> all(const QString& name) {
    QList<QQuickItem*> out;
    collect(window->contentItem(), name, out);
    return out;
  }
  // Takes the first match whether or not it can be seen, and null when there is none. With two
  // pages alive that share a name it may be the one underneath; shown() or all() tells them apart.
  QQuickItem* item(const QString& name) {
    const QList<QQuickItem*> found = all(name);
    return found.isEmpty() ? nullptr : found.first();
  }
  void openPayPage();
  // Pushes a page and waits out the slide-in, so taps land where the page ends up.
  void pushPage(const char* name) {
    // Functions written in QML without parameter types take QVariant arguments, so the name and
    // the empty map are wrapped as such. With other argument types invokeMethod() would not find
    // the function.
    QMetaObject::invokeMethod(window, "pushScreen", Q_ARG(QVariant, QString::fromLatin1(name)),
                              Q_ARG(QVariant, QVariantMap()));
    spinFor(600ms);
  }
  // Clicks at the item's centre in window coordinates and lets the window decide who gets the
  // event. An item that is covered, scrolled away or still sliding in is therefore missed, just as
  // it would be for a user.
  void tap(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    spinFor(50ms);
  }
  // Which navigation icons are drawn in the accent violet, as the window shows them now.
  std::vector<bool> violetNavIcons() {
    // The picture is searched with scene coordinates as pixel positions, which matches at a device
    // pixel ratio of 1.
    const QImage image = window->grabWindow();
    std::vector<bool> violet;
    for (int tab = 0; tab < 4; ++tab) {
      QQuickItem* icon = item(QStringLiteral("navIcon_%1").arg(tab));
      if (!icon) {
        ADD_FAILURE() << "no navIcon_" << tab;
        return {};
      }
      // Rounded outwards to whole pixels, then cut to the picture, because QImage::pixel() must
      // not be asked outside it. bottom() and right() of a QRect are inside the box, hence <= in
      // both loops.
      const QRect box = icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height()))
                            .toAlignedRect()
                            .intersected(image.rect());
      int count = 0;
      for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
          const QRgb pixel = image.pixel(x, y);
          // A violet such as #7c4dff has blue 255 and green 77, a difference of 178. In a grey the
          // two are nearly equal, so the difference stays close to 0.
          if (qBlue(pixel) - qGreen(pixel) > 80) ++count;  // violet, not the grey of the others
        }
      // An icon is a thin drawing in its box, so a small count is enough, but a few stray pixels
      // at the edges must not make it violet.
      violet.push_back(count > 20);
    }
    return violet;
  }
  // Items with this name that are on screen.
  QList<QQuickItem*> shown(const QString& name) {
    QList<QQuickItem*> out;
    // isVisible() already takes hidden parents into account, while opacity() is the item's own
    // value. The second check drops a notice that has faded out but has not yet been removed.
    for (QQuickItem* i : all(name))
      if (i->isVisible() && i->opacity() > 0) out << i;
    return out;
  }

  // One free server in Singapore and two locked ones in Germany, so one country group can be
  // opened and the other is locked throughout. The ids are what panelRow_2 and the switch test
  // refer to. It is read without the mutex, so a test must not change it while the server runs.
  std::string list = R"({"current":null,"servers":[
      {"id":1,"name":"Free SG","country":"Singapore","free":true},
      {"id":2,"name":"Frankfurt","country":"Germany","locked":true},
      {"id":3,"name":"Berlin","country":"Germany","locked":true}]})";
  // These handlers capture the fixture and run on the server's threads. A reply that tests replace
  // is copied into the response under the mutex, and a handler must not sleep while it holds that
  // lock.
  LocalHttp web{[this](httplib::Server& s) {
    s.Get("/sub/abc123", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.1:443?type=tcp#Tokyo",
                      "text/plain");
    });
    // Held until the test lets it go, so a page can close before the answer.
    s.Get("/sub/held", [this](const httplib::Request&, httplib::Response& res) {
      // Looks at the flag every 10 ms, 500 times at most, and then answers anyway after about 5
      // seconds. A test that fails before letting go thus does not leave the server waiting for
      // good.
      for (int i = 0; i < 500 && holdSub.load(); ++i) std::this_thread::sleep_for(10ms);
      res.set_content("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.2:443?type=tcp#Held",
                      "text/plain");
    });
    s.Get("/app/servers/abc123", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(list, "application/json");
    });
    // Every provider server is for premium plans here.
    s.Post("/app/switch/abc123",
           [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    s.Get("/app/packages/abc123", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(packages, "application/json");
    });
    s.Post("/app/buy-slip/abc123", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The body is recorded and the lock dropped before the wait below. The test counts slips
        // under the same mutex while the answer is held; with one lock over the whole handler that
        // count would block until the hold ended.
        std::lock_guard lock(mutex);
        slipBodies.push_back(req.body);
      }
      // Held until the test lets the answer go.
      for (int i = 0; i < 500 && holdSlip.load(); ++i) std::this_thread::sleep_for(10ms);
      // Locked again only after the wait, so the reply sent is the one that stands when the test
      // lets go, not the one from when the request came in.
      std::lock_guard lock(mutex);
      res.set_content(slipReply, "application/json");
    });
    s.Get("/app/inbox/abc123", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++inboxFetches;
      res.set_content(inboxReply, "application/json");
    });
    s.Post("/app/inbox/abc123/read", [this](const httplib::Request&, httplib::Response& res) {
      ++markReads;
      res.set_content("{}", "application/json");
    });
    // A fixed registration answer for requests sent to warpApiBaseUrl, with a token, one peer and
    // two interface addresses, so that no test has to register with the public service.
    s.Post("/v0a1922/reg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id": "d1", "token": "t1", "account": {"license": ""},
        "config": {"client_id": "AQID", "peers": [{"public_key": "cGVlcg==",
          "endpoint": {"host": "192.0.2.10:2408"}}],
          "interface": {"addresses": {"v4": "172.16.0.2", "v6": "2001:db8::2"}}}})",
                      "application/json");
    });
  }};
  std::mutex mutex;
  // Two packages, so that there is a default to choose. The payment test relies on 12 being the
  // one selected without a tap.
  std::string packages = R"({"packages": [
      {"id": 11, "name": "Silver 30", "category": "vpn", "priceMmk": 5000, "gb": 50, "days": 30},
      {"id": 12, "name": "Gold 30", "category": "vpn", "priceMmk": 9000, "gb": 150, "days": 30}],
    "payAccounts": {}})";
  std::vector<std::string> slipBodies;
  // Starts as a refusal. The payment test first sees the message shown and the page kept, then
  // replaces this with an acceptance.
  std::string slipReply = R"({"ok": false, "message": "No key found"})";
  std::atomic<bool> holdSlip{false};
  // Held from the start, unlike holdSlip: a request to /sub/held waits until a test sets this to
  // false.
  std::atomic<bool> holdSub{true};
  std::string inboxReply = R"({"unread": 0, "items": []})";
  // A plain int guarded by the mutex; tests read it through a small function that takes the lock.
  // markReads is atomic instead because its handler takes no lock.
  int inboxFetches = 0;
  std::atomic<int> markReads{0};
  orvu::AppSettings settings;
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  NoWifi connectivity;
  // Stays null unless useRealEngine() is called.
  std::unique_ptr<orvu::ServiceEngine> realEngine;
  std::unique_ptr<orvu::InboxService> inbox;
  std::unique_ptr<orvu::VpnController> controller;
  orvu::PushService push{prefs};
  std::unique_ptr<orvu::AppModel> model;
  std::unique_ptr<orvu::RootShell> shell;
  // Declared before the QML engine, because the warnings handler appends to it and may still be
  // called while that engine is being destroyed.
  QStringList messages;
  QQmlApplicationEngine qml;
  // Owned elsewhere: loadAppWindow() returns it and the fixture does not delete it. Null until
  // open() has succeeded.
  QQuickWindow* window = nullptr;
};

TEST_F(WindowTest, OneNoticeAtATime) {
  open();
  QQuickItem* host = item("snackHost");
  ASSERT_NE(host, nullptr);
  const QVariantMap none, withSubtitle{{"subtitle", "below"}};
  QMetaObject::invokeMethod(host, "show", Q_ARG(QVariant, "First"), Q_ARG(QVariant, none));
  // Sent straight after the first, with no turn of the event loop between them. The second must
  // replace the first instead of standing beside it or waiting for it to finish.
  QMetaObject::invokeMethod(host, "show", Q_ARG(QVariant, "Second"), Q_ARG(QVariant, withSubtitle));
  spinFor(100ms);
  const QList<QQuickItem*> snacks = shown("snack");
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_EQ(snacks[0]->property("title").toString(), "Second");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// The bar's icons change while a pushed page covers the tabs, or while the tabs
// fade back in; once the page is gone they show the chosen tab, not the one before.
TEST_F(WindowTest, NavigationIconsShowTheTabChosenBehindAPage) {
  open();
  const std::vector<bool> onHome{true, false, false, false}, onAccount{false, false, false, true};
  // The same window goes through both cases, so the second also starts from whatever the first
  // left behind. Each wait is meant to outlast the fade or slide before it, because the check
  // reads real pixels.
  for (const bool whileCovered : {true, false}) {
    SCOPED_TRACE(whileCovered ? "chosen while the page is open" : "chosen as it closes");
    shell->chooseTab(3);
    spinFor(450ms);
    EXPECT_EQ(violetNavIcons(), onAccount);
    pushPage("InboxScreen");
    if (whileCovered) {
      shell->chooseTab(0);
      spinFor(100ms);
    }
    QMetaObject::invokeMethod(window, "popScreen");
    // In the first round this repeats the choice already made under the page. In the second it is
    // the choice itself, made while the page is still sliding out.
    shell->chooseTab(0);
    spinFor(600ms);
    EXPECT_EQ(violetNavIcons(), onHome);
    // Another tab, then Home again: nothing left over from the earlier picture.
    shell->chooseTab(2);
    spinFor(300ms);
    EXPECT_EQ(violetNavIcons(), (std::vector<bool>{false, false, true, false}));
    shell->chooseTab(0);
    spinFor(300ms);
    EXPECT_EQ(violetNavIcons(), onHome);
  }
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, ASecondTapWhileConnectingDisconnects) {
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home")));
  open();
  engine.startOutcome = std::nullopt;  // the start waits
  tap(item("powerButton"));
  // The start is still unanswered here, so the second tap lands in the middle of connecting. The
  // controller's status is waited for first, and then the model must show the same state.
  EXPECT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::connecting; }));
  EXPECT_EQ(model->session().status(), orvu::Vpn::Status::Connecting);
  tap(item("powerButton"));
  EXPECT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::disconnected; }));
  EXPECT_EQ(engine.calls.back(), "stop");
  // The held start gets its answer after the stop, so that the waiting call can finish before the
  // fixture is taken down.
  engine.release(orvu::StartResult{});
  spinFor(50ms);
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// Nothing serves the pipe: the real engine learns it at once, and the window
// says so at once instead of showing progress.
TEST_F(WindowTest, WithNoServiceATapShowsTheFailureAndItsLineWithinASecond) {
  orvu::EngineOptions options;
  // The process id keeps the path apart from those of other test runs on the same machine, and
  // nothing listens there.
  options.pipe.path = "/tmp/orvu-no-service-" + std::to_string(getpid());
  useRealEngine(options);
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home")));
  open();
  QElapsedTimer clock;
  // These note the first time the model enters Connecting and the first time it leaves it, in
  // milliseconds since the clock started. Both stay empty if the failure comes without that state
  // being shown.
  std::optional<qint64> connectingFrom, connectingUntil;
  QObject::connect(&model->session(), &orvu::SessionModel::changed, [&] {
    const bool connecting = model->session().status() == orvu::Vpn::Status::Connecting;
    if (connecting && !connectingFrom) connectingFrom = clock.elapsed();
    if (!connecting && connectingFrom && !connectingUntil) connectingUntil = clock.elapsed();
  });
  // Started after the handler is connected and just before the tap, so the times count from the
  // tap and no change of state is missed.
  clock.start();
  tap(item("powerButton"));
  ASSERT_TRUE(spinUntil([&] { return model->session().status() == orvu::Vpn::Status::Error; }, 1s));
  EXPECT_LT(clock.elapsed(), 1000);
  QQuickItem* status = item("statusLabel");
  QQuickItem* line = item("errorLine");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(status->property("text").toString(), "Connection failed");
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->property("text").toString(),
            "The Orvu VPN service is not running. Reinstall Orvu VPN or start the service.");
  EXPECT_EQ(model->session().failureKind(), orvu::Vpn::FailureKind::ServiceNotRunning);

  tap(item("failureDetailsButton"));
  spinFor(300ms);
  QQuickItem* details = item("failureDetails");
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(details->isVisible());
  EXPECT_EQ(details->property("text").toString(), orvu::ServiceEngine::kServiceNotRunning);
  // The sheet is made when asked for and let go when closed; it opens again.
  tap(item("failureDetailsClose"));
  spinFor(400ms);
  // Null and not just hidden: closing must remove the sheet from the visual tree, so the next
  // opening builds a new one.
  EXPECT_EQ(item("failureDetails"), nullptr);
  tap(item("failureDetailsButton"));
  spinFor(300ms);
  ASSERT_NE(item("failureDetails"), nullptr);
  EXPECT_TRUE(item("failureDetails")->isVisible());

  // Well past the old grace's first check, the failure still stands.
  spinFor(1500ms);
  EXPECT_EQ(model->session().status(), orvu::Vpn::Status::Error);
  // If Connecting was never shown there is nothing to measure. If it was, it must also have ended,
  // and within a second.
  if (connectingFrom) {
    ASSERT_TRUE(connectingUntil);
    EXPECT_LT(*connectingUntil - *connectingFrom, 1000) << "never \"Connecting…\" for longer";
  }
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AFullyLockedGroupOffersPremiumAndNeverOpens) {
  openServersWithTheProvidersKey();
  ASSERT_TRUE(model->panel().showPanel());
  QQuickItem* group = item("countryGroup_Germany");
  ASSERT_NE(group, nullptr);
  // Row 2 is Frankfurt, one of the two locked German servers. Its absence before and after the tap
  // shows that the group was not unfolded.
  EXPECT_TRUE(shown("panelRow_2").isEmpty());
  tap(group);
  EXPECT_TRUE(spinUntil([&] {
    // Searched among the window's QObject children, because a popup object is not an item of the
    // tree that collect() walks. Its opened property turns true when the opening animation is
    // done, which is why it is polled.
    QObject* sheet = window->findChild<QObject*>("premiumSheet");
    return sheet && sheet->property("opened").toBool();
  }));
  EXPECT_TRUE(shown("panelRow_2").isEmpty()) << "the group stays closed";
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, OnlyThePanelThatAskedForASwitchAnswersIt) {
  openServersWithTheProvidersKey();
  pushPage("ServersScreen");
  // The tab's panel and the pushed one, both alive.
  const QList<QQuickItem*> panels = all("serversScreen");
  ASSERT_EQ(panels.size(), 2);
  // Told apart by their own pushed property, not by their place in the tree, which this test does
  // not rely on.
  QQuickItem* pushed = panels[0]->property("pushed").toBool() ? panels[0] : panels[1];
  QQuickItem* tab = pushed == panels[0] ? panels[1] : panels[0];
  ASSERT_FALSE(tab->property("pushed").toBool());
  // Searches inside one panel, since both own a sheet of the same name and a search from the
  // window would return just one of them.
  auto sheetOpen = [](QQuickItem* panel) {
    QObject* sheet = panel->findChild<QObject*>("premiumSheet");
    return sheet && sheet->property("opened").toBool();
  };

  // Described as unlocked, so the panel has no reason of its own to refuse and asks the provider.
  // The 403 from /app/switch is what must bring up the premium sheet.
  const QVariantMap free{{"id", 1}, {"name", "Free SG"}, {"locked", false}};
  QMetaObject::invokeMethod(pushed, "switchTo", Q_ARG(QVariant, free));
  ASSERT_TRUE(spinUntil([&] { return sheetOpen(pushed); }, 3s)) << "the provider said premium";
  // Gives the other panel time to react as well; checking at once could pass before a wrong second
  // sheet had opened.
  spinFor(100ms);
  EXPECT_FALSE(sheetOpen(tab));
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
  // Trimmed, this text is empty, so it counts as no answer at all and not as a bad key. That is
  // why no notice may appear either.
  EXPECT_TRUE(controller->keys().keys().empty());
  EXPECT_TRUE(shown("snack").isEmpty());
  EXPECT_NE(item("importScreen"), nullptr);

  // Text that is no key: the failure notice, and the page stays for another try.
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  item("pasteField")->setProperty("text", "not a key");
  tap(item("pasteImport"));
  EXPECT_TRUE(spinUntil([&] { return !shown("snack").isEmpty(); }));
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "Could not read that key");
  EXPECT_EQ(shown("snack")[0]->property("subtitle").toString(), "Check the key and try again");
  EXPECT_NE(item("importScreen"), nullptr);
  spinFor(3200ms);  // the notice goes

  // A Shadowsocks key with a plugin (SIP002's own example): refused, saying why.
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  // Decoded, %3B is a semicolon and %3D an equals sign, so the plugin value reads
  // obfs-local;obfs=http and then the host option. The key is otherwise well formed, so the plugin
  // alone must be the reason given.
  item("pasteField")
      ->setProperty("text",
                    "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888/"
                    "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.example.com#Example2");
  tap(item("pasteImport"));
  EXPECT_TRUE(spinUntil([&] { return !shown("snack").isEmpty(); }));
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_EQ(shown("snack")[0]->property("subtitle").toString(),
            "This Shadowsocks key needs a plugin, which Orvu VPN does not support. Ask your "
            "provider for a key without one.");
  EXPECT_TRUE(controller->keys().keys().empty());
  // Outlasts the notice, so the one found after the next import is new and not this refusal still
  // on screen.
  spinFor(3200ms);

  // A working link: imported as entered, the success notice, the page closes.
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  item("pasteField")
      ->setProperty(
          "text",
          "  vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.8:443?type=tcp#Pasted\n");
  tap(item("pasteImport"));
  // Exactly one key also proves that the three refused texts before it left nothing behind. The
  // spaces in front and the line break after the link must not get in the way.
  EXPECT_TRUE(spinUntil([&] { return controller->keys().keys().size() == 1; }));
  EXPECT_TRUE(spinUntil([&] { return item("importScreen") == nullptr; }, 2s));
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "Key added ✓");
  EXPECT_EQ(shown("snack")[0]->property("subtitle").toString(), "VLESS server ready — tap Connect");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AnImportPageClosedBeforeItsAnswerLeavesTheNextPageAlone) {
  open();
  pushPage("ImportScreen");
  QQuickItem* first = item("importScreen");
  ASSERT_NE(first, nullptr);
  // Calls the page's import function directly, without the dialog. The request goes to the held
  // address, so it is still unanswered when the page is closed on the next line.
  QMetaObject::invokeMethod(first, "importText",
                            Q_ARG(QVariant, QString::fromStdString(web.http("/sub/held"))));
  QMetaObject::invokeMethod(window, "popScreen");
  ASSERT_TRUE(spinUntil([&] { return item("importScreen") == nullptr; }, 2s));
  // Another import page is open when the closed one's answer comes.
  pushPage("ImportScreen");
  QQuickItem* second = item("importScreen");
  ASSERT_NE(second, nullptr);
  holdSub = false;
  // Closing the page does not cancel the import: the key is still stored. The limit of 6 seconds
  // is longer than the 5 that the handler can hold its answer.
  ASSERT_TRUE(spinUntil([&] { return controller->keys().keys().size() == 1; }, 6s));
  spinFor(600ms);
  // Compares the item itself and not just its name, so a page that was closed and opened again
  // would not pass.
  EXPECT_EQ(item("importScreen"), second) << "an answer for the closed page closed this one";
  EXPECT_TRUE(shown("snack").isEmpty());

  // Its own answer still reaches it.
  QMetaObject::invokeMethod(
      second, "importText",
      Q_ARG(QVariant,
            QStringLiteral("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.8:443#Own")));
  EXPECT_TRUE(spinUntil([&] { return item("importScreen") == nullptr; }, 2s));
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "Key added ✓");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AccountShowsUsageOnlyForTheProvidersKey) {
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(QStringLiteral(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.8:443?type=tcp#Own"))));
  open();
  shell->chooseTab(3);
  spinFor(450ms);
  ASSERT_NE(item("usageCard"), nullptr);
  EXPECT_FALSE(item("usageCard")->isVisible()) << "no figures for a key of someone else";

  // The import alone has to bring up the card. The Account tab is already open and is neither left
  // nor loaded again.
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  spinFor(300ms);
  EXPECT_TRUE(item("usageCard")->isVisible());
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, ALongPressOnAKeyAsksBeforeRemoving) {
  // Two keys, so that after the removal the remaining one can be compared with the id of the one
  // that was pressed.
  for (const char* host : {"203.0.113.11", "203.0.113.12"})
    ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
        QStringLiteral("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@%1:443?type=tcp#K")
            .arg(host))));
  open();
  shell->chooseTab(2);
  spinFor(200ms);
  const QString id = QString::fromStdString(controller->keys().keys()[0].id);
  QQuickItem* row = item("keyRow_" + id);
  ASSERT_NE(row, nullptr);
  const QPoint centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
  QTest::mousePress(window, Qt::LeftButton, {}, centre);
  // Held longer than Qt's usual 800 ms for a long press, with the button still down. A plain tap()
  // would press and release at once and count as a click.
  spinFor(1200ms);
  QTest::mouseRelease(window, Qt::LeftButton, {}, centre);
  spinFor(300ms);
  EXPECT_EQ(controller->keys().keys().size(), 2u) << "nothing goes before the answer";
  QQuickItem* confirm = item("removeKeyConfirm");
  ASSERT_NE(confirm, nullptr);
  tap(confirm);
  EXPECT_TRUE(spinUntil([&] { return controller->keys().keys().size() == 1; }));
  EXPECT_NE(controller->keys().keys()[0].id, id.toStdString());
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AChangeOfLanguageRedrawsOpenScreens) {
  open();
  auto label = [&] {
    QList<QQuickItem*> texts;
    // The label has no object name, so the unnamed items inside the tab are gathered and the first
    // with some text is taken. Items without a text property give an invalid value and are passed
    // over.
    collect(item("navTab_0"), QString(), texts);
    for (QQuickItem* t : texts)
      if (t->property("text").isValid() && !t->property("text").toString().isEmpty())
        return t->property("text").toString();
    return QString();
  };
  EXPECT_EQ(label(), "Home");
  orvu::Lang::I().set("my");
  spinFor(50ms);
  // Burmese text is shown with line break positions added, so the expected word has to go through
  // the same function or the comparison would fail.
  EXPECT_EQ(label(), QString::fromStdString(orvu::withMyanmarBreaks("ပင်မ")));
  orvu::Lang::I().set("en");
  spinFor(50ms);
  EXPECT_EQ(label(), "Home");
}

// ---- the pages of the second batch ----

// The pay page of the default package, as Buy on the plans page opens it.
void WindowTest::openPayPage() {
  // A failed ASSERT leaves just this helper, so tests that call it check again that payScreen is
  // there before using it.
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  open();
  pushPage("PlansScreen");
  // The button appears once the packages have come from the server, hence the longer limit.
  ASSERT_TRUE(spinUntil([&] { return item("buyButton") != nullptr; }, 3s));
  tap(item("buyButton"));
  ASSERT_TRUE(spinUntil([&] { return item("payScreen") != nullptr; }));
  spinFor(600ms);
}

TEST_F(WindowTest, PaymentSendsOneSlipAtATimeAndOnlyWithASlip) {
  openPayPage();
  ASSERT_NE(item("payScreen"), nullptr);
  QQuickItem* pay = item("payScreen");
  auto sent = [&] {
    // Request handlers add to this list from the server's threads, so even reading its size needs
    // the lock.
    std::lock_guard lock(mutex);
    return slipBodies.size();
  };

  // Without a slip the button does nothing.
  tap(item("paySubmit"));
  spinFor(200ms);
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(pay->property("submitting").toBool());

  // A file that cannot be read: its notice, and nothing chosen.
  QMetaObject::invokeMethod(pay, "takeSlip",
                            Q_ARG(QVariant, QUrl::fromLocalFile("/nonexistent/slip.jpg")));
  spinFor(100ms);
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_EQ(shown("snack")[0]->property("title").toString(),
            "Could not read that image. Choose another one.");
  EXPECT_EQ(pay->property("slipDataUrl").toString(), "");
  tap(item("paySubmit"));
  spinFor(200ms);
  EXPECT_EQ(sent(), 0u);

  // The image goes as it is (a PNG here), behind the JPEG prefix.
  QTemporaryDir dir;
  QImage image(40, 60, QImage::Format_RGB32);
  image.fill(Qt::white);
  QFile file(dir.filePath("slip.png"));
  ASSERT_TRUE(image.save(file.fileName()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Read back from disk so that the expected text is built from the file's exact bytes. Scaling or
  // saving the picture again before the upload would give other bytes and fail the comparison.
  const QByteArray bytes = file.readAll();
  file.close();
  QMetaObject::invokeMethod(pay, "takeSlip", Q_ARG(QVariant, QUrl::fromLocalFile(file.fileName())));
  spinFor(100ms);
  const QString dataUrl = "data:image/jpeg;base64," + QString::fromLatin1(bytes.toBase64());
  EXPECT_EQ(pay->property("slipDataUrl").toString(), dataUrl);

  // While the upload runs, more taps send nothing more.
  holdSlip = true;
  tap(item("paySubmit"));
  // The handler records the body before it waits, so a count of 1 means the request has arrived
  // while its answer is still held back. The extra taps below therefore fall inside the upload.
  ASSERT_TRUE(spinUntil([&] { return sent() == 1; }));
  EXPECT_TRUE(pay->property("submitting").toBool());
  tap(item("paySubmit"));
  tap(item("paySubmit"));
  spinFor(200ms);
  EXPECT_EQ(sent(), 1u);
  {
    std::lock_guard lock(mutex);
    const auto body = nlohmann::json::parse(slipBodies[0]);
    EXPECT_EQ(body["imageBase64"], dataUrl.toStdString());
    EXPECT_EQ(body["packageId"], 12);  // the popular one, chosen by default
    EXPECT_EQ(body["method"], "KBZPay");
  }
  holdSlip = false;

  // Refused: the message, and the page stays with its slip.
  ASSERT_TRUE(spinUntil([&] { return !pay->property("submitting").toBool(); }, 3s));
  ASSERT_TRUE(spinUntil([&] { return !shown("snack").isEmpty(); }));
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "No key found");
  EXPECT_EQ(pay->property("slipDataUrl").toString(), dataUrl);

  // Accepted: the notice, then both pages close.
  {
    // Changed under the lock because a server thread may read it. The next upload gets the
    // acceptance.
    std::lock_guard lock(mutex);
    slipReply = R"({"ok": true, "warn": false})";
  }
  tap(item("paySubmit"));
  ASSERT_TRUE(spinUntil([&] { return item("payScreen") == nullptr; }, 3s));
  EXPECT_TRUE(spinUntil([&] { return item("plansScreen") == nullptr; }));
  // One slip refused and one accepted make two; the taps during the upload and those without a
  // slip added none.
  EXPECT_EQ(sent(), 2u);
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "✅ Renewed — GB and days added");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, TheSlipPickerOpensQuietlyAndChangesNothingUntilAFileIsChosen) {
  openPayPage();
  ASSERT_NE(item("payScreen"), nullptr);
  tap(item("pickSlip"));
  spinFor(500ms);
  EXPECT_EQ(item("payScreen")->property("slipDataUrl").toString(), "");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, DnsAndRoutingPagesStoreOnlyWhenSaved) {
  open();
  pushPage("DnsSettingsScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("dnsRemoteField").isEmpty(); }));
  QQuickItem* remote = item("dnsRemoteField");
  QQuickItem* direct = item("dnsDirectField");
  EXPECT_EQ(remote->property("text").toString(), "https://1.1.1.1/dns-query");
  EXPECT_EQ(direct->property("text").toString(), "1.1.1.1");
  // Replaces the text with real key presses: focus by tap, select all, delete, then one key per
  // character. An empty text just clears the field. toLatin1() limits this to characters that
  // exist in Latin-1.
  auto type = [&](QQuickItem* field, const QString& text) {
    tap(field);
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Backspace);
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    spinFor(50ms);
  };
  type(remote, "");
  type(direct, "  9.9.9.9 ");
  EXPECT_TRUE(prefs.values().isEmpty()) << "nothing is written before Save";
  tap(item("dnsSave"));
  spinFor(100ms);
  EXPECT_EQ(prefs.values().value("dns_remote").toString(), "https://1.1.1.1/dns-query");
  EXPECT_EQ(prefs.values().value("dns_direct").toString(), "9.9.9.9");
  EXPECT_EQ(prefs.values().value("dns_fake").toBool(), false);
  // The cleared field keeps showing its hint until the page opens again.
  EXPECT_EQ(remote->property("text").toString(), "");
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_TRUE(shown("snack")[0]->property("plain").toBool()) << "the DNS page's plain bar";

  tap(item("dnsReset"));
  spinFor(100ms);
  // Reset writes the defaults at once, without a tap on Save, and also fills the fields again.
  EXPECT_EQ(prefs.values().value("dns_direct").toString(), "1.1.1.1");
  EXPECT_EQ(remote->property("text").toString(), "https://1.1.1.1/dns-query");

  // A switch changed and left by the back arrow stores nothing.
  QMetaObject::invokeMethod(window, "popScreen");
  spinFor(400ms);
  pushPage("RoutingSettingsScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("rtAdsSwitch").isEmpty(); }));
  tap(item("rtAdsSwitch"));
  EXPECT_TRUE(item("rtAdsSwitch")->property("checked").toBool());
  QMetaObject::invokeMethod(window, "popScreen");
  spinFor(400ms);
  // Looks for the key itself. Reading the value would give false both for a missing entry and for
  // one stored as false.
  EXPECT_FALSE(prefs.values().contains("route_block_ads"));

  pushPage("RoutingSettingsScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("rtAdsSwitch").isEmpty(); }));
  // The page opened anew must show the stored setting and not the change that was dropped with the
  // earlier page.
  EXPECT_FALSE(item("rtAdsSwitch")->property("checked").toBool());
  tap(item("rtAdsSwitch"));
  tap(item("ipv6Segment_prefer"));
  tap(item("rtSave"));
  spinFor(100ms);
  EXPECT_EQ(prefs.values().value("route_block_ads").toBool(), true);
  EXPECT_EQ(prefs.values().value("route_bypass_lan").toBool(), false);
  EXPECT_EQ(prefs.values().value("route_ipv6").toString(), "prefer");
  ASSERT_FALSE(shown("snack").isEmpty());
  EXPECT_FALSE(shown("snack")[0]->property("plain").toBool()) << "the routing page's shared notice";
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, TheKillSwitchShowsItsBlockAndTurningItOffThenDisconnects) {
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home")));
  open();
  pushPage("SettingsScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("killSwitch").isEmpty(); }));
  EXPECT_FALSE(item("killSwitch")->property("checked").toBool()) << "off by default";
  tap(item("killSwitch"));
  EXPECT_TRUE(spinUntil([&] { return prefs.values().value("kill_switch").toBool(); }));
  EXPECT_TRUE(item("killSwitch")->property("checked").toBool());
  QMetaObject::invokeMethod(window, "popScreen");
  spinFor(400ms);

  ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
  // The kill switch is on and the tunnel is up, yet there is no shield: it follows the block that
  // the engine reports, not the setting.
  EXPECT_TRUE(shown("blockShield").isEmpty());
  engine.sendBlock(true);
  spinFor(50ms);
  EXPECT_EQ(shown("blockShield").size(), 1) << "connected under the block";
  // The tunnel dies; the service keeps the block.
  engine.sendFailure({orvu::ConnectError::tunnelDied, QStringLiteral("the core exited"), {}});
  spinFor(50ms);
  EXPECT_EQ(shown("blockShield").size(), 1);
  ASSERT_EQ(shown("errorLine").size(), 1);
  // What happened, then how to get out of the block.
  EXPECT_EQ(item("errorLine")->property("text").toString(),
            orvu::Lang::I().t("error.tunnelDied") + "\n" + orvu::Lang::I().t("home.blocked"));

  pushPage("SettingsScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("killSwitch").isEmpty(); }));
  // Forgets the calls made so far, so the comparison below sees what turning the switch off
  // caused: one stop, and no new start with the block removed.
  engine.calls.clear();
  tap(item("killSwitch"));
  EXPECT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::disconnected; }));
  EXPECT_EQ(engine.calls, std::vector<std::string>{"stop"});
  EXPECT_FALSE(prefs.values().value("kill_switch").toBool());
  EXPECT_FALSE(item("killSwitch")->property("checked").toBool());
  EXPECT_TRUE(shown("blockShield").isEmpty());
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, PickingALanguageAlwaysRefreshesTheInbox) {
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  // Hands over the id of the imported subscription, under which the server answers inbox requests.
  inbox->setSubId(controller->keys().orvuSubId());
  // Gives the language service the preferences in which app_lang is looked up below.
  orvu::Lang::I().load(prefs);
  open();
  pushPage("SettingsScreen");
  auto fetches = [&] {
    std::lock_guard lock(mutex);
    return inboxFetches;
  };
  auto pick = [&](const char* code) {
    // The count is taken just before the sheet opens and must then grow. The exact number is left
    // open, because opening pages may fetch as well.
    const int before = fetches();
    QMetaObject::invokeMethod(item("settingsScreen"), "openLanguageSheet");
    spinFor(400ms);
    tap(item(QStringLiteral("langOption_") + code));
    EXPECT_TRUE(spinUntil([&] { return fetches() > before; })) << code;
    spinFor(400ms);
    QObject* sheet = window->findChild<QObject*>("languageSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->property("visible").toBool()) << code;
  };
  // The current one: the sheet closes, nothing changes, the inbox is asked again.
  pick("en");
  EXPECT_EQ(orvu::Lang::I().languageCode(), "en");
  // Picking the language already in use must not write a choice, although it does refresh the
  // inbox.
  EXPECT_FALSE(prefs.values().contains("app_lang"));
  pick("my");
  EXPECT_EQ(orvu::Lang::I().languageCode(), "my");
  EXPECT_EQ(prefs.values().value("app_lang").toString(), "my");
  // The language service outlives this test, and it is still Burmese at this point.
  orvu::Lang::I().resetForTests();
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, DiagnosticsAreCopiedAndSavedFromSettings) {
  QTemporaryDir dir;
  orvu::DiagnosticsSources sources;
  // A path in an empty temporary folder where nothing listens. That produces the "no answer" line
  // in the report checked below.
  sources.pipe.path = dir.filePath("no-service.sock").toStdString();
  sources.logDirectory = dir.path();
  model->settings().setDiagnosticsSources(sources);
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  // Emptied first, so the text found later must come from this test and not from an earlier copy.
  clipboard->clear();
  open();
  pushPage("SettingsScreen");
  ASSERT_NE(item("diagCopyRow"), nullptr);
  // Raises the row's signal directly, so it does not matter whether the row is scrolled into view.
  QMetaObject::invokeMethod(item("diagCopyRow"), "tapped");
  ASSERT_TRUE(spinUntil([&] { return clipboard->text().startsWith("Orvu VPN diagnostics\n"); }));
  EXPECT_TRUE(clipboard->text().contains("\nService: no answer"))
      << clipboard->text().toStdString();
  ASSERT_TRUE(spinUntil([&] { return !shown("snack").isEmpty(); }));
  EXPECT_EQ(shown("snack")[0]->property("title").toString(),
            "Diagnostics copied. Paste them into your message to support.");

  // The dialog's answer: a file that can be written, then one that cannot.
  QObject* dialog = window->findChild<QObject*>("diagnosticsDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(
      dialog->property("selectedFile").toUrl().toLocalFile().endsWith("/orvu-vpn-diagnostics.txt"));
  // The order matters. The first case creates report.txt as a plain file, and the second then uses
  // that file as if it were a folder, so writing below it must fail.
  const struct {
    QString file;
    const char* notice;
  } cases[] = {
      {dir.filePath("report.txt"), "Diagnostics saved"},
      {dir.filePath("report.txt/under-a-file.txt"),
       "Could not save the diagnostics. Try another folder."},
  };
  for (const auto& c : cases) {
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(c.file));
    // Stands in for the user's answer: the chosen file is set and the signal raised, without the
    // dialog being opened.
    QMetaObject::invokeMethod(dialog, "accepted");
    ASSERT_TRUE(spinUntil([&] {
      // The notice from the step before may still be on screen, so the expected title is searched
      // among those shown. The list is kept in a variable because begin() and end() must belong to
      // the same one.
      const QList<QQuickItem*> snacks = shown("snack");
      return std::any_of(snacks.begin(), snacks.end(),
                         [&](QQuickItem* s) { return s->property("title") == c.notice; });
    })) << c.notice;
  }
  QFile saved(dir.filePath("report.txt"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // Read after the failed second save, so this also shows that the failure left the first report
  // as it was.
  EXPECT_TRUE(saved.readAll().startsWith("Orvu VPN diagnostics\nCreated: "));
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, PlansOfTheWrongShapeOfferARetryThatWorks) {
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  const std::string good = packages;
  // Valid JSON, but with an object where the list of packages belongs. The page has to treat this
  // like a failed request and offer the retry button.
  packages = R"({"packages": {"id": 11}})";
  open();
  pushPage("PlansScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("plansRetry").isEmpty(); }, 3s));
  EXPECT_TRUE(shown("packageCard").isEmpty());
  {
    std::lock_guard lock(mutex);
    packages = good;
  }
  tap(item("plansRetry"));
  EXPECT_TRUE(spinUntil([&] { return !shown("packageCard").isEmpty(); }, 3s));
  EXPECT_TRUE(shown("plansRetry").isEmpty());
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, TheCleanIpPromptSavesTrimmedTextAndBlankMeansAuto) {
  QCoro::waitFor(controller->setWarpCleanIp("162.159.192.1:2408"));
  QCoro::waitFor(controller->setWarpMode(orvu::WarpMode::detour));
  ASSERT_EQ(controller->warp().mode(), orvu::WarpMode::detour);
  open();
  pushPage("WarpSettingsScreen");
  ASSERT_TRUE(spinUntil([&] { return item("warpCleanIpValue") != nullptr; }));
  QQuickItem* page = item("warpSettingsScreen");
  QQuickItem* value = item("warpCleanIpValue");
  EXPECT_EQ(value->property("text").toString(), "162.159.192.1:2408");

  // Opens the prompt, puts the text in and taps the named button. The wait is for a visible field,
  // so a field left hidden from an earlier prompt does not count.
  auto answer = [&](const QString& text, const char* button) {
    QMetaObject::invokeMethod(page, "openCleanIpPrompt");
    ASSERT_TRUE(spinUntil([&] { return !shown("textPromptField").isEmpty(); }));
    item("textPromptField")->setProperty("text", text);
    tap(item(button));
    spinFor(200ms);
  };
  // Cancelling changes nothing.
  answer("188.114.97.3:854", "textPromptCancel");
  EXPECT_EQ(controller->warp().cleanIp(), "162.159.192.1:2408");
  answer("  188.114.97.3:854 ", "textPromptSave");
  EXPECT_EQ(controller->warp().cleanIp(), "188.114.97.3:854");
  EXPECT_EQ(value->property("text").toString(), "188.114.97.3:854");
  // Saved blank: the automatic endpoint.
  answer("   ", "textPromptSave");
  // Three spaces are trimmed to an empty text. That is what gets stored, and the page shows "auto"
  // for it.
  EXPECT_EQ(controller->warp().cleanIp(), "");
  EXPECT_EQ(value->property("text").toString(), "auto");
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, AnInboxLinkNoModeOpensSaysSoAndStaysUsable) {
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  inbox->setSubId(controller->keys().orvuSubId());
  std::vector<orvu::DesktopModel::LaunchMode> tried;
  // Fails in both ways a launcher can: two modes return false and platformDefault throws. The
  // third mode still has to be tried after the exception.
  model->setLinkLauncher([&](const QString&, orvu::DesktopModel::LaunchMode mode) {
    tried.push_back(mode);
    if (mode == orvu::DesktopModel::LaunchMode::platformDefault)
      throw std::runtime_error("no handler");
    return false;
  });
  inboxReply = R"({"unread": 1, "items": [{"id": 5, "kind": "admin", "lang": "en", "title": "",
      "body": "", "titleEn": "News", "bodyEn": "Read this", "link": "https://example.com/n"}]})";
  open();
  pushPage("InboxScreen");
  ASSERT_TRUE(spinUntil([&] { return item("linkButton_0") != nullptr; }, 3s));
  tap(item("linkButton_0"));
  ASSERT_TRUE(spinUntil([&] { return !shown("snack").isEmpty(); }));
  using M = orvu::DesktopModel::LaunchMode;
  EXPECT_EQ(tried,
            (std::vector<M>{M::externalApplication, M::platformDefault, M::inAppBrowserView}));
  EXPECT_EQ(shown("snack")[0]->property("title").toString(), "Could not open this link");
  EXPECT_EQ(shown("snack")[0]->property("subtitle").toString(), "https://example.com/n");
  EXPECT_FALSE(item("linkButton_0")->property("opening").toBool());
  // Usable again: a second tap tries again.
  tap(item("linkButton_0"));
  // Three modes for the first tap and three more for the second. If the button had stayed in its
  // opening state, the count would remain at 3.
  EXPECT_TRUE(spinUntil([&] { return tried.size() == 6; }));
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(WindowTest, OnlyAFullPullOnTheMessagesRefreshesAndNothingIsMarkedRead) {
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  inbox->setSubId(controller->keys().orvuSubId());
  inboxReply = R"({"unread": 1, "items": [{"id": 5, "kind": "data", "lang": "en", "title": "",
      "body": "", "titleEn": "Own title", "bodyEn": "4 GB left"}]})";
  open();
  pushPage("InboxScreen");
  ASSERT_TRUE(spinUntil([&] { return !shown("inboxCard_0").isEmpty(); }, 3s));
  auto fetches = [&] {
    std::lock_guard lock(mutex);
    return inboxFetches;
  };
  // A drag of the list by `distance` pixels, in small steps as a finger moves.
  auto pull = [&](int distance) {
    // Starts 40 pixels below the top of the list and moves 10 pixels at a time, 16 ms apart. A
    // pull of 40 makes 5 moves and one of 260 makes 27. A single jump might not be taken for a
    // drag.
    QQuickItem* list = item("inboxList");
    const QPoint start = list->mapToScene(QPointF(list->width() / 2, 40)).toPoint();
    QTest::mousePress(window, Qt::LeftButton, {}, start);
    for (int y = 0; y <= distance; y += 10) {
      QTest::mouseMove(window, start + QPoint(0, y), 16);
    }
    QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(0, distance), 16);
    spinFor(400ms);
  };
  // Opening the page has already fetched the messages, so the pulls are counted from here.
  const int opened = fetches();
  pull(40);
  EXPECT_EQ(fetches(), opened) << "a short pull does nothing";
  pull(260);
  EXPECT_TRUE(spinUntil([&] { return fetches() == opened + 1; }));
  // Leaves time for a second request, which the exact count on the next line would then catch.
  spinFor(300ms);
  EXPECT_EQ(fetches(), opened + 1);
  EXPECT_EQ(markReads.load(), 1) << "only opening the page marks messages read";
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// The screenshot run loads every screen in each main state; any QML warning
// or binding error fails it.
// The window driven by keys alone: Tab walks Home in the order it is drawn,
// the ring shows where the focus is, Space and Enter press the power button,
// Enter opens a tab, and the paste dialog takes Enter and Escape.
TEST_F(WindowTest, TheKeyboardReachesAndPressesEverything) {
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home")));
  open();
  // Items get active focus just while their window is the active one, so the test cannot go on
  // before that.
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));

  // Tab until the focus comes round again; note each stop and where it is.
  struct Stop {
    QString name;
    double y;
    bool ringShown;
  };
  std::vector<Stop> stops;
  // A limit for the case that the focus never comes back to where it began.
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    spinFor(20ms);
    QQuickItem* focus = window->activeFocusItem();
    ASSERT_NE(focus, nullptr);
    // The full round is recognised by name, so the first stop needs a name that no other stop
    // shares.
    if (!stops.empty() && focus->objectName() == stops.front().name) break;
    bool ring = false;
    for (QQuickItem* child : focus->childItems()) {
      // Looks at the direct children alone: the ring has to belong to the focused item itself, not
      // to something deeper inside it.
      if (child->objectName() == u"focusRing") ring = ring || child->isVisible();
    }
    stops.push_back({focus->objectName(), focus->mapToScene(QPointF(0, 0)).y(), ring});
  }
  // Position in the Tab order, or -1 if the item was not reached. The ASSERT below stops on -1,
  // which keeps it from being used as an index.
  const auto at = [&](const QString& name) {
    for (size_t i = 0; i < stops.size(); ++i)
      if (stops[i].name == name) return static_cast<int>(i);
    return -1;
  };
  QStringList names;
  for (const Stop& s : stops) names << s.name;
  const std::string order = names.join(u' ').toStdString();
  for (const char* name :
       {"protocolSwitch_vless", "powerButton", "serverCard", "navTab_0", "navTab_3"}) {
    ASSERT_GE(at(QString::fromLatin1(name)), 0) << name << " is never reached: " << order;
    EXPECT_TRUE(stops[at(QString::fromLatin1(name))].ringShown) << name << ": no focus ring";
  }
  EXPECT_LT(at("protocolSwitch_vless"), at("powerButton")) << order;
  EXPECT_LT(at("powerButton"), at("serverCard")) << order;
  EXPECT_LT(at("serverCard"), at("navTab_0")) << order;
  EXPECT_LT(at("navTab_0"), at("navTab_3")) << order;
  // Down the screen: no stop above the one before it, except the bar's row.
  for (int i = 1; i < at("navTab_0"); ++i) {
    // One pixel of tolerance lets neighbours in a row differ by a rounding: 99.5 after 100 passes,
    // 98 after 100 does not.
    EXPECT_GE(stops[i].y + 1, stops[i - 1].y) << order;
  }

  // To the power button: Space connects, Enter disconnects.
  while (window->activeFocusItem()->objectName() != u"powerButton") {
    // The walk above has shown that this item is reached by Tab, so the loop comes to an end.
    QTest::keyClick(window, Qt::Key_Tab);
  }
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::connected; }));
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::disconnected; }));

  // Enter on a tab of the bar opens it.
  while (window->activeFocusItem()->objectName() != u"navTab_2") {
    QTest::keyClick(window, Qt::Key_Tab);
  }
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_TRUE(spinUntil([&] { return shell->tab() == 2; }));

  // The paste dialog: Escape closes it with nothing imported, Enter imports.
  pushPage("ImportScreen");
  QQuickItem* page = item("importScreen");
  ASSERT_NE(page, nullptr);
  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  ASSERT_NE(item("pasteField"), nullptr);
  EXPECT_TRUE(item("pasteField")->hasActiveFocus());
  // Typed as keys and not set as a property, so the text arrives only if the dialog gave its field
  // the focus.
  for (const char c : std::string("vless://x")) QTest::keyClick(window, c);
  QTest::keyClick(window, Qt::Key_Escape);
  // The dialog may be destroyed or merely hidden on closing; either counts as closed.
  EXPECT_TRUE(spinUntil([&] { return !item("pasteField") || !item("pasteField")->isVisible(); }));
  EXPECT_EQ(controller->keys().keys().size(), 1u);
  EXPECT_NE(item("importScreen"), nullptr) << "Escape closed the dialog, not the page";

  QMetaObject::invokeMethod(page, "openPasteDialog");
  spinFor(300ms);
  item("pasteField")
      ->setProperty("text",
                    "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.8:443?type=tcp#Typed");
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_TRUE(spinUntil([&] { return controller->keys().keys().size() == 2; }));
  EXPECT_TRUE(spinUntil([&] { return item("importScreen") == nullptr; }, 2s));
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// A 1366x768 laptop: the window the app opens there (90 % of the work area's
// height) still reaches every control of Home, scrolling where it must.
TEST_F(WindowTest, HomeFitsALaptopScreen) {
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
      "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home")));
  open();
  const QRect placed = orvu::defaultWindowRect(QRect(0, 0, 1366, 728));
  // 90 % of 728 is 655.2, so the window may be at most 655 pixels high.
  EXPECT_LE(placed.height(), 728 * 0.9);
  window->resize(placed.size());
  spinFor(200ms);
  QQuickItem* scroller = item("homeScroller");
  ASSERT_NE(scroller, nullptr);
  QQuickItem* bar = item("navBar");
  ASSERT_NE(bar, nullptr);
  const double barTop = bar->mapToScene(QPointF(0, 0)).y();
  EXPECT_LE(barTop + bar->height(), window->height() + 0.5) << "the navigation bar is on screen";

  // Each control, scrolled to where needed, lies whole above the bar.
  for (const char* name : {"protocolSwitch_vless", "protocolSwitch_outline", "powerButton",
                           "serverCard", "statData", "statTime"}) {
    QQuickItem* control = item(QString::fromLatin1(name));
    ASSERT_NE(control, nullptr) << name;
    // The first child of a Flickable is its content item, so this is the control's place within
    // the page and does not change with scrolling.
    const double top = control->mapToItem(scroller->childItems().first(), QPointF(0, 0)).y();
    // Scrolls just far enough to bring the control's bottom edge to the bottom of the view. With a
    // view of 580 and a page of 900, a control at 700 that is 80 high gives 200, below the limit
    // of 320. One at 100 gives -400, which becomes 0.
    const double contentY =
        std::clamp(top + control->height() - scroller->height(), 0.0,
                   scroller->property("contentHeight").toDouble() - scroller->height());
    scroller->setProperty("contentY", std::max(0.0, contentY));
    spinFor(30ms);
    // Measured again in window coordinates after the scroll, to compare with the bar. The half
    // pixel in the checks below allows for fractions in the layout.
    const QRectF box = control->mapRectToScene(QRectF(0, 0, control->width(), control->height()));
    EXPECT_GE(box.top(), -0.5) << name;
    EXPECT_LE(box.bottom(), barTop + 0.5) << name << " hidden under the bar at " << box.bottom();
  }
  // And the same window at the minimum size.
  window->resize(orvu::kMinimumWindowSize);
  spinFor(200ms);
  EXPECT_GT(scroller->property("contentHeight").toDouble(), scroller->height())
      << "shorter than Home: it scrolls";
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// Every state the showcase draws, in one language: a program of its own per
// language, so the two runs go side by side.
void expectEveryScreenshot(const char* lang) {
  // The run must produce exactly these pictures, as the count at the end is compared too. A state
  // added to the showcase has to be added here as well.
  const QStringList states = {"home_loading",
                              "home_no_key",
                              "keys_empty",
                              "home_disconnected",
                              "home_connecting",
                              "home_connected",
                              "home_error",
                              "home_blocked",
                              "home_error_service",
                              "home_error_core_missing",
                              "home_error_core_exited",
                              "home_error_details",
                              "home_error_config",
                              "home_renew_banner",
                              "home_plan_ended",
                              "keys_list",
                              "keys_auto",
                              "keys_remove_dialog",
                              "import",
                              "import_paste_dialog",
                              "servers_list",
                              "servers_remove_dialog",
                              "servers_panel",
                              "servers_panel_expanded",
                              "servers_premium_sheet",
                              "account_guest",
                              "inbox_need_key",
                              "account",
                              "settings",
                              "settings_language_sheet",
                              "dns",
                              "routing",
                              "warp_off",
                              "warp_on",
                              "warp_prompt",
                              "plans",
                              "pay",
                              "pay_slip",
                              "plans_error",
                              "inbox_empty",
                              "inbox"};
  SCOPED_TRACE(lang);
  QTemporaryDir dir;
  QProcess app;
  // QML warnings go to the error channel. Merged, they appear in the same output that is searched
  // and printed on failure.
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(ORVU_SHOWCASE_PATH, {"--screenshot", dir.path(), "--lang", lang});
  // Also false when the program could not be started at all. The two minutes are for the whole run
  // through the states, not for one picture.
  ASSERT_TRUE(app.waitForFinished(120000));
  const QString output = QString::fromUtf8(app.readAll());
  EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
  // QML messages name the file they come from, and the app's screens are in its resources, so this
  // prefix in the output means a warning or an error.
  EXPECT_FALSE(output.contains("qrc:/")) << output.toStdString();
  for (const QString& state : states) {
    const QFileInfo png(QDir(dir.path()).filePath(state + ".png"));
    EXPECT_TRUE(png.exists()) << state.toStdString();
    // A missing file has size 0 and fails here too. The lower bound catches a picture that exists
    // but has next to nothing drawn in it.
    EXPECT_GT(png.size(), 5000) << state.toStdString();
  }
  EXPECT_EQ(QDir(dir.path()).entryList({"*.png"}).size(), states.size());
}

TEST(Screenshots, EveryStateInEnglish) { expectEveryScreenshot("en"); }

TEST(Screenshots, EveryStateInBurmese) { expectEveryScreenshot("my"); }

TEST(WorldMapImages, OnlyWellFormedIdsArePainted) {
  struct Case {
    const char* id;
    bool painted;
  };
  // The form is width x height @ scale / colour, where the numbers may have a fraction and the
  // colour has six or eight hex digits in either letter case. The refused ids each break one part:
  // no colour, a wrong digit or length, a minus sign, no scale, no height, two points, a wrong
  // separator or something left over.
  const Case cases[] = {
      {"400x300@1/7c4dff", true},       {"400.5x300@1.25/7C4DFF80", true},
      {"400x300@2/", false},            {"400x300@2/7c4dfg", false},
      {"400x300@2/7c4df", false},       {"-400x300@1/7c4dff", false},
      {"400x300/7c4dff", false},        {"400x@1/7c4dff", false},
      {"1.2.3x300@1/7c4dff", false},    {"400y300@1/7c4dff", false},
      {"400x300@1/7c4dff/x", false},    {"", false},
  };
  orvu::WorldMapImages images;
  for (const Case& c : cases) {
    QSize size;
    const QImage image = images.requestImage(QString::fromLatin1(c.id), &size, QSize());
    EXPECT_EQ(!image.isNull(), c.painted) << c.id;
    // A null image measures 0x0 while a fresh QSize is -1x-1, so this also requires the size to be
    // written when the id is refused.
    EXPECT_EQ(size, image.size()) << c.id;
  }
  // Pixels for the scale asked, in the colour asked.
  const std::optional<orvu::WorldMapRequest> r = orvu::parseWorldMapId(u"400.5x300@1.25/7C4DFF80");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logical, QSizeF(400.5, 300));
  EXPECT_DOUBLE_EQ(r->scale, 1.25);
  // With eight digits the first pair is the alpha value: 7C is alpha, then 4D red, FF green and 80
  // blue. fromRgb() takes alpha last.
  EXPECT_EQ(r->color, QColor::fromRgb(0x4d, 0xff, 0x80, 0x7c));
  // The size is in real pixels: 400 by 300 at scale 2 gives 800 by 600. The pointer for the size
  // may be null.
  EXPECT_EQ(images.requestImage("400x300@2/7c4dff", nullptr, QSize()).size(), QSize(800, 600));
}

}  // namespace
