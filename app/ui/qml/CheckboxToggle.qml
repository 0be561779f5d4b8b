import QtQuick
import QtQuick.Controls.Basic
import VudedareZOR

// A checkbox with its title, tinted with the accent colour when on.
CheckBox {
    id: control

    font.pixelSize: Theme.caption
    spacing: 6
    padding: 0
    Accessible.name: text

    indicator: Rectangle {
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 14
        implicitHeight: 14
        radius: 3
        color: control.checked ? Theme.accent : Qt.rgba(1, 1, 1, 0.08)
        border.width: 1
        border.color: control.checked ? Theme.accent : Qt.rgba(1, 1, 1, 0.3)
        opacity: control.enabled ? 1.0 : 0.45
        Symbol {
            anchors.centerIn: parent
            visible: control.checked
            name: "checkmark"
            color: "white"
            size: 10
        }
    }
    // The ring goes around the box and its title: both take the click.
    background: Item {
        FocusRing {
            shown: control.visualFocus
            baseRadius: 3
        }
    }
    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        font: control.font
        color: Theme.secondaryText
        opacity: control.enabled ? 1.0 : 0.6
        verticalAlignment: Text.AlignVCenter
    }
}
