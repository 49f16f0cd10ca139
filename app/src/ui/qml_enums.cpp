/*
 * Converts the app's own enums to the ones QML sees, and protocol and WARP mode back again. Most
 * go name by name, with a resting value for anything unmatched; failure kinds are cast by number.
 */
#include "ui/qml_enums.h"

namespace orvu::Vpn {

Status toQml(VpnStatus status) {
  // Without a default label the compiler can warn about a new status that has no case here.
  switch (status) {
    case VpnStatus::connecting:
      return Status::Connecting;
    case VpnStatus::connected:
      return Status::Connected;
    case VpnStatus::error:
      return Status::Error;
    case VpnStatus::disconnected:
      break;
  }
  return Status::Disconnected;
}

FailureKind toQml(ConnectError kind) {
  // The cast needs equal numbering. These asserts pin two points, 15 and 22, so an enumerator
  // inserted before them on one side stops the build; the order in between must be kept in step by
  // hand.
  static_assert(static_cast<int>(FailureKind::ServiceFailed) ==
                static_cast<int>(ConnectError::serviceFailed));
  static_assert(static_cast<int>(FailureKind::TransportUnsupported) ==
                static_cast<int>(kLastConnectError));
  return static_cast<FailureKind>(static_cast<int>(kind));
}

Protocol toQml(VpnProtocol protocol) {
  return protocol == VpnProtocol::outline ? Protocol::Outline : Protocol::Vless;
}

VpnProtocol fromQml(Protocol protocol) {
  return protocol == Protocol::Outline ? VpnProtocol::outline : VpnProtocol::vless;
}

Warp toQml(WarpMode mode) {
  switch (mode) {
    case WarpMode::full:
      return Warp::Full;
    case WarpMode::detour:
      return Warp::Detour;
    case WarpMode::off:
      break;
  }
  return Warp::Off;
}

WarpMode fromQml(Warp mode) {
  switch (mode) {
    case Warp::Full:
      return WarpMode::full;
    case Warp::Detour:
      return WarpMode::detour;
    case Warp::Off:
      break;
  }
  return WarpMode::off;
}

SwitchOutcome toQml(SwitchResult result) {
  switch (result) {
    case SwitchResult::ok:
      return SwitchOutcome::Switched;
    case SwitchResult::premium:
      return SwitchOutcome::Premium;
    case SwitchResult::error:
      break;
  }
  return SwitchOutcome::Failed;
}

}  // namespace orvu::Vpn
