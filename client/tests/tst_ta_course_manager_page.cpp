// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "support/async_test.h"
#include "support/fake_file_pickers.h"
#include "support/fake_ta_course_store.h"
#include "support/fake_text_scale.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "timetable/pages/ta_course_manager_page.h"
#include "theme/app_theme.h"
#include "assistant/services/assistant_action_runtime.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "timetable/state/ta_course_controller.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QQmlProperty>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Drives the TA course manager page inside a real QML window and checks what the user would see
// and what reaches storage. Each test builds a Fixture, which seeds a fake store, logs a user in
// so the controller loads, and then shows the page. Tests act by clicking items found by object
// name or by calling the page state directly, then wait for a dialog, toast or label. The
// collection revision and the raw stored payload are compared to prove that a write did or did not
// happen. File dialogs are answered ahead of time through the fake pickers, so nothing blocks on a
// native window.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TaCoursesPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeFilePickers;
using velmira::test::FakeTaCourseStore;
using velmira::test::FakeTextScale;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {

// The modules imported here resolve through the static plugins imported above. The three var
// properties are filled in by the Fixture, and tests may reassign intent or themeName later
// because the bindings follow them. Any themeName other than "dark" gives the light theme. The
// object name "page" is what Fixture::page() looks up.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.AssistantScopes
import Velmira.TaCourses

Window {
    id: window
    property var controller: null
    property var coordinator: null
    property var intent: null
    property string themeName: "light"
    width: 900
    height: 860
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark : AppTheme.light

    Item {
        anchors.fill: parent
        AssistantContextScope.coordinator: window.coordinator
        TaCourseManagerPage {
            objectName: "page"
            anchors.fill: parent
            controller: window.controller
            intent: window.intent
        }
    }
}
)QML";

// Builds a course that always lasts 50 minutes: the default start of 480 gives an end of 530, so
// 8:00 to 8:50. Weekday 1 is Monday and 7 is Sunday.
TaCourseEntry entry(const QString &id, const QString &title, int weekday = 1, int start = 480, qint64 revision = 1)
{
    TaCourseEntry e;
    e.id = id;
    e.title = title;
    // The padding is deliberate input: the card is expected to show "B201" without the spaces.
    e.location = QStringLiteral(" B201 ");
    e.weekday = weekday;
    e.startMinutes = start;
    e.endMinutes = start + 50;
    e.revision = revision;
    return e;
}

// Holds everything one test needs. Members are destroyed in reverse order, so the scene goes
// before the pickers, the coordinator and the controller its QML refers to; keep scene declared
// after them. The store callback captures this, so a Fixture has to stay where it was built.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    std::shared_ptr<FakeTaCourseStore> store = std::make_shared<FakeTaCourseStore>();
    // Stands between the controller and the store. While it is unresolved, a controller operation
    // that asks for the store stays suspended, which lets a test look at the page in the middle of
    // a change.
    AsyncOutcome<void> gate;
    std::unique_ptr<TaCourseController> controller;
    AssistantContextCoordinator coordinator;
    FakeFilePickers pickers;
    QmlScene scene;
    QString key = TaCourseRepository::storageKeyForUsername(ShellSessionPeers::kUser);

    // With no entries and revision 0 the store gets no value at all, which stands for an account
    // that has never saved. A revision above 0 with an empty list still writes a payload, so the
    // two states can be told apart.
    explicit Fixture(const QList<TaCourseEntry> &stored = {}, qint64 revision = 0, QObject *intent = nullptr)
    {
        // Opened before anything asks for the store; otherwise the first load would never finish
        // and the wait for isLoading() below would time out.
        gate.setValue();
        if (!stored.isEmpty() || revision > 0)
            store->values.insert(key, TaCourseRepository::encodePayload(revision, stored));
        // Created before the login, so it sees the session change to the user whose key was seeded
        // above.
        controller = std::make_unique<TaCourseController>(
            *session, [this]() -> QCoro::Task<TaCoursePreferencesStore *> {
                // The coroutine waits on its own copy, taken when the store is requested. hold()
                // replaces the member, and that must not disturb a request already waiting;
                // release() still reaches the copy because both share one outcome.
                const AsyncOutcome<void> wait = gate;
                co_await wait;
                co_return store.get();
            });
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // On a timeout this macro returns from the constructor, which leaves scene unset. The
        // scene is only made after loading, so tests never start on a half-loaded list.
        QTRY_VERIFY(!controller->isLoading());
        scene = makeQmlScene(kScene, {{QStringLiteral("controller"), QVariant::fromValue(controller.get())},
                                      {QStringLiteral("coordinator"), QVariant::fromValue(&coordinator)},
                                      {QStringLiteral("intent"), QVariant::fromValue(intent)}});
    }

    QQuickItem *page() const { return scene.item(QStringLiteral("page")); }
    // Needs a built scene, because the page is used without a null check.
    TaCourseManagerPageState *state() const
    {
        return page()->property("pageState").value<TaCourseManagerPageState *>();
    }
    // Finds visible items only, so a null result means "not on screen". Items that exist but are
    // hidden, such as the entries of a closed menu, have to be fetched with scene.object()
    // instead.
    QQuickItem *shown(const QString &name) const { return scene.visibleItem(name); }
    // Returns the message of the toast now showing over the page, or an empty string when there is
    // none. That makes it usable inside QTRY_COMPARE, which calls it again until the expected text
    // appears.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(page());
        return card ? card->property("message").toString() : QString();
    }
    TaCourseEditorState *editor() const { return state()->currentEditor(); }
    // A missing item yields "<missing name>" rather than an empty string, so a failed comparison
    // names the item that was not on screen.
    QString text(const QString &name) const
    {
        QQuickItem *item = shown(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    // Puts a fresh, unresolved outcome in place, so store requests made from now on wait. Call it
    // only after construction, since the initial load needs the gate open, and pair it with
    // release() before awaiting the held task.
    void hold() { gate = AsyncOutcome<void>(); }
    void release() { gate.setValue(); }
    // Returns the full path of the written file. The bytes are flushed when the local QFile is
    // destroyed on return, so the caller can hand the path straight to an import.
    QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) const
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }
};

// These are macros because QTRY_VERIFY2 reports failure by returning from the function it stands
// in; inside a helper function the test itself would carry on. The name has to be a string
// literal, since it goes through QStringLiteral and also serves as the failure message.
#define WAIT_SHOWN(f, name) QTRY_VERIFY2((f).shown(QStringLiteral(name)), name)
#define WAIT_GONE(f, name) QTRY_VERIFY2(!(f).shown(QStringLiteral(name)), name)

} // namespace

class TestTaCourseManagerPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other tests. The toast object is a shared instance, so turning its
    // animations off here holds for every test that follows, and toast positions can be measured
    // soon after showing.
    void initTestCase()
    {
        velmira::test::useSoftwareRendering();
        ZuviToast::instance()->setAnimationsEnabled(false);
    }

    void emptyListInBothThemes()
    {
        Fixture f;
        QVERIFY(f.scene);
        QCOMPARE(f.text("ta-course-header-subtitle"), QStringLiteral("添加固定或单周出现的助教课"));
        QVERIFY(f.shown(QStringLiteral("ta-course-empty")));
        // The menu is still closed, so its entries are looked up with object(), not shown().
        // Export needs at least one course; import must work on an empty list too.
        QVERIFY(!f.scene.object(QStringLiteral("ta-course-menu-export"))->property("enabled").toBool());
        QVERIFY(f.scene.object(QStringLiteral("ta-course-menu-import"))->property("enabled").toBool());
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_empty_light.png")).isEmpty());
        f.scene.window->setProperty("themeName", "dark");
        // Nothing signals the end of the fade, so a fixed wait is used; an earlier screenshot
        // could catch colours between the two themes.
        QTest::qWait(400); // cards fade to the new colours
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_empty_dark.png")).isEmpty());
        // The page's menu is drawn in the theme's colours, not the toolkit's
        // white box.
        f.scene.click(f.shown(QStringLiteral("ta-course-menu")));
        QQuickItem *surface = nullptr;
        QTRY_VERIFY((surface = f.shown(QStringLiteral("zuviMenuSurface"))) != nullptr);
        QTest::qWait(300);
        // rgb() drops the colour's own transparency and reports it as opaque, so only red, green
        // and blue are compared with the theme value.
        QCOMPARE(surface->property("color").value<QColor>().rgb(), ZuviThemeExtension::dark().surface);
        QCOMPARE(f.shown(QStringLiteral("zuviMenuItemText"))->property("color").value<QColor>().rgb(),
                 ZuviThemeExtension::dark().textPrimary);
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_menu_dark.png")).isEmpty());
        QTest::keyClick(f.scene.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!f.shown(QStringLiteral("zuviMenuSurface")));

        // The page tells the assistant where the user is.
        const AssistantContextSnapshot snapshot = f.coordinator.snapshot();
        // currentPage is optional and is dereferenced on the next line, so it is checked first.
        QVERIFY(snapshot.currentPage);
        QCOMPARE(*snapshot.currentPage, (AssistantCurrentPageContext{QStringLiteral("ta_course_manager"),
                                                                     QStringLiteral("管理 TA 课"), QString(),
                                                                     QStringLiteral("共 0 条 TA 课")}));
    }

    void severalEntriesAsCards()
    {
        // Wednesday 10:00 to 10:50, limited to the week that starts on Monday 3 March 2025.
        TaCourseEntry single = entry(QStringLiteral("s"), QStringLiteral("单周答疑"), 3, 600, 2);
        single.repeatType = TaCourseRepeatType::singleWeek;
        single.weekStart = QDate(2025, 3, 3);
        // A title of spaces only and no location, to check the fallback text. Start 840 is 14 ×
        // 60, so the card must read 14:00-14:50 on Sunday.
        TaCourseEntry blank = entry(QStringLiteral("b"), QStringLiteral("  "), 7, 840, 1);
        blank.location.clear();
        Fixture f({entry(QStringLiteral("a"), QStringLiteral("TA Workshop")), single, blank}, 2);
        QCOMPARE(f.text("ta-course-header-subtitle"), QStringLiteral("已安排 3 门，点按课程即可编辑"));
        QVERIFY(!f.shown(QStringLiteral("ta-course-empty")));
        // The cards do not keep the stored order: the entry "s" is passed in second but comes
        // last, after the Sunday course, although its weekday is Wednesday.
        const QVariantList cards = f.state()->cards();
        QCOMPARE(cards.size(), 3);
        const QVariantMap first = cards[0].toMap();
        QCOMPARE(first[QStringLiteral("timeLine")].toString(), QStringLiteral("周一  8:00-8:50"));
        QCOMPARE(first[QStringLiteral("location")].toString(), QStringLiteral("B201"));
        QCOMPARE(first[QStringLiteral("repeatLabel")].toString(), QStringLiteral("每周重复"));
        const QVariantMap second = cards[1].toMap();
        // The stored title is blank, so displayTitle falls back to a generic name instead of
        // leaving the card without a heading.
        QCOMPARE(second[QStringLiteral("displayTitle")].toString(), QStringLiteral("TA课"));
        QCOMPARE(second[QStringLiteral("timeLine")].toString(), QStringLiteral("周日  14:00-14:50"));
        QCOMPARE(cards[2].toMap()[QStringLiteral("repeatLabel")].toString(), QStringLiteral("3月3日 所在周"));
        QVERIFY(f.scene.object(QStringLiteral("ta-course-menu-export"))->property("enabled").toBool());
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_list_light.png")).isEmpty());
        f.scene.window->setProperty("themeName", "dark");
        QTest::qWait(400); // cards fade to the new colours
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_list_dark.png")).isEmpty());
    }

    void addEditAndDeleteWithTheirToasts()
    {
        Fixture f;
        f.scene.click(f.shown(QStringLiteral("ta-course-add")));
        WAIT_SHOWN(f, "ta-course-editor-content");
        QCOMPARE(f.text("ta-course-editor-title"), QStringLiteral("新增 TA 课"));
        QVERIFY(f.shown(QStringLiteral("ta-course-editor-close"))); // a dialog on a wide window
        QQuickItem *titleField = f.shown(QStringLiteral("ta-course-editor-title-field"));
        // keyClick sends keys to the window, which passes them to the focused item, so the field
        // must have focus before typing.
        titleField->forceActiveFocus();
        // Typed one key at a time with spaces around the text; the saved title checked further
        // down must be "TA Workshop" without them.
        for (const char c : QByteArrayLiteral("  TA Workshop "))
            QTest::keyClick(f.scene.window.get(), c);
        f.scene.click(f.shown(QStringLiteral("ta-course-editor-save")));
        QTRY_COMPARE(f.toast(), QStringLiteral("已新增 TA 课"));
        WAIT_GONE(f, "ta-course-editor-content");
        // The store started empty at revision 0, so one successful add gives exactly 1.
        QCOMPARE(f.controller->revision(), 1);
        // The toast leaves the button free for the next course, and the app
        // bar's tooltips too.
        const auto sceneRect = [](QQuickItem *item) {
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        QQuickItem *toastCard = ZuviToast::instance()->currentCard(f.page());
        QVERIFY(toastCard);
        QTest::qWait(50);
        const QRectF toastRect = sceneRect(toastCard);
        QVERIFY2(!toastRect.intersects(sceneRect(f.shown(QStringLiteral("ta-course-add")))),
                 qPrintable(QStringLiteral("toast at %1,%2 %3x%4").arg(toastRect.x()).arg(toastRect.y())
                                .arg(toastRect.width()).arg(toastRect.height())));
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_toast.png")).isEmpty());
        QQuickItem *menu = f.shown(QStringLiteral("ta-course-menu"));
        // Only hovering, without a click, brings up the tooltip. The next toast is shown while the
        // tooltip is open, so its placement has to avoid the tooltip and the add button together.
        QTest::mouseMove(f.scene.window.get(), sceneRect(menu).center().toPoint());
        QQuickItem *tip = nullptr;
        QTRY_VERIFY((tip = f.shown(QStringLiteral("zuviToolTipText"))) != nullptr);
        ZuviToast::instance()->show(f.page(), QStringLiteral("已保存 TA 课"), ZuviToastKind::success);
        QTest::qWait(50);
        const QRectF second = sceneRect(ZuviToast::instance()->currentCard(f.page()));
        QVERIFY(!second.intersects(sceneRect(tip)));
        QVERIFY(!second.intersects(sceneRect(f.shown(QStringLiteral("ta-course-add")))));
        // Takes the pointer off the menu button, so the hover does not last into the steps below.
        QTest::mouseMove(f.scene.window.get(), QPoint(5, 700));
        // A copy, not a reference: the list changes later in the test, yet the id is still needed
        // for the card name and for both delete calls. The id is read back because the test did
        // not choose it.
        const TaCourseEntry added = f.controller->entries().constFirst();
        QCOMPARE(added.title, QStringLiteral("TA Workshop"));

        // Editing without changes saves nothing new.
        f.scene.click(f.shown(QStringLiteral("ta-course-card-") + added.id));
        WAIT_SHOWN(f, "ta-course-editor-content");
        QCOMPARE(f.text("ta-course-editor-title"), QStringLiteral("编辑 TA 课"));
        f.scene.click(f.shown(QStringLiteral("ta-course-editor-save")));
        QTRY_COMPARE(f.toast(), QStringLiteral("已保存 TA 课"));
        // The revision is still 1, so saving an unchanged entry does not count as a new version of
        // the list.
        QCOMPARE(f.controller->revision(), 1);

        // Delete asks first.
        f.state()->deleteEntry(added.id);
        WAIT_SHOWN(f, "ta-course-dialog-content");
        QCOMPARE(f.text("ta-course-dialog-title"), QStringLiteral("删除 TA 课"));
        QCOMPARE(f.text("ta-course-dialog-message"), QStringLiteral("确定删除「TA Workshop」吗？"));
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-cancel")));
        WAIT_GONE(f, "ta-course-dialog-content");
        QCOMPARE(f.controller->entryCount(), 1);
        // The cancelled dialog was waited out above, so the confirm button found next belongs to
        // this second request.
        f.state()->deleteEntry(added.id);
        WAIT_SHOWN(f, "ta-course-dialog-confirm");
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-confirm")));
        QTRY_COMPARE(f.toast(), QStringLiteral("已删除 TA 课"));
        QCOMPARE(f.controller->entryCount(), 0);
    }

    void changeControlsWaitWhileMutating()
    {
        Fixture f({entry(QStringLiteral("a"), QStringLiteral("TA"))}, 1);
        f.hold();
        // The task starts, reaches the closed gate and stays suspended there. It is kept in a
        // variable because its result is awaited after release(). The last argument is the
        // collection revision the caller expects, here the seeded 1.
        QCoro::Task<TaCourseMutationResult> running = f.controller->addEntry(entry(QStringLiteral("n"), QStringLiteral("新")), 1);
        QTRY_VERIFY(f.controller->isMutating());
        QVERIFY(!f.shown(QStringLiteral("ta-course-add"))->isEnabled());
        QQuickItem *card = f.shown(QStringLiteral("ta-course-card-a"));
        // Tapping a card would open the editor, so that is blocked during a change, while the
        // card's own menu button stays enabled.
        QVERIFY(!card->property("tappable").toBool());
        QVERIFY(f.shown(QStringLiteral("ta-course-card-menu-a"))->isEnabled());
        // The gate must open before awaitTask(), otherwise the task would wait for an outcome that
        // nobody resolves.
        f.release();
        QVERIFY(awaitTask(std::move(running)).isSuccess());
        QTRY_VERIFY(f.shown(QStringLiteral("ta-course-add"))->isEnabled());
        QVERIFY(f.shown(QStringLiteral("ta-course-card-a"))->property("tappable").toBool());
    }

    void editorTimeRulesAndValidation()
    {
        Fixture f;
        f.state()->addEntry();
        WAIT_SHOWN(f, "ta-course-editor-content");
        // The pointer is kept across the picker dialogs, which leave the editor open. It is not
        // used once the save button has been clicked.
        TaCourseEditorState *editor = f.editor();
        QCOMPARE(editor->startLabel(), QStringLiteral("8:00"));
        QCOMPARE(editor->endLabel(), QStringLiteral("8:50"));

        // Picked through the time picker: 10:00 while the end is 8:50.
        f.scene.click(f.shown(QStringLiteral("ta-course-editor-start")));
        WAIT_SHOWN(f, "zuviTimePicker");
        QCOMPARE(f.text("zuviTimePickerHelp"), QStringLiteral("选择开始时间"));
        // The hour and minute wheels start at 0, so an index equals the value shown: 10 and 0 mean
        // 10:00.
        f.scene.object(QStringLiteral("zuviTimePickerHours"))->setProperty("currentIndex", 10);
        f.scene.object(QStringLiteral("zuviTimePickerMinutes"))->setProperty("currentIndex", 0);
        f.scene.click(f.shown(QStringLiteral("zuviPickerConfirm")));
        QTRY_COMPARE(editor->startLabel(), QStringLiteral("10:00"));
        // The new start of 600 lies after the old end of 530, so the end is pushed to 650, which
        // is 10:50. Changing one time moves the other instead of producing an error.
        QCOMPARE(editor->endLabel(), QStringLiteral("10:50"));

        editor->pickEnd(30); // the start (10:00) is at or after 0:30
        // Fifty minutes before 0:30 would be -20, so the start is held at 0.
        QCOMPARE(editor->startMinutes(), 0);
        editor->pickStart(1420); // the end (0:30) moves along, but stops at midnight
        // The end is pushed past the new start but held at 1440, the end of the day. That value is
        // labelled 24:00, not 0:00, so it still reads as later than the start.
        QCOMPARE(editor->endMinutes(), 1440);
        QCOMPARE(editor->endLabel(), QStringLiteral("24:00"));
        // Brings the editor back to a plain 9:00 to 9:50. The start goes first: 540 lies below the
        // current end of 1440 and 590 lies above 540, so neither call moves the other time.
        editor->pickStart(540);
        editor->pickEnd(590);

        // Equal times and a single week without a week are refused, and the
        // editor stays open.
        editor->pickEnd(540);
        editor->pickStart(540);
        // The end of 540 equals the start, so the start drops to 490. The start of 540 then equals
        // the end, so the end rises to 590, and the times are never left equal.
        QCOMPARE(editor->endMinutes(), 590);
        TaCourseEntry same = entry(QStringLiteral("x"), QStringLiteral("x"));
        same.endMinutes = same.startMinutes;
        // The pick methods keep the two times apart, so equal times can only get in through the
        // entry itself. That is why this check uses an editor state of its own instead of the open
        // one.
        TaCourseEditorState equal(same, false, QDate(2025, 3, 5));
        QCOMPARE(equal.submit(), QStringLiteral("结束时间必须晚于开始时间"));
        TaCourseEntry unweeked = entry(QStringLiteral("y"), QStringLiteral("y"));
        unweeked.repeatType = TaCourseRepeatType::singleWeek;
        // Building an editor from a single-week entry does not fill in a missing week. Only
        // switching to single week in the editor does, as shown below.
        TaCourseEditorState noWeek(unweeked, false, QDate(2025, 3, 5));
        QCOMPARE(noWeek.submit(), QStringLiteral("请选择适用周"));
        editor->pickEnd(540); // 8:50 to 9:00 now; then 9:00 to 9:00 through the start
        // 540 minus 50 is 490, so the range is 8:10 to 9:00 before the start is picked.
        QCOMPARE(editor->startMinutes(), 490);
        editor->pickStart(540);
        QCOMPARE(editor->endMinutes(), 590);

        // A single week preselects this week's Monday; back to weekly stores none.
        f.scene.click(f.shown(QStringLiteral("zuviSegment1")));
        QTRY_VERIFY(editor->singleWeek());
        // The expected date comes from the same normalising function and the current date, so the
        // check holds on whatever day it runs.
        QCOMPARE(editor->weekStartText(),
                 TaCourseEntry::normalizeWeekStart(QDate::currentDate()).toString(Qt::ISODate));
        WAIT_SHOWN(f, "ta-course-editor-week");
        QVERIFY(QTest::qWaitForWindowExposed(f.scene.window.get()));
        QTest::qWait(50); // the tile has just appeared; let the layout settle
        f.scene.click(f.shown(QStringLiteral("ta-course-editor-week")));
        WAIT_SHOWN(f, "zuviDatePicker");
        QCOMPARE(f.text("zuviDatePickerHelp"), QStringLiteral("选择适用周"));
        QQuickItem *datePicker = f.shown(QStringLiteral("zuviDatePicker"));
        // Functions declared in QML take their arguments as QVariant when called through
        // invokeMethod, so the date string has to be wrapped.
        QVERIFY(QMetaObject::invokeMethod(datePicker, "select", Q_ARG(QVariant, QStringLiteral("2025-03-06"))));
        f.scene.click(f.shown(QStringLiteral("zuviPickerConfirm")));
        // 6 March 2025 is a Thursday; the editor stores the Monday of that week, 3 March.
        QTRY_COMPARE(editor->weekStartText(), QStringLiteral("2025-03-03"));
        QCOMPARE(editor->weekLabel(), QStringLiteral("2025年3月3日 所在周"));
        f.scene.click(f.shown(QStringLiteral("zuviSegment0")));
        QTRY_VERIFY(!editor->singleWeek());
        f.scene.click(f.shown(QStringLiteral("ta-course-editor-save")));
        QTRY_COMPARE(f.toast(), QStringLiteral("已新增 TA 课"));
        // A week had been picked a moment ago, so this shows that returning to weekly drops it
        // from the saved entry and does not merely hide it.
        QVERIFY(!f.controller->entries().constFirst().weekStart);
        QCOMPARE(f.controller->entries().constFirst().startMinutes, 540);
    }

    // Gives four rows: each theme once at 900 pixels, where a dialog is expected, and once at 420,
    // where a bottom sheet is expected.
    void editorAsDialogOrSheetWithTheTimePickerOpen_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("theme");
        for (const char *theme : {"light", "dark"}) {
            QTest::addRow("dialog %s", theme) << 900 << QString::fromLatin1(theme);
            QTest::addRow("sheet %s", theme) << 420 << QString::fromLatin1(theme);
        }
    }
    void editorAsDialogOrSheetWithTheTimePickerOpen()
    {
        QFETCH(int, width);
        QFETCH(QString, theme);
        // The limit only has to separate the two widths in the data table, 420 and 900.
        const bool narrow = width < 700;
        // Created before the Fixture so that the page is built with this text scale, and destroyed
        // after it.
        FakeTextScale scale(narrow ? 1.5 : 1.0);
        Fixture f;
        f.scene.window->setProperty("themeName", theme);
        f.scene.window->setWidth(width);
        // The resize reaches the content item later than the setWidth() call, so positions are
        // compared only once the new width has arrived.
        QTRY_COMPARE(f.scene.window->contentItem()->width(), double(width));
        // Narrow or large text: the add button sits below the texts, else beside them.
        QQuickItem *add = f.shown(QStringLiteral("ta-course-add"));
        QQuickItem *subtitle = f.shown(QStringLiteral("ta-course-header-subtitle"));
        // Compares the top edges in scene coordinates: the button must start lower than the
        // subtitle exactly when the layout is narrow.
        QTRY_COMPARE(add->mapToScene({0, 0}).y() > subtitle->mapToScene({0, 0}).y(), narrow);
        f.state()->addEntry();
        WAIT_SHOWN(f, "ta-course-editor-content");
        QCOMPARE(bool(f.shown(QStringLiteral("zuvi-adaptive-modal-bottom-sheet"))), narrow);
        QCOMPARE(bool(f.shown(QStringLiteral("ta-course-editor-close"))), !narrow);
        f.scene.click(f.shown(QStringLiteral("ta-course-editor-end")));
        WAIT_SHOWN(f, "zuviTimePicker");
        QCOMPARE(f.text("zuviTimePickerHelp"), QStringLiteral("选择结束时间"));
        // The picker opens on the editor's current end time, 530 minutes, which is 8 × 60 + 50.
        QCOMPARE(f.scene.object(QStringLiteral("zuviTimePickerHours"))->property("currentIndex").toInt(), 8);
        QCOMPARE(f.scene.object(QStringLiteral("zuviTimePickerMinutes"))->property("currentIndex").toInt(), 50);
        QTest::qWait(300);
        const QString name = QStringLiteral("ta_course_editor_time_%1_%2.png").arg(narrow ? "sheet" : "dialog", theme);
        QVERIFY(!f.scene.screenshot(name).isEmpty());
        f.scene.click(f.shown(QStringLiteral("zuviPickerCancel")));
        WAIT_GONE(f, "zuviTimePicker");
        // Cancelling the picker must leave the end time as it was and keep the editor open.
        QCOMPARE(f.editor()->endLabel(), QStringLiteral("8:50"));
    }

    void exportAndReimportUnchanged()
    {
        QTemporaryDir dir;
        Fixture f({entry(QStringLiteral("a"), QStringLiteral("TA Workshop")),
                   entry(QStringLiteral("b"), QStringLiteral("答疑"), 2)},
                  1);
        const QString path = dir.filePath(QStringLiteral("ta_courses.json"));
        // The answer is prepared before exportEntries() is called, because the page asks the
        // picker for a path during that call.
        f.pickers.answerSave(path);
        f.state()->exportEntries();
        QTRY_COMPARE(f.toast(), QStringLiteral("已导出 TA 课配置"));
        QCOMPARE(f.pickers.saveRequests.constFirst().title, QStringLiteral("导出 TA 课配置"));
        QCOMPARE(f.pickers.saveRequests.constFirst().suggestedName, QStringLiteral("ta_courses.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compares the whole file with the bytes for the loaded entries, so anything extra or cut
        // off would fail.
        QCOMPARE(file.readAll(), TaCourseManagerPageState::exportBytes(f.controller->entries()));

        f.pickers.answerOpen({path});
        f.state()->importEntries();
        WAIT_SHOWN(f, "ta-course-dialog-content");
        QCOMPARE(f.text("ta-course-dialog-title"), QStringLiteral("确认导入 TA 课"));
        QCOMPARE(f.text("ta-course-dialog-message"),
                 QStringLiteral("将新增 0 条、更新 0 条、删除 0 条。导入会按当前版本再次校验，不会直接覆盖整表。"));
        // With zero changes there is nothing to confirm, so cancelling is the only way on. It
        // reports that nothing needed importing, and the revision stays at 1.
        QVERIFY(!f.shown(QStringLiteral("ta-course-dialog-confirm"))->isEnabled());
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_import_confirm.png")).isEmpty());
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-cancel")));
        QTRY_COMPARE(f.toast(), QStringLiteral("没有需要导入的变化"));
        QCOMPARE(f.controller->revision(), 1);
        WAIT_GONE(f, "ta-course-dialog-content");

        f.scene.window->setProperty("themeName", "dark");
        QTest::qWait(400); // cards fade to the new colours
        f.pickers.answerOpen({path});
        f.state()->importEntries();
        WAIT_SHOWN(f, "ta-course-dialog-cancel");
        QVERIFY(!f.scene.screenshot(QStringLiteral("ta_course_import_confirm_dark.png")).isEmpty());
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-cancel")));
        WAIT_GONE(f, "ta-course-dialog-content");

        // A cancelled save dialog does nothing; a folder that does not exist
        // yet (a fresh account's documents) is made; an unwritable path
        // says so.
        f.state()->exportEntries();
        // No answer was prepared, so the fake dialog counts as cancelled. The test expects nothing
        // to happen, which cannot be polled for, so it waits briefly and checks that the earlier
        // toast is still the current one.
        QTest::qWait(50);
        QCOMPARE(f.toast(), QStringLiteral("没有需要导入的变化"));
        const QString fresh = dir.filePath(QStringLiteral("Documents/ta_courses.json"));
        f.pickers.answerSave(fresh);
        f.state()->exportEntries();
        QTRY_COMPARE(f.toast(), QStringLiteral("已导出 TA 课配置"));
        QFile made(fresh);
        QVERIFY(made.open(QIODevice::ReadOnly));
        QCOMPARE(made.readAll(), TaCourseManagerPageState::exportBytes(f.controller->entries()));
        // A plain file stands where the path needs a folder, so creating "blocker/inner" has to
        // fail. The message names the folder, not the file to be exported.
        f.writeFile(dir, QStringLiteral("blocker"), "not a folder");
        f.pickers.answerSave(dir.filePath(QStringLiteral("blocker/inner/ta.json")));
        f.state()->exportEntries();
        QTRY_COMPARE(f.toast(), QStringLiteral("导出失败：无法创建文件夹“%1”").arg(dir.filePath(QStringLiteral("blocker/inner"))));
        // A dialog that cannot open is a failure too.
        f.pickers.failNext();
        f.state()->exportEntries();
        // Without a path there is nothing to name, so the general message is expected here.
        QTRY_COMPARE(f.toast(), QStringLiteral("导出失败，请稍后重试"));
        // A name that is taken by a folder cannot be written.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("taken.json/inside")));
        f.pickers.answerSave(dir.filePath(QStringLiteral("taken.json")));
        f.state()->exportEntries();
        QTRY_COMPARE(f.toast(), QStringLiteral("导出失败：无法写入“%1”").arg(dir.filePath(QStringLiteral("taken.json"))));
    }

    void importAppliesChangesAndRefusesConflicts()
    {
        QTemporaryDir dir;
        Fixture f({entry(QStringLiteral("a"), QStringLiteral("TA Workshop"))}, 1);
        // Keeps the id and the revision of the stored entry and changes only the title, so the
        // import counts it as an update; the unknown id "c" counts as an addition.
        TaCourseEntry edited = f.controller->entries().constFirst();
        edited.title = QStringLiteral("改名");
        const QString changes = f.writeFile(
            dir, QStringLiteral("changes.json"),
            TaCourseManagerPageState::exportBytes({edited, entry(QStringLiteral("c"), QStringLiteral("新课"), 4)}));
        f.pickers.answerOpen({changes});
        f.state()->importEntries();
        WAIT_SHOWN(f, "ta-course-dialog-confirm");
        QCOMPARE(f.text("ta-course-dialog-message"),
                 QStringLiteral("将新增 1 条、更新 1 条、删除 0 条。导入会按当前版本再次校验，不会直接覆盖整表。"));
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-confirm")));
        QTRY_COMPARE(f.toast(), QStringLiteral("已导入：新增 1 条、更新 1 条、删除 0 条"));
        // The update and the addition together raise the revision by one, from 1 to 2, so the
        // import is a single write.
        QCOMPARE(f.controller->revision(), 2);

        // The same id twice is a conflict, and nothing is written.
        const QString twice = f.writeFile(
            dir, QStringLiteral("twice.json"),
            TaCourseManagerPageState::exportBytes({entry(QStringLiteral("z"), QStringLiteral("z")),
                                                   entry(QStringLiteral("z"), QStringLiteral("z"))}));
        f.pickers.answerOpen({twice});
        f.state()->importEntries();
        WAIT_SHOWN(f, "ta-course-dialog-confirm");
        QCOMPARE(f.text("ta-course-dialog-title"), QStringLiteral("导入存在冲突"));
        QCOMPARE(f.text("ta-course-dialog-message"),
                 QStringLiteral("导入文件中有 1 条 TA 课与当前配置冲突。请先导出最新配置并合并后再导入。"));
        // A conflict leaves nothing to choose, so the dialog has a single button that only closes
        // it, and the revision stays at 2.
        QVERIFY(!f.shown(QStringLiteral("ta-course-dialog-cancel")));
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-confirm")));
        WAIT_GONE(f, "ta-course-dialog-content");
        QCOMPARE(f.controller->revision(), 2);

        // Someone changed the list between preview and confirmation.
        QList<TaCourseEntry> more = f.controller->entries();
        more << entry(QStringLiteral("d"), QStringLiteral("另一门"), 6);
        f.pickers.answerOpen({f.writeFile(dir, QStringLiteral("more.json"), TaCourseManagerPageState::exportBytes(more))});
        f.state()->importEntries();
        WAIT_SHOWN(f, "ta-course-dialog-confirm");
        // The preview was made at revision 2. This delete succeeds with that same number and moves
        // the list on, so the pending import is out of date.
        awaitTask(f.controller->deleteEntry(QStringLiteral("c"), 2));
        // Read after the delete, so the comparison below shows that the refused import changed
        // nothing beyond it.
        const QString before = f.store->values.value(f.key);
        f.scene.click(f.shown(QStringLiteral("ta-course-dialog-confirm")));
        QTRY_COMPARE(f.toast(), QStringLiteral("TA 课配置已变化，请重新打开后再操作。"));
        QCOMPARE(f.store->values.value(f.key), before);
    }

    // Two values act as markers, not file content: an empty array means the file is never created,
    // and "<dialog>" means the picker itself fails. The other rows are written to disk as they
    // stand.
    void unreadableImportFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("a number") << QByteArray("42");
        QTest::newRow("a string entry") << QByteArray(R"({"entries":["a"]})");
        QTest::newRow("no entries") << QByteArray(R"({"version":1})");
        // Weekday 0 lies outside the range from 1 for Monday to 7 for Sunday.
        QTest::newRow("bad entry") << QByteArray(R"([{"id":"a","weekday":0}])");
        // The JSON itself is valid, but the start time is a string instead of a number, so this
        // tests the type check rather than the parser.
        QTest::newRow("typed entry") << QByteArray(R"([{"id":"a","startMinutes":"8"}])");
        // The bytes 0xFF and 0xFE never occur in UTF-8, so decoding must fail instead of quietly
        // replacing them.
        QTest::newRow("not UTF-8") << QByteArray("[{\"id\":\"\xff\xfe\"}]");
        QTest::newRow("missing file") << QByteArray();
        QTest::newRow("dialog fails") << QByteArray("<dialog>");
    }
    void unreadableImportFiles()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        Fixture f({entry(QStringLiteral("a"), QStringLiteral("TA"))}, 1);
        const QString path = bytes.isEmpty() ? dir.filePath(QStringLiteral("gone.json"))
                                             : f.writeFile(dir, QStringLiteral("bad.json"), bytes);
        if (bytes == "<dialog>")
            f.pickers.failNext();
        else
            f.pickers.answerOpen({path});
        f.state()->importEntries();
        QTRY_COMPARE(f.toast(), QStringLiteral("导入失败，请确认文件格式正确"));
        QVERIFY(!f.shown(QStringLiteral("ta-course-dialog-content")));
        QCOMPARE(f.pickers.openRequests.constFirst().title, QStringLiteral("导入 TA 课配置"));
    }

    void pushedByTheAssistantUnderItsRouteName()
    {
        Fixture f({entry(QStringLiteral("a"), QStringLiteral("TA"))}, 1);
        // A second window with its own navigator. It is declared after the Fixture and so is
        // destroyed first, while the controller used by the pushed pages still exists.
        const QmlScene nav = makeQmlScene(R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
Window {
    width: 800
    height: 700
    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        initialPage: Component { Item {} }
    }
}
)QML");
        auto *navigator = qobject_cast<RootNavigator *>(nav.item(QStringLiteral("navigator")));
        QVERIFY(navigator);
        AssistantTaCourseIntent open;
        open.expectedCollectionRevision = 0; // stale on purpose: the list is at 1
        NavigatorRoute *route = TaCourseManagerPageState::push(*navigator, *f.controller, open);
        QVERIFY(route && route->page());
        // The route carries the name only when an intent is passed; the plain push further down
        // gives an empty name.
        QCOMPARE(route->name(), QStringLiteral("TaCourseManagerPage"));
        // The card may not exist yet on the first tries, so a null card counts as an empty text
        // and the wait goes on.
        QTRY_COMPARE(ZuviToast::instance()->currentCard(route->page())
                         ? ZuviToast::instance()->currentCard(route->page())->property("message").toString()
                         : QString(),
                     TaCourseManagerPageState::kStaleIntent);
        NavigatorRoute *plain = TaCourseManagerPageState::push(*navigator, *f.controller);
        QVERIFY(plain && plain->page());
        QCOMPARE(plain->name(), QString());
        // The initial page plus the two pushed routes.
        QCOMPARE(navigator->depth(), 3);
    }

    void currentAndStaleIntents()
    {
        const TaCourseEntry stored = entry(QStringLiteral("a"), QStringLiteral("TA Workshop"), 1, 480, 1);
        // Builds an update proposal for an entry. The identity and the expected revision come from
        // the untouched target, not from the renamed copy, because they describe what the proposal
        // was based on.
        auto updateIntent = [](const TaCourseEntry &target, qint64 collection) {
            AssistantTaCourseIntent intent;
            intent.kind = AssistantTaCourseIntentKind::update;
            TaCourseEntry proposed = target;
            proposed.title = QStringLiteral("助教答疑");
            intent.entry = proposed;
            intent.expectedEntryRevision = target.revision;
            intent.expectedCollectionRevision = collection;
            intent.targetIdentity = AssistantActionRuntime::taCourseEntryIdentity(collection, target);
            return intent;
        };

        {
            // Current: the editor opens prefilled; saving writes the change.
            auto *intent = new TaCourseManagerIntent(updateIntent(stored, 1));
            Fixture f({stored}, 1, intent);
            WAIT_SHOWN(f, "ta-course-editor-content");
            QCOMPARE(f.text("ta-course-editor-title"), QStringLiteral("编辑 TA 课"));
            QCOMPARE(f.text("ta-course-editor-title-field"), QStringLiteral("助教答疑"));
            f.scene.click(f.shown(QStringLiteral("ta-course-editor-save")));
            QTRY_COMPARE(f.toast(), QStringLiteral("已保存 TA 课"));
            QCOMPARE(f.controller->entries().constFirst().title, QStringLiteral("助教答疑"));
            WAIT_GONE(f, "ta-course-editor-content");
            // Taken up once per intent object, even when handed in again.
            f.scene.window->setProperty("intent", QVariant::fromValue<QObject *>(nullptr));
            f.scene.window->setProperty("intent", QVariant::fromValue<QObject *>(intent));
            // The editor must not appear, so a fixed wait gives it the chance to do so before the
            // check.
            QTest::qWait(200);
            QVERIFY(!f.shown(QStringLiteral("ta-course-editor-content")));
            // The Fixture is destroyed only at the end of the block, so the page outlives the
            // intent it was given.
            delete intent;
        }
        {
            // The entry changed after the proposal: refused before any editor.
            auto *intent = new TaCourseManagerIntent(updateIntent(stored, 1));
            TaCourseEntry moved = stored;
            // Entry and collection are both at 2 while the intent expects 1 for each.
            moved.revision = 2;
            Fixture f({moved}, 2, intent);
            QTRY_COMPARE(f.toast(), TaCourseManagerPageState::kStaleIntent);
            QVERIFY(!f.shown(QStringLiteral("ta-course-editor-content")));
            delete intent;
        }
        {
            // It changes while the editor is open: saving writes nothing.
            auto *intent = new TaCourseManagerIntent(updateIntent(stored, 1));
            Fixture f({stored, entry(QStringLiteral("b"), QStringLiteral("b"), 2)}, 1, intent);
            WAIT_SHOWN(f, "ta-course-editor-save");
            // Removes the other course, not the one being edited. The collection moves from 1 to 2
            // and that alone is enough to refuse the save, even though the target entry is
            // unchanged.
            awaitTask(f.controller->deleteEntry(QStringLiteral("b"), 1));
            const QString before = f.store->values.value(f.key);
            f.scene.click(f.shown(QStringLiteral("ta-course-editor-save")));
            QTRY_COMPARE(f.toast(), QStringLiteral("TA 课已变化，请重新预览后再保存。"));
            QCOMPARE(f.store->values.value(f.key), before);
            delete intent;
        }
        {
            // Add: "新增 TA 课", prefilled, and the saved entry keeps its id.
            AssistantTaCourseIntent add;
            add.kind = AssistantTaCourseIntentKind::add;
            // Revision 0, since the entry has not been stored yet.
            add.entry = entry(QStringLiteral("proposed-id"), QStringLiteral("新助教课"), 5, 600, 0);
            add.expectedCollectionRevision = 1;
            // An addition has no existing entry to point at, so its identity is built from the
            // collection revision alone.
            add.targetIdentity = AssistantActionRuntime::taCourseCollectionIdentity(1);
            auto *intent = new TaCourseManagerIntent(add);
            Fixture f({stored}, 1, intent);
            WAIT_SHOWN(f, "ta-course-editor-content");
            QCOMPARE(f.text("ta-course-editor-title"), QStringLiteral("新增 TA 课"));
            f.scene.click(f.shown(QStringLiteral("ta-course-editor-save")));
            QTRY_COMPARE(f.toast(), QStringLiteral("已新增 TA 课"));
            QCOMPARE(f.controller->entries().constLast().id, QStringLiteral("proposed-id"));
            delete intent;
        }
        {
            // Delete: the delete dialog, checked again after confirmation.
            AssistantTaCourseIntent removal;
            removal.kind = AssistantTaCourseIntentKind::remove;
            removal.entry = stored;
            removal.expectedEntryRevision = 1;
            removal.expectedCollectionRevision = 1;
            removal.targetIdentity = AssistantActionRuntime::taCourseEntryIdentity(1, stored);
            auto *intent = new TaCourseManagerIntent(removal);
            Fixture f({stored, entry(QStringLiteral("b"), QStringLiteral("b"), 2)}, 1, intent);
            WAIT_SHOWN(f, "ta-course-dialog-confirm");
            QCOMPARE(f.text("ta-course-dialog-message"), QStringLiteral("确定删除「TA Workshop」吗？"));
            awaitTask(f.controller->deleteEntry(QStringLiteral("b"), 1));
            f.scene.click(f.shown(QStringLiteral("ta-course-dialog-confirm")));
            QTRY_COMPARE(f.toast(), QStringLiteral("TA 课已变化，请重新预览后再删除。"));
            // Two entries less the deleted "b" leaves one, so the course named in the dialog is
            // still there.
            QCOMPARE(f.controller->entryCount(), 1);
            delete intent;
        }
    }
};

// Supplies main() and runs the private slots as tests. The moc include after it is needed because
// a Q_OBJECT class defined in a .cpp file has its generated code compiled in that same file.
QTEST_MAIN(TestTaCourseManagerPage)
#include "tst_ta_course_manager_page.moc"
