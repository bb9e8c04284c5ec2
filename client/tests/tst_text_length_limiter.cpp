/*
 * Checks how edited text is cut to a maximum length, first in a plain function and then in the QML
 * type that applies it to a field. The table rows give limitEditedText the text before and after
 * an edit, the caret and the limit, and compare the text and caret that come back. The last test
 * types, pastes and inserts into a live TextArea, where each edit starts from the text the one
 * before it left.
 */
#include "support/qml_scene.h"
#include "widgets/text_length_limiter.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Pulls the static plugin of the QML module into the test program, so that the scene's import of
// Velmira.TextInput can be resolved at run time.
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)

using namespace velmira;
using velmira::test::makeQmlScene;

namespace {

const QString kFace = QStringLiteral("\U0001F600"); // one character, two code units

} // namespace

class TextLengthLimiterTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void limitsEdits_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expectedCursor");

        QTest::newRow("within the limit") << "abc" << "abcd" << 4 << 4 << "abcd" << 4;
        QTest::newRow("typed at the end") << "abcd" << "abcde" << 5 << 4 << "abcd" << 4;
        // Eight units against a limit of 7 are one too many. The unit just before the caret goes,
        // so Z is dropped, cd stays and the caret moves from 6 to 5.
        QTest::newRow("paste in the middle keeps the tail") << "ab|cd" << "ab|XYZcd" << 6 << 7 << "ab|XYcd" << 5;
        QTest::newRow("paste over a selection") << "abcdef" << "aXYZWf" << 5 << 5 << "aXYZf" << 4;
        // Six units are one over the limit of 5, but dropping a single unit would halve the second
        // face. The whole pair goes, leaving 4 units, one fewer than the limit allows.
        QTest::newRow("no half surrogate pair at the cut")
            << "ab" << QStringLiteral("ab") + kFace + kFace << 6 << 5 << QStringLiteral("ab") + kFace << 4;
        QTest::newRow("inserting after a pair") << QStringLiteral("a") + kFace << QStringLiteral("a") + kFace + "xy"
                                                << 5 << 4 << QStringLiteral("a") + kFace + "x" << 4;
        QTest::newRow("same-unit pair start not split")
            << QStringLiteral("a") + kFace << QStringLiteral("a") + kFace + kFace << 5 << 4
            << QStringLiteral("a") + kFace << 3;
        QTest::newRow("text set from code keeps its first units")
            << "" << "abcdef" << 6 << 3 << "abc" << 3;
        QTest::newRow("code-set text cut before a pair") << "" << QStringLiteral("ab") + kFace << 4 << 3 << "ab" << 2;
        QTest::newRow("no limit") << "" << "abcdef" << 6 << -1 << "abcdef" << 6;
    }

    void limitsEdits()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, cursor);
        QFETCH(int, limit);
        const LimitedEdit edit = limitEditedText(before, after, cursor, limit);
        QTEST(edit.text, "text");
        QTEST(edit.cursor, "expectedCursor");
    }

    // Typing and pasting into a real TextArea: the field never holds more than
    // the limit and the caret stays after what was kept.
    void holdsTextAreaToItsLimit()
    {
        auto scene = makeQmlScene(R"QML(
import QtQuick
import QtQuick.Controls
import Velmira.TextInput
Window {
    width: 400; height: 300
    TextArea { id: area; objectName: "area"; focus: true; anchors.fill: parent }
    TextLengthLimiter { target: area; maximumLength: 6 }
}
)QML");
        QVERIFY(scene);
        QQuickItem *area = scene.item(QStringLiteral("area"));
        QVERIFY(area);
        area->forceActiveFocus();
        for (char c : QByteArray("abcdefgh"))
            QTest::keyClick(scene.window.get(), c);
        QCOMPARE(area->property("text").toString(), QStringLiteral("abcdef"));

        // The field is full, so none of the three pasted characters fits and the old text has to
        // survive unchanged.
        area->setProperty("cursorPosition", 2);
        QGuiApplication::clipboard()->setText(QStringLiteral("XYZ"));
        QMetaObject::invokeMethod(area, "paste");
        QCOMPARE(area->property("text").toString(), QStringLiteral("abcdef"));

        // Three units are now free, so the same paste fits whole: d, XYZ, ef, with the caret at 1
        // + 3 = 4.
        QMetaObject::invokeMethod(area, "remove", Q_ARG(int, 0), Q_ARG(int, 3)); // "def"
        area->setProperty("cursorPosition", 1);
        QMetaObject::invokeMethod(area, "paste");
        QCOMPARE(area->property("text").toString(), QStringLiteral("dXYZef"));
        QCOMPARE(area->property("cursorPosition").toInt(), 4);
        // An insert made from code into the full field is undone in the same way as a keystroke.
        QMetaObject::invokeMethod(area, "insert", Q_ARG(int, 4), Q_ARG(QString, QStringLiteral("Q")));
        QCOMPARE(area->property("text").toString(), QStringLiteral("dXYZef"));
    }
};

QTEST_MAIN(TextLengthLimiterTest)
#include "tst_text_length_limiter.moc"
