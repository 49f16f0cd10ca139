import QtQuick
import OrvuNative

Item {
    property string data: Session.statsDta
}
