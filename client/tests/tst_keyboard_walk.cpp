// The signed-in shell walked by keyboard alone: where Tab goes, whether each
// stop shows the focus ring, what Enter, Space and Escape do, and whether
// the floating assistant button leaves the end of each scrolling page clear.
//
// With VELMIRA_KEYBOARD_WALK_COUNT=1 the walks only print their figures
// (stops without a visible ring, named controls never reached) and assert
// nothing, to measure a build.
#ifndef Q_MOC_RUN
#include "app/zuvi_app.h"
#include "support/main_window_screen.h"
#include "support/shell_session_fixture.h"
#include "theme/zuvi_icons.h"
#include "widgets/root_navigator.h"
#endif

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QtTest>

#include <algorithm>

using namespace velmira;
using velmira::test::ShellSessionPeers;

namespace {

bool countOnly() { return qEnvironmentVariableIntValue("VELMIRA_KEYBOARD_WALK_COUNT") == 1; }

// One Tab stop: the item that took the focus and how it showed it.
struct Stop {
    QString name;
    bool ring = false;  // a ZuviFocusRing inside it is visible
    bool drawn = false; // pixels around it changed with the key
    bool field = false; // a text field or a combo box, which shows its outline
};

struct Screen : velmira::test::MainWindowScreen {
    using MainWindowScreen::MainWindowScreen;

    void signIn()
    {
        QTRY_VERIFY_WITH_TIMEOUT(shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!app->session()->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(shows(QStringLiteral("assistant-overlay-button")), 15000);
    }

    void settle()
    {
        QSignalSpy frames(frame, &QQuickWindow::frameSwapped);
        frame->update();
        QTRY_VERIFY(frames.count() >= 1);
        QTest::qWait(60);
    }


    void saveScreenshot(const QString &fileName)
    {
        settle();
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QDir().mkpath(folder);
        frame->grabWindow().save(QDir(folder).filePath(fileName));
    }

    static bool showsFocusRing(QQuickItem *item)
    {
        if (item->objectName() == QLatin1String("zuviFocusRing") && item->isVisible())
            return true;
        const QList<QQuickItem *> children = item->childItems();
        return std::any_of(children.begin(), children.end(), showsFocusRing);
    }

    // The visible items under `root` whose names start with `prefix`.
    static QStringList visibleNamed(QQuickItem *root, const QString &prefix)
    {
        QStringList out;
        if (!root || !root->isVisible())
            return out;
        if (root->objectName().startsWith(prefix))
            out.append(root->objectName());
        for (QQuickItem *child : root->childItems())
            out << visibleNamed(child, prefix);
        return out;
    }

    static QString nameOf(QQuickItem *item)
    {
        if (!item)
            return QStringLiteral("<none>");
        // A collapsible card's header goes by its card's name.
        if (item->objectName() == QLatin1String("zuviCollapsibleHeader")) {
            QQuickItem *card = item->parentItem();
            while (card && (card->objectName().isEmpty() || card->objectName().startsWith(QLatin1String("zuviCollapsible"))))
                card = card->parentItem();
            if (card)
                return card->objectName() + "/header";
        }
        if (!item->objectName().isEmpty())
            return item->objectName();
        const QString text = item->property("text").toString();
        return QString::fromLatin1(item->metaObject()->className()) + (text.isEmpty() ? QString() : ":" + text);
    }

    // Presses `key` and reports the stop it lands on.
    Stop press(Qt::Key key = Qt::Key_Tab)
    {
        settle();
        const QImage before = frame->grabWindow();
        QTest::keyClick(frame, key);
        settle();
        const QImage after = frame->grabWindow();
        QQuickItem *focus = frame->activeFocusItem();
        Stop stop{nameOf(focus)};
        if (!focus)
            return stop;
        stop.ring = showsFocusRing(focus);
        stop.field = focus->inherits("QQuickTextInput") || focus->inherits("QQuickTextEdit") ||
                     focus->inherits("QQuickComboBox");
        const QRect area = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()))
                               .toAlignedRect()
                               .adjusted(-6, -6, 6, 6)
                               .intersected(QRect(QPoint(0, 0), before.size()));
        stop.drawn = !area.isEmpty() && before.copy(area) != after.copy(area);
        return stop;
    }

    // Tabs until `name` holds the keyboard focus; false when it never does.
    bool tabTo(const QString &name, int limit = 60)
    {
        for (int press = 0; press < limit; ++press) {
            QTest::keyClick(frame, Qt::Key_Tab);
            if (nameOf(frame->activeFocusItem()) == name)
                return true;
        }
        return false;
    }
    QString focusName() const { return nameOf(frame->activeFocusItem()); }

    // What is wrong with where the keyboard focus rests, or empty when it is
    // on a control a user sees: a Tab stop of some size inside the window
    // (and inside `page` when given).
    QString focusProblem(const QString &page = {}) const
    {
        QQuickItem *focus = frame->activeFocusItem();
        if (!focus)
            return QStringLiteral("nothing has the focus");
        const QString name = nameOf(focus);
        if (!focus->isVisible() || focus->width() < 1 || focus->height() < 1)
            return name + QStringLiteral(" is hidden");
        // A list is one Tab stop whose current row holds the focus.
        QQuickItem *stop = focus;
        while (stop && !stop->activeFocusOnTab())
            stop = stop->parentItem();
        if (!stop)
            return name + QStringLiteral(" is no control");
        const QRectF area = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
        if (!area.intersects(QRectF(0, 0, frame->width(), frame->height())))
            return name + QStringLiteral(" lies outside the window");
        if (!page.isEmpty()) {
            QQuickItem *up = focus;
            while (up && up->objectName() != page)
                up = up->parentItem();
            if (!up)
                return name + QStringLiteral(" is outside ") + page;
        }
        return {};
    }

    // Tabs from where the focus is until the round comes back to its first
    // stop (or `limit` presses).
    QList<Stop> walk(int limit = 90)
    {
        QList<Stop> stops;
        QSet<QQuickItem *> seen;
        for (int i = 0; i < limit; ++i) {
            Stop stop = press();
            QQuickItem *focus = frame->activeFocusItem();
            if (focus && seen.contains(focus))
                break;
            seen.insert(focus);
            stops.append(stop);
        }
        return stops;
    }
};

QStringList names(const QList<Stop> &stops)
{
    QStringList out;
    for (const Stop &stop : stops)
        out.append(stop.name);
    return out;
}

// Prints a walk's figures and, unless only counting, fails on a stop that
// shows no ring or a named control the walk never reached.
void judge(const char *screen, const QList<Stop> &stops, const QStringList &mustReach)
{
    QStringList hidden;
    for (const Stop &stop : stops) {
        // A field shows the focus by its brand outline (and caret).
        if ((!stop.ring && !stop.field) || !stop.drawn)
            hidden.append(stop.name + (stop.ring || stop.field ? " (no pixel)" : " (no ring)"));
    }
    const QStringList reached = names(stops);
    QStringList missing;
    for (const QString &name : mustReach) {
        if (!reached.contains(name))
            missing.append(name);
    }
    qInfo("%s: %lld stops, %lld without a visible focus ring, %lld of %lld named controls unreached", screen,
          qlonglong(stops.size()), qlonglong(hidden.size()), qlonglong(missing.size()), qlonglong(mustReach.size()));
    qInfo("  order: %s", qPrintable(reached.join(QStringLiteral(" > "))));
    if (!hidden.isEmpty())
        qInfo("  no ring: %s", qPrintable(hidden.join(QStringLiteral(", "))));
    if (!missing.isEmpty())
        qInfo("  unreached: %s", qPrintable(missing.join(QStringLiteral(", "))));
    if (countOnly())
        return;
    QVERIFY2(hidden.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(screen), hidden.join(", "))));
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(screen), missing.join(", "))));
}

// A walk is a round that starts wherever the focus was: its stops read
// from `first` on.
QStringList roundFrom(const QList<Stop> &stops, const QString &first)
{
    QStringList round = names(stops);
    std::rotate(round.begin(), round.begin() + std::max<qsizetype>(0, round.indexOf(first)), round.end());
    return round;
}

// `names` in that order within `stops` (others may lie between).
bool inOrder(const QStringList &stops, const QStringList &names)
{
    qsizetype at = -1;
    for (const QString &name : names) {
        const qsizetype next = stops.indexOf(name, at + 1);
        if (next < 0)
            return false;
        at = next;
    }
    return true;
}

QRectF rectOf(QQuickItem *item)
{
    return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
}

// Scrolls every scrolling view shown under `root` to its end and names what
// a user reads or presses there (texts, icons, images, controls) that the
// floating assistant button then covers.
QStringList coveredAtTheEnd(Screen &s, QQuickItem *root, const QRectF &button)
{
    QList<QQuickItem *> views;
    QList<QQuickItem *> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (!item->isVisible() || item->opacity() <= 0.01)
            continue;
        if (item->inherits("QQuickFlickable") && item->height() > 0)
            views.append(item);
        pending.append(item->childItems());
    }
    QStringList covered;
    for (QQuickItem *view : views) {
        // A list that loads more at its end grows: scroll until it stops.
        for (int round = 0; round < 8; ++round) {
            const qreal end = view->property("originY").toReal() + view->property("contentHeight").toReal() -
                              view->height() + view->property("bottomMargin").toReal();
            if (end <= view->property("contentY").toReal() + 0.5)
                break;
            view->setProperty("contentY", end);
            s.settle();
            QTest::qWait(100);
        }
        s.settle();
        const QRectF shown = rectOf(view);
        QList<QQuickItem *> inside{view->property("contentItem").value<QQuickItem *>()};
        while (!inside.isEmpty()) {
            QQuickItem *item = inside.takeFirst();
            if (!item || !item->isVisible() || item->opacity() <= 0.01)
                continue;
            inside.append(item->childItems());
            QRectF at = rectOf(item);
            if (item->inherits("QQuickTextEdit")) {
                // An editor is read by its text: its last line, which a
                // long paragraph fills to the right edge.
                QRectF end;
                const int length = item->property("length").toInt();
                QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, end), Q_ARG(int, length));
                at = item->mapRectToScene(QRectF(0, end.y(), item->width(), end.height()));
            } else if (at.width() * at.height() > 4 * button.width() * button.height()) {
                // A large area (a list, a card): what it holds is judged.
                continue;
            }
            const bool read = (item->inherits("QQuickText") && !item->property("text").toString().trimmed().isEmpty()) ||
                              item->inherits("QQuickImage") || item->inherits("QQuickAbstractButton") ||
                              item->inherits("QQuickTextEdit") || item->activeFocusOnTab();
            if (read && at.intersected(shown).intersects(button))
                covered.append(Screen::nameOf(item) + " in " + Screen::nameOf(view));
        }
    }
    covered.removeDuplicates();
    return covered;
}

// The schedule tab, and its week picker opened by keys.
void openWeekPicker(Screen &s)
{
    QTest::keyClick(s.frame, Qt::Key_4, Qt::ControlModifier);
    QTRY_VERIFY(s.shows(QStringLiteral("schedule-week-picker")));
    QTest::qWait(300);
    QVERIFY(s.tabTo(QStringLiteral("schedule-week-picker")));
    QTest::keyClick(s.frame, Qt::Key_Return);
    QTRY_VERIFY(s.item(QStringLiteral("schedule-week-picker-dialog")));
}

Screen *signedIn()
{
    auto *s = new Screen(std::nullopt, [](ShellSessionPeers &peers) {
        peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        peers.mail->fill(MailFolder::inbox, 40);
    });
    s->signIn();
    return s;
}

} // namespace

class TstKeyboardWalk : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { ZuviFonts::install(); }

    void tabWalksEveryScreenShowingTheRing()
    {
        std::unique_ptr<Screen> s(signedIn());
        const QString rail = QStringLiteral("root-side-navigation-destination-");

        // Home: the rail, both overview cards, the ten tiles, the assistant.
        QTRY_VERIFY(s->shows(QStringLiteral("homePage")));
        QList<Stop> home = s->walk();
        QStringList homeNamed{rail + "首页", rail + "我的"};
        QQuickItem *grid = s->item(QStringLiteral("home-quick-access-grid"));
        QVERIFY(grid);
        QStringList tiles;
        for (QQuickItem *tile : grid->childItems()) {
            if (!tile->objectName().isEmpty() && tile->property("modelData").isValid())
                tiles.append(tile->objectName());
        }
        // An overview card takes the focus when it can be tapped.
        for (const char *card : {"home-next-course-card", "home-recent-task-card"}) {
            if (QQuickItem *found = s->item(QString::fromLatin1(card)); found && found->property("tappable").toBool())
                homeNamed.append(found->objectName());
        }
        homeNamed << tiles << QStringLiteral("assistant-overlay-drag-target");
        s->saveScreenshot(QStringLiteral("walk_home.png"));
        judge("home", home, homeNamed);
        if (!countOnly()) {
            QCOMPARE(tiles.size(), 10);
            QVERIFY(inOrder(roundFrom(home, rail + "首页"),
                            {rail + "首页", rail + "我的", QStringLiteral("assistant-overlay-drag-target")}));
        }

        // 通知与同步: the two switch rows and the back button.
        QTest::keyClick(s->frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-notifications")));
        s->click(QStringLiteral("user-settings-notifications"));
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-notifications")));
        QTest::qWait(400);
        const QList<Stop> notifications = s->walk();
        judge("通知与同步", notifications,
              {QStringLiteral("user-settings-back"), QStringLiteral("user-deadline-reminder-tile"),
               QStringLiteral("user-usage-sharing-tile")});
        s->click(QStringLiteral("user-settings-back"));
        QTRY_VERIFY(!s->shows(QStringLiteral("user-settings-page-notifications")));
        // The user tab itself and the appearance page's theme choices.
        QTest::qWait(400);
        judge("我的", s->walk(), {QStringLiteral("user-settings-notifications"), QStringLiteral("user-settings-about")});
        s->click(QStringLiteral("user-settings-appearance"));
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-appearance")));
        QTest::qWait(400);
        judge("外观", s->walk(), {QStringLiteral("user-settings-back")});
        s->click(QStringLiteral("user-settings-back"));
        QTRY_VERIFY(!s->shows(QStringLiteral("user-settings-page-appearance")));

        // Mail: 写邮件, the folders, 未读, the list as one stop.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-desktop-workspace")));
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QTest::qWait(300);
        const QList<Stop> mail = s->walk();
        QStringList mailNamed{QStringLiteral("mail-desktop-compose")};
        for (int folder = 0; folder < 4; ++folder)
            mailNamed.append(QStringLiteral("mail-folder-%1").arg(folder));
        mailNamed << QStringLiteral("mail-folder-unread-only");
        s->saveScreenshot(QStringLiteral("walk_mail.png"));
        judge("mail", mail, mailNamed);
        const QStringList mailOrder = roundFrom(mail, QStringLiteral("mail-desktop-compose"));
        const auto checks = std::count_if(mailOrder.begin(), mailOrder.end(), [](const QString &name) {
            return name.startsWith(QLatin1String("mail-desktop-check-"));
        });
        // The list is one stop: its current row holds the focus.
        const auto rows = std::count_if(mailOrder.begin(), mailOrder.end(), [](const QString &name) {
            return name.startsWith(QLatin1String("mail-desktop-row-"));
        });
        qInfo("  mail row check boxes among the stops: %lld, list stops: %lld", qlonglong(checks), qlonglong(rows));
        if (!countOnly()) {
            QCOMPARE(checks, 0);
            QCOMPARE(rows, 1);
            QVERIFY(inOrder(mailOrder, {QStringLiteral("mail-desktop-compose"), QStringLiteral("mail-folder-0"),
                                        QStringLiteral("mail-folder-3"), QStringLiteral("mail-folder-unread-only")}));
        }

        // Course site: the sidebar and the timeline's two selectors.
        QTest::keyClick(s->frame, Qt::Key_3, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("quorelPage")));
        QTRY_VERIFY(s->shows(QStringLiteral("quorel-timeline-navigation-item")));
        QTest::qWait(300);
        const QList<Stop> quorel = s->walk();
        QStringList quorelNamed{QStringLiteral("quorel-timeline-navigation-item"),
                                QStringLiteral("quorel-timeline-filter-control"),
                                QStringLiteral("quorel-timeline-sort-control")};
        quorelNamed << QStringLiteral("quorelSitePagesGroup/header") << QStringLiteral("quorelMyCoursesGroup/header");
        quorelNamed << Screen::visibleNamed(s->item(QStringLiteral("quorelPage")), QStringLiteral("quorelCourseItem"))
                    << Screen::visibleNamed(s->item(QStringLiteral("quorelPage")), QStringLiteral("quorelSitePageItem"));
        s->saveScreenshot(QStringLiteral("walk_quorel.png"));
        judge("course site", quorel, quorelNamed);
        if (!countOnly())
            QVERIFY(inOrder(roundFrom(quorel, QStringLiteral("quorel-timeline-navigation-item")), {QStringLiteral("quorel-timeline-navigation-item"),
                                            QStringLiteral("quorel-timeline-filter-control"),
                                            QStringLiteral("quorel-timeline-sort-control")}));

        // Schedule: the week picker between the week arrows.
        QTest::keyClick(s->frame, Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("schedule-week-picker")));
        QTest::qWait(300);
        const QList<Stop> schedule = s->walk();
        judge("schedule", schedule,
              {QStringLiteral("schedule-previous-week"), QStringLiteral("schedule-week-picker"),
               QStringLiteral("schedule-next-week")});
        if (!countOnly())
            // Wide, 回到当前 stands right of the DDL switch: Tab reads the bar
            // as it is seen.
            QVERIFY(inOrder(roundFrom(schedule, QStringLiteral("schedule-view-toggle")),
                            {QStringLiteral("schedule-view-toggle"), QStringLiteral("schedule-previous-week"),
                             QStringLiteral("schedule-week-picker"), QStringLiteral("schedule-next-week"),
                             QStringLiteral("schedule-deadline-toggle"), QStringLiteral("schedule-locate-action"),
                             QStringLiteral("schedule-ta-action")}));
    }

    // The login screen worked by keys alone: the fields, the consent box by
    // Space, and Enter on Sign In signs in.
    void enterOnSignInSignsIn()
    {
        std::unique_ptr<Screen> s(new Screen(std::nullopt, {}));
        QTRY_VERIFY_WITH_TIMEOUT(s->shows(QStringLiteral("loginSubmitButton")), 15000);
        QTest::qWait(300);
        const auto typeInto = [&](const QString &field, const QString &text) {
            QVERIFY2(s->tabTo(field), qPrintable(field));
            for (QChar c : text) {
                const int key = c.isLetterOrNumber() && c.unicode() < 0x80 ? c.toUpper().unicode() : Qt::Key_unknown;
                QTest::sendKeyEvent(QTest::Press, s->frame, Qt::Key(key), QString(c), Qt::NoModifier);
                QTest::sendKeyEvent(QTest::Release, s->frame, Qt::Key(key), QString(c), Qt::NoModifier);
            }
        };
        typeInto(QStringLiteral("loginUserField"), ShellSessionPeers::kUser);
        typeInto(QStringLiteral("loginPasswordField"), ShellSessionPeers::kPassword);
        if (!s->item(QStringLiteral("loginConsentBox"))->property("checked").toBool()) {
            QVERIFY(s->tabTo(QStringLiteral("loginConsentBox")));
            QTest::keyClick(s->frame, Qt::Key_Space);
            QTRY_VERIFY(s->item(QStringLiteral("loginConsentBox"))->property("checked").toBool());
        }
        QVERIFY(s->tabTo(QStringLiteral("loginSubmitButton")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(s->shows(QStringLiteral("rootShellPage")), 15000);
    }

    // The screens beyond the main tabs: an opened mail, the TA courses, the
    // week picker, the assistant, 我的 and 外观. Every stop shows the ring
    // and the named controls are all reached.
    void tabWalksTheScreensBeyondTheTabs()
    {
        std::unique_ptr<Screen> s(signedIn());
        const auto walkOn = [&](const char *screen, const QStringList &mustReach) {
            QTest::qWait(300);
            const QList<Stop> stops = s->walk();
            s->saveScreenshot(QStringLiteral("walk_%1.png").arg(QString::fromUtf8(screen)));
            judge(screen, stops, mustReach);
        };

        // An opened mail: its sender line and the action bar.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QTest::qWait(300);
        QVERIFY(s->tabTo(QStringLiteral("mail-desktop-row-40")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-detail-page")));
        QTRY_VERIFY(s->item(QStringLiteral("mail-detail-action-reply"))->isEnabled());
        walkOn("opened_mail", {QStringLiteral("mail-detail-back"), QStringLiteral("mail-detail-recipients"),
                               QStringLiteral("mail-detail-action-delete"), QStringLiteral("mail-detail-action-forward"),
                               QStringLiteral("mail-detail-action-reply"), QStringLiteral("mail-detail-action-ask")});
        // Enter presses 回复.
        QVERIFY(s->tabTo(QStringLiteral("mail-detail-action-reply")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("compose-body")));
        s.reset();
        s.reset(signedIn());

        // The assistant.
        QVERIFY(s->tabTo(QStringLiteral("assistant-overlay-drag-target")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("aiAssistantPage")));
        walkOn("assistant", {QStringLiteral("assistant-resource-heading"), QStringLiteral("assistant-memory-heading"),
                             QStringLiteral("assistant-study-mode-heading"), QStringLiteral("assistant-composer-input")});
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!s->shows(QStringLiteral("aiAssistantPage")));

        // The schedule's week picker and the TA courses.
        openWeekPicker(*s);
        walkOn("week_picker", {QStringLiteral("zuviDatePickerGrid"), QStringLiteral("zuviPickerCancel"),
                               QStringLiteral("zuviPickerConfirm")});
        // The day grid moves with the arrows, a week with up and down.
        QVERIFY(s->tabTo(QStringLiteral("zuviDatePickerGrid")));
        QQuickItem *picker = s->item(QStringLiteral("schedule-week-picker-dialog"));
        const QDate start = QDate::fromString(picker->property("selectedDate").toString(), Qt::ISODate);
        QVERIFY(start.isValid());
        const struct {
            Qt::Key key;
            int days;
        } moves[] = {{Qt::Key_Right, 1}, {Qt::Key_Down, 8}, {Qt::Key_Left, 7}, {Qt::Key_Up, 0}};
        for (const auto &move : moves) {
            QTest::keyClick(s->frame, move.key);
            QCOMPARE(picker->property("selectedDate").toString(), start.addDays(move.days).toString(Qt::ISODate));
        }
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!s->item(QStringLiteral("schedule-week-picker-dialog")));
        QVERIFY(s->tabTo(QStringLiteral("schedule-ta-action")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("taCourseManagerPage")));
        walkOn("ta_courses", {QStringLiteral("ta-course-back"), QStringLiteral("ta-course-menu"),
                              QStringLiteral("ta-course-add")});
        // 新增课程's editor, closed again by Escape onto its button.
        QVERIFY(s->tabTo(QStringLiteral("ta-course-add")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("ta-course-editor-content")));
        walkOn("ta_course_editor", {QStringLiteral("ta-course-editor-close"), QStringLiteral("ta-course-editor-title-field"),
                                    QStringLiteral("ta-course-editor-save")});
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!s->shows(QStringLiteral("ta-course-editor-content")));
        QTRY_COMPARE(s->focusName(), QStringLiteral("ta-course-add"));
        QVERIFY(s->tabTo(QStringLiteral("ta-course-back")));
        QTest::keyClick(s->frame, Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("taCourseManagerPage")));

        // 我的 and 外观.
        QTest::keyClick(s->frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-appearance")));
        walkOn("user", {QStringLiteral("user-profile-card"), QStringLiteral("student-avatar-edit-button"),
                        QStringLiteral("user-settings-appearance")});
        QVERIFY(s->tabTo(QStringLiteral("user-settings-appearance")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-appearance")));
        walkOn("appearance", {QStringLiteral("user-settings-back"), QStringLiteral("user-language-tile")});
    }

    // Enter presses a focused button as Space does; Escape closes the sheet
    // or menu that has the keyboard.
    void enterPressesAndEscapeCloses()
    {
        std::unique_ptr<Screen> s(signedIn());
        QTest::keyClick(s->frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-about")));
        QVERIFY(s->tabTo(QStringLiteral("user-settings-about")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-about")));
        QTest::qWait(400);
        QVERIFY(s->tabTo(QStringLiteral("user-version-tile")));
        QTest::keyClick(s->frame, Qt::Key_Enter);
        QTRY_VERIFY(s->item(QStringLiteral("user-version-info-modal")));
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!s->item(QStringLiteral("user-version-info-modal")));
        // Space still presses, and a switch row flips with Enter.
        QVERIFY(s->tabTo(QStringLiteral("user-settings-back")));
        QTest::keyClick(s->frame, Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("user-settings-page-about")));

        // The home tab's tiles and the mail tab's buttons.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-desktop-unread")));
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QQuickItem *unread = s->item(QStringLiteral("mail-desktop-unread"));
        QVERIFY(!unread->property("active").toBool());
        QVERIFY(s->tabTo(QStringLiteral("mail-desktop-unread")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(unread->property("active").toBool());
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(!unread->property("active").toBool());
        // Space on the list ticks its current row, whose box takes no stop.
        QVERIFY(s->tabTo(QStringLiteral("mail-desktop-row-40")));
        QTest::keyClick(s->frame, Qt::Key_Space);
        QTRY_VERIFY(s->item(QStringLiteral("mail-desktop-check-40"))->property("checked").toBool());
        QTest::keyClick(s->frame, Qt::Key_Space);
        QTRY_VERIFY(!s->item(QStringLiteral("mail-desktop-check-40"))->property("checked").toBool());

        // The timeline's filter: Enter opens its menu, the arrows walk it,
        // Escape closes it and the focus is back on the selector.
        QTest::keyClick(s->frame, Qt::Key_3, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("quorel-timeline-filter-control")));
        QTest::qWait(300);
        QVERIFY(s->tabTo(QStringLiteral("quorel-timeline-filter-control")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QObject *menu = s->item(QStringLiteral("quorel-timeline-filter-control"))
                            ->findChild<QObject *>(QStringLiteral("quorel-timeline-filter-control-menu"));
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        QTRY_COMPARE(s->focusName(), QStringLiteral("quorelChoice0"));
        QTest::keyClick(s->frame, Qt::Key_Down);
        QCOMPARE(s->focusName(), QStringLiteral("quorelChoice1"));
        s->saveScreenshot(QStringLiteral("keys_filter_menu.png"));
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!menu->property("visible").toBool());
        QTRY_COMPARE(s->focusName(), QStringLiteral("quorel-timeline-filter-control"));

        // The schedule's week picker opens its dialog by key; Escape closes it.
        openWeekPicker(*s);
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!s->item(QStringLiteral("schedule-week-picker-dialog")));
    }

    // Through a whole flow the focus rests on a visible control: the new
    // screen's first control after it opens, the opener after a page, a
    // dialog or a menu closes. Every step that leaves it elsewhere is
    // counted and named.
    void focusRestsOnAVisibleControl()
    {
        std::unique_ptr<Screen> s(signedIn());
        QStringList lost;
        int steps = 0;
        const auto check = [&](const QString &step, const QString &expected = {}, const QString &page = {}) {
            ++steps;
            // A moment for the focus to settle, far less than a user waits.
            QString problem;
            for (int wait = 0; wait < 20; ++wait) {
                s->settle();
                problem = s->focusProblem(page);
                if (problem.isEmpty() && !expected.isEmpty() && s->focusName() != expected)
                    problem = s->focusName() + QStringLiteral(" in place of ") + expected;
                if (problem.isEmpty())
                    break;
            }
            if (!problem.isEmpty())
                lost.append(step + QStringLiteral(": ") + problem);
        };
        const auto pressOn = [&](const QString &name, Qt::Key key) {
            if (s->focusName() != name)
                QVERIFY2(s->tabTo(name), qPrintable(name));
            QTest::keyClick(s->frame, key);
        };
        // A dialog opened by Enter on `opener` and closed, once by Escape and
        // once by Space on `closer`: the focus goes into it and back.
        const auto opensAndCloses = [&](const QString &opener, const QString &dialog, const QString &what,
                                        const QString &closer, const QString &closedByCloser) {
            for (const bool escape : {true, false}) {
                pressOn(opener, Qt::Key_Return);
                QTRY_VERIFY(s->item(dialog));
                check("after opening " + what, {}, dialog);
                if (escape)
                    QTest::keyClick(s->frame, Qt::Key_Escape);
                else
                    pressOn(closer, Qt::Key_Space);
                QTRY_VERIFY(!s->item(dialog));
                check(escape ? "after Escape on " + what : closedByCloser, opener);
            }
        };

        check("after sign-in");

        // A mail opens on its page and closes back onto its row.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QTest::qWait(300);
        pressOn(QStringLiteral("mail-desktop-row-40"), Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-detail-page")));
        check("after opening a mail", {}, QStringLiteral("mail-detail-page"));
        pressOn(QStringLiteral("mail-detail-back"), Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("mail-detail-page")));
        check("after closing the mail", QStringLiteral("mail-desktop-row-40"));

        // The assistant opens from its button and Escape brings focus back.
        pressOn(QStringLiteral("assistant-overlay-drag-target"), Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("aiAssistantPage")));
        check("after opening the assistant", {}, QStringLiteral("aiAssistantPage"));
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!s->shows(QStringLiteral("aiAssistantPage")));
        check("after closing the assistant", QStringLiteral("assistant-overlay-drag-target"));

        // The week picker, closed by Escape and by its 取消.
        QTest::keyClick(s->frame, Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("schedule-week-picker")));
        QTest::qWait(300);
        opensAndCloses(QStringLiteral("schedule-week-picker"), QStringLiteral("schedule-week-picker-dialog"),
                       QStringLiteral("the week picker"), QStringLiteral("zuviPickerCancel"),
                       QStringLiteral("after 取消 on the week picker"));

        // The TA courses and their ⋮ menu.
        pressOn(QStringLiteral("schedule-ta-action"), Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("taCourseManagerPage")));
        check("after opening the TA courses", {}, QStringLiteral("taCourseManagerPage"));
        QObject *menu = s->item(QStringLiteral("ta-course-menu"))->findChild<QObject *>(QStringLiteral("ta-course-page-menu"));
        QVERIFY(menu);
        pressOn(QStringLiteral("ta-course-menu"), Qt::Key_Return);
        QTRY_VERIFY(menu->property("opened").toBool());
        check("after opening the ⋮ menu");
        QTest::keyClick(s->frame, Qt::Key_Escape);
        QTRY_VERIFY(!menu->property("visible").toBool());
        check("after closing the ⋮ menu", QStringLiteral("ta-course-menu"));
        pressOn(QStringLiteral("ta-course-back"), Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("taCourseManagerPage")));
        check("after closing the TA courses", QStringLiteral("schedule-ta-action"));

        // The version sheet, closed by Escape and by its close button.
        QTest::keyClick(s->frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-about")));
        QTest::qWait(300);
        pressOn(QStringLiteral("user-settings-about"), Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-about")));
        check("after opening 关于", {}, QStringLiteral("user-settings-page-about"));
        opensAndCloses(QStringLiteral("user-version-tile"), QStringLiteral("user-version-info-modal"),
                       QStringLiteral("the version sheet"), QStringLiteral("user-version-info-close"),
                       QStringLiteral("after closing the version sheet"));
        pressOn(QStringLiteral("user-settings-back"), Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("user-settings-page-about")));
        check("after leaving 关于", QStringLiteral("user-settings-about"));

        // DDL 提醒 flipped by Space keeps the focus; Enter then flips it
        // back and opens nothing.
        pressOn(QStringLiteral("user-settings-notifications"), Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-notifications")));
        QTest::qWait(300);
        const bool before = s->app->session()->deadlineRemindersEnabled();
        pressOn(QStringLiteral("user-deadline-reminder-tile"), Qt::Key_Space);
        QTRY_VERIFY(s->app->session()->deadlineRemindersEnabled() != before);
        QTRY_VERIFY(!s->app->session()->isUpdatingDeadlineReminders());
        check("after DDL 提醒 by Space", QStringLiteral("user-deadline-reminder-tile"));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(!s->app->session()->isUpdatingDeadlineReminders());
        QTest::qWait(300);
        const qsizetype shown =
            Screen::visibleNamed(s->frame->contentItem(), QStringLiteral("user-settings-page-notifications")).size();
        if (shown != 1)
            lost.append(QStringLiteral("Enter after DDL 提醒: %1 notification pages").arg(shown));
        check("after DDL 提醒 by Enter", QStringLiteral("user-deadline-reminder-tile"));

        qInfo("focus flow: %lld of %d steps leave the focus off a visible control", qlonglong(lost.size()), steps);
        for (const QString &step : lost)
            qInfo("  %s", qPrintable(step));
        if (!countOnly())
            QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QStringLiteral("; "))));
    }

    // Tab and Shift+Tab leave a multi-line field and type nothing into it.
    void tabLeavesEveryField()
    {
        std::unique_ptr<Screen> s(signedIn());
        QStringList trapped;
        const auto leaves = [&](const QString &field) {
            QVERIFY2(s->tabTo(field), qPrintable(field));
            QQuickItem *editor = s->item(field);
            QTest::keyClick(s->frame, 'a');
            QTest::keyClick(s->frame, 'b');
            int tabs = 0;
            for (const Qt::KeyboardModifiers shift : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
                if (s->focusName() != field)
                    QVERIFY(s->tabTo(field));
                for (int press = 0; press < 3; ++press)
                    QTest::keyClick(s->frame, Qt::Key_Tab, shift);
                if (s->focusName() == field)
                    trapped.append(field + (shift ? " (Shift+Tab)" : " (Tab)"));
            }
            tabs = int(editor->property("text").toString().count(QLatin1Char('\t')));
            qInfo("%s: %d tab characters typed by 6 presses", qPrintable(field), tabs);
            if (tabs > 0)
                trapped.append(field + QStringLiteral(": %1 tab characters").arg(tabs));
        };

        // Compose's body.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-desktop-compose")));
        QTest::qWait(300);
        QVERIFY(s->tabTo(QStringLiteral("mail-desktop-compose")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("compose-body")));
        QTest::qWait(300);
        leaves(QStringLiteral("compose-body"));
        s->saveScreenshot(QStringLiteral("tab_compose.png"));
        QTest::keyClick(s->frame, Qt::Key_Escape);

        // The assistant's question field.
        s.reset();
        s.reset(signedIn());
        QVERIFY(s->tabTo(QStringLiteral("assistant-overlay-drag-target")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("assistant-composer-input")));
        QTRY_VERIFY(s->item(QStringLiteral("assistant-composer-input"))->isEnabled());
        QTest::qWait(300);
        leaves(QStringLiteral("assistant-composer-input"));

        qInfo("Tab traps: %lld", qlonglong(trapped.size()));
        if (!countOnly())
            QVERIFY2(trapped.isEmpty(), qPrintable(trapped.join(QStringLiteral("; "))));
    }

    // The narrower layouts (the rail folds at 900, the bottom bar takes over
    // at 600) keep a visible ring on every stop of the home and mail tabs.
    void compactWidthsShowTheRing_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("900") << 900;
        QTest::newRow("600") << 600;
    }
    void compactWidthsShowTheRing()
    {
        QFETCH(int, width);
        std::unique_ptr<Screen> s(signedIn());
        s->frame->resize(width, 800);
        QTRY_VERIFY(s->shows(QStringLiteral("homePage")));
        QTest::qWait(400);
        const QByteArray tag = QTest::currentDataTag();
        judge(("home " + tag).constData(), s->walk(), {QStringLiteral("assistant-overlay-drag-target")});
        s->saveScreenshot(QStringLiteral("walk_home_%1.png").arg(width));

        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QTest::qWait(400);
        judge(("mail " + tag).constData(), s->walk(), {QStringLiteral("mail-radar-tile")});
        // The radar tile opens the radar by Enter.
        QVERIFY(s->tabTo(QStringLiteral("mail-radar-tile")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-radar-consent")));
        judge(("radar consent " + tag).constData(), s->walk(),
              {QStringLiteral("mail-radar-lookback-selector"), QStringLiteral("mail-radar-consent-button")});
        s->saveScreenshot(QStringLiteral("walk_radar_%1.png").arg(width));
        s->saveScreenshot(QStringLiteral("walk_mail_%1.png").arg(width));
    }

    // The end of each scrolling page can be brought clear of the floating
    // assistant button in its resting corner.
    void mailRowsMoveClearOfTheAssistantButton()
    {
        std::unique_ptr<Screen> s(signedIn());
        const QRectF buttonRect = rectOf(s->item(QStringLiteral("assistant-overlay-drag-target")));

        // Mail: End and Page Down put the current row above the button.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QQuickItem *list = s->item(QStringLiteral("mail-list"));
        QTRY_VERIFY(list->property("count").toInt() >= 20);
        QVERIFY(s->tabTo(QStringLiteral("mail-desktop-row-40")));
        const auto currentRect = [&] {
            s->settle();
            return rectOf(list->property("currentItem").value<QQuickItem *>());
        };
        for (Qt::Key key : {Qt::Key_PageDown, Qt::Key_PageDown, Qt::Key_End}) {
            QTest::keyClick(s->frame, key);
            const QRectF row = currentRect();
            QVERIFY2(!row.intersects(buttonRect), qPrintable(QStringLiteral("key %1: row %2,%3 %4x%5")
                                                                 .arg(key).arg(row.x()).arg(row.y())
                                                                 .arg(row.width()).arg(row.height())));
        }
        s->saveScreenshot(QStringLiteral("room_mail_end.png"));
    }

    void scheduleEndsClearOfTheAssistantButton()
    {
        std::unique_ptr<Screen> s(signedIn());
        const QRectF buttonRect = rectOf(s->item(QStringLiteral("assistant-overlay-drag-target")));

        // Schedule: scrolled to its end, the page's last content ends above it.
        QTest::keyClick(s->frame, Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("schedule-scroll")));
        QQuickItem *scroller = s->item(QStringLiteral("schedule-scroll"));
        QQuickItem *content = scroller->property("contentItem").value<QQuickItem *>()->childItems().value(0);
        QVERIFY(content);
        QTest::qWait(300);
        scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
        s->settle();
        const QRectF end = rectOf(content);
        QVERIFY2(end.bottom() <= buttonRect.top(),
                 qPrintable(QStringLiteral("content ends at %1, the button starts at %2").arg(end.bottom()).arg(buttonRect.top())));
        s->saveScreenshot(QStringLiteral("room_schedule_end.png"));
    }

    // Each screen's scrolling views, whichever they are, end clear of the
    // floating assistant button: nothing to read or press stays under it.
    void everyScrollingViewEndsClearOfTheAssistantButton_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("1200") << 1200;
        QTest::newRow("600") << 600;
    }
    void everyScrollingViewEndsClearOfTheAssistantButton()
    {
        QFETCH(int, width);
        std::unique_ptr<Screen> s(signedIn());
        s->frame->resize(width, 800);
        QTest::qWait(400);
        QStringList covered;
        const auto check = [&](const char *screen, const QString &page) {
            QTest::qWait(400);
            QQuickItem *root = s->item(page);
            QVERIFY2(root, qPrintable(page));
            const QRectF button = rectOf(s->item(QStringLiteral("assistant-overlay-drag-target")));
            for (const QString &item : coveredAtTheEnd(*s, root, button))
                covered.append(QString::fromUtf8(screen) + ": " + item);
            s->saveScreenshot(QStringLiteral("room_%1_%2.png").arg(QString::fromUtf8(screen)).arg(width));
        };
        check("home", QStringLiteral("homePage"));
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        check("mail", QStringLiteral("rootShellPageSlot1"));
        QTest::keyClick(s->frame, Qt::Key_3, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("quorelPage")));
        check("course site", QStringLiteral("quorelPage"));
        // A course shown inside the tab.
        const QStringList courses =
            Screen::visibleNamed(s->item(QStringLiteral("quorelPage")), QStringLiteral("quorelCourseItem"));
        qInfo("course site: %lld courses listed", qlonglong(courses.size()));
        if (!courses.isEmpty()) {
            QVERIFY(s->tabTo(courses.first()));
            QTest::keyClick(s->frame, Qt::Key_Return);
            QTRY_VERIFY(s->shows(QStringLiteral("quorel-my-courses-content")));
            check("course site course", QStringLiteral("quorelPage"));
        }
        QTest::keyClick(s->frame, Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("schedulePage")));
        check("schedule", QStringLiteral("schedulePage"));
        QTest::keyClick(s->frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-about")));
        check("user", QStringLiteral("rootShellPageSlot4"));

        // Pages pushed over the shell: a settings page and the TA courses.
        QVERIFY(s->tabTo(QStringLiteral("user-settings-about")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("user-settings-page-about")));
        check("about", QStringLiteral("user-settings-page-about"));
        QVERIFY(s->tabTo(QStringLiteral("user-settings-back")));
        QTest::keyClick(s->frame, Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("user-settings-page-about")));
        QTest::keyClick(s->frame, Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("schedule-ta-action")));
        QTest::qWait(300);
        QVERIFY(s->tabTo(QStringLiteral("schedule-ta-action")));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("taCourseManagerPage")));
        check("ta courses", QStringLiteral("taCourseManagerPage"));
        QVERIFY(s->tabTo(QStringLiteral("ta-course-back")));
        QTest::keyClick(s->frame, Qt::Key_Space);
        QTRY_VERIFY(!s->shows(QStringLiteral("taCourseManagerPage")));

        // Compose, pushed from the mail tab.
        QTest::keyClick(s->frame, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("mail-list")));
        QTest::qWait(300);
        const QString compose = width >= 880 ? QStringLiteral("mail-desktop-compose") : QStringLiteral("mail-compose-action");
        QVERIFY(s->tabTo(compose));
        QTest::keyClick(s->frame, Qt::Key_Return);
        QTRY_VERIFY(s->shows(QStringLiteral("compose-body")));
        // A body longer than the window.
        QStringList lines;
        for (int line = 1; line <= 80; ++line)
            lines.append(QStringLiteral("第 %1 行").arg(line));
        s->item(QStringLiteral("compose-body"))->setProperty("text", lines.join(QLatin1Char('\n')));
        check("compose", width >= 880 ? QStringLiteral("compose-desktop-workspace") : QStringLiteral("compose-compact"));

        qInfo("covered by the assistant button at %d: %lld", width, qlonglong(covered.size()));
        for (const QString &item : covered)
            qInfo("  %s", qPrintable(item));
        if (!countOnly())
            QVERIFY2(covered.isEmpty(), qPrintable(covered.join(QStringLiteral("; "))));
    }

    void tooltipHidesWhenItsButtonOpensAMenu()
    {
        std::unique_ptr<Screen> s(signedIn());
        QTest::keyClick(s->frame, Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY(s->shows(QStringLiteral("schedule-ta-action")));

        // A tooltip goes when its button opens a menu.
        s->click(QStringLiteral("schedule-ta-action"));
        QTRY_VERIFY(s->shows(QStringLiteral("ta-course-menu")));
        QQuickItem *more = s->item(QStringLiteral("ta-course-menu"));
        QTest::qWait(400);
        const QPoint centre = more->mapToScene(QPointF(more->width() / 2, more->height() / 2)).toPoint();
        QTest::mouseMove(s->frame, centre);
        QObject *tip = nullptr;
        for (QObject *child : more->children()) {
            if (child->inherits("QQuickToolTip"))
                tip = child;
        }
        QVERIFY(tip);
        QTRY_VERIFY(tip->property("visible").toBool());
        QTest::mouseClick(s->frame, Qt::LeftButton, {}, centre);
        QObject *menu = more->findChild<QObject *>(QStringLiteral("ta-course-page-menu"));
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        s->saveScreenshot(QStringLiteral("tooltip_menu.png"));
        QVERIFY(!tip->property("visible").toBool());
    }
};

QTEST_MAIN(TstKeyboardWalk)
#include "tst_keyboard_walk.moc"
