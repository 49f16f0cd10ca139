import QtQuick
import QtQuick.Shapes

// A named icon on a 24 x 24 grid, scaled to `size`. Each icon is a filled
// part (even-odd, so inner shapes cut holes), a second filled part that may
// overlap the first, and a stroked part with round ends.
Item {
    id: root

    property string name
    property color color: "#8A93A6"
    property real size: 24

    implicitWidth: size
    implicitHeight: size
    // Multisampled on a GPU, so the curves stay smooth at the final size. The
    // software renderer antialiases by itself, and there a layer can go on
    // showing its old picture after a change made while hidden or faded out.
    // (The API is Unknown until the item is in a window.)
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
                   && GraphicsInfo.api !== GraphicsInfo.Unknown
    layer.samples: 4
    layer.smooth: true

    readonly property var glyph: glyphs[name] || ({})

    readonly property var glyphs: ({
        "power": {
            s: "M8.5 6.94 A7 7 0 1 0 15.5 6.94 M12 3.5 V11.5",
            w: 2.3
        },
        "refresh": {
            s: "M12 5 A7 7 0 1 1 5.94 8.5",
            f: "M16.6 5 L11 1 L11 9 Z"
        },
        "bell": {
            s: "M5 17.5 H19 L17.5 15.5 V10.5 A5.5 5.5 0 0 0 6.5 10.5 V15.5 Z M10 20.5 A2 2 0 0 0 14 20.5 M12 3.5 V5"
        },
        "bell_filled": {
            f: "M4.5 18 H19.5 L17.5 15.3 V10.5 A5.5 5.5 0 0 0 6.5 10.5 V15.3 Z M9.8 19.5 H14.2 A2.2 2.2 0 0 1 9.8 19.5 Z",
            s: "M12 3.3 V5"
        },
        "bell_ring": {
            f: "M5.5 18 H18.5 L17 15.5 V11 A5 5 0 0 0 7 11 V15.5 Z M9.8 19.5 H14.2 A2.2 2.2 0 0 1 9.8 19.5 Z",
            s: "M12 4 V6 M2.8 10 A9.5 9.5 0 0 1 5.2 4.6 M21.2 10 A9.5 9.5 0 0 0 18.8 4.6"
        },
        "settings": {
            f: "M19.64 9.64 L22.29 9.91 L22.29 14.09 L19.64 14.36 L19.08 15.73 L20.75 17.8 L17.8 20.75 L15.73 19.08 L14.36 19.64 L14.09 22.29 L9.91 22.29 L9.64 19.64 L8.27 19.08 L6.2 20.75 L3.25 17.8 L4.92 15.73 L4.36 14.36 L1.71 14.09 L1.71 9.91 L4.36 9.64 L4.92 8.27 L3.25 6.2 L6.2 3.25 L8.27 4.92 L9.64 4.36 L9.91 1.71 L14.09 1.71 L14.36 4.36 L15.73 4.92 L17.8 3.25 L20.75 6.2 L19.08 8.27 Z M8.8 12 A3.2 3.2 0 1 0 15.2 12 A3.2 3.2 0 1 0 8.8 12 Z"
        },
        "plus": {
            s: "M12 5 V19 M5 12 H19",
            w: 2.4
        },
        "gift": {
            s: "M3.5 7.5 H20.5 V11 H3.5 Z M5 11 V20 H19 V11 M12 7.5 V20 M12 7.5 C9 7.5 7 6 8.5 4.3 C10 3 12 5.5 12 7.5 C12 5.5 14 3 15.5 4.3 C17 6 15 7.5 12 7.5"
        },
        "key": {
            s: "M3 12 A4.5 4.5 0 1 0 12 12 A4.5 4.5 0 1 0 3 12 Z M12 12 H21 M18.5 12 V15.5 M15.5 12 V14.5"
        },
        "key_filled": {
            f: "M2.5 12 A5 5 0 1 0 12.5 12 A5 5 0 1 0 2.5 12 Z M5.9 12 A1.6 1.6 0 1 0 9.1 12 A1.6 1.6 0 1 0 5.9 12 Z",
            s: "M12 12 H21 M18.5 12 V15.5 M15.5 12 V14.5",
            w: 2.4
        },
        "bolt": {
            f: "M13.5 2.5 L5 13.5 H11 L10 21.5 L19 10 H13 Z"
        },
        "shield": {
            f: "M12 2.5 L19.5 5.5 V11 C19.5 15.5 16.5 19.5 12 21.5 C7.5 19.5 4.5 15.5 4.5 11 V5.5 Z"
        },
        "wifi": {
            s: "M3.87 10.87 A11.5 11.5 0 0 1 20.13 10.87 M6.7 13.7 A7.5 7.5 0 0 1 17.3 13.7 M9.53 16.53 A3.5 3.5 0 0 1 14.47 16.53",
            f: "M10.6 19.6 A1.4 1.4 0 1 0 13.4 19.6 A1.4 1.4 0 1 0 10.6 19.6 Z"
        },
        "cloud": {
            f: "M7 19 H17.5 A4.5 4.5 0 0 0 18 10.03 A6 6 0 0 0 6.5 9 A5 5 0 0 0 7 19 Z"
        },
        "chevron_right": {
            s: "M9.5 6 L15.5 12 L9.5 18",
            w: 2.4
        },
        "back": {
            s: "M19 12 H5.5 M11 6 L5 12 L11 18",
            w: 2.2
        },
        "check": {
            s: "M5 12.5 L10 17.5 L19 7",
            w: 2.4
        },
        "check_circle": {
            f: "M2 12 A10 10 0 1 0 22 12 A10 10 0 1 0 2 12 Z M6.2 13.12 L10.64 17.44 L17.84 9.79 A1.15 1.15 0 0 0 16.16 8.21 L10.56 14.16 L7.8 11.48 A1.15 1.15 0 0 0 6.2 13.12 Z"
        },
        "error": {
            f: "M2 12 A10 10 0 1 0 22 12 A10 10 0 1 0 2 12 Z M11 6.5 H13 V13.5 H11 Z M10.75 16.6 A1.25 1.25 0 1 0 13.25 16.6 A1.25 1.25 0 1 0 10.75 16.6 Z"
        },
        "hourglass": {
            s: "M6 3 H18 M6 21 H18 M7.5 3 V6 C7.5 9 12 10.5 12 12 C12 13.5 7.5 15 7.5 18 V21 M16.5 3 V6 C16.5 9 12 10.5 12 12 C12 13.5 16.5 15 16.5 18 V21",
            f: "M9 19.8 C9 17.8 12 16.2 12 16.2 C12 16.2 15 17.8 15 19.8 Z M9.5 6.5 H14.5 C14 8 12 9.5 12 9.5 C12 9.5 10 8 9.5 6.5 Z"
        },
        "rocket": {
            f: "M12 2 C15.5 4.5 16.5 8.5 16 13 L14.5 16 H9.5 L8 13 C7.5 8.5 8.5 4.5 12 2 Z M10.2 9 A1.8 1.8 0 1 0 13.8 9 A1.8 1.8 0 1 0 10.2 9 Z",
            g: "M7.6 12.2 L4.8 15.3 V18.6 L8.9 16.4 Z M16.4 12.2 L19.2 15.3 V18.6 L15.1 16.4 Z M10.3 17.4 H13.7 L12 21.6 Z"
        },
        "send": {
            f: "M3.5 3.8 L21 12 L3.5 20.2 L5.6 13.1 L13 12 L5.6 10.9 Z"
        },
        "paste": {
            s: "M8 4.5 H6.5 A1.5 1.5 0 0 0 5 6 V19.5 A1.5 1.5 0 0 0 6.5 21 H17.5 A1.5 1.5 0 0 0 19 19.5 V6 A1.5 1.5 0 0 0 17.5 4.5 H16 M8.5 11.5 H15.5 M8.5 15.5 H13.5",
            f: "M9 2.5 H15 V6.8 H9 Z"
        },
        "globe": {
            s: "M3 12 A9 9 0 1 0 21 12 A9 9 0 1 0 3 12 Z M12 3 C8.3 6.5 8.3 17.5 12 21 C15.7 17.5 15.7 6.5 12 3 M3.5 12 H20.5 M5 7.8 H19 M5 16.2 H19",
            w: 1.7
        },
        "lock": {
            f: "M4.5 10.5 H19.5 V21 H4.5 Z M10.5 14.8 A1.5 1.5 0 1 0 13.5 14.8 A1.5 1.5 0 1 0 10.5 14.8 Z",
            s: "M8 10.5 V7.5 A4 4 0 0 1 16 7.5 V10.5"
        },
        "arrow_up": {
            s: "M12 19 V5.5 M6 11 L12 5 L18 11",
            w: 2.2
        },
        "arrow_down": {
            s: "M12 5 V18.5 M6 13 L12 19 L18 13",
            w: 2.2
        },
        "premium": {
            f: "M3.2 7.5 L8 11.8 L12 4.5 L16 11.8 L20.8 7.5 L19 17.5 H5 Z M5 19.2 H19 V21 H5 Z"
        },
        "home": {
            s: "M4 10.5 L12 4 L20 10.5 V19.5 A1 1 0 0 1 19 20.5 H15 V14.5 H9 V20.5 H5 A1 1 0 0 1 4 19.5 Z"
        },
        "home_filled": {
            f: "M3.5 10.4 L12 3.5 L20.5 10.4 V20 A1 1 0 0 1 19.5 21 H14.8 V15 H9.2 V21 H4.5 A1 1 0 0 1 3.5 20 Z"
        },
        "servers": {
            s: "M4 4.5 H20 V10.5 H4 Z M4 13.5 H20 V19.5 H4 Z",
            f: "M6.4 7.5 A1.1 1.1 0 1 0 8.6 7.5 A1.1 1.1 0 1 0 6.4 7.5 Z M6.4 16.5 A1.1 1.1 0 1 0 8.6 16.5 A1.1 1.1 0 1 0 6.4 16.5 Z"
        },
        "servers_filled": {
            f: "M3 3.5 H21 V11 H3 Z M3 13 H21 V20.5 H3 Z M6.4 7.25 A1.1 1.1 0 1 0 8.6 7.25 A1.1 1.1 0 1 0 6.4 7.25 Z M6.4 16.75 A1.1 1.1 0 1 0 8.6 16.75 A1.1 1.1 0 1 0 6.4 16.75 Z"
        },
        "person": {
            s: "M8.2 7.8 A3.8 3.8 0 1 0 15.8 7.8 A3.8 3.8 0 1 0 8.2 7.8 Z M4.5 20.5 C4.5 16 8 13.5 12 13.5 C16 13.5 19.5 16 19.5 20.5 Z"
        },
        "person_filled": {
            f: "M7.7 7.8 A4.3 4.3 0 1 0 16.3 7.8 A4.3 4.3 0 1 0 7.7 7.8 Z M4 21 C4 16 7.8 13.3 12 13.3 C16.2 13.3 20 16 20 21 Z"
        },
        "shuffle": {
            s: "M3 7 H6.5 C11 7 13 17 17.5 17 H20.5 M3 17 H6.5 C8.2 17 9.4 15.7 10.4 14 M13.6 10 C14.6 8.3 15.8 7 17.5 7 H20.5 M18 4.5 L20.5 7 L18 9.5 M18 14.5 L20.5 17 L18 19.5"
        },
        "route": {
            s: "M8.5 19 H14.5 A3.5 3.5 0 0 0 14.5 12 H9.5 A3.5 3.5 0 0 1 9.5 5 H16",
            f: "M3.5 19 A2.5 2.5 0 1 0 8.5 19 A2.5 2.5 0 1 0 3.5 19 Z M16 5 A2.5 2.5 0 1 0 21 5 A2.5 2.5 0 1 0 16 5 Z"
        },
        "dns": {
            f: "M5 3 H19 A1.5 1.5 0 0 1 20.5 4.5 V12 A1.5 1.5 0 0 1 19 13.5 H5 A1.5 1.5 0 0 1 3.5 12 V4.5 A1.5 1.5 0 0 1 5 3 Z M6.2 8.25 A1.3 1.3 0 1 0 8.8 8.25 A1.3 1.3 0 1 0 6.2 8.25 Z M10.8 7.4 H17.5 V9.1 H10.8 Z M9.5 19.5 A2.5 2.5 0 1 0 14.5 19.5 A2.5 2.5 0 1 0 9.5 19.5 Z",
            s: "M12 13.5 V17 M3.5 19.5 H9.5 M14.5 19.5 H20.5"
        },
        "support_agent": {
            s: "M8.5 10 A3.5 3.5 0 1 0 15.5 10 A3.5 3.5 0 1 0 8.5 10 Z M5 10.5 V10 A7 7 0 0 1 19 10 V10.5 M19.1 13.5 V13.8 A2.2 2.2 0 0 1 16.9 16 H14.5 M5.5 21.5 A6.5 4 0 0 1 18.5 21.5",
            f: "M3.5 9 H6.3 V13.5 H3.5 Z M17.7 9 H20.5 V13.5 H17.7 Z"
        },
        "robot": {
            f: "M6 8 H18 A1.5 1.5 0 0 1 19.5 9.5 V17.5 A1.5 1.5 0 0 1 18 19 H6 A1.5 1.5 0 0 1 4.5 17.5 V9.5 A1.5 1.5 0 0 1 6 8 Z M7.6 12.5 A1.6 1.6 0 1 0 10.8 12.5 A1.6 1.6 0 1 0 7.6 12.5 Z M13.2 12.5 A1.6 1.6 0 1 0 16.4 12.5 A1.6 1.6 0 1 0 13.2 12.5 Z M9.2 15.6 H14.8 V16.9 H9.2 Z",
            g: "M10.6 3.5 A1.4 1.4 0 1 0 13.4 3.5 A1.4 1.4 0 1 0 10.6 3.5 Z M2 11.5 H4.5 V15.5 H2 Z M19.5 11.5 H22 V15.5 H19.5 Z",
            s: "M12 8 V4.5"
        },
        "info": {
            f: "M2 12 A10 10 0 1 0 22 12 A10 10 0 1 0 2 12 Z M11 10.5 H13 V17.5 H11 Z M10.75 7.4 A1.25 1.25 0 1 0 13.25 7.4 A1.25 1.25 0 1 0 10.75 7.4 Z"
        },
        "block": {
            s: "M3 12 A9 9 0 1 0 21 12 A9 9 0 1 0 3 12 Z M5.64 5.64 L18.36 18.36"
        },
        "calendar": {
            s: "M5.5 5.5 H18.5 A1.5 1.5 0 0 1 20 7 V19 A1.5 1.5 0 0 1 18.5 20.5 H5.5 A1.5 1.5 0 0 1 4 19 V7 A1.5 1.5 0 0 1 5.5 5.5 Z M4 10 H20 M8.5 3 V7 M15.5 3 V7",
            f: "M7.2 12.7 H8.8 V14.3 H7.2 Z M11.2 12.7 H12.8 V14.3 H11.2 Z M15.2 12.7 H16.8 V14.3 H15.2 Z M7.2 16.2 H8.8 V17.8 H7.2 Z M11.2 16.2 H12.8 V17.8 H11.2 Z"
        },
        "calendar_cross": {
            s: "M5.5 5.5 H18.5 A1.5 1.5 0 0 1 20 7 V19 A1.5 1.5 0 0 1 18.5 20.5 H5.5 A1.5 1.5 0 0 1 4 19 V7 A1.5 1.5 0 0 1 5.5 5.5 Z M4 10 H20 M8.5 3 V7 M15.5 3 V7 M9.7 12.7 L14.3 17.3 M14.3 12.7 L9.7 17.3"
        },
        "data_usage": {
            s: "M14.5 3.88 A8.5 8.5 0 1 1 3.88 14.5 M3.88 9.5 A8.5 8.5 0 0 1 9.5 3.88",
            w: 2.6
        },
        "megaphone": {
            f: "M3.5 9 H7.5 L16.5 4.5 V19.5 L7.5 15 H3.5 A1 1 0 0 1 2.5 14 V10 A1 1 0 0 1 3.5 9 Z",
            g: "M6 15 H9.5 L11 20.5 H8 Z",
            s: "M19.8 9.5 V14.5"
        },
        "open_in_new": {
            s: "M11 4.5 H6 A1.5 1.5 0 0 0 4.5 6 V18 A1.5 1.5 0 0 0 6 19.5 H18 A1.5 1.5 0 0 0 19.5 18 V13 M14 4 H20 V10 M20 4 L11.5 12.5"
        },
        "copy": {
            s: "M9 8 H18.5 A1.5 1.5 0 0 1 20 9.5 V19.5 A1.5 1.5 0 0 1 18.5 21 H9 A1.5 1.5 0 0 1 7.5 19.5 V9.5 A1.5 1.5 0 0 1 9 8 Z M4 16 V4.5 A1.5 1.5 0 0 1 5.5 3 H15"
        },
        "photo": {
            s: "M5.5 4 H18.5 A1.5 1.5 0 0 1 20 5.5 V18.5 A1.5 1.5 0 0 1 18.5 20 H5.5 A1.5 1.5 0 0 1 4 18.5 V5.5 A1.5 1.5 0 0 1 5.5 4 Z",
            f: "M6.8 17.3 L10 12.6 L12.6 15.6 L14.6 13.2 L17.3 17.3 Z M13.6 8.6 A1.5 1.5 0 1 0 16.6 8.6 A1.5 1.5 0 1 0 13.6 8.6 Z"
        },
        "share": {
            f: "M15.2 5 A2.8 2.8 0 1 0 20.8 5 A2.8 2.8 0 1 0 15.2 5 Z M3.2 12 A2.8 2.8 0 1 0 8.8 12 A2.8 2.8 0 1 0 3.2 12 Z M15.2 19 A2.8 2.8 0 1 0 20.8 19 A2.8 2.8 0 1 0 15.2 19 Z",
            s: "M8.4 10.6 L15.6 6.4 M8.4 13.4 L15.6 17.6"
        },
        "add_circle": {
            f: "M2 12 A10 10 0 1 0 22 12 A10 10 0 1 0 2 12 Z M10.8 6.5 H13.2 V10.8 H17.5 V13.2 H13.2 V17.5 H10.8 V13.2 H6.5 V10.8 H10.8 Z"
        },
        "check_small": {
            s: "M7.5 12.5 L10.5 15.5 L16.5 9",
            w: 2.4
        }
    })

    Shape {
        width: 24
        height: 24
        scale: root.size / 24
        transformOrigin: Item.TopLeft

        ShapePath {
            fillColor: root.color
            fillRule: ShapePath.OddEvenFill
            // A hairline of the same colour softens the corners of filled shapes.
            strokeColor: root.glyph.f ? root.color : "transparent"
            strokeWidth: 0.8
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.glyph.f || "" }
        }
        ShapePath {
            fillColor: root.color
            fillRule: ShapePath.OddEvenFill
            strokeColor: root.glyph.g ? root.color : "transparent"
            strokeWidth: 0.8
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.glyph.g || "" }
        }
        ShapePath {
            fillColor: "transparent"
            strokeColor: root.glyph.s ? root.color : "transparent"
            strokeWidth: root.glyph.w || 2
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.glyph.s || "" }
        }
    }
}
