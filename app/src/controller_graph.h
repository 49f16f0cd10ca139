// The app's objects below its screens, built and wired in one place: the HTTP
// client, the push and inbox services, the engine and the controller.
// AppGraph puts the screens on top of it; headless programs use it alone.
// Everything that differs between the programs comes in through Parts.
#pragma once

#include <memory>

#include "controllers/controller_timings.h"
#include "controllers/vpn_controller.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/inbox_service.h"
#include "services/push_service.h"
#include "services/service_engine.h"

namespace orvu {

class ControllerGraph {
 public:
  struct Parts {
    Preferences& prefs;
    AppSettings settings;
    // None: the service's own engine, its traffic total kept in `prefs`.
    std::unique_ptr<ConnectionEngine> engine = nullptr;
    // None: a client of the graph's own.
    HttpClient* http = nullptr;
    ControllerTimings timings = {};
  };

  explicit ControllerGraph(Parts parts);
  ~ControllerGraph();
  ControllerGraph(const ControllerGraph&) = delete;
  ControllerGraph& operator=(const ControllerGraph&) = delete;

  Preferences& prefs() { return m_prefs; }
  const AppSettings& settings() const { return m_settings; }
  HttpClient& http() { return *m_http; }
  PushService& push() { return m_push; }
  InboxService& inbox() { return m_inbox; }
  ConnectionEngine& engine() { return *m_engine; }
  VpnController& controller() { return m_controller; }

 private:
  Preferences& m_prefs;
  const AppSettings m_settings;
  std::unique_ptr<HttpClient> m_ownHttp;
  HttpClient* m_http;
  // Before the controller, whose notifications reach them, so they outlive it.
  PushService m_push;
  InboxService m_inbox;
  std::unique_ptr<ConnectionEngine> m_engine;
  VpnController m_controller;
};

}  // namespace orvu
