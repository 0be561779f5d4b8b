import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The password with a button that shows it in clear or hides it; both keep the typed text.
Rectangle {
    id: row
    required property var form
    signal submitted()

    implicitHeight: layout.implicitHeight + 10
    radius: 5
    color: Qt.rgba(1, 1, 1, 0.05)
    border.width: 1
    border.color: Theme.withAlpha(Theme.secondaryText, 0.35)

    // A text field shows the ring for as long as it takes the typing, however it got the focus.
    FocusRing {
        shown: passwordInput.activeFocus
        baseRadius: 5
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 5
        anchors.bottomMargin: 5
        spacing: 8

        TextField {
            id: passwordInput
            objectName: "passwordField"
            Layout.fillWidth: true
            text: row.form.password
            onTextEdited: row.form.password = text
            echoMode: row.form.showPassword ? TextInput.Normal : TextInput.Password
            placeholderText: Theme.t("password")
            placeholderTextColor: Theme.tertiaryText
            Accessible.name: Theme.t("password")
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            font.pixelSize: Theme.body
            color: Theme.primaryText
            padding: 0
            background: Item {}
            onAccepted: row.submitted()
        }
        AbstractButton {
            id: eye
            objectName: "showPasswordButton"
            readonly property string label: Theme.t(row.form.showPassword ? "hidePassword" : "showPassword")
            Accessible.name: label
            ToolTip.visible: hovered
            ToolTip.text: label
            contentItem: Symbol {
                name: row.form.showPassword ? "eye.slash" : "eye"
                color: Theme.secondaryText
                size: 15
            }
            background: Item {
                FocusRing { shown: eye.visualFocus; baseRadius: 3 }
            }
            onClicked: row.form.showPassword = !row.form.showPassword
        }
    }
}
