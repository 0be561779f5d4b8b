import QtQuick
import QtQuick.Controls.Basic
import VudedareZOR
import VudedareZOR.Bridge

// The filled button of each screen's primary action. The enabled state is judged before the
// pressed state, so a disabled button never shows the pressed fill.
Button {
    id: control

    // The label's own frame: a fixed width (0: as wide as its text) and extra vertical padding.
    property real labelWidth: 0
    property real labelVerticalPadding: 0
    property bool fillsWidth: false

    font.weight: Font.DemiBold
    font.pixelSize: Theme.body
    leftPadding: 14
    rightPadding: 14
    topPadding: 7 + labelVerticalPadding
    bottomPadding: 7 + labelVerticalPadding
    opacity: enabled ? 1.0 : 0.55
    Accessible.name: text

    contentItem: Item {
        implicitWidth: control.labelWidth > 0 ? control.labelWidth : label.implicitWidth
        implicitHeight: label.implicitHeight
        Text {
            id: label
            anchors.fill: parent
            text: control.text
            font: control.font
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    background: Rectangle {
        radius: 9
        color: Theme.withAlpha(Theme.accent,
                               !control.enabled ? 0.25 : (control.down ? 0.65 : 0.9))
        FocusRing {
            shown: control.visualFocus
            baseRadius: 9
        }
    }
}
