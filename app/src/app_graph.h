// The app's one composition root: the objects below the screens
// (ControllerGraph), the screen objects and the shell over them, from what
// differs between the programs that build it (the app, the showcase, the
// benchmarks). Each program still decides its own start: fonts, language,
// loading the stored state, the window.
#pragma once

#include <memory>

#include "controller_graph.h"
#include "ui/app_model.h"
#include "ui/root_shell.h"

namespace orvu {

class AppGraph {
 public:
  struct Parts {
    Preferences& prefs;
    AppSettings settings;
    // None: the service's own engine, its traffic total kept in `prefs`.
    std::unique_ptr<ConnectionEngine> engine = nullptr;
    // None: the system's network information.
    std::unique_ptr<ConnectivitySource> connectivity = nullptr;
    ControllerTimings timings = {};
  };

  explicit AppGraph(Parts parts);
  ~AppGraph();
  AppGraph(const AppGraph&) = delete;
  AppGraph& operator=(const AppGraph&) = delete;

  Preferences& prefs() { return m_core.prefs(); }
  const AppSettings& settings() const { return m_core.settings(); }
  HttpClient& http() { return m_core.http(); }
  PushService& push() { return m_core.push(); }
  InboxService& inbox() { return m_core.inbox(); }
  ConnectionEngine& engine() { return m_core.engine(); }
  VpnController& controller() { return m_core.controller(); }
  AppModel& model() { return m_model; }
  RootShell& shell() { return m_shell; }

  // Hands the screen objects to QML; before the window loads.
  void provideToQml();

 private:
  ControllerGraph m_core;
  AppModel m_model;
  std::unique_ptr<ConnectivitySource> m_connectivity;
  RootShell m_shell;
};

}  // namespace orvu
