/*
 * Builds the core graph first, then the screen model and the shell from its parts, and hands those
 * two to QML on request.
 */
#include "app_graph.h"

#include "ui/app_window.h"

namespace orvu {

namespace {

std::unique_ptr<ConnectivitySource> connectivityOrSystem(
    std::unique_ptr<ConnectivitySource> given) {
  if (given) return given;
  return std::make_unique<QtConnectivity>();
}

}  // namespace

// The shell is built from *m_connectivity, so that member must stay declared, and so filled,
// before m_shell.
AppGraph::AppGraph(Parts parts)
    : m_core({.prefs = parts.prefs,
              .settings = std::move(parts.settings),
              .engine = std::move(parts.engine),
              .timings = std::move(parts.timings)}),
      m_model(m_core.controller(), m_core.inbox(), m_core.push(), m_core.prefs(),
              m_core.settings()),
      m_connectivity(connectivityOrSystem(std::move(parts.connectivity))),
      m_shell(m_core.controller(), m_core.inbox(), *m_connectivity) {}

AppGraph::~AppGraph() = default;

void AppGraph::provideToQml() { provideNativeObjects(m_model, m_shell); }

}  // namespace orvu
