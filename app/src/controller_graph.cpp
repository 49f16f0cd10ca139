/*
 * Fills in the engine and HTTP client the caller left out and builds the controller on them. After
 * that, each change of the keys passes the current subscription id to push and inbox.
 */
#include "controller_graph.h"

namespace orvu {

namespace {

std::unique_ptr<ConnectionEngine> engineOrService(std::unique_ptr<ConnectionEngine> given,
                                                  Preferences& prefs) {
  if (given) return given;
  return std::make_unique<ServiceEngine>(TrafficTotal(prefs));
}

// Null when the caller lends a client: the graph then only points at it and never deletes it.
std::unique_ptr<HttpClient> clientUnlessGiven(HttpClient* given) {
  return given ? nullptr : std::make_unique<HttpClient>();
}

}  // namespace

ControllerGraph::ControllerGraph(Parts parts)
    : m_prefs(parts.prefs),
      m_settings(std::move(parts.settings)),
      m_ownHttp(clientUnlessGiven(parts.http)),
      m_http(parts.http ? parts.http : m_ownHttp.get()),
      m_push(m_prefs),
      m_inbox(*m_http, m_settings),
      m_engine(engineOrService(std::move(parts.engine), m_prefs)),
      m_controller(*m_engine, m_prefs, *m_http, m_settings, std::move(parts.timings)) {
  // The selected key's subscription id, for both of the services that use it.
  QObject::connect(&m_controller.keys(), &KeysController::changed, &m_controller, [this] {
    // No value when no key is left or its source has no id after /sub/; both services get that
    // too.
    const std::optional<QString> subId = m_controller.keys().orvuSubId();
    m_push.updateSubId(subId);
    m_inbox.setSubId(subId);
  });
}

ControllerGraph::~ControllerGraph() = default;

}  // namespace orvu
