import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// Launch at login: the checkbox, and the way to the system's settings when they need the user.
ColumnLayout {
    spacing: 6

    CheckboxToggle {
        objectName: "launchAtLoginCheckBox"
        text: Theme.t("launchAtLogin")
        font.pixelSize: Theme.caption
        checked: Model.loginItemEnabled
        // Preview mode never changes the real login item.
        enabled: !Model.preview
        onToggled: {
            Model.setLoginItemEnabled(checked)
            checked = Qt.binding(() => Model.loginItemEnabled)
        }
    }
    AbstractButton {
        id: settings
        objectName: "loginItemSettingsButton"
        visible: Model.loginItemRequiresApproval || Model.loginItemFailed
        text: Theme.t(Model.loginItemRequiresApproval ? "approveLoginItem" : "loginItemSettings")
        Accessible.name: text
        contentItem: Text {
            text: settings.text
            font.pixelSize: Theme.caption
            color: Theme.accent
        }
        background: Item {
            FocusRing { shown: settings.visualFocus; baseRadius: 3 }
        }
        onClicked: Model.openLoginItemSettings()
    }
    // An approval given in the system settings shows up when the user comes back.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                Model.refreshLoginItemStatus()
        }
    }
}
