// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_reduced_motion.h"
#include "support/qml_scene.h"
#endif
#include "user/widgets/student_avatar_stage.h"

#include <QPainter>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// These macros link the statically built QML modules into the test program and register them at
// startup. Without them the engine could not resolve the `import Velmira...` lines in kScene, and
// the scene would fail to load.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AvatarStagePlugin)

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// A player that records what the binding writes.
class FakePlayer final : public StudentAvatarAnimationPlayer {
public:
    // What start() answers; false plays a runtime that refuses to start.
    bool startAnswer = true;
    // Counts calls of start(), which tells one shared start from repeated ones.
    int starts = 0;
    bool viewModel = true;
    QStringList declared;
    // The setters and advance() all append here in call order, so a single list comparison checks
    // names, values, order and the advances in between.
    QStringList writes;

    QCoro::Task<bool> start() override
    {
        // The body never suspends, and a QCoro::Task starts running at the call, so the count is
        // already up and the task finished when start() returns.
        ++starts;
        co_return startAnswer;
    }
    bool hasViewModel() const override { return viewModel; }
    QStringList declaredProperties() const override { return declared; }
    void setEnumProperty(const QString &name, const QString &value) override { writes.append(name + u'=' + value); }
    void setBoolProperty(const QString &name, bool value) override
    {
        writes.append(name + u'=' + (value ? u"true"_qs : u"false"_qs));
    }
    void setColorProperty(const QString &name, QColor value) override
    {
        // HexArgb puts the alpha first, so an opaque colour is recorded with eight digits, as in
        // "#ff1779c6".
        writes.append(name + u'=' + value.name(QColor::HexArgb));
    }
    void advance() override { writes.append(u"advance"_qs); }
};

// Paints one frame without an item or a window. The scale is the smaller of the two ratios to the
// 320 x 520 design size, so a 160 x 260 image gets s = 0.5. The layers are built anew on each
// call, which makes the result a reference for the figure's cached painting.
QImage render(const QSize &size, const StudentAvatarProfile &profile, double t = 0.5)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without this fill, image comparisons and alpha checks
    // would read garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const double s = std::min(size.width() / 320.0, size.height() / 520.0);
    StudentAvatarFigure::paintFigure(&painter, QSizeF(size), profile, t, StudentAvatarFigure::makeLayers(profile, s, 1));
    return image;
}

// Grows a rectangle by one pixel at a time, starting from a null one, so an image with nothing
// opaque gives an empty result that the caller has to check before using its centre.
QRect opaqueBounds(const QImage &image)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        // The cast holds only for formats with 32 bits per pixel, such as the one render() uses.
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Pixels at half alpha or less are left out, so faint edges do not widen the bounds.
            if (qAlpha(line[x]) > 128)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

// Two stages side by side that differ in one point: only the second has an editAction. The action
// raises `edits` on the window, where the C++ side can read it.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.AvatarStage

Window {
    id: window
    property int edits: 0
    width: 320
    height: 520
    StudentAvatarStage {
        objectName: "plain"
        width: 150
        height: 250
    }
    StudentAvatarStage {
        objectName: "editable"
        x: 160
        width: 150
        height: 250
        editAction: () => { window.edits += 1 }
    }
}
)QML";

} // namespace

class TstStudentAvatarStage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void contactSheetOfEveryOption()
    {
        // Every mood, top, accessory and hair style, one row per field.
        const QList<StudentAvatarField> fields{StudentAvatarField::Mood, StudentAvatarField::Top,
                                               StudentAvatarField::Accessory, StudentAvatarField::HairStyle};
        const QSize cell(160, 260);
        // Five columns by four rows of 160 x 260 cells make 800 x 1040 pixels. A field with a
        // sixth option would be drawn past the right edge, so the factor has to grow with the
        // longest option list.
        QImage sheet(cell.width() * 5, cell.height() * fields.size(), QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::white);
        QPainter painter(&sheet);
        for (int row = 0; row < fields.size(); ++row) {
            const QList<StudentAvatarOption> &options = studentAvatarOptions(fields[row]);
            // Starts null in every row, so the first option passes the comparison below and
            // options are compared only within their own field.
            QImage previous;
            for (int column = 0; column < options.size(); ++column) {
                const StudentAvatarProfile profile = StudentAvatarProfile::defaults().withOption(fields[row], column);
                const QImage image = render(cell, profile);
                // Crop and wave share the plain cap, shag and bob the side
                // locks; every other option draws differently from its
                // neighbour.
                if (options[column].name != u"wave" && options[column].name != u"bob")
                    QVERIFY2(image != previous, qPrintable(options[column].name));
                previous = image;
                painter.drawImage(column * cell.width(), row * cell.height(), image);
                painter.drawText(column * cell.width() + 6, row * cell.height() + 16, options[column].name);
            }
        }
        // Painting has to end before the sheet is read for saving.
        painter.end();
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QDir().mkpath(folder);
        QVERIFY(sheet.save(QDir(folder).filePath(u"student-avatar-contact-sheet.png"_qs)));
    }

    void thinkingRaisesTheRightArm()
    {
        const QImage calm = render(QSize(320, 520), StudentAvatarProfile::defaults());
        const QImage thinking = render(QSize(320, 520), StudentAvatarProfile::defaults().withOption(
                                                            StudentAvatarField::Mood, int(StudentAvatarMood::Thinking)));
        // Above the right shoulder, beside the neck: empty when calm, the
        // upper arm when thinking.
        QCOMPARE(qAlpha(calm.pixel(229, 214)), 0);
        QVERIFY(qAlpha(thinking.pixel(229, 214)) > 0);
    }

    // Changes t, profile and size in turn and reads layerRenderCount() after each paint: a new t
    // leaves it at 1, a new profile makes it 2 and a new size 3. The comparisons with render()
    // would reveal a cached layer that had gone stale.
    void stillPartsAreDrawnOncePerProfileAndSize()
    {
        StudentAvatarFigure figure;
        figure.setSize(QSizeF(320, 520));
        QImage image(320, 520, QImage::Format_ARGB32_Premultiplied);
        const auto paintOnce = [&] {
            // The image is reused, so the last frame has to be wiped or it would show through the
            // transparent parts of the next.
            image.fill(Qt::transparent);
            QPainter painter(&image);
            figure.paint(&painter);
        };
        paintOnce();
        // The copy shares its pixels until the next fill() detaches them, so `calm` keeps the
        // frame for the first t.
        const QImage calm = image;
        figure.setT(0.9);
        paintOnce();
        QCOMPARE(figure.layerRenderCount(), 1);
        // Breathing moves the figure, arms and still parts together.
        QVERIFY(image != calm);
        QCOMPARE(image, render(QSize(320, 520), StudentAvatarProfile::defaults(), 0.9));

        figure.setProfile(StudentAvatarProfile::defaults().withOption(StudentAvatarField::Accessory, 2));
        paintOnce();
        QCOMPARE(figure.layerRenderCount(), 2);
        QCOMPARE(image, render(QSize(320, 520), figure.profile(), 0.9));
        // The image stays at 320 x 520 while the figure shrinks, so only the count is checked
        // here, not the picture.
        figure.setSize(QSizeF(160, 260));
        paintOnce();
        QCOMPARE(figure.layerRenderCount(), 3);
    }

    // For 1000 x 260 the ratios are 3.125 and 0.5, and the smaller wins. About 300 units then
    // become 150 pixels, under the limit of 200; scaling by width would give over 900. The centre
    // may be 4 pixels off the middle, 500.
    void wideShortStageScalesByHeight()
    {
        const QImage image = render(QSize(1000, 260), StudentAvatarProfile::defaults());
        const QRect bounds = opaqueBounds(image);
        QVERIFY(!bounds.isEmpty());
        QVERIFY2(std::abs(bounds.center().x() - 500) <= 4, qPrintable(QString::number(bounds.center().x())));
        // The figure is about 300 design units wide at s = 0.5.
        QVERIFY2(bounds.width() < 200, qPrintable(QString::number(bounds.width())));
    }

    void noRuntimeStartWithoutTheFile()
    {
        FakePlayer player;
        // The runtime keeps its player and start result outside this test, so both are set at the
        // beginning and cleared at the end. A reset drops the result but keeps the player, which
        // the later calls still reach.
        StudentAvatarRiveRuntime::setPlayer(&player);
        StudentAvatarRiveRuntime::resetForTesting();
        QVERIFY(!StudentAvatarRiveRuntime::assetListed(StudentAvatarRiveRuntime::applicationAssets()));
        QCOMPARE(awaitTask(StudentAvatarRiveRuntime::resolveAsset(StudentAvatarRiveRuntime::applicationAssets())),
                 false);
        QCOMPARE(player.starts, 0);

        // With the file listed the runtime starts once for every caller.
        const QStringList listed{u"assets/avatar/student_avatar.riv"_qs};
        QCOMPARE(awaitTask(StudentAvatarRiveRuntime::resolveAsset(listed)), true);
        QCOMPARE(awaitTask(StudentAvatarRiveRuntime::initialize()), true);
        QCOMPARE(player.starts, 1);
        // Forgets the successful start, so that the next call asks the player again and meets its
        // refusal.
        StudentAvatarRiveRuntime::resetForTesting();
        player.startAnswer = false;
        QCOMPARE(awaitTask(StudentAvatarRiveRuntime::resolveAsset(listed)), false);
        // The player lives on this function's stack, so the runtime must let go of it before the
        // test returns.
        StudentAvatarRiveRuntime::setPlayer(nullptr);
        StudentAvatarRiveRuntime::resetForTesting();
    }

    // An advance follows each of the three enum writes, but none follows the bool or the colour.
    // Option 3 of Mood is written by its name, "thinking".
    void bindingWritesDeclaredPropertiesInOrder()
    {
        FakePlayer player;
        player.declared = {u"body"_qs, u"hairStyle"_qs, u"mood"_qs, u"reduceMotion"_qs, u"accentColor"_qs};
        StudentAvatarRiveBinding binding(player);
        binding.apply(StudentAvatarProfile::defaults().withOption(StudentAvatarField::Mood, 3), true);
        QCOMPARE(player.writes, (QStringList{u"body=classic"_qs, u"advance"_qs, u"hairStyle=wave"_qs, u"advance"_qs,
                                             u"mood=thinking"_qs, u"advance"_qs, u"reduceMotion=true"_qs,
                                             u"accentColor=#ff1779c6"_qs}));
        player.writes.clear();
        // `declared` still lists five names here, so the missing view model alone has to stop the
        // writes.
        player.viewModel = false;
        binding.apply(StudentAvatarProfile::defaults(), false);
        QVERIFY(player.writes.isEmpty());
    }

    void stageOnScreen()
    {
        // Set up before the scene, so that the stages find reduced motion on from their first
        // frame.
        velmira::test::FakeReducedMotion reduced(true);
        velmira::test::QmlScene scene = velmira::test::makeQmlScene(kScene);
        QQuickItem *plain = scene.item(u"plain"_qs);
        QQuickItem *editable = scene.item(u"editable"_qs);
        auto figureOf = [&](QQuickItem *stage) {
            return stage->property("figure").value<QQuickItem *>();
        };
        QCOMPARE(figureOf(plain)->property("t").toDouble(), 0.5);
        // Gives a running animation time to move t; with reduced motion it must still read 0.5
        // afterwards.
        QTest::qWait(300);
        QCOMPARE(figureOf(plain)->property("t").toDouble(), 0.5);
        QList<QQuickItem *> buttons;
        for (QQuickItem *item : scene.items(u"student-avatar-edit-button"_qs)) {
            // Counts what can be seen, so a stage may hold a hidden button and still pass.
            if (item->isVisible())
                buttons.append(item);
        }
        QCOMPARE(buttons.size(), 1);
        QVERIFY(editable->isAncestorOf(buttons.first()));
        scene.click(buttons.first());
        QTRY_COMPARE(scene.window->property("edits").toInt(), 1);
    }
};

QTEST_MAIN(TstStudentAvatarStage)
#include "tst_student_avatar_stage.moc"
