import QtQuick
Item { objectName: "schedulePage" }
