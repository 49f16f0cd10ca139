import QtQuick
import OrvuNative

// Binds the way the screens do; the linter must accept it.
Item {
    property string data: Session.statsData
    property bool live: Session.status === Vpn.Connected
    property bool detour: Warp.mode === Vpn.Detour
    property int rows: VpnKeys.keyRows.length
}
