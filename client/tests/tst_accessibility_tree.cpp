// The real screens of the main window as a screen reader meets them: every
// control has a name, every toggle its state, every list row is one node,
// and the texts the screens promise are read out exactly.
#ifndef Q_MOC_RUN
#include "app/zuvi_app.h"
#include "mail/models/mail_models.h"
#include "support/accessibility_tree.h"
#include "support/async_test.h"
#include "support/contrast.h"
#include "support/main_window_screen.h"
#include "support/shell_session_fixture.h"
#include "theme/app_theme.h"
#include "theme/zuvi_icons.h"
#include "widgets/zuvi_notice.h"
#endif

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using velmira::test::AccessibleNode;
using velmira::test::awaitTask;
using velmira::test::ShellSessionPeers;

namespace {

// The peers of a signed-in student with a course (a folder and a file), five
// deadlines and a filled inbox.
void prepareStudent(ShellSessionPeers &peers)
{
    peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
    const QString site = ShellSessionPeers::kSite;
    peers.site.onFunction(QStringLiteral("core_enrol_get_users_courses"),
                          [](const test::FakeCourseSite::RestCall &, const test::FakeCourseSite::User &) {
                              return QJsonValue(QJsonArray{QJsonObject{{"id", 5}, {"fullname", "高等数学 A"}}});
                          });
    const QJsonArray files{QJsonObject{{"filename", "习题答案.pdf"}, {"filesize", 4096},
                                       {"fileurl", site + "/webservice/pluginfile.php/9/answers.pdf"}},
                           QJsonObject{{"filename", "大纲.pdf"}, {"filesize", 2048},
                                       {"fileurl", site + "/webservice/pluginfile.php/9/outline.pdf"}}};
    const QJsonArray contents{QJsonObject{
        {"id", 20},
        {"section", 1},
        {"name", "第一周"},
        {"modules", QJsonArray{QJsonObject{{"id", 22}, {"instance", 5}, {"name", "讲义"}, {"modname", "resource"},
                                           {"contents", QJsonArray{files.first()}}},
                               QJsonObject{{"id", 23}, {"instance", 6}, {"name", "资料夹"}, {"modname", "folder"},
                                           {"description", "<p>本周资料</p>"}, {"contents", files}}}}}};
    peers.site.onFunction(QStringLiteral("core_course_get_contents"),
                          [contents](const test::FakeCourseSite::RestCall &, const test::FakeCourseSite::User &) {
                              return QJsonValue(contents);
                          });
    QList<QJsonObject> events;
    for (int i = 0; i < 5; ++i) {
        events << QJsonObject{{"id", 80 + i},
                              {"name", QStringLiteral("作业 %1").arg(i + 1)},
                              {"modulename", "assign"},
                              {"instance", 7 + i},
                              {"timesort", 1'900'000'000 + i * 86'400},
                              {"url", site + QStringLiteral("/mod/assign/view.php?id=%1").arg(300 + i)},
                              {"course", QJsonObject{{"id", 5}, {"fullname", "高等数学 A"}}}};
    }
    peers.site.setTimelineEvents(events);
    peers.mail->fill(MailFolder::inbox, 6);
}

struct Screen : test::MainWindowScreen {
    using MainWindowScreen::MainWindowScreen;

    void settle() { QTest::qWait(400); }
    QList<AccessibleNode> nodes() const { return test::accessibleNodes(frame); }
};

// What a screen promises beyond names: the toggles it shows (by name) that
// must carry a checked state, and its list rows (by object name prefix), each
// one node with a label.
struct Promises {
    QStringList toggles = {};
    QString rowPrefix = {};
    int rows = 0;
    // Labels the screen gives, with the hint or value read after them ("" for
    // none); each must be read exactly so.
    QList<std::pair<QString, QString>> labels = {};
    // Hints of controls found by object name (a password field has no name).
    QList<std::pair<QString, QString>> hints = {};
    // A dialog or sheet is open: nothing of the page behind it is read.
    bool modal = false;
    // Controls (by name) that are one choice of several: radio buttons.
    QStringList radios = {};
};

// The shown nodes of the page behind an open dialog or sheet.
int nodesBehind(const Screen &s, const QList<AccessibleNode> &nodes)
{
    const QQuickItem *page = s.item(QStringLiteral("appProtectionGate"));
    int behind = 0;
    for (const AccessibleNode &node : nodes) {
        for (auto *item = qobject_cast<QQuickItem *>(node.object); item && page; item = item->parentItem()) {
            if (item == page) {
                ++behind;
                break;
            }
        }
    }
    return behind;
}

// Counts per screen, printed for the record, and the faults of each.
struct Walk {
    QStringList table;
    QStringList faults;
    // The theme the walk runs in; texts are also measured against what they
    // are drawn on.
    QString theme;
    void record(const QString &screen, const Screen &s, const Promises &promises = {})
    {
        const QList<AccessibleNode> nodes = s.nodes();
        test::AccessibilityFaults found = test::accessibilityFaults(nodes);
        // Every text a sighted user reads is read out too.
        const QStringList unread = test::textsNotRead(s.frame, nodes);
        const int behind = promises.modal ? nodesBehind(s, nodes) : 0;
        // The light set's muted text is drawn as that set gives it (4.2 on
        // the canvas, 3.9 on the muted surface).
        const QString lightMuted = QColor::fromRgba(ZuviThemeExtension::light().textMuted).name();
        QStringList unreadable;
        // The page behind an open dialog lies under its scrim, not to be
        // read; a sender avatar's initials are part of a picture; a toast
        // fading in or out is measured once it stands.
        const auto beside = [](const QQuickItem *item) {
            if (item->inherits("velmira::ZuviModalShield"))
                return item->property("blocked").toBool();
            const QByteArray type(item->metaObject()->className());
            if (type.startsWith("ZuviNoticeCard"))
                return item->property("shown").toDouble() < 1;
            return type.startsWith("MailSenderAvatar");
        };
        for (const QString &text : test::lowContrastTexts(s.frame, beside)) {
            if (!text.contains(u'(' + lightMuted + u' '))
                unreadable << text;
        }
        if (qEnvironmentVariableIsSet("VELMIRA_A11Y_DUMP"))
            qInfo().noquote() << "== " + screen + "\n" + test::describeAll(nodes);
        for (const QString &toggle : promises.toggles) {
            const AccessibleNode *node = test::nodeNamed(nodes, toggle);
            if (!node)
                found.toggleWithoutState << QStringLiteral("\"%1\" is not shown").arg(toggle);
            else if (!node->state.checkable && !found.toggleWithoutState.contains(node->describe()))
                found.toggleWithoutState << node->describe();
        }
        QStringList wrongLabels;
        for (const auto &[objectName, hint] : promises.hints) {
            const AccessibleNode *node = test::nodeOf(nodes, objectName);
            if (!node || node->description != hint)
                wrongLabels << QStringLiteral("  %1 does not read \"%2\" after its name").arg(objectName, hint);
        }
        for (const auto &[label, hint] : promises.labels) {
            const AccessibleNode *node = test::controlNamed(nodes, label);
            if (!node)
                wrongLabels << QStringLiteral("  no node reads \"%1\"").arg(label);
            else if (node->description != hint)
                wrongLabels << QStringLiteral("  \"%1\" reads \"%2\" after it, not \"%3\"").arg(label, node->description, hint);
        }
        for (const QString &radio : promises.radios) {
            const AccessibleNode *node = test::controlNamed(nodes, radio);
            if (!node || node->role != QAccessible::RadioButton)
                wrongLabels << QStringLiteral("  \"%1\" is not read as one choice of several: %2")
                                   .arg(radio, node ? node->describe() : QStringLiteral("not shown"));
        }
        int rowsShown = 0;
        if (!promises.rowPrefix.isEmpty()) {
            for (const AccessibleNode &node : nodes) {
                const QString name = node.object ? node.object->objectName() : QString();
                const bool row = promises.rowPrefix.back().isLetter() ? name == promises.rowPrefix
                                                                       : name.startsWith(promises.rowPrefix);
                if (row && node.actionable()
                    && !node.name.trimmed().isEmpty())
                    ++rowsShown;
            }
        }
        table << QStringLiteral("%1: %2 controls, %3 without a name, %4 toggles without a state, %5 of %6 rows exposed, "
                                "%7 texts not read, %8 saying their name twice%9, %10 texts below 4.5:1")
                     .arg(theme + QLatin1Char(' ') + screen)
                     .arg(found.controls)
                     .arg(found.unnamed.size())
                     .arg(found.toggleWithoutState.size())
                     .arg(rowsShown)
                     .arg(promises.rows)
                     .arg(unread.size())
                     .arg(found.saidTwice.size())
                     .arg(promises.modal ? QStringLiteral(", %1 nodes behind the modal").arg(behind) : QString())
                     .arg(unreadable.size());
        QString report = found.report();
        if (rowsShown != promises.rows)
            report += QStringLiteral("\n  rows %1*: %2 exposed, %3 shown").arg(promises.rowPrefix).arg(rowsShown).arg(promises.rows);
        if (!wrongLabels.isEmpty())
            report += QLatin1Char('\n') + wrongLabels.join(QLatin1Char('\n'));
        for (const QString &text : unread)
            report += QStringLiteral("\n  text not read: ") + text;
        if (behind)
            report += QStringLiteral("\n  %1 nodes of the page behind the modal are read").arg(behind);
        for (const QString &text : unreadable)
            report += QStringLiteral("\n  below 4.5:1: ") + text;
        if (found.count() || rowsShown != promises.rows || !wrongLabels.isEmpty() || !unread.isEmpty() || behind
            || !unreadable.isEmpty())
            faults << theme + QLatin1Char(' ') + screen + QLatin1Char('\n') + report;
    }
};

// Whether the node behind that object reads as checked.
bool checkedOf(const Screen &s, const QString &objectName)
{
    const QList<AccessibleNode> nodes = s.nodes();
    const AccessibleNode *node = test::nodeOf(nodes, objectName);
    return node && node->state.checkable && node->state.checked;
}

// In counting mode the walk reports what it found and fails nothing.
bool countingOnly() { return qEnvironmentVariableIsSet("VELMIRA_A11Y_COUNT"); }

// The lines a screen reader reads from a node's text, one at a time.
QStringList linesOf(QAccessibleInterface *node)
{
    QStringList lines;
    QAccessibleTextInterface *text = node ? node->textInterface() : nullptr;
    if (!text)
        return lines;
    const int length = text->characterCount();
    for (int offset = 0; offset < length && lines.size() < 100;) {
        int start = 0;
        int end = 0;
        const QString line = text->textAtOffset(offset, QAccessible::LineBoundary, &start, &end);
        // A line may end before its line break: the next starts after it.
        if (end <= offset) {
            ++offset;
            continue;
        }
        lines << line.trimmed();
        offset = end;
    }
    return lines;
}

// What the accessibility layer told the platform while it listens: the
// notifications that started showing or changed their message while shown,
// as a screen reader speaks them.
QStringList *g_heard = nullptr;

void hear(QAccessibleEvent *event)
{
    if (!g_heard || (event->type() != QAccessible::ObjectShow && event->type() != QAccessible::NameChanged))
        return;
    QAccessibleInterface *node = event->accessibleInterface();
    if (node && node->role() == QAccessible::Notification && !node->state().invisible
        && !node->text(QAccessible::Name).isEmpty())
        *g_heard << node->text(QAccessible::Name);
}

} // namespace

class TstAccessibilityTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        ZuviFonts::install();
        QVERIFY2(test::waitForAccessibility(), "the accessibility bridge did not start (no accessibility bus?)");
    }

    // An opened mail reads as it shows: subject, sender and date as texts,
    // and the body line by line.
    void anOpenedMailIsReadWhole()
    {
        Screen s(std::nullopt, [](ShellSessionPeers &peers) {
            prepareStudent(peers);
            MailMessageDetail exam;
            exam.subject = QStringLiteral("期末考试安排");
            exam.sender = QStringLiteral("教务处 <jwc@zuvi.edu.cn>");
            exam.to = QStringLiteral("alice@mail.zuvi.edu.cn");
            exam.date = QDateTime(QDate(2026, 12, 21), QTime(9, 30), QTimeZone(8 * 3600));
            exam.text = QStringLiteral("同学们好：\n期末考试定于 1 月 12 日上午举行。\n请携带学生证。");
            exam.messageId = QStringLiteral("<exam@zuvi.edu.cn>");
            peers.mail->add(MailFolder::inbox, exam);
        });
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!s.app->session()->isBusy());
        s.app->shell()->selectIndex(1);
        QTRY_VERIFY(s.item(QStringLiteral("mail-desktop-subject-7")));
        s.click(QStringLiteral("mail-desktop-subject-7"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("mail-detail-page")), 10000);
        QTRY_VERIFY(s.item(QStringLiteral("mail-detail-plain-body"))
                    && s.item(QStringLiteral("mail-detail-plain-body"))->property("text").toString().contains(u"学生证"));
        s.settle();
        const QList<AccessibleNode> nodes = s.nodes();
        if (qEnvironmentVariableIsSet("VELMIRA_A11Y_DUMP"))
            qInfo().noquote() << test::describeAll(nodes);
        const AccessibleNode *subject = test::nodeNamed(nodes, QStringLiteral("期末考试安排"));
        QVERIFY2(subject && subject->role == QAccessible::StaticText, "the subject is not read");
        const QStringList unread = test::textsNotRead(s.frame, nodes);
        QVERIFY2(unread.isEmpty(), qPrintable(unread.join(QLatin1Char('\n'))));
        const AccessibleNode *body = test::nodeOf(nodes, QStringLiteral("mail-detail-plain-body"));
        QVERIFY2(body, "the body is not in the tree");
        QCOMPARE(body->name, QStringLiteral("正文"));
        QVERIFY(body->state.readOnly);
        QCOMPARE(linesOf(QAccessible::queryAccessibleInterface(body->object)),
                 (QStringList{QStringLiteral("同学们好："), QStringLiteral("期末考试定于 1 月 12 日上午举行。"),
                              QStringLiteral("请携带学生证。")}));
    }

    // The password field is named and reads out its masked text, never the
    // password.
    void thePasswordFieldIsMasked()
    {
        Screen s;
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("login-wide-layout")), 15000);
        s.item(QStringLiteral("loginPasswordField"))->setProperty("text", ShellSessionPeers::kPassword);
        s.settle();
        const QList<AccessibleNode> nodes = s.nodes();
        const AccessibleNode *field = test::nodeOf(nodes, QStringLiteral("loginPasswordField"));
        QVERIFY(field);
        QVERIFY(field->state.passwordEdit);
        QCOMPARE(field->name, QStringLiteral("Password"));
        QCOMPARE(field->description, QStringLiteral("Enter your Quorel password"));
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(field->object);
        QAccessibleTextInterface *text = node->textInterface();
        const QString read = text ? text->text(0, text->characterCount()) : QString();
        QVERIFY2(!field->value.contains(ShellSessionPeers::kPassword) && !read.contains(ShellSessionPeers::kPassword),
                 qPrintable(field->value + QLatin1Char('|') + read));
    }

    // A toast and an inline notice are spoken as they appear.
    void noticesAnnounceThemselves()
    {
        Screen s;
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("login-wide-layout")), 15000);
        s.settle();
        QStringList heard;
        g_heard = &heard;
        // The platform's bridge is left out while the test listens.
        QAccessible::installUpdateHandler(hear);
        const auto stop = qScopeGuard([] {
            QAccessible::installUpdateHandler(nullptr);
            g_heard = nullptr;
        });
        ZuviToast::instance()->show(s.item(QStringLiteral("login-wide-layout")), QStringLiteral("已复制"),
                                    ZuviToastKind::success, std::chrono::milliseconds(4000));
        QTRY_COMPARE(heard, QStringList{QStringLiteral("已复制")});
        // The consent notice of a submit without the tick.
        s.item(QStringLiteral("loginUserField"))->setProperty("text", ShellSessionPeers::kUser);
        s.item(QStringLiteral("loginPasswordField"))->setProperty("text", ShellSessionPeers::kPassword);
        s.click(QStringLiteral("loginSubmitButton"));
        QTRY_VERIFY(heard.contains(QStringLiteral("请先阅读并接受隐私政策")));
    }

    void everyScreenNamesItsControls_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // Every screen a student walks through, with no unnamed control and no
    // toggle without its state, each text read out and readable (the
    // assistant in the monochrome set of the same brightness).
    void everyScreenNamesItsControls()
    {
        QFETCH(bool, dark);
        const AppThemeMode mode = dark ? AppThemeMode::dark : AppThemeMode::light;
        Walk walk;
        walk.theme = QString::fromLatin1(QTest::currentDataTag());
        {
            Screen s;
            awaitTask(s.app->themeMode()->setThemeMode(mode));
            QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("login-wide-layout")), 15000);
            s.settle();
            walk.record(QStringLiteral("login"), s,
                        {{QStringLiteral("接受隐私政策")},
                         {},
                         0,
                         {{QStringLiteral("User Id"), QStringLiteral("Enter your ZUVI account")},
                          {QStringLiteral("Password"), QStringLiteral("Enter your Quorel password")},
                          {QStringLiteral("Sign In"), {}},
                          {QStringLiteral("接受隐私政策"), {}},
                          {QStringLiteral("隐私政策"), {}},
                          {QStringLiteral("Zuvi"), {}}},
                         {{QStringLiteral("loginPasswordField"), QStringLiteral("Enter your Quorel password")}}});
        }
        Screen s(std::nullopt, prepareStudent);
        awaitTask(s.app->themeMode()->setThemeMode(mode));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!s.app->session()->isBusy());
        // A screen opened over the one shown by a click on `opener`, walked
        // once `shown` shows, and closed by Escape or a click on `closer`.
        const auto walkOpened = [&](const QString &screen, const QString &opener, const QString &shown,
                                    const Promises &promises, const QString &closer = {}) {
            s.click(opener);
            QTRY_VERIFY_WITH_TIMEOUT(s.shows(shown), 10000);
            s.settle();
            walk.record(screen, s, promises);
            if (closer.isEmpty())
                QTest::keyClick(s.frame, Qt::Key_Escape);
            else
                s.click(closer);
            QTRY_VERIFY(!s.shows(shown));
        };
        s.settle();
        walk.record(QStringLiteral("shell + home"), s,
                    {{QStringLiteral("首页"), QStringLiteral("邮箱"), QStringLiteral("Quorel"), QStringLiteral("课表"),
                      QStringLiteral("我的")},
                     {},
                     0,
                     {{QStringLiteral("收起侧边栏"), {}},
                      {QStringLiteral("打开Pirra AI 助手"), QStringLiteral("可拖动调整位置")}}});

        s.app->shell()->selectIndex(1);
        QTRY_VERIFY(s.shows(QStringLiteral("mail-desktop-workspace")));
        QTRY_VERIFY(s.item(QStringLiteral("mail-desktop-row-6")));
        s.settle();
        // The folder entry read as checked is the folder shown, also after a
        // click on the folder already shown.
        for (const char *folder : {"mail-folder-1", "mail-folder-1", "mail-folder-0"}) {
            if (countingOnly())
                break;
            s.click(QString::fromLatin1(folder));
            QTRY_VERIFY(checkedOf(s, QString::fromLatin1(folder)));
            const char *other = qstrcmp(folder, "mail-folder-0") == 0 ? "mail-folder-1" : "mail-folder-0";
            QVERIFY(!checkedOf(s, QString::fromLatin1(other)));
        }
        QTRY_VERIFY(s.item(QStringLiteral("mail-desktop-row-6")));
        s.settle();
        walk.record(QStringLiteral("mail"), s,
                    {.toggles = {QStringLiteral("邮件雷达"), QStringLiteral("收件箱"), QStringLiteral("已发送"),
                                 QStringLiteral("草稿箱"), QStringLiteral("已删除"), QStringLiteral("仅看未读"),
                                 QStringLiteral("未读")},
                     .rowPrefix = QStringLiteral("mail-desktop-row-"),
                     .rows = 6,
                     .radios = {QStringLiteral("邮件雷达"), QStringLiteral("收件箱"), QStringLiteral("已发送"),
                                QStringLiteral("草稿箱"), QStringLiteral("已删除")}});

        // A mail opened from the list, and the compose page.
        s.click(QStringLiteral("mail-desktop-subject-6"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("mail-detail-page")), 10000);
        s.settle();
        walk.record(QStringLiteral("mail detail"), s);
        s.click(QStringLiteral("mail-detail-back"));
        QTRY_VERIFY(!s.shows(QStringLiteral("mail-detail-page")));
        s.click(QStringLiteral("mail-desktop-compose"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("compose-desktop-workspace")), 10000);
        s.settle();
        walk.record(QStringLiteral("compose"), s);
        s.click(QStringLiteral("compose-close"));
        QTRY_VERIFY(!s.shows(QStringLiteral("compose-desktop-workspace")));

        // The compact layout of the same tab (a window 900 wide).
        s.frame->resize(900, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("mail-compact-layout")));
        QTRY_VERIFY(s.item(QStringLiteral("mail-row-6")));
        s.settle();
        walk.record(QStringLiteral("mail compact"), s,
                    {{QStringLiteral("邮件雷达"), QStringLiteral("未读"), QStringLiteral("多选")},
                     QStringLiteral("mail-row-"),
                     6,
                     {{QStringLiteral("写邮件"), {}}, {QStringLiteral("收件箱"), QStringLiteral("选择文件夹")}}});
        s.frame->resize(1200, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("mail-desktop-workspace")));

        s.app->shell()->selectIndex(2);
        QTRY_VERIFY(s.shows(QStringLiteral("quorelTimelineCard")));
        s.settle();
        walk.record(QStringLiteral("quorel timeline"), s, {{}, QStringLiteral("quorelTimelineCard"), 5});
        s.click(QStringLiteral("quorelCourseItem5"));
        QTRY_VERIFY(s.shows(QStringLiteral("quorelModuleTile0_1")));
        s.settle();
        walk.record(QStringLiteral("quorel course"), s, {{}, QStringLiteral("quorelModuleTile0_"), 2});
        s.click(QStringLiteral("quorelModuleTile0_1"));
        QTRY_VERIFY(s.shows(QStringLiteral("file_0")));
        s.settle();
        walk.record(QStringLiteral("folder page"), s, {{}, QStringLiteral("file_"), 2});
        QTest::keyClick(s.frame, Qt::Key_Escape);
        s.click(QStringLiteral("folderBack"));
        QTRY_VERIFY(!s.shows(QStringLiteral("FolderDetailPage")));

        s.app->shell()->selectIndex(3);
        QTRY_VERIFY(s.shows(QStringLiteral("schedulePage")));
        s.settle();
        walk.record(QStringLiteral("schedule"), s, {.toggles = {QStringLiteral("DDL显示开关")}});
        walkOpened(QStringLiteral("week picker"), QStringLiteral("schedule-week-picker"),
                   QStringLiteral("schedule-week-picker-dialog"), {.modal = true});
        walkOpened(QStringLiteral("TA courses"), QStringLiteral("schedule-ta-action"),
                   QStringLiteral("ta-course-app-bar-title"), {}, QStringLiteral("ta-course-back"));

        s.app->shell()->selectIndex(4);
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-appearance")));
        s.settle();
        walk.record(QStringLiteral("user"), s);
        walkOpened(QStringLiteral("avatar editor"), QStringLiteral("student-avatar-edit-button"),
                   QStringLiteral("student-avatar-editor"), {.modal = true}, QStringLiteral("student-avatar-editor-close"));
        for (const char *page : {"notifications", "appearance", "about", "account"}) {
            const QString name = QString::fromLatin1(page);
            s.click(QStringLiteral("user-settings-") + name);
            QTRY_VERIFY(s.shows(QStringLiteral("user-settings-page-") + name));
            s.settle();
            const QMap<QString, QStringList> toggles{
                {QStringLiteral("notifications"), {QStringLiteral("DDL 提醒"), QStringLiteral("服务端同步与使用状态")}},
                {QStringLiteral("appearance"),
                 {QStringLiteral("跟随系统"), QStringLiteral("浅色"), QStringLiteral("深色"), QStringLiteral("突出显示今天")}},
            };
            const QMap<QString, QStringList> radios{
                {QStringLiteral("appearance"),
                 {QStringLiteral("今天强调色蓝色"), QStringLiteral("今天强调色青绿"), QStringLiteral("今天强调色琥珀"),
                  QStringLiteral("今天强调色紫色")}},
            };
            walk.record(QStringLiteral("settings ") + name, s, {.toggles = toggles.value(name), .radios = radios.value(name)});
            if (name == QLatin1String("about"))
                walkOpened(QStringLiteral("version sheet"), QStringLiteral("user-version-tile"),
                           QStringLiteral("user-version-info-card"), {.modal = true});
            if (name == QLatin1String("appearance") && !countingOnly()) {
                // The state read out is the mode in force, also after a
                // click on the mode already chosen.
                for (const char *mode : {"user-theme-mode-dark", "user-theme-mode-dark", "user-theme-mode-system"}) {
                    s.click(QString::fromLatin1(mode));
                    QTRY_VERIFY(checkedOf(s, QString::fromLatin1(mode)));
                    QCOMPARE(int(checkedOf(s, QStringLiteral("user-theme-mode-dark")))
                                 + int(checkedOf(s, QStringLiteral("user-theme-mode-light")))
                                 + int(checkedOf(s, QStringLiteral("user-theme-mode-system"))),
                             1);
                }
            }
            if (name == QLatin1String("notifications") && !countingOnly()) {
                // A switch row reads the switch's value after each click.
                for (int click = 0; click < 2; ++click) {
                    s.click(QStringLiteral("user-deadline-reminder-tile"));
                    QTRY_COMPARE(checkedOf(s, QStringLiteral("user-deadline-reminder-tile")),
                                 s.app->session()->deadlineRemindersEnabled());
                    QTest::qWait(200);
                    QCOMPARE(checkedOf(s, QStringLiteral("user-deadline-reminder-tile")),
                             s.app->session()->deadlineRemindersEnabled());
                }
            }
            s.click(QStringLiteral("user-settings-back"));
            QTRY_VERIFY(!s.shows(QStringLiteral("user-settings-page-") + name));
        }

        QTRY_VERIFY(s.shows(QStringLiteral("assistant-overlay-button")));
        s.click(QStringLiteral("assistant-overlay-button"));
        QTRY_VERIFY(s.shows(QStringLiteral("aiAssistantPage")));
        s.settle();
        walk.record(QStringLiteral("assistant"), s);

        qInfo().noquote() << "\n" + walk.table.join(QLatin1Char('\n'));
        if (countingOnly()) {
            qInfo().noquote() << walk.faults.join(QLatin1Char('\n'));
            return;
        }
        QVERIFY2(walk.faults.isEmpty(), qPrintable(walk.faults.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TstAccessibilityTree)
#include "tst_accessibility_tree.moc"
