// The states the screens branch on, as QML enums: a misspelled state is then
// an unknown name to qmllint instead of a comparison that is never true.
#pragma once

#include <QtQml/qqml.h>

#include <QObject>

#include "controllers/provider_controller.h"
#include "core/connect_error.h"
#include "core/vpn_models.h"
#include "core/warp_xray.h"

namespace orvu::Vpn {
Q_NAMESPACE
QML_ELEMENT

enum class Status { Disconnected, Connecting, Connected, Error };
Q_ENUM_NS(Status)

// orvu::ConnectError, value for value.
enum class FailureKind {
  None,
  ServiceNotRunning,
  AccessDenied,
  NotOurService,
  CoreMissing,
  Tun2socksMissing,
  CoreExited,
  CoreNeverAccepted,
  AdapterNoAddress,
  LeakFound,
  TunnelDied,
  ConfigRefused,
  LinkInvalid,
  ServerUnresolved,
  TimedOut,
  ServiceFailed,
  PortInUse,
  ServerAddressRefused,
  KillSwitchFailed,
  DnsGuardFailed,
  WarpFailed,
  NoServerAnswers,
  TransportUnsupported,
};
Q_ENUM_NS(FailureKind)

enum class Protocol { Vless, Outline };
Q_ENUM_NS(Protocol)

enum class Warp { Off, Full, Detour };
Q_ENUM_NS(Warp)

// How asking the provider for another of its servers ended.
enum class SwitchOutcome { Switched, Premium, Failed };
Q_ENUM_NS(SwitchOutcome)

// How sending a payment slip ended: taken (perhaps with a warning) or not.
enum class SlipOutcome { Accepted, AcceptedWithWarning, Refused };
Q_ENUM_NS(SlipOutcome)

// How adding a key the user pasted ended. A plugin refusal is told apart: the
// user can ask for another kind of key.
enum class ImportOutcome { Imported, ImportedExpired, KeyRefused, PluginRefused };
Q_ENUM_NS(ImportOutcome)

Status toQml(VpnStatus status);
FailureKind toQml(ConnectError kind);
Protocol toQml(VpnProtocol protocol);
VpnProtocol fromQml(Protocol protocol);
Warp toQml(WarpMode mode);
WarpMode fromQml(Warp mode);
SwitchOutcome toQml(SwitchResult result);

}  // namespace orvu::Vpn
