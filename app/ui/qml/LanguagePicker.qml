import QtQuick
import QtQuick.Controls.Basic
import VudedareZOR
import VudedareZOR.Bridge

// The UI language, bound two-way to the model's language code.
Rectangle {
    id: frame
    implicitWidth: 135 + 10
    implicitHeight: picker.implicitHeight + 10
    radius: 9
    color: Theme.withAlpha(Theme.accent, 0.08)
    border.color: Theme.withAlpha(Theme.accent, 0.6)
    border.width: 1

    readonly property var entries: [
        { text: "🇬🇧 English", code: "en" },
        { text: "🇩🇪 Deutsch", code: "de" },
        { text: "🇪🇸 Español", code: "es" }
    ]

    ComboBox {
        id: picker
        objectName: "languagePicker"
        x: 5
        y: 5
        width: 135
        model: frame.entries
        textRole: "text"
        valueRole: "code"
        font.pixelSize: Theme.body
        Accessible.name: Theme.t("language")
        currentIndex: frame.entries.findIndex(e => e.code === Model.language)
        onActivated: index => Model.language = frame.entries[index].code
        background: Item {}
        contentItem: Text {
            leftPadding: 6
            text: picker.displayText
            font: picker.font
            color: Theme.primaryText
            verticalAlignment: Text.AlignVCenter
        }
    }
}
