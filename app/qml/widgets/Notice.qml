pragma Singleton
import QtQuick

// The app's one style of short notice; the window's OrvuSnackHost shows it.
QtObject {
    // Set by the app's root once its snack host exists.
    property var host: null

    function show(title, opts) {
        if (!host) {
            console.warn("Notice.show before a host is set:", title);
            return;
        }
        host.show(title, opts || {});
    }

    // A plain bar with text only, for pages whose messages are not the app's notice style.
    function bar(text) {
        if (!host) {
            console.warn("Notice.bar before a host is set:", text);
            return;
        }
        host.bar(text);
    }
}
