pragma Singleton
import QtQuick
import OrvuNative

// Texts by key in the current language. Reading languageCode here makes every
// binding that translates follow a change of language.
QtObject {
    function t(key, values) {
        void Lang.languageCode
        return Lang.t(key, values === undefined ? {} : values)
    }
}
