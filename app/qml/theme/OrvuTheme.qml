pragma Singleton
import QtQuick

// The app's one palette: every colour a screen paints comes from here.
QtObject {
    readonly property color bg: "#0B0E14"
    readonly property color card: "#161B26"
    readonly property color line: "#262D3B"
    readonly property color noticeBg: "#1D2330"
    readonly property color powerOuter: "#141A26"
    readonly property color text: "#F0F3F8"
    readonly property color muted: "#8A93A6"
    readonly property color violet: "#8B5CF6"
    readonly property color violetDark: "#6D3BE0"
    readonly property color green: "#1EC9A0"
    readonly property color amber: "#E0A93B"
    readonly property color red: "#E26A4A"
    readonly property color planEnded: "#F06060"
    readonly property color darkGreen: "#04241B"
    readonly property color blue: "#3A8FFF"
    readonly property color blueLight: "#8FBAFF"
    readonly property color bluePill: "#16305C"
    readonly property color globeBlue: "#3B82F6"
    readonly property color renewFill: "#2A2213"
    readonly property color endedFill: "#2A1616"
    readonly property color autoFill: "#111F16"
    readonly property color autoBorder: "#2F7D51"
    readonly property color optionFill: "#111A2E"
    readonly property color white: "#FFFFFF"
    readonly property color black: "#000000"

    readonly property real radiusCard: 14
    readonly property real cardBorderWidth: 1
    // The one family; Burmese text reaches Noto Sans Myanmar through the
    // substitution the app installs for it, in either language.
    readonly property string fontFamily: "Inter"

    // The type scale, in logical pixels: every text size a screen uses.
    readonly property int textBadge: 10     // the count on the bell
    readonly property int textTag: 11       // tags and small badges
    readonly property int textCaption: 12   // section labels, footnotes
    readonly property int textSmall: 13     // second lines, hints
    readonly property real textNotice: 13.5 // a notice's title
    readonly property int textBody: 14
    readonly property int textRow: 15       // row titles, buttons
    readonly property int textSubtitle: 16
    readonly property int textFigure: 17    // figures on a card
    readonly property int textTitle: 18     // sheets and dialogs
    readonly property int textBrand: 19
    readonly property int textHeading: 20   // a pushed screen's title
    readonly property int textEmptyTitle: 21
    readonly property int textTabTitle: 22  // a tab screen's title
    readonly property int textHero: 24
    readonly property int textTier: 26
    readonly property int textPrice: 28

    // The accent gradient runs from the top left to the bottom right.
    readonly property color gradientStart: violet
    readonly property color gradientEnd: violetDark

    // Font sizes are logical pixels; pointSize keeps the fractional ones (13.5) exact.
    function pt(px) {
        return px * 0.75;
    }

    // `c` with its alpha set to `alpha`: the translucent fills and borders.
    function tint(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, alpha);
    }

    // A rounded rectangle as SVG path data, for Shape fills such as the accent gradient.
    function roundedRectPath(w, h, r) {
        const rr = Math.max(0, Math.min(r, w / 2, h / 2));
        return "M " + rr + " 0 H " + (w - rr) + " A " + rr + " " + rr + " 0 0 1 " + w + " " + rr
            + " V " + (h - rr) + " A " + rr + " " + rr + " 0 0 1 " + (w - rr) + " " + h
            + " H " + rr + " A " + rr + " " + rr + " 0 0 1 0 " + (h - rr)
            + " V " + rr + " A " + rr + " " + rr + " 0 0 1 " + rr + " 0 Z";
    }
}
