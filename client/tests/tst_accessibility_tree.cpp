// The real screens of the main window as a screen reader meets them: every
// control has a name, every toggle its state, every list row is one node,
// and the texts the screens promise are read out exactly.
#ifndef Q_MOC_RUN
#include "app/zuvi_app.h"
#include "mail/models/mail_models.h"
#include "support/accessibility_tree.h"
#include "support/main_window_screen.h"
#include "support/shell_session_fixture.h"
#include "theme/zuvi_icons.h"
#endif

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using velmira::test::AccessibleNode;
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
};

// Counts per screen, printed for the record, and the faults of each.
struct Walk {
    QStringList table;
    QStringList faults;
    void record(const QString &screen, const QList<AccessibleNode> &nodes, const Promises &promises = {})
    {
        test::AccessibilityFaults found = test::accessibilityFaults(nodes);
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
            const AccessibleNode *node = test::nodeNamed(nodes, label);
            if (!node)
                wrongLabels << QStringLiteral("  no node reads \"%1\"").arg(label);
            else if (node->description != hint)
                wrongLabels << QStringLiteral("  \"%1\" reads \"%2\" after it, not \"%3\"").arg(label, node->description, hint);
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
        table << QStringLiteral("%1: %2 controls, %3 without a name, %4 toggles without a state, %5 of %6 rows exposed")
                     .arg(screen)
                     .arg(found.controls)
                     .arg(found.unnamed.size())
                     .arg(found.toggleWithoutState.size())
                     .arg(rowsShown)
                     .arg(promises.rows);
        QString report = found.report();
        if (rowsShown != promises.rows)
            report += QStringLiteral("\n  rows %1*: %2 exposed, %3 shown").arg(promises.rowPrefix).arg(rowsShown).arg(promises.rows);
        if (!wrongLabels.isEmpty())
            report += QLatin1Char('\n') + wrongLabels.join(QLatin1Char('\n'));
        if (found.count() || rowsShown != promises.rows || !wrongLabels.isEmpty())
            faults << screen + QLatin1Char('\n') + report;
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

} // namespace

class TstAccessibilityTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        ZuviFonts::install();
        QVERIFY2(test::waitForAccessibility(), "the accessibility bridge did not start (no accessibility bus?)");
    }

    // Every screen a student walks through, with no unnamed control and no
    // toggle without its state.
    void everyScreenNamesItsControls()
    {
        Walk walk;
        {
            Screen s;
            QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("login-wide-layout")), 15000);
            s.settle();
            walk.record(QStringLiteral("login"), s.nodes(),
                        {{QStringLiteral("接受隐私政策")},
                         {},
                         0,
                         {{QStringLiteral("User Id"), QStringLiteral("Enter your ZUVI account")},
                          {QStringLiteral("Password"), {}},
                          {QStringLiteral("Sign In"), {}},
                          {QStringLiteral("接受隐私政策"), {}},
                          {QStringLiteral("隐私政策"), {}},
                          {QStringLiteral("Zuvi"), {}}},
                         {{QStringLiteral("loginPasswordField"), QStringLiteral("Enter your Quorel password")}}});
        }
        Screen s(std::nullopt, prepareStudent);
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!s.app->session()->isBusy());
        s.settle();
        walk.record(QStringLiteral("shell + home"), s.nodes(),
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
        walk.record(QStringLiteral("mail"), s.nodes(),
                    {{QStringLiteral("邮件雷达"), QStringLiteral("收件箱"), QStringLiteral("已发送"), QStringLiteral("草稿箱"),
                      QStringLiteral("已删除"), QStringLiteral("仅看未读"), QStringLiteral("未读")},
                     QStringLiteral("mail-desktop-row-"),
                     6});

        // A mail opened from the list, and the compose page.
        s.click(QStringLiteral("mail-desktop-subject-6"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("mail-detail-page")), 10000);
        s.settle();
        walk.record(QStringLiteral("mail detail"), s.nodes());
        s.click(QStringLiteral("mail-detail-back"));
        QTRY_VERIFY(!s.shows(QStringLiteral("mail-detail-page")));
        s.click(QStringLiteral("mail-desktop-compose"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("compose-desktop-workspace")), 10000);
        s.settle();
        walk.record(QStringLiteral("compose"), s.nodes());
        s.click(QStringLiteral("compose-close"));
        QTRY_VERIFY(!s.shows(QStringLiteral("compose-desktop-workspace")));

        // The compact layout of the same tab (a window 900 wide).
        s.frame->resize(900, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("mail-compact-layout")));
        QTRY_VERIFY(s.item(QStringLiteral("mail-row-6")));
        s.settle();
        walk.record(QStringLiteral("mail compact"), s.nodes(),
                    {{QStringLiteral("邮件雷达"), QStringLiteral("未读"), QStringLiteral("多选")},
                     QStringLiteral("mail-row-"),
                     6,
                     {{QStringLiteral("写邮件"), {}}, {QStringLiteral("收件箱"), QStringLiteral("选择文件夹")}}});
        s.frame->resize(1200, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("mail-desktop-workspace")));

        s.app->shell()->selectIndex(2);
        QTRY_VERIFY(s.shows(QStringLiteral("quorelTimelineCard")));
        s.settle();
        walk.record(QStringLiteral("quorel timeline"), s.nodes(), {{}, QStringLiteral("quorelTimelineCard"), 5});
        s.click(QStringLiteral("quorelCourseItem5"));
        QTRY_VERIFY(s.shows(QStringLiteral("quorelModuleTile0_1")));
        s.settle();
        walk.record(QStringLiteral("quorel course"), s.nodes(), {{}, QStringLiteral("quorelModuleTile0_"), 2});
        s.click(QStringLiteral("quorelModuleTile0_1"));
        QTRY_VERIFY(s.shows(QStringLiteral("file_0")));
        s.settle();
        walk.record(QStringLiteral("folder page"), s.nodes(), {{}, QStringLiteral("file_"), 2});
        QTest::keyClick(s.frame, Qt::Key_Escape);
        s.click(QStringLiteral("folderBack"));
        QTRY_VERIFY(!s.shows(QStringLiteral("FolderDetailPage")));

        s.app->shell()->selectIndex(3);
        QTRY_VERIFY(s.shows(QStringLiteral("schedulePage")));
        s.settle();
        walk.record(QStringLiteral("schedule"), s.nodes());

        s.click(QStringLiteral("schedule-ta-action"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("ta-course-app-bar-title")), 10000);
        s.settle();
        walk.record(QStringLiteral("TA courses"), s.nodes());
        s.click(QStringLiteral("ta-course-back"));
        QTRY_VERIFY(!s.shows(QStringLiteral("ta-course-app-bar-title")));

        s.app->shell()->selectIndex(4);
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-appearance")));
        s.settle();
        walk.record(QStringLiteral("user"), s.nodes());
        s.click(QStringLiteral("student-avatar-edit-button"));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("student-avatar-editor")), 10000);
        s.settle();
        walk.record(QStringLiteral("avatar editor"), s.nodes());
        s.click(QStringLiteral("student-avatar-editor-close"));
        QTRY_VERIFY(!s.shows(QStringLiteral("student-avatar-editor")));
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
            walk.record(QStringLiteral("settings ") + name, s.nodes(), {toggles.value(name)});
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
        walk.record(QStringLiteral("assistant"), s.nodes());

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
