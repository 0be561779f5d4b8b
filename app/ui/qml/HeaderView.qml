import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// Brand mark, product name, tagline and the language picker.
RowLayout {
    spacing: 12

    Image {
        Layout.preferredWidth: 44
        Layout.preferredHeight: 44
        source: "qrc:/BrandMark.svg"
        sourceSize: Qt.size(88, 88)
        // The asset draws its own rounded square with the header's corner radius.
    }
    ColumnLayout {
        spacing: 2
        Text {
            text: "VudedareZOR"
            font.pixelSize: 23
            font.bold: true
            color: Theme.primaryText
        }
        Text {
            text: Theme.t("tagline")
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
    }
    Item { Layout.fillWidth: true }
    LanguagePicker {}
}
