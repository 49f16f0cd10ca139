// The root shell's decisions and what the screens are given, against the real
// controller over a scripted engine and a local provider backend.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <set>
#include <thread>
#include <tuple>

#include "controllers/vpn_controller.h"
#include "core/display.h"
#include "local_http.h"
#include "qt_wait.h"
#include "services/inbox_service.h"
#include "services/lang.h"
#include "services/push_service.h"
#include "support/fake_engine.h"
#include "support/local_settings.h"
#include "support/recording_backend.h"
#include "support/share_links.h"
#include "ui/app_model.h"
#include "ui/root_shell.h"
#include "ui/single_instance.h"

using namespace std::chrono_literals;
using orvu::AppModel;
using orvu::RootShell;
using orvu::VpnController;
using orvu::VpnStatus;
using orvu::test::vless;

namespace {

// The provider's list: two free servers, locked ones, one with no country.
constexpr const char* kSevenServers = R"({"current":4,"servers":[
    {"id":1,"name":"Free SG","country":"Singapore","flag":"🇸🇬","free":true},
    {"id":2,"name":"Tokyo","country":"Japan","flag":"🇯🇵"},
    {"id":3,"name":"Frankfurt","country":"Germany","flag":"🇩🇪","locked":true},
    {"id":4,"name":"Osaka","country":"Japan","flag":"🇯🇵"},
    {"id":5,"name":"Free TH","country":"Thailand","flag":"🇹🇭","free":true},
    {"id":6,"name":"Berlin","country":"Germany","locked":true},
    {"id":7,"name":"Lonely","country":"","flag":"🌍"}]})";

// Wi-Fi as the tests script it. The answer to a query and the change signal are separate: setting
// wifi tells nobody, and join() leaves wifi as it was, so a test can drive the start-up check and
// the joining event one at a time.
class FakeConnectivity : public orvu::ConnectivitySource {
 public:
  // An empty optional plays the query that fails, which is different from false, the known absence
  // of Wi-Fi.
  std::optional<bool> wifi = false;
  std::optional<bool> wifiNow() override { return wifi; }
  void join(bool isWifi) { emit changed(isWifi); }
};

// One emission of RootShell::notice, its arguments kept in the order the signal passes them, so
// that tests can check wording, icon, colour and duration afterwards.
struct Notice {
  QString title, subtitle, icon, color;
  int ms;
};

// Runs a real controller, inbox and shell against a local HTTP server and a scripted engine.
// Member order matters: each object is declared after the ones it is built from, so destruction in
// reverse order takes the shell down before the controller, the inbox and the connectivity it
// refers to.
class ShellTest : public ::testing::Test {
 protected:
  // The replies are registered before the controller exists, so that any request made while
  // loading finds its answer. Loading is waited for before the inbox and the shell are built,
  // which gives each test a settled start.
  ShellTest() {
    // Two links in one subscription make one key with two servers. The refresh test counts on that
    // 2 before it shrinks the list to 1.
    backend.set("/sub/abc123", 200,
                vless("203.0.113.1", "Tokyo") + "\n" + vless("203.0.113.2", "Osaka"));
    backend.set("/sub/other", 200, vless("203.0.113.3", "Other"));
    backend.set("/app/servers/abc123", 200, kSevenServers);
    // An empty inbox with nothing unread is the default, so inbox traffic brings no message into
    // tests that are about something else. The inbox test replaces this reply for its own
    // subscription.
    const std::string nothingNew = R"({"items":[],"unread":0,"show":false})";
    backend.set("/app/remind/", 200, nothingNew);
    backend.set("/app/inbox/", 200, nothingNew);
    settings = orvu::test::localSettings(web.http());
    controller = std::make_unique<VpnController>(engine, prefs, http, settings, timings());
    QCoro::waitFor(controller->loadPersisted());
    inbox = std::make_unique<orvu::InboxService>(http, settings);
    // The 8 is the number of polls that the unfinished pairing below must stop at; change one and
    // the other has to follow.
    shell =
        std::make_unique<RootShell>(*controller, *inbox, connectivity, orvu::ShellTimings{8, 10ms});
    // Notices are appended as they are emitted, so an index in the vector is also the order in
    // which the user would have seen them.
    QObject::connect(
        shell.get(), &RootShell::notice,
        [this](const QString& t, const QString& s, const QString& i, const QString& c, int ms) {
          notices.push_back({t, s, i, c, ms});
        });
  }
  virtual orvu::ControllerTimings timings() { return {}; }

  // Imports and then lets the event loop run on, because an import leaves work behind it, such as
  // reading the usage headers. Without the pause those requests and signals could land in what a
  // test counts next. A failed assertion leaves this helper but not the test that called it.
  void importKey(const std::string& text) {
    ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(QString::fromStdString(text))));
    spinFor(30ms);
  }

  // Declared before the web server, whose start-up callback already registers its routes on this
  // object, and therefore destroyed after the server that answers from it.
  orvu::test::RecordingBackend backend;
  LocalHttp web{[this](httplib::Server& s) { backend.route(s); }};
  orvu::AppSettings settings;
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  FakeConnectivity connectivity;
  std::unique_ptr<VpnController> controller;
  std::unique_ptr<orvu::InboxService> inbox;
  // The shell does not take this service; it is here for the tests that build an AppModel.
  orvu::PushService push{prefs};
  std::unique_ptr<RootShell> shell;
  std::vector<Notice> notices;
};

// A second tap on the same tab has two different effects: Servers fetches again, while tabChanged
// stays silent. The import's own requests are cleared with taken() first, so the counts below
// start from zero.
TEST_F(ShellTest, TabsFromTheBar) {
  importKey(web.http("/sub/abc123"));
  backend.taken();
  // Servers fetches the provider's list every time it is chosen.
  shell->chooseTab(RootShell::ServersTab);
  shell->chooseTab(RootShell::ServersTab);
  // The fetches run in the background and chooseTab returns before they are sent, hence waiting
  // for the count in place of reading it at once.
  EXPECT_TRUE(spinUntil([&] { return backend.countStartingWith("GET /app/servers/") == 2u; }));
  EXPECT_EQ(shell->tab(), 1);

  int changes = 0;
  QObject::connect(shell.get(), &RootShell::tabChanged, [&] { ++changes; });
  shell->chooseTab(RootShell::KeysTab);
  shell->chooseTab(RootShell::KeysTab);
  EXPECT_EQ(shell->tab(), 2);
  EXPECT_EQ(changes, 1) << "told only when the tab really changes";
  // The tabs run from 0 to 3, so 4 and -1 are the nearest values outside at either end. Both must
  // be ignored and leave tab 2 in place, not be clamped to a neighbour.
  shell->chooseTab(4);
  shell->chooseTab(-1);
  EXPECT_EQ(shell->tab(), 2) << "no such tab";
  EXPECT_EQ(backend.countStartingWith("GET /app/servers/"), 2u) << "only Servers fetches";
}

// One long session, where each link starts from the state the last one left: no key, then an
// imported key, then a connected tunnel. The steps cannot be reordered. Before several of them
// another tab is chosen, since otherwise a return to Home could not be seen.
TEST_F(ShellTest, LinksActOnTheApp) {
  // With no key a toggle only shows Home.
  shell->chooseTab(2);
  QCoro::waitFor(shell->handleLink("orvu://toggle"));
  EXPECT_EQ(shell->tab(), 0);
  EXPECT_TRUE(engine.started.empty());

  // The same scheme without the two slashes has to work too.
  QCoro::waitFor(shell->handleLink("orvu:keys"));
  EXPECT_EQ(shell->tab(), 2);

  // An import with both sub and key takes sub.
  const std::string sub = web.http("/sub/abc123");
  // Both values are links with reserved characters of their own. Percent-encoding keeps an & or ?
  // inside its value; left raw, it could end the value early and the rest would be read as another
  // parameter.
  const QString both =
      "orvu://import?sub=" + QUrl::toPercentEncoding(QString::fromStdString(sub)) +
      "&key=" + QUrl::toPercentEncoding(QString::fromStdString(vless("203.0.113.9", "K")));
  QCoro::waitFor(shell->handleLink(both));
  ASSERT_EQ(controller->keys().keys().size(), 1u);
  // rfind with position 0 is a starts-with test: the stored source must begin with the
  // subscription link but may carry more after it.
  EXPECT_EQ(controller->keys().keys()[0].source.rfind(sub, 0), 0u)
      << controller->keys().keys()[0].source;
  EXPECT_EQ(shell->tab(), 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Key imported ✓");
  EXPECT_EQ(notices[0].subtitle, "Outline + VLESS ready — tap Connect");
  EXPECT_EQ(notices[0].ms, 2600);

  // The import is recognised behind a single slash and an extra leading segment, and url is
  // accepted as a name for the value as well. The text is no key, so the user is told with an
  // error notice.
  QCoro::waitFor(shell->handleLink("orvu:/deep/import?url=nonsense"));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].title, "Could not read that key");
  EXPECT_EQ(notices[1].subtitle, "Check the key and try again");
  EXPECT_EQ(notices[1].icon, "error");
  EXPECT_EQ(notices[1].color, "#E26A4A");
  EXPECT_EQ(notices[1].ms, 3000);

  // A value that does not decode a second time is not imported and says nothing.
  QCoro::waitFor(shell->handleLink("orvu://import?sub=%25zz"));
  // Traced: %25zz decodes once to %zz, and zz is not a hexadecimal number, so the second decoding
  // fails. The count staying at 2 shows that this case ends silently, unlike the unreadable key
  // just before it.
  EXPECT_EQ(notices.size(), 2u);

  // Connect: connects once; while connected it only shows Home.
  shell->chooseTab(2);
  QCoro::waitFor(shell->handleLink("orvu://connect"));
  EXPECT_EQ(shell->tab(), 0);
  EXPECT_EQ(controller->session().status(), VpnStatus::connected);
  // The number of starts so far is taken as the baseline, so the check after the second connect
  // link asks just whether another start was added.
  const size_t starts = engine.started.size();
  shell->chooseTab(2);
  QCoro::waitFor(shell->handleLink("orvu://connect"));
  EXPECT_EQ(shell->tab(), 0);
  EXPECT_EQ(engine.started.size(), starts);

  // Toggle with a key and connected: disconnects.
  QCoro::waitFor(shell->handleLink("orvu://toggle"));
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
}

// Returning to the app polls for the pairing's result a limited number of times. Giving up is
// quiet and keeps the code, so that the next return can try again.
TEST_F(ShellTest, APairingThatNeverCompletesIsPolledEightTimes) {
  controller->provider().beginPairing();
  backend.taken();
  shell->didChangeAppLifecycleState(RootShell::Lifecycle::resumed);
  EXPECT_TRUE(spinUntil([&] { return backend.countStartingWith("GET /pair/") >= 8u; }));
  // Reaching eight is not enough: the extra time gives a ninth poll the chance to show itself
  // before the exact count is checked.
  spinFor(100ms);
  EXPECT_EQ(backend.countStartingWith("GET /pair/"), 8u);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(controller->provider().pairingCode().has_value())
      << "still pending for the next return";

  // Without a pending pairing nothing is asked.
  backend.taken();
  // A new controller on which beginPairing was not called has no code to ask about. It gets its
  // own shell, because the fixture's controller still holds the pending one.
  VpnController fresh(engine, prefs, http, settings);
  RootShell unpaired(fresh, *inbox, connectivity);
  unpaired.didChangeAppLifecycleState(RootShell::Lifecycle::resumed);
  spinFor(100ms);
  EXPECT_EQ(backend.countStartingWith("GET /pair/"), 0u);
}

// The first answer that carries a subscription ends the polling: one request is made where the
// limit would have allowed eight. The key is then imported like one from a link, with the same
// notice.
TEST_F(ShellTest, APairingThatCompletesImportsAndShowsHome) {
  controller->provider().beginPairing();
  // Leaves Home first, so that tab 0 at the end proves a move.
  shell->chooseTab(3);
  backend.set("/pair/", 200, R"({"sub":")" + web.http("/sub/other") + R"("})");
  backend.taken();
  shell->didChangeAppLifecycleState(RootShell::Lifecycle::resumed);
  EXPECT_TRUE(spinUntil([&] { return !notices.empty(); }));
  EXPECT_EQ(backend.countStartingWith("GET /pair/"), 1u);
  EXPECT_EQ(controller->keys().keys().size(), 1u);
  EXPECT_EQ(shell->tab(), 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Key imported ✓");
}

// Covers the two ways the shell learns of Wi-Fi, a query and the change signal, with the setting
// off and on. The same controller and engine serve all three shells, so the number of starts adds
// up through the test: 0, then 1, then 2, and 2 again at the end.
TEST_F(ShellTest, JoiningWifiConnectsOnlyWhenAskedTo) {
  importKey(vless("203.0.113.5", "Home"));
  // Setting off: Wi-Fi at start and joining Wi-Fi do nothing.
  connectivity.wifi = true;
  shell->initState(std::nullopt);
  spinFor(50ms);
  connectivity.join(true);
  spinFor(50ms);
  // The pauses before this check matter: a connection begun by mistake would start a little later
  // and would be missed by an immediate look.
  EXPECT_TRUE(engine.started.empty());

  // Switching the setting on does not count as joining. The next signal says that the new network
  // is not Wi-Fi, and the engine must still be idle after it.
  controller->settings().setAutoConnectWifi(true);
  connectivity.join(false);
  spinFor(50ms);
  EXPECT_TRUE(engine.started.empty()) << "not Wi-Fi";
  connectivity.join(true);
  EXPECT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::connected; }));
  EXPECT_EQ(engine.started.size(), 1u);

  // Wi-Fi found at start, with the setting on.
  QCoro::waitFor(controller->session().disconnectTunnel());
  // wifi still holds true from the beginning and no join() is sent here, so the second start can
  // come from the query at start-up and from nothing else. The tunnel was taken down first, since
  // a connected one would leave nothing to start.
  RootShell second(*controller, *inbox, connectivity);
  second.initState(std::nullopt);
  EXPECT_TRUE(spinUntil([&] { return engine.started.size() == 2; }));

  // A failing query is ignored.
  QCoro::waitFor(controller->session().disconnectTunnel());
  // With no answer to the query, a return to the app must neither connect nor fail. The setting is
  // still on and the tunnel is down, so an unknown network taken for Wi-Fi would push the count to
  // 3.
  connectivity.wifi = std::nullopt;
  RootShell third(*controller, *inbox, connectivity);
  third.didChangeAppLifecycleState(RootShell::Lifecycle::resumed);
  spinFor(50ms);
  EXPECT_EQ(engine.started.size(), 2u);
}

// A return to the app refreshes the inbox and resumes a pending pairing; quitting takes the tunnel
// down.
TEST_F(ShellTest, LifecycleQuitDisconnectsAndReturnRefreshes) {
  importKey(web.http("/sub/abc123"));
  inbox->setSubId(controller->keys().orvuSubId());
  QCoro::waitFor(controller->session().connectTunnel());
  ASSERT_EQ(controller->session().status(), VpnStatus::connected);
  backend.taken();
  // Gives the coming return something to poll for. Without a pending code it would ask only about
  // the inbox.
  controller->provider().beginPairing();
  shell->didChangeAppLifecycleState(RootShell::Lifecycle::resumed);
  EXPECT_TRUE(spinUntil([&] {
    return backend.countStartingWith("GET /app/inbox/") >= 1u &&
           backend.countStartingWith("GET /pair/") >= 1u;
  }));
  shell->didChangeAppLifecycleState(RootShell::Lifecycle::paused);
  // detach() is waited for, so the stop has reached the engine by the next line. Being paused
  // beforehand must not get in the way of that.
  QCoro::waitFor(shell->detach());
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
  EXPECT_EQ(engine.calls.back(), "stop");
}

// The screens' values: lists change only when their rows do.
class ModelTest : public ShellTest {
 protected:
  orvu::ControllerTimings timings() override {
    orvu::ControllerTimings t;
    t.uptimeTick = 20ms;
    t.livePingInterval = 1h;
    return t;
  }
};

TEST_F(ModelTest, TheSessionTickRedrawsOnlyTheStats) {
  importKey(vless("203.0.113.5", "Home") + "\n" + vless("203.0.113.6", "Work"));
  AppModel model(*controller, *inbox, push, prefs, settings);
  EXPECT_EQ(model.session().statsTime(), "—");
  QCoro::waitFor(controller->session().connectTunnel());
  // Lets the signals of connecting pass before the counters are attached. Any that arrived later
  // would be counted as redraws the traffic caused.
  spinFor(60ms);
  // Every signal a screen redraws on, except the stats row's.
  int statsSignals = 0, otherSignals = 0;
  QObject::connect(&model.session(), &orvu::SessionModel::statsChanged, [&] { ++statsSignals; });
  auto other = [&] { ++otherSignals; };
  QObject::connect(&model.session(), &orvu::SessionModel::changed, other);
  QObject::connect(&model.session(), &orvu::SessionModel::selectedServerChanged, other);
  QObject::connect(&model.keys(), &orvu::KeysModel::changed, other);
  QObject::connect(&model.keys(), &orvu::KeysModel::keyRowsChanged, other);
  QObject::connect(&model.keys(), &orvu::KeysModel::serverRowsChanged, other);
  QObject::connect(&model.panel(), &orvu::ServerPanelModel::changed, other);
  QObject::connect(&model.panel(), &orvu::ServerPanelModel::panelChanged, other);
  QObject::connect(&model.account(), &orvu::AccountModel::changed, other);
  QObject::connect(&model.inbox(), &orvu::InboxModel::unreadChanged, other);
  QObject::connect(&model.warp(), &orvu::WarpModel::changed, other);
  QObject::connect(&model.settings(), &orvu::SettingsModel::changed, other);
  // Traffic alone must move the stats row. Were it to raise one of the other signals as well,
  // whole lists would be rebuilt while the user looks at them.
  engine.sendTraffic(5 * 1024 * 1024);
  spinFor(150ms);
  EXPECT_GE(statsSignals, 1);
  EXPECT_EQ(otherSignals, 0);
  // Compared with the shared label function over the controller's own byte count, so this checks
  // that the model passes the value on and leaves the format to that function.
  EXPECT_EQ(model.session().statsData(),
            QString::fromStdString(orvu::sessionDataLabel(controller->session().sessionBytes())));
  EXPECT_EQ(model.session().status(), orvu::Vpn::Status::Connected);

  QCoro::waitFor(controller->session().disconnectTunnel());
  EXPECT_EQ(model.session().statsData(), "—");
  EXPECT_EQ(model.session().statsTime(), "—");
}

// While the fastest server is chosen automatically, no row is marked. Picking a key ends that mode
// and marks one key and one server.
TEST_F(ModelTest, RowsFollowTheSelectionAndTheAutomaticChoice) {
  importKey(vless("203.0.113.5", "Home"));
  importKey(vless("203.0.113.6", "Work"));
  AppModel model(*controller, *inbox, push, prefs, settings);
  ASSERT_EQ(model.keys().keyRows().size(), 2);
  ASSERT_TRUE(controller->keys().autoFastest());
  for (const QVariant& row : model.keys().keyRows()) EXPECT_FALSE(row.toMap()["selected"].toBool());
  for (const QVariant& row : model.keys().serverRows())
    EXPECT_FALSE(row.toMap()["selected"].toBool());

  // Rows keep the order of import, so index 1 is Work. Its id is read from the row, as a screen
  // would do.
  const QString workId = model.keys().keyRows()[1].toMap()["id"].toString();
  model.keys().selectKey(workId);
  EXPECT_TRUE(spinUntil([&] { return !controller->keys().autoFastest(); }));
  EXPECT_FALSE(model.keys().keyRows()[0].toMap()["selected"].toBool());
  EXPECT_TRUE(model.keys().keyRows()[1].toMap()["selected"].toBool());
  EXPECT_EQ(model.keys().keyRows()[1].toMap()["displayName"], "Work");
  EXPECT_EQ(model.session().selectedServer().toMap()["name"], "Work");
  // Adds up the marked rows, since a bool counts as 0 or 1. A sum of 1 rules out both no mark and
  // two marks.
  int selected = 0;
  for (const QVariant& row : model.keys().serverRows())
    selected += row.toMap()["selected"].toBool();
  EXPECT_EQ(selected, 1);

  // The argument is the id of a server, not of a key: the model finds the key that holds this
  // server and removes it whole.
  model.keys().removeKeyContaining(model.session().selectedServer().toMap()["id"].toString());
  EXPECT_EQ(model.keys().keyRows().size(), 1);
}

// Row 0 is the subscription and row 1 a plain link, in the order of import. The subscription goes
// through a good fetch, a failed one and a good one again.
TEST_F(ModelTest, AKeyWhoseRefreshFailedSaysWhenItWasLastUpdated) {
  importKey(web.http("/sub/abc123"));
  importKey(vless("203.0.113.5", "Home"));
  AppModel model(*controller, *inbox, push, prefs, settings);
  const auto label = [&](int row) {
    return model.keys().keyRows().at(row).toMap()["staleLabel"].toString();
  };
  EXPECT_EQ(label(0), "") << "the last fetch worked";

  // A failed refresh must cost the user nothing but freshness: the two servers from the last good
  // reply stay usable and the row says how old they are.
  backend.set("/sub/abc123", 502, "");
  QCoro::waitFor(controller->keys().refreshSources());
  const std::string source = controller->keys().keys()[0].source;
  const std::optional<QDateTime> when = controller->keys().freshness(source).updatedAt;
  ASSERT_TRUE(when);
  // Tests for the time within the label, not for the whole text, because words surround it. The
  // time is converted to local, as the user reads it.
  EXPECT_TRUE(label(0).contains(when->toLocalTime().toString("yyyy-MM-dd HH:mm")))
      << label(0).toStdString();
  EXPECT_EQ(label(1), "") << "a link is never fetched";
  EXPECT_EQ(controller->keys().keys()[0].servers.size(), 2u) << "the servers stay";

  // A good reply replaces the servers instead of adding to them: Osaka is missing from this one,
  // so 2 becomes 1, and the age label disappears.
  backend.set("/sub/abc123", 200, vless("203.0.113.1", "Tokyo"));
  QCoro::waitFor(controller->keys().refreshSources());
  EXPECT_EQ(label(0), "");
  EXPECT_EQ(controller->keys().keys()[0].servers.size(), 1u);
}

// Traced from the list: ids 1 and 5 are free and stay out of the groups. Tokyo and Osaka make
// Japan, Frankfurt and Berlin make Germany, and Lonely is left alone. The groups come in the order
// in which the list first names them.
TEST_F(ModelTest, ThePanelGroupsByCountry) {
  importKey(web.http("/sub/abc123"));
  QCoro::waitFor(controller->provider().fetchAppServers());
  AppModel model(*controller, *inbox, push, prefs, settings);
  EXPECT_TRUE(model.panel().showPanel());
  QStringList free;
  for (const QVariant& row : model.panel().freeServers()) free << row.toMap()["name"].toString();
  EXPECT_EQ(free, (QStringList{"Free SG", "Free TH"}));

  const QVariantList groups = model.panel().premiumGroups();
  ASSERT_EQ(groups.size(), 3);
  const QVariantMap japan = groups[0].toMap(), germany = groups[1].toMap(),
                    lonely = groups[2].toMap();
  EXPECT_EQ(japan["country"], "Japan");
  EXPECT_FALSE(japan["single"].toBool());
  // The list's current id is 4, which is Osaka, the second server of its group. That is why the
  // group is marked, names Osaka, and has the mark on its entry at index 1.
  EXPECT_TRUE(japan["hasCurrent"].toBool());
  EXPECT_EQ(japan["currentName"], "Osaka");
  EXPECT_FALSE(japan["allLocked"].toBool());
  EXPECT_EQ(germany["countLabel"], "2 servers");
  // Both German servers are locked, and a group counts as locked when that holds for each of its
  // servers. Japan has no locked one.
  EXPECT_TRUE(germany["allLocked"].toBool());
  EXPECT_FALSE(germany["hasCurrent"].toBool());
  // No country: grouped by its name, alone, so a plain row.
  EXPECT_EQ(lonely["country"], "Lonely");
  EXPECT_TRUE(lonely["single"].toBool());
  EXPECT_EQ(lonely["servers"].toList()[0].toMap()["countryLabel"], "VLESS");
  EXPECT_TRUE(japan["servers"].toList()[1].toMap()["current"].toBool());
}

// A request returns its ticket at once and the answer arrives later as a signal with that ticket.
// This lets a caller with several requests under way find its own answer, whatever the order of
// arrival.
TEST_F(ModelTest, EveryAnswerCarriesTheTicketOfItsOwnRequest) {
  AppModel model(*controller, *inbox, push, prefs, settings);
  backend.set("/sub/slow", 200,
              vless("203.0.113.5", "Slow A") + "\n" + vless("203.0.113.6", "Slow B"), 300ms);
  struct Answer {
    int ticket;
    orvu::Vpn::ImportOutcome outcome;
    int count;
  };
  std::vector<Answer> answers;
  QObject::connect(&model.keys(), &orvu::KeysModel::imported,
                   [&](int ticket, orvu::Vpn::ImportOutcome outcome, int count, const QString&) {
                     answers.push_back({ticket, outcome, count});
                   });
  // Three in flight; the first one asked is the last one answered.
  const int slow = model.keys().importFromRaw(QString::fromStdString(web.http("/sub/slow")));
  const int fast = model.keys().importFromRaw(QString::fromStdString(vless("203.0.113.7", "A")));
  const int refused = model.keys().importFromRaw(QStringLiteral("not a key"));
  // Even text that is refused without any network must not be answered inside the call, because
  // its caller would not yet know which ticket to compare with.
  EXPECT_TRUE(answers.empty()) << "no answer before its caller holds the ticket";
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 3; }, 3s));
  EXPECT_NE(slow, 0);
  EXPECT_EQ(std::set<int>({slow, fast, refused}).size(), 3u);
  // The backend holds this reply back for 300ms, so the first request is overtaken by the other
  // two. Matching answers to requests by order would go wrong here.
  EXPECT_EQ(answers.back().ticket, slow);
  for (const Answer& a : answers) {
    if (a.ticket == slow) {
      EXPECT_EQ(a.outcome, orvu::Vpn::ImportOutcome::Imported);
      EXPECT_EQ(a.count, 2);
    } else if (a.ticket == fast) {
      EXPECT_EQ(a.outcome, orvu::Vpn::ImportOutcome::Imported);
      EXPECT_EQ(a.count, 1);
    } else {
      EXPECT_EQ(a.ticket, refused);
      EXPECT_EQ(a.outcome, orvu::Vpn::ImportOutcome::KeyRefused);
      EXPECT_EQ(a.count, 0);
    }
  }

  // Answers that need no wait come on a later turn as well, each with its ticket.
  std::vector<std::pair<int, bool>> optIns;
  QObject::connect(&model.settings(), &orvu::SettingsModel::pushOptInRead,
                   [&](int ticket, bool on) { optIns.emplace_back(ticket, on); });
  std::vector<std::pair<int, bool>> launches;
  QObject::connect(&model.desktop(), &orvu::DesktopModel::linkLaunched,
                   [&](int ticket, bool opened) { launches.emplace_back(ticket, opened); });
  // Replaces the real launcher, so the test opens nothing on the machine, and decides the outcome
  // by the link: https succeeds, the other scheme fails.
  model.desktop().setLinkLauncher([](const QString& url, orvu::DesktopModel::LaunchMode) {
    return url.startsWith(QStringLiteral("https:"));
  });
  const int firstOptIn = model.settings().pushOptIn();
  push.setOptIn(false);
  const int secondOptIn = model.settings().pushOptIn();
  const int opens = model.desktop().launchLink(QStringLiteral("https://example.com/"));
  const int fails = model.desktop().launchLink(QStringLiteral("tg://nowhere"));
  EXPECT_TRUE(optIns.empty() && launches.empty());
  ASSERT_TRUE(spinUntil([&] { return optIns.size() == 2 && launches.size() == 2; }));
  EXPECT_NE(firstOptIn, secondOptIn);
  // Both reads answer false, so the ticket is what tells them apart. The answers also come in the
  // order of the calls.
  EXPECT_EQ(optIns, (std::vector<std::pair<int, bool>>{{firstOptIn, false}, {secondOptIn, false}}));
  EXPECT_EQ(launches, (std::vector<std::pair<int, bool>>{{opens, true}, {fails, false}}));
}

// The subscription's reply takes 200ms, which leaves time to destroy the model with the import
// still under way. The work belongs to the controller, so the key arrives all the same, and the
// model's signal is not sent.
TEST_F(ModelTest, AModelGoneBeforeItsAnswerSendsNone) {
  backend.set("/sub/slow", 200, vless("203.0.113.5", "Slow"), 200ms);
  auto model = std::make_unique<AppModel>(*controller, *inbox, push, prefs, settings);
  int answers = 0;
  QObject::connect(&model->keys(), &orvu::KeysModel::imported, [&] { ++answers; });
  model->keys().importFromRaw(QString::fromStdString(web.http("/sub/slow")));
  model.reset();
  // The import itself runs on to its end.
  EXPECT_TRUE(spinUntil([&] { return controller->keys().keys().size() == 1; }, 3s));
  // Waits a little past the end of the import, since an answer would be delivered just after it.
  spinFor(30ms);
  EXPECT_EQ(answers, 0);
}

// ---- the screens' outcomes and loading states ----

// Two packages of 30 days, the second the popular one.
std::string packagesNamed(const std::string& first, const std::string& second) {
  // The names are what a test sets, to recognise which reply ended up on screen. They are put into
  // the JSON unescaped, so they must not contain quotes or backslashes.
  return R"({"packages":[{"id":11,"name":")" + first +
         R"(","category":"vpn","priceMmk":5000,"gb":50,"days":30},{"id":12,"name":")" + second +
         R"(","category":"vpn","priceMmk":9000,"gb":150,"days":30,"popular":true}],)"
         R"("payAccounts":{"KBZPay":{"phone":"09123","name":"Daw Aye","note":""}}})";
}

// Follows the plans from a failed load through a retry to the user's choices, and shows how
// duration, package and the row of tiers depend on each other.
TEST_F(ModelTest, PlansThatFailedLoadAgainOnARetryAndChooseTheirDefaults) {
  importKey(web.http("/sub/abc123"));
  AppModel model(*controller, *inbox, push, prefs, settings);
  orvu::PlansModel& plans = model.plans();
  int loadingSignals = 0;
  QObject::connect(&plans, &orvu::PlansModel::loadingChanged, [&] { ++loadingSignals; });

  backend.set("/app/packages/abc123", 500, "");
  plans.load();
  EXPECT_TRUE(plans.loading());
  EXPECT_FALSE(plans.failed());
  ASSERT_TRUE(spinUntil([&] { return !plans.loading(); }, 3s));
  EXPECT_TRUE(plans.failed());
  // One signal for the start and one for the end. The flag is already set when load() returns, so
  // a screen can show its spinner without a gap.
  EXPECT_EQ(loadingSignals, 2);
  EXPECT_TRUE(plans.selectedPackage().isNull());

  backend.set("/app/packages/abc123", 200, packagesNamed("Silver", "Gold"));
  plans.load();
  EXPECT_TRUE(plans.loading());
  EXPECT_FALSE(plans.failed()) << "a retry clears the failure at once";
  ASSERT_TRUE(spinUntil([&] { return !plans.loading(); }, 3s));
  EXPECT_FALSE(plans.failed());
  ASSERT_EQ(plans.packages().size(), 2);
  // Both packages last 30 days, so the durations are listed without repeats: one entry, not two.
  EXPECT_EQ(plans.durations(), (QVariantList{qint64(30)}));
  EXPECT_EQ(plans.selectedDays(), QVariant(qint64(30)));
  // The popular package wins over the one listed first: 12 is chosen although 11 precedes it.
  EXPECT_EQ(plans.selectedPackageId(), QVariant(qint64(12))) << "the popular one";
  EXPECT_EQ(plans.selectedPackage().toMap().value("name"), "Gold");
  EXPECT_EQ(plans.tierRow().size(), 2);
  EXPECT_EQ(plans.payAccounts().value("KBZPay").toMap().value("name"), "Daw Aye");

  plans.choosePackage(11);
  EXPECT_EQ(plans.selectedPackage().toMap().value("name"), "Silver");
  // A null duration takes back the choice and all that hangs on it: the tiers become empty and no
  // package is selected.
  plans.chooseDays(QVariant::fromValue(nullptr));
  EXPECT_TRUE(plans.selectedDays().isNull());
  EXPECT_TRUE(plans.tierRow().isEmpty());
  EXPECT_TRUE(plans.selectedPackage().isNull());
  plans.chooseDays(30);
  // Package 11 was picked by hand earlier, but choosing a duration does not bring that back. It
  // selects the default anew, which is 12.
  EXPECT_EQ(plans.selectedPackageId(), QVariant(qint64(12))) << "a duration takes its default";
}

// Two races between fetches: first the subscription changes while its plans are on the way, then
// two loads of one subscription overlap. In both, the reply to the earlier request comes last and
// must be dropped.
TEST_F(ModelTest, PlansOfASubscriptionLeftDuringTheirFetchAreNeverShown) {
  importKey(web.http("/sub/other"));
  importKey(web.http("/sub/abc123"));
  ASSERT_EQ(controller->keys().orvuSubId(), "abc123");
  AppModel model(*controller, *inbox, push, prefs, settings);
  orvu::PlansModel& plans = model.plans();
  // Records the first package's name at each change. An empty list would add an empty string, so
  // the exact comparisons below also rule out a flash of no plans in between.
  QStringList shown;
  QObject::connect(&plans, &orvu::PlansModel::packagesChanged,
                   [&] { shown << plans.packages().value(0).toMap().value("name").toString(); });

  backend.set("/app/packages/abc123", {200, packagesNamed("Old", "Old"), {}, 300ms});
  backend.set("/app/packages/other", 200, packagesNamed("New", "New"));
  plans.load();
  // Nobody calls load() after this switch. The one request counted for the other subscription
  // shows that the model fetches again by itself when the selected key changes.
  for (const orvu::VpnKey& key : controller->keys().keys())
    if (key.source.find("/sub/other") != std::string::npos)
      QCoro::waitFor(controller->selectKey(key));
  ASSERT_EQ(controller->keys().orvuSubId(), "other");
  spinFor(500ms);  // past the old reply
  ASSERT_TRUE(spinUntil([&] { return !plans.loading(); }, 3s));
  EXPECT_FALSE(plans.failed());
  EXPECT_EQ(shown, QStringList{"New"});
  EXPECT_EQ(backend.count("GET /app/packages/other"), 1u);

  // A newer load wins over an older one of the same subscription, too.
  backend.set("/app/packages/other", {200, packagesNamed("Slow", "Slow"), {}, 300ms});
  plans.load();
  // Gives the first request time to reach the backend while the slow reply is still set. Otherwise
  // both requests could meet the 500 and there would be no late reply to drop.
  spinFor(20ms);
  backend.set("/app/packages/other", 500, "");
  plans.load();
  spinFor(500ms);
  EXPECT_FALSE(plans.loading());
  EXPECT_TRUE(plans.failed()) << "the latest answer stands";
  // The slow reply was a success and the newer one a failure, yet its plans are not shown. What
  // counts is which request came last, not which answer is better.
  EXPECT_EQ(shown, QStringList{"New"});
}

// Each case sends a slip to a reply of its own and expects one answer for it, with the outcome and
// the message the user will read.
TEST_F(ModelTest, ASlipsAnswerIsAnOutcomeForTheTicketThatSentIt) {
  importKey(web.http("/sub/abc123"));
  AppModel model(*controller, *inbox, push, prefs, settings);
  struct Answer {
    int ticket;
    orvu::Vpn::SlipOutcome outcome;
    QString message;
  };
  std::vector<Answer> answers;
  QObject::connect(&model.plans(), &orvu::PlansModel::slipSent,
                   [&](int ticket, orvu::Vpn::SlipOutcome outcome, const QString& message) {
                     answers.push_back({ticket, outcome, message});
                   });
  using orvu::Vpn::SlipOutcome;
  // Status and body both have to agree before a slip is accepted: ok with a 400 is refused, and so
  // is a 200 whose ok is false. A body that is not JSON is refused as well, with the network
  // message since the reply offers none.
  const struct {
    int status;
    std::string body;
    SlipOutcome outcome;
    QString message;
  } cases[] = {
      {200, R"({"ok":true})", SlipOutcome::Accepted, ""},
      {200, R"({"ok":true,"warn":true,"message":"Checked by hand"})",
       SlipOutcome::AcceptedWithWarning, "Checked by hand"},
      {400, R"({"ok":true,"message":"Wrong amount"})", SlipOutcome::Refused, "Wrong amount"},
      {200, R"({"ok":false})", SlipOutcome::Refused, ""},
      {200, "not json", SlipOutcome::Refused, "Network error — try again"},
  };
  int last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    backend.set("/app/buy-slip/abc123", c.status, c.body);
    answers.clear();
    const int ticket = model.plans().sendSlip("data:,", "KBZPay", 12);
    // last starts at 0, so the first pass also shows that a ticket is above zero. After that each
    // must be greater than the one before.
    EXPECT_GT(ticket, last) << "every slip its own ticket";
    last = ticket;
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }, 3s));
    // Leaves time for a second answer, so that the count of exactly one means something.
    spinFor(20ms);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ticket, ticket);
    EXPECT_EQ(answers[0].outcome, c.outcome);
    EXPECT_EQ(answers[0].message, c.message);
  }
}

// The outcome depends on the server's lock and on the reply's status. The name in the answer comes
// from the fetched list, so a message can name the server even when the switch did not happen.
TEST_F(ModelTest, ASwitchOnThePanelAnswersWithItsOutcome) {
  importKey(web.http("/sub/abc123"));
  QCoro::waitFor(controller->provider().fetchAppServers());
  AppModel model(*controller, *inbox, push, prefs, settings);
  std::vector<std::tuple<int, QString, orvu::Vpn::SwitchOutcome>> answers;
  QObject::connect(&model.panel(), &orvu::ServerPanelModel::switched,
                   [&](int ticket, const QString& name, orvu::Vpn::SwitchOutcome outcome) {
                     answers.emplace_back(ticket, name, outcome);
                   });
  using orvu::Vpn::SwitchOutcome;
  // The locked server is paired with a 200 on purpose: had the request been made, the switch would
  // have succeeded, so Premium can only come from the lock. For the open server the same outcome
  // needs a 403, while a 500 is a plain failure.
  const struct {
    qint64 id;
    int status;
    SwitchOutcome outcome;
  } cases[] = {
      {3, 200, SwitchOutcome::Premium},  // locked: the provider is not even asked
      {1, 403, SwitchOutcome::Premium},
      {1, 500, SwitchOutcome::Failed},
      {1, 200, SwitchOutcome::Switched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    backend.set("/app/switch/abc123", c.status, "");
    answers.clear();
    const int ticket = model.panel().switchTo(c.id);
    ASSERT_GT(ticket, 0);
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }, 3s));
    EXPECT_EQ(std::get<0>(answers[0]), ticket);
    EXPECT_EQ(std::get<1>(answers[0]), c.id == 3 ? "Frankfurt" : "Free SG");
    EXPECT_EQ(std::get<2>(answers[0]), c.outcome);
  }

  answers.clear();
  // Zero means that nothing was started and no answer will follow, so a caller must not wait for
  // one. That works because real tickets are greater than zero, as checked in the loop.
  EXPECT_EQ(model.panel().switchTo(99), 0) << "no such server";
  spinFor(50ms);
  EXPECT_TRUE(answers.empty());

  std::vector<int> refreshed;
  QObject::connect(&model.panel(), &orvu::ServerPanelModel::refreshed,
                   [&](int ticket) { refreshed.push_back(ticket); });
  const int ticket = model.panel().refresh();
  ASSERT_TRUE(spinUntil([&] { return !refreshed.empty(); }, 3s));
  EXPECT_EQ(refreshed, std::vector<int>{ticket});
}

// The badge and the list are updated separately. Any refresh moves the unread count, but the rows
// change when the user opens the inbox or pulls it, so they do not shift while being read.
TEST_F(ModelTest, TheInboxListIsReadWhenItsOpeningOrPullEnds) {
  importKey(web.http("/sub/abc123"));
  inbox->setSubId(controller->keys().orvuSubId());
  const std::string one =
      R"({"unread":1,"items":[{"id":5,"kind":"admin","lang":"en","title":"Hello","body":"A"}]})";
  const std::string two =
      R"({"unread":2,"items":[{"id":6,"kind":"admin","lang":"en","title":"Later","body":"B"},)"
      R"({"id":5,"kind":"admin","lang":"en","title":"Hello","body":"A"}]})";
  backend.set("/app/inbox/abc123", {200, one, {}, 100ms});
  backend.set("/app/inbox/abc123/read", 200, "{}");
  AppModel model(*controller, *inbox, push, prefs, settings);
  orvu::InboxModel& box = model.inbox();
  EXPECT_TRUE(box.items().isEmpty());
  // Setting the subscription may already have sent a fetch, and the reply takes 100ms. Waiting
  // past it keeps that request out of the difference measured at the end.
  spinFor(150ms);
  const size_t fetchesBefore = backend.count("GET /app/inbox/abc123");

  box.open();
  EXPECT_TRUE(box.loading());
  ASSERT_TRUE(spinUntil([&] { return !box.loading(); }, 3s));
  EXPECT_TRUE(box.hasSubId());
  ASSERT_EQ(box.items().size(), 1);
  EXPECT_EQ(box.items()[0].toMap().value("title"), "Hello");
  EXPECT_EQ(backend.count("POST /app/inbox/abc123/read"), 1u) << "opening marks read";

  // A refresh from elsewhere (the bell, a language) brings the badge, not the list.
  backend.set("/app/inbox/abc123", 200, two);
  // The backend now has two messages. The badge goes to 2 while the list stays at the one row read
  // when the inbox was opened.
  box.refresh();
  ASSERT_TRUE(spinUntil([&] { return box.unreadCount() == 2; }, 3s));
  EXPECT_EQ(box.unreadBadgeText(), "2");
  EXPECT_EQ(box.items().size(), 1);

  // The pull: one at a time, and the list after it; no marking read.
  box.reload();
  EXPECT_TRUE(box.refreshing());
  // A pull during a pull is ignored. Without that rule the total at the end would be one higher.
  box.reload();
  ASSERT_TRUE(spinUntil([&] { return !box.refreshing(); }, 3s));
  EXPECT_EQ(box.items().size(), 2);
  EXPECT_EQ(backend.count("POST /app/inbox/abc123/read"), 1u);
  // Traced: open() makes one request, refresh() the second and the two pulls together the third,
  // hence the baseline plus 3.
  EXPECT_EQ(backend.count("GET /app/inbox/abc123"), fetchesBefore + 3)
      << "open, the refresh, one pull";
}

// A key's row shows things that come with its subscription's usage, the title and whether it has
// expired, so it has to be redrawn when the usage changes and not just when the keys do.
TEST_F(ModelTest, KeyRowsFollowTheUsageOfTheirSubscription) {
  backend.set("/sub/plan", {200,
                            vless("203.0.113.4", "Plan"),
                            {{"profile-title", "base64:T3J2dSBHb2xk"}}});  // "Orvu Gold"
  AppModel model(*controller, *inbox, push, prefs, settings);
  int rowSignals = 0;
  QObject::connect(&model.keys(), &orvu::KeysModel::keyRowsChanged, [&] { ++rowSignals; });
  importKey(web.http("/sub/plan"));
  // The title comes with the usage headers, read after the import has ended.
  ASSERT_TRUE(spinUntil(
      [&] { return model.keys().keyRows().value(0).toMap()["displayName"] == "Orvu Gold"; }, 3s));
  EXPECT_FALSE(model.keys().keyRows()[0].toMap()["expired"].toBool());
  EXPECT_FALSE(model.session().keyExpired());

  // The plan ends: the server refuses the subscription.
  backend.set("/sub/plan", 403, "");
  // Starts the count again, leaving out the signals of the import and the title. What remains is
  // the one redraw for the refusal.
  rowSignals = 0;
  QCoro::waitFor(
      controller->usage().fetch(QString::fromStdString(controller->keys().keys()[0].source)));
  // A 403 on the subscription is taken as its end. The row and the session both report it, so the
  // key list and Home agree.
  EXPECT_TRUE(model.keys().keyRows()[0].toMap()["expired"].toBool());
  EXPECT_TRUE(model.session().keyExpired());
  EXPECT_EQ(rowSignals, 1);
}

TEST(SingleInstance, ASecondStartHandsItsLinkToTheFirst) {
  // The process id keeps the name apart from an installed app and from other test runs on the same
  // machine.
  const QString name = QStringLiteral("orvu_vpn-test-%1").arg(QCoreApplication::applicationPid());
  orvu::SingleInstance first(name);
  orvu::SingleInstance probe(name);
  // With nobody listening the hand-over reports false, which tells a starting program that it is
  // the first. This has to be checked before listen() is called.
  EXPECT_FALSE(probe.forwardToRunning("orvu://keys", 200)) << "nobody runs yet";
  ASSERT_TRUE(first.listen());
  QStringList received;
  QObject::connect(&first, &orvu::SingleInstance::linkReceived,
                   [&](const QString& link) { received << link; });

  // The second start blocks while it hands over, so it runs on its own thread.
  auto forward = [&](const QString& link) {
    // Written by the second thread and read here after join(), so the two do not touch it at the
    // same time.
    bool taken = false;
    std::thread second([&] {
      orvu::SingleInstance other(name);
      taken = other.forwardToRunning(link, 2000);
    });
    // The first instance receives through this thread's event loop, so the loop must run while the
    // other thread is blocked. Joining first would stop the delivery that the other thread is
    // waiting for. The size is checked before back(), which must not be called on an empty list.
    EXPECT_TRUE(spinUntil([&] { return received.size() > 0 && received.back() == link; }, 3s));
    second.join();
    return taken;
  };
  EXPECT_TRUE(forward("orvu://import?sub=abc"));
  // A start without any link is handed over too, as an empty string, so the running instance still
  // learns that it was started again.
  EXPECT_TRUE(forward(""));
  EXPECT_EQ(received, (QStringList{"orvu://import?sub=abc", ""}));
}

TEST(SingleInstance, ANameLeftByADeadInstanceIsTakenOver) {
  const QString name = QStringLiteral("orvu_vpn-stale-%1").arg(QCoreApplication::applicationPid());
  {
    // Lives until the end of this block, so the name has been in use once and nobody answers on it
    // by the time the next instance tries.
    orvu::SingleInstance gone(name);
    ASSERT_TRUE(gone.listen());
  }
  orvu::SingleInstance next(name);
  EXPECT_FALSE(next.forwardToRunning("x", 200));
  EXPECT_TRUE(next.listen());
}

// ---- the account, links, slips and message ages ----

TEST_F(ModelTest, AccountLinesFollowTheKeysAndTheSubscription) {
  // The account screen is followed through three states: no key, a plain key, and a subscription
  // with usage. The model is built once at the beginning, so each later value has to reach it
  // through updates.
  AppModel model(*controller, *inbox, push, prefs, settings);
  // No key: a guest without a plan.
  EXPECT_EQ(model.account().accountName(), "Guest");
  EXPECT_EQ(model.account().accountPlanLine(), "Orvu VPN");
  EXPECT_FALSE(model.account().hasSubInfo());
  EXPECT_EQ(model.account().subExpiryText(), "");
  EXPECT_FALSE(model.account().hasSubDaysLeft());
  EXPECT_EQ(model.keys().keyCount(), 0);

  // A plain key: its name once chosen, the product's name before.
  importKey(vless("203.0.113.5", "Home"));
  EXPECT_EQ(model.keys().keyCount(), 1);
  EXPECT_FALSE(model.account().hasSubInfo());
  EXPECT_EQ(model.account().accountPlanLine(), "Orvu VPN");
  EXPECT_EQ(model.account().subExpiryText(), "");
  // A copy, not a reference into the controller's list, so it stays valid across the wait and for
  // the comparison of names after it.
  const orvu::VpnKey plain = controller->keys().keys().front();
  QCoro::waitFor(controller->selectKey(plain));
  spinFor(20ms);
  EXPECT_EQ(model.account().accountName(), QString::fromStdString(plain.name));

  // A subscription with its usage: the plan's title, its expiry and days.
  const QDateTime expiry(QDate(2027, 3, 5), QTime(12, 0));
  // The byte counts are 2 and 10 times 1024 to the third power, which gives the labels 2.0 and 10
  // and the fraction 0.2. The expiry is noon local time in seconds since the epoch, well away from
  // midnight, so it reads as the same day.
  const std::string usage = "upload=0; download=2147483648; total=10737418240; expire=" +
                            std::to_string(expiry.toSecsSinceEpoch());
  backend.set("/sub/plan", {200,
                            vless("203.0.113.4", "Plan"),
                            {{"subscription-userinfo", usage},
                             {"profile-title", "base64:T3J2dSBHb2xk"}}});  // "Orvu Gold"
  importKey(web.http("/sub/plan"));
  for (const orvu::VpnKey& key : controller->keys().keys())
    if (key.source.find("/sub/plan") != std::string::npos)
      QCoro::waitFor(controller->selectKey(key));
  ASSERT_TRUE(spinUntil([&] { return model.account().hasSubInfo(); }, 3s));
  EXPECT_EQ(model.account().accountName(), "Orvu Gold");
  EXPECT_EQ(model.account().accountPlanLine(), "Orvu VPN · Premium");
  EXPECT_EQ(model.account().subUsedGbLabel(), "2.0");
  EXPECT_EQ(model.account().subTotalGbLabel(), "10");
  EXPECT_DOUBLE_EQ(model.account().subFraction(), 0.2);
  EXPECT_EQ(model.account().subExpiryText(), "5 Mar 2027");
  ASSERT_TRUE(model.account().hasSubDaysLeft());
  // The number of days depends on the date of the run, so it is compared with the controller's own
  // figure. The assertion just before protects the dereference of that optional.
  EXPECT_EQ(model.account().subDaysLeft(),
            int(*controller->usage().daysLeft(controller->keys().selectedKey())));
  EXPECT_EQ(model.keys().keyCount(), 2);
}

// The bot and support links join the configured base and user name. The invite is a share link
// whose two values are themselves a URL and a translated sentence, so its encoding needs the
// closest look.
TEST_F(ModelTest, LinksToTheBotSupportAndTheInviteInTheCurrentLanguage) {
  settings.telegramLinkBase = "https://t.example";
  settings.botUserName = "KeyBot";
  settings.supportUserName = "HelpDesk";
  settings.productSiteBaseUrl = "https://site.example/en";
  AppModel model(*controller, *inbox, push, prefs, settings);
  EXPECT_EQ(model.account().botLink("refer"), "https://t.example/KeyBot?start=refer");
  EXPECT_EQ(model.account().botLink("getkey"), "https://t.example/KeyBot?start=getkey");
  EXPECT_EQ(model.account().supportLink(), "https://t.example/HelpDesk");

  // The language is shared by the whole process. Resetting it before and after keeps this test
  // independent of earlier ones and stops Burmese from leaking into later ones.
  orvu::Lang::I().resetForTests();
  for (const char* lang : {"en", "my"}) {
    SCOPED_TRACE(lang);
    orvu::Lang::I().set(lang);
    const QString link = model.account().inviteLink();
    ASSERT_TRUE(link.startsWith("https://t.example/share/url?url=")) << link.toStdString();
    // Both values are encoded whole: no raw space, slash or non-ASCII letter after the "?".
    const QString query = link.mid(link.indexOf('?') + 1);
    EXPECT_FALSE(query.contains(' ') || query.contains('/')) << query.toStdString();
    // This bites with the second language, whose script is outside ASCII: a single letter left
    // unencoded has a code of 128 or more and fails here.
    for (QChar c : query) EXPECT_LT(c.unicode(), 128) << query.toStdString();
    const QStringList parts = query.split('&');
    ASSERT_EQ(parts.size(), 2);
    // The offsets skip the parameter names: 4 characters for url= and 5 for text=. Decoding must
    // give back exactly the text that went in, and the app's address is the same in both
    // languages.
    EXPECT_EQ(QUrl::fromPercentEncoding(parts[0].mid(4).toUtf8()), "https://site.example/en/app");
    EXPECT_EQ(QUrl::fromPercentEncoding(parts[1].mid(5).toUtf8()),
              orvu::Lang::I().t("account.shareText"));
  }
  orvu::Lang::I().resetForTests();
}

// A slip becomes a data URL with the complete file in base64. A path that yields no content gives
// ok as false and an empty string, so nothing partial can be sent.
TEST_F(ModelTest, ASlipIsReadWholeOrNotAtAll) {
  AppModel model(*controller, *inbox, push, prefs, settings);
  QTemporaryDir dir;
  const QByteArray bytes("\xff\xd8\xff\xe0 a slip \x00\x01\x02", 14);
  QFile file(dir.filePath("slip.jpg"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
  // Closing flushes what was written. The model opens the file by its path and would otherwise
  // risk reading less than the test wrote.
  file.close();
  QFile empty(dir.filePath("empty.png"));
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  empty.close();

  const QString expected = "data:image/jpeg;base64," + QString::fromLatin1(bytes.toBase64());
  const std::pair<QVariant, bool> cases[] = {
      {QUrl::fromLocalFile(file.fileName()), true},
      {file.fileName(), true},  // a plain path as well as a file URL
      {QUrl::fromLocalFile(dir.filePath("missing.jpg")), false},
      {QUrl::fromLocalFile(empty.fileName()), false},
      {QUrl::fromLocalFile(dir.path()), false},  // a folder
      {QString(), false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url.toString().toStdString());
    const QVariantMap slip = model.plans().readSlip(url);
    EXPECT_EQ(slip.value("ok").toBool(), ok);
    EXPECT_EQ(slip.value("dataUrl").toString(), ok ? expected : QString());
  }
}

// Recent messages get a translation key with a number, and older ones a date. The model's clock is
// fixed, so the expected texts do not depend on when the test runs.
TEST_F(ModelTest, MessageAgesAreCountedFromTheClock) {
  AppModel model(*controller, *inbox, push, prefs, settings);
  const QDateTime now(QDate(2026, 12, 15), QTime(10, 30));
  model.setClock([now] { return now; });
  // Folds both forms into one string: key=n where a key is given, and the plain text otherwise. A
  // negative argument places the message in the future.
  auto age = [&](qint64 secondsAgo) {
    const QVariantMap w = model.inbox().when(double(now.addSecs(-secondsAgo).toMSecsSinceEpoch()));
    return w.value("key").toString().isEmpty()
               ? w.value("text").toString()
               : w.value("key").toString() + "=" + w.value("values").toMap().value("n").toString();
  };
  // A message dated an hour ahead, as happens when the clocks of server and device differ, counts
  // as now and not as a negative age.
  EXPECT_EQ(age(-3600), "time.now=0");
  EXPECT_EQ(age(30), "time.now=0");
  // 90 minutes are 1.5 hours and the fraction is dropped, which leaves 1.
  EXPECT_EQ(age(90 * 60), "time.hour=1");
  EXPECT_EQ(age(3 * 86400), "time.day=3");
  // Eight days before 15 December is the 7th. At that distance the age is given as a date, where
  // three days were still counted.
  EXPECT_EQ(age(8 * 86400), "7 Dec");
}

}  // namespace
