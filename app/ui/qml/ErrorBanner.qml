import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The error of the last failed action, with the support ID when the server gave one.
Rectangle {
    id: banner
    implicitHeight: row.implicitHeight + 32
    radius: 14
    color: Theme.withAlpha(Theme.orange, 0.08)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Symbol {
            Layout.alignment: Qt.AlignTop
            name: "exclamationmark.triangle"
            color: Theme.orange
            size: 16
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 5
            TextEdit {
                objectName: "errorText"
                Layout.fillWidth: true
                text: Model.hasError ? Theme.t(Model.errorKey) : ""
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: Theme.callout
                color: Theme.primaryText
                selectionColor: Theme.accent
            }
            BorderedButton {
                objectName: "registerAgainButton"
                visible: Model.errorKey === "deviceUnavailable" || Model.errorKey === "DEVICE_REVOKED"
                enabled: !Model.busy
                text: Theme.t("registerAgain")
                font.pixelSize: Theme.body
                onClicked: Model.forgetDevice()
            }
            TextEdit {
                objectName: "supportLine"
                visible: Model.hasSupportID
                text: Theme.t("supportID") + ": " + Model.supportID
                readOnly: true
                selectByMouse: true
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
                selectionColor: Theme.accent
            }
        }
        ToolButton {
            id: dismiss
            objectName: "dismissButton"
            Layout.alignment: Qt.AlignTop
            flat: true
            padding: 2
            Accessible.name: Theme.t("dismiss")
            contentItem: Symbol { name: "xmark"; color: Theme.primaryText; size: 13 }
            background: Item {
                FocusRing { shown: dismiss.visualFocus; baseRadius: 3 }
            }
            onClicked: Model.dismissError()
        }
    }
}
