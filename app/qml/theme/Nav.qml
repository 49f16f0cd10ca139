pragma Singleton
import QtQuick

// The root stack, reachable from every screen; the shell sets `host`.
QtObject {
    property var host: null

    function push(name, props, onClosed) {
        if (host)
            host.pushScreen(name, props === undefined ? {} : props, onClosed)
    }
    function pop() {
        return host ? host.popScreen() : false
    }
}
