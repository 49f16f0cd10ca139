// `orvu_vpn_showcase --screenshot DIR`: every screen in each of its main
// states, rendered offscreen into PNG files. The real controller and screens run
// against a scripted engine and a loopback server that plays the provider, so
// a reviewer sees every screen with no service and no network.
#pragma once

#include <QString>

namespace orvu {

// 0 when every state was rendered and saved; messages go to stderr.
int runShowcase(const QString& dir, const QString& lang);

}  // namespace orvu
