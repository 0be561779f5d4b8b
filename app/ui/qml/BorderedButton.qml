import QtQuick
import QtQuick.Controls.Basic
import VudedareZOR

// The window's standard push button in the dark scheme: a translucent fill with a hairline.
Button {
    id: control

    font.pixelSize: Theme.body
    leftPadding: 12
    rightPadding: 12
    topPadding: 5
    bottomPadding: 5
    Accessible.name: text

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.primaryText
        opacity: control.enabled ? 1.0 : 0.4
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 6
        color: Qt.rgba(1, 1, 1, !control.enabled ? 0.04 : (control.down ? 0.16 : 0.1))
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
        FocusRing {
            shown: control.visualFocus
            baseRadius: 6
        }
    }
}
