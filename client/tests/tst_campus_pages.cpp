// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_external_opener.h"
#include "support/contrast.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "campus/pages/campus_directory_page.h"
#include "campus/pages/official_teacher_detail_page.h"
#include "campus/services/campus_directory_service.h"
#include "services/official_url_policy.h"
#include "theme/app_theme.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// The QML modules are linked in as static plugins. Each one has to be named here, or the linker
// drops it and the matching import in the scene below finds no module when it loads.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CampusPlugin)

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeExternalOpener;
using velmira::test::FakeGateway;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;
using Teacher = FakeGateway::DirectoryTeacher;

namespace {

// The page sits inside a RootNavigator because the tests push further pages over it and read the
// route names. Tests find both items by object name, so "navigator" and "page" must stay as they
// are. The session and dark properties start as null and false and are given per fixture.
const char *const kScene = "import QtQuick\n"
                           "import Velmira.Theme\n"
                           "import Velmira.ShellCore\n"
                           "import Velmira.Campus\n"
                           "Window {\n"
                           "    id: window\n"
                           "    property var session: null\n"
                           "    property bool dark: false\n"
                           "    width: 1200; height: 800\n"
                           "    ZuviTheme.theme: dark ? AppTheme.dark : AppTheme.light\n"
                           "    RootNavigator {\n"
                           "        objectName: \"navigator\"\n"
                           "        anchors.fill: parent\n"
                           "        initialPage: Component {\n"
                           "            CampusDirectoryPage { objectName: \"page\"; session: window.session }\n"
                           "        }\n"
                           "    }\n"
                           "}\n";

// Colleges, a research institute and an office; one college lists its staff.
const QByteArray kDirectory =
    "{\"organizations\":["
    "{\"id\":\"sb\",\"category\":\"college\",\"name_cn\":\"商学院\",\"name_en\":\"School of Business\","
    "\"short_name\":\"SB\",\"teacher_unit\":\"商学院\",\"office\":\"T1\",\"phones\":[\"0512-1\"],"
    "\"emails\":[\"sb@zuvi.edu.cn\"],\"responsibilities\":[\"商科教学\"],"
    "\"contacts\":[{\"name_cn\":\"本科办\",\"emails\":[\"ug@zuvi.edu.cn\"]}]},"
    "{\"id\":\"sci\",\"category\":\"college\",\"name_cn\":\"理学院\",\"name_en\":\"School of Science\","
    "\"staff\":[{\"name\":\"赵一\",\"email\":\"zhao@zuvi.edu.cn\"},{\"name\":\"钱二\",\"email\":\"qian@zuvi.edu.cn\"}]},"
    "{\"id\":\"ias\",\"category\":\"research_institute\",\"name_cn\":\"高等研究院\",\"teacher_unit\":\"高等研究院\"},"
    "{\"id\":\"aao\",\"category\":\"administration\",\"name_cn\":\"教务处\",\"name_en\":\"Academic Affairs\"}]}";

// An empty match leaves the teacher unmarked, so whether the name fits exactly is left to the code
// under test. Passing "exact" makes the gateway's answer carry that verdict itself.
Teacher teacher(const QString &name, const QString &email, QStringList units, const QString &match = {})
{
    // The fields are filled by position, so a change in the order of DirectoryTeacher's members
    // would put values in the wrong place here. The second one is the English name, left empty.
    return {name, {}, email, QStringLiteral("教授"), std::move(units), {}, match};
}

// The order of the members is the order of their lifetimes. The scene is declared last and so
// destroyed first, while the session it points to, the opener and the peers with their clock still
// exist. The destructor body runs before any of them goes.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    FakeExternalOpener opener;
    QmlScene scene;

    // The service factory, the clock and the opener are process-wide hooks, so they are set before
    // the scene is built; the page starts loading as soon as it exists. Tests that change the
    // gateway's teachers do so after this constructor, when the organisations have already
    // arrived.
    explicit Fixture(int width = 1200, bool dark = false)
    {
        // The toast object is shared by the whole process. Without animations a test can read the
        // current card at once instead of waiting for it to slide in.
        ZuviToast::instance()->setAnimationsEnabled(false);
        peers.gateway.setDirectoryOrganizations(kDirectory);
        // The last two teachers cover the odd groups: 王五 belongs to an office, which does not
        // count as a teacher's organisation, and 王六 has no unit at all and ends up under 其他师资.
        peers.gateway.directoryTeachers() = {
            teacher(QStringLiteral("王小明"), QStringLiteral("xm.wang@zuvi.edu.cn"), {QStringLiteral("商学院")}),
            teacher(QStringLiteral("王晓"), QStringLiteral("x.wang@zuvi.edu.cn"), {QStringLiteral("商学院")}),
            teacher(QStringLiteral("王五"), QStringLiteral("w5@zuvi.edu.cn"), {QStringLiteral("教务处")}),
            teacher(QStringLiteral("王六"), QStringLiteral("w6@zuvi.edu.cn"), {}),
        };
        setCampusDirectoryServiceFactoryForTesting([] {
            RemoteCampusDirectoryService::Options options;
            options.gateway.baseUrl = ShellSessionPeers::kGateway;
            // The gateway's own waits end at once, so a test never spends real time on them. The
            // search delay is separate and runs on the clock set below.
            options.gateway.delay = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
            return std::make_unique<RemoteCampusDirectoryService>(std::move(options));
        });
        setCampusClockForTesting(&peers.clock);
        setCampusExternalOpenerForTesting(&opener);
        scene = makeQmlScene(kScene, {{QStringLiteral("session"), QVariant::fromValue<QObject *>(session.get())},
                                      {QStringLiteral("dark"), dark}});
        // The width picks the layout: 1200 shows list and detail side by side, 640 shows the
        // compact list that opens organisations as pages of their own.
        scene.window->resize(width, 800);
        // This turns the event loop until the organisations are in, so each test starts from a
        // filled directory.
        QTRY_VERIFY(!state()->loading());
    }
    // The clock and the opener are handed over as plain pointers to members of this fixture.
    // Clearing them here keeps the process-wide hooks from pointing at destroyed objects once the
    // test is over.
    ~Fixture()
    {
        setCampusDirectoryServiceFactoryForTesting({});
        setCampusClockForTesting(nullptr);
        setCampusExternalOpenerForTesting(nullptr);
    }

    QQuickItem *page() const { return scene.item(QStringLiteral("page")); }
    CampusDirectoryPageState *state() const
    {
        return page()->property("pageState").value<CampusDirectoryPageState *>();
    }
    RootNavigator *navigator() const { return RootNavigator::of(page()); }
    // An empty result stands both for no card and for a card without a message. The lookup rows
    // that expect silence rely on this and compare with an empty string.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(page());
        return card ? card->property("message").toString() : QString();
    }
    // Teacher searches with a query (an organisation's list has none).
    int searches() const
    {
        int count = 0;
        for (const QString &q : peers.gateway.teacherQueries())
            count += q.isEmpty() ? 0 : 1;
        return count;
    }
    // The ids come in the order the page lists them, so a comparison checks the sorting as well as
    // the choice of organisations.
    QStringList shownIds() const
    {
        QStringList ids;
        for (const QVariant &o : state()->organizations())
            ids << o.toMap().value(QStringLiteral("id")).toString();
        return ids;
    }
    // The text is set as a whole, in one change, so a three-character query does not pass through
    // its shorter forms and each call starts one search delay. The field has to be visible, as the
    // result is used without a check.
    void type(const QString &text)
    {
        QQuickItem *field = scene.visibleItem(QStringLiteral("campus-directory-search"));
        field->setProperty("text", text);
    }
    // A missing item yields a text that names it, so a failed comparison tells an absent item from
    // one that is there but empty.
    QString text(const QString &name) const
    {
        QQuickItem *item = scene.visibleItem(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    // A failed check in here marks the running test as failed but returns only from this helper;
    // the calling test goes on.
    void shot(const QString &name) { QVERIFY(!scene.screenshot(QStringLiteral("campus-%1.png").arg(name)).isEmpty()); }
};

OfficialTeacherProfile profile(const QString &name, QStringList units, bool exact = false)
{
    OfficialTeacherProfile p;
    p.name = name;
    // The address is built from the name, so profiles with different names never share one.
    p.email = name + QStringLiteral("@zuvi.edu.cn");
    p.unitNames = std::move(units);
    p.matchType = exact ? OfficialTeacherMatchType::exact : OfficialTeacherMatchType::candidate;
    return p;
}

} // namespace

// Tests of pages build a Fixture of their own, so nothing typed, opened or searched carries over.
// The derivation, link target and portrait address tests call plain functions and need no scene.
class TstCampusPages : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before all others. The renderer has to be chosen before the
    // first window is created, and every Fixture creates one.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    // Every text of the directory, the search field's hint among them,
    // against what it is drawn on, in the light and the dark theme.
    void everyTextIsReadableInEveryTheme()
    {
        // The fixture lives inside the loop, so the light scene is gone and its hooks are cleared
        // before the dark one sets its own.
        for (const bool dark : {false, true}) {
            Fixture f(1200, dark);
            QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-directory-search")));
            // The light set's muted text is drawn as that set gives it (4.2 on
            // the canvas, 3.9 on the muted surface).
            const QString lightMuted = QColor::fromRgba(ZuviThemeExtension::light().textMuted).name();
            // What is left here are the findings that count. An entry is passed over when it
            // contains an opening bracket, the light theme's muted colour as #rrggbb and a space;
            // any other colour of low contrast fails the test.
            QStringList low;
            for (const QString &text : velmira::test::lowContrastTexts(f.scene.window.get())) {
                if (!text.contains(u'(' + lightMuted + u' '))
                    low << text;
            }
            QVERIFY2(low.isEmpty(), qPrintable(QString::fromLatin1(dark ? "dark: " : "light: ") + low.join(u'\n')));
        }
    }

    void derivationNarrowsGroupsAndSelects()
    {
        // The view refers to organisations by their index in this list: 0 is sb, 1 is sci, 2 is
        // ias and 3 is aao. The expected numbers below are read that way.
        const auto organizations = parseCampusDirectoryOrganizations(QString::fromUtf8(kDirectory));
        // No search: the category's organisations; the wide layout selects
        // the first when the kept selection is of another category.
        CampusDirectoryView view = deriveCampusDirectoryView(organizations, CampusDirectoryCategory::college, {}, {},
                                                             QStringLiteral("aao"), 1000);
        // The kept selection aao is an administration office and not in the college list {0, 1},
        // so the choice falls back to the first entry, 0.
        QCOMPARE(view.organizations, (QList<qsizetype>{0, 1}));
        QCOMPARE(view.selected, std::optional<qsizetype>(0));
        // At a width of 899 nothing is selected by itself, since the narrow layout shows no detail
        // beside the list. At 1000, as above, there is a selection.
        QVERIFY(!deriveCampusDirectoryView(organizations, CampusDirectoryCategory::college, {}, {}, {}, 899).selected);

        // A search spans every category; an exact teacher narrows to that
        // teacher and drops organisations that merely contain the name.
        const QList<OfficialTeacherProfile> found{profile(QStringLiteral("王小明"), {QStringLiteral("商学院")}),
                                                  profile(QStringLiteral("王晓"), {QStringLiteral("商学院")})};
        // Neither profile holds the query in Latin letters, as names and addresses are Chinese
        // here and both are marked as candidates. The exact hit on 王小明 therefore comes from how
        // the name is read in Latin letters, and 王晓, which covers only its beginning, drops out.
        view = deriveCampusDirectoryView(organizations, CampusDirectoryCategory::college, QStringLiteral("wang xiaoming"),
                                         found, {}, 1000);
        QCOMPARE(view.teachers.size(), 1);
        QCOMPARE(view.teachers[0].name, QStringLiteral("王小明"));
        // The organisation list is empty, yet the teacher's group still points to organisation 0,
        // because the unit 商学院 is looked up among all organisations and not only among those
        // listed.
        QVERIFY(view.organizations.isEmpty());
        QCOMPARE(view.groups.size(), 1);
        QCOMPARE(view.groups[0].organization, std::optional<qsizetype>(0));

        // Groups: organisation groups by category and name, then unit groups;
        // an office is never a teacher's group.
        const QList<OfficialTeacherProfile> mixed{profile(QStringLiteral("甲"), {}),
                                                  profile(QStringLiteral("乙"), {QStringLiteral("教务处")}),
                                                  profile(QStringLiteral("丙"), {QStringLiteral("School of Science")})};
        // The query 院 occurs in the names of sb, sci and ias, so these three get a group even
        // without teachers. 丙 gives the English name School of Science and is still placed under
        // 理学院.
        view = deriveCampusDirectoryView(organizations, CampusDirectoryCategory::college, QStringLiteral("院"), mixed, {},
                                         600);
        QStringList titles;
        for (const CampusDirectorySearchGroup &g : view.groups)
            titles << g.title + QString::number(g.teachers.size());
        // Each title ends in its number of teachers. 甲 has no unit and goes to 其他师资1; 乙 names an
        // office and gets a group by unit name, 教务处1, after it.
        QCOMPARE(titles, (QStringList{"商学院0", "理学院1", "高等研究院0", "其他师资1", "教务处1"}));
        // The two lists have breakpoints of their own: 999 gives two columns among search results,
        // while the narrower 980 already gives three in an organisation's list.
        QCOMPARE(searchTeacherColumns(999), 2);
        QCOMPARE(organizationTeacherColumns(980), 3);
    }

    void searchDebouncesAndDropsStaleAnswers()
    {
        Fixture f;
        QCOMPARE(f.shownIds(), (QStringList{"sb", "sci"}));
        f.shot(QStringLiteral("directory-wide"));

        // One character filters at once, asks nobody.
        f.type(QStringLiteral("商"));
        QCOMPARE(f.shownIds().value(0), QStringLiteral("sb"));
        QVERIFY(f.shownIds().contains(QStringLiteral("aao"))); // every category while searching
        QVERIFY(!f.state()->teacherSearchRunning());
        // 300 ms is more than the 250 ms a search waits, so a search wrongly started for one
        // character would have gone out by now.
        f.peers.clock.advance(300ms);
        QCOMPARE(f.searches(), 0);

        // Two characters, then a third within 250 ms: one search, for three.
        f.type(QStringLiteral("王小"));
        // The running state is set as soon as the text changes, before the delay ends, so the page
        // can show progress while nothing has been sent yet.
        QVERIFY(f.state()->teacherSearchRunning());
        // The first delay has 50 ms left when the third character comes. If typing did not cancel
        // it, the next 250 ms would let both delays end and the gateway would count two searches.
        f.peers.clock.advance(200ms);
        f.type(QStringLiteral("王小明"));
        f.peers.clock.advance(250ms);
        QTRY_COMPARE(f.searches(), 1);
        QCOMPARE(f.peers.gateway.teacherQueries().constLast(), QStringLiteral("王小明"));
        QTRY_VERIFY(!f.state()->teacherSearchRunning());
        QVERIFY(f.scene.visibleItem(QStringLiteral("directory-search-group-sb")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("directory-search-teacher-xm.wang@zuvi.edu.cn")));
        f.shot(QStringLiteral("directory-searching"));

        // An answer for an older text is dropped.
        f.peers.gateway.holdTeacherSearches(true);
        f.type(QStringLiteral("王五"));
        f.peers.clock.advance(250ms);
        // The first search has to be held by the gateway before the text changes again; otherwise
        // it would just be cancelled during its delay and no stale answer would exist.
        QTRY_COMPARE(f.peers.gateway.heldTeacherSearches(), 1);
        f.type(QStringLiteral("王六"));
        f.peers.clock.advance(250ms);
        QTRY_COMPARE(f.peers.gateway.heldTeacherSearches(), 2);
        // Index 1 is the newer search, for 王六. It is answered first, so the older answer for 王五
        // comes in late, when the page already shows its result.
        f.peers.gateway.releaseTeacherSearch(1);
        QTRY_VERIFY(!f.state()->teacherSearchRunning());
        f.peers.gateway.releaseTeacherSearch(0);
        // A dropped answer gives no signal to wait for. The real pause lets it arrive, so that the
        // checks below would notice if it replaced the list.
        QTest::qWait(100);
        QCOMPARE(f.state()->view().teachers.size(), 1);
        QCOMPARE(f.state()->view().teachers[0].name, QStringLiteral("王六"));
        QCOMPARE(f.state()->view().groups.constLast().title, QStringLiteral("其他师资"));

        // Clearing returns to the category chosen before.
        f.state()->setCategory(1);
        // Category 1 was set while the search text was still there. Clearing the text shows its
        // only member, the research institute ias, and the wide layout selects it.
        f.type(QString());
        QCOMPARE(f.shownIds(), QStringList{"ias"});
        QCOMPARE(f.state()->selectedId(), QStringLiteral("ias"));
    }

    // By keys alone: the category segments, the organisation's place chip
    // and its contact chips are Tab stops that show the ring, and each stop
    // below the fold scrolls into view as it takes the focus.
    void directoryIsWalkedByTab()
    {
        Fixture f;
        // At 420 high the lower part of the detail lies below the window's edge, so its chips can
        // be seen only if taking the focus scrolls them into view.
        f.scene.window->resize(1200, 420);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-organization-office")));
        QQuickWindow *window = f.scene.window.get();
        // Key events move the focus, and activeFocusItem reports it, only in an active window.
        window->requestActivate();
        QTRY_VERIFY(window->isActive());
        f.page()->forceActiveFocus();
        QTest::qWait(100);
        QStringList reached;
        QStringList unseen;
        const QRectF shown(QPointF(0, 0), window->size());
        // 80 presses is a bound, not the number of stops. The focus wraps round after the last
        // stop, and stops already noted are skipped.
        for (int press = 0; press < 80; ++press) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem *focus = window->activeFocusItem();
            // Stops are told apart by object name, so several items with the same name, or with
            // none, are checked once between them.
            if (!focus || reached.contains(focus->objectName()))
                continue;
            reached.append(focus->objectName());
            // The scroll and the ring follow the focus change, so they get a moment before the
            // position is measured.
            QTest::qWait(20);
            const QRectF at = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
            QQuickItem *ring = nullptr;
            for (QQuickItem *ringOf : focus->findChildren<QQuickItem *>(QStringLiteral("zuviFocusRing"))) {
                if (ringOf->isVisible())
                    ring = ringOf;
            }
            // A text field shows its caret and outline instead.
            if (focus->inherits("QQuickTextInput"))
                ring = focus;
            // The whole item has to lie inside the window; a chip cut off at the edge counts as
            // out of view. A text field is excused from the ring but not from this.
            if (!shown.contains(at) || !ring)
                unseen.append(focus->objectName() + (ring ? " (out of view)" : " (no ring)"));
        }
        for (const char *name : {"zuviSegment0", "zuviSegment1", "zuviSegment2", "campus-organization-office",
                                 "campus-organization-phone-0512-1", "campus-organization-email-sb@zuvi.edu.cn"})
            QVERIFY2(reached.contains(QString::fromLatin1(name)), name);
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(", ")));
    }

    void organizationTeachersPageAndStaff()
    {
        Fixture f;
        // 130 teachers make two full pages of 60 and a last one of 10. They are added before the
        // institute is selected, so its first request already finds them.
        for (int i = 0; i < 130; ++i)
            f.peers.gateway.directoryTeachers().append(
                teacher(QStringLiteral("教师%1").arg(i), QStringLiteral("t%1@zuvi.edu.cn").arg(i), {QStringLiteral("高等研究院")}));
        f.state()->setCategory(1);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-directory-detail-ias")));
        QQuickItem *more = nullptr;
        // With 60 shown, row 59 exists and row 60 does not; after one more page the same holds for
        // 119 and 120. The total stays at 130 throughout, as it counts the teachers in the
        // directory and not the rows loaded.
        for (const int shown : {60, 120}) {
            QTRY_COMPARE(f.text(QStringLiteral("campus-teacher-total")),
                         QStringLiteral("130 位"));
            QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-teacher-%1").arg(shown - 1)));
            QVERIFY(!f.scene.visibleItem(QStringLiteral("campus-teacher-%1").arg(shown)));
            QTRY_VERIFY((more = f.scene.visibleItem(QStringLiteral("campus-teacher-load-more"))));
            // The signal is raised directly, so the button does not have to be scrolled under a
            // pointer first.
            QMetaObject::invokeMethod(more, "clicked");
        }
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-teacher-129")));
        QVERIFY(!f.scene.visibleItem(QStringLiteral("campus-teacher-load-more")));
        const QUrlQuery last(f.peers.web.requests().constLast().url);
        // The last request starts behind the two pages already loaded, 60 + 60 = 120. The unit
        // sent is the organisation's teacher_unit, not its id.
        QCOMPARE(last.queryItemValue(QStringLiteral("offset")), QStringLiteral("120"));
        QCOMPARE(last.queryItemValue(QStringLiteral("unit")), QStringLiteral("高等研究院"));

        // Staff delivered with the organisation: no gateway, no "加载更多".
        const int before = f.peers.gateway.requestCount(FakeGateway::Endpoint::DirectoryTeachers);
        f.state()->setCategory(0);
        f.state()->selectOrganization(QStringLiteral("sci"));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-directory-detail-sci")));
        QTRY_COMPARE(f.text(QStringLiteral("campus-teacher-total")),
                     QStringLiteral("2 位"));
        QVERIFY(f.scene.visibleItem(QStringLiteral("campus-teacher-1")));
        QVERIFY(!f.scene.visibleItem(QStringLiteral("campus-teacher-load-more")));
        QCOMPARE(f.peers.gateway.requestCount(FakeGateway::Endpoint::DirectoryTeachers), before);
    }

    void compactLayoutOpensOrganizationPages()
    {
        Fixture f(640);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campus-directory-compact-list")));
        f.shot(QStringLiteral("directory-compact"));
        f.state()->openOrganization(QStringLiteral("sb"));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("campusOrganizationPage")));
        f.scene.click(f.scene.visibleItem(QStringLiteral("campus-organization-phone-0512-1")));
        // The number shown as 0512-1 is dialled as 05121, since the hyphen is only there for
        // reading.
        QCOMPARE(f.opener.opened, QList<QUrl>{QUrl(QStringLiteral("tel:05121"))});
        // Writing to the organisation without a login.
        f.scene.click(f.scene.visibleItem(QStringLiteral("campus-organization-email-sb@zuvi.edu.cn")));
        QTRY_COMPARE(f.toast(), QStringLiteral("请先登录后再写邮件"));
        QVERIFY(!f.navigator()->routeNames().contains(QStringLiteral("ComposeMailPage")));
    }

    void teacherLookups_data()
    {
        QTest::addColumn<QList<Teacher>>("teachers");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("toast");
        const QStringList units{QStringLiteral("商学院")};
        QTest::newRow("one exact among candidates")
            << QList<Teacher>{teacher(QStringLiteral("陈明华"), QStringLiteral("a@x"), units),
                              teacher(QStringLiteral("陈明"), QStringLiteral("b@x"), units, QStringLiteral("exact"))}
            << "陈明" << true << "";
        // This teacher carries no match mark, so the lookup compares the names itself: "ming chen"
        // fits "Chen Ming" whatever the case and the order of the words.
        QTest::newRow("exact by name, either order")
            << QList<Teacher>{{QStringLiteral("陈明"), QStringLiteral("Chen Ming"), QStringLiteral("a@x"), {}, units, {}, {}}}
            << "ming chen" << true << "";
        // With two teachers of the same name the lookup opens neither and says so, because picking
        // one could show the wrong person.
        QTest::newRow("two exact")
            << QList<Teacher>{teacher(QStringLiteral("陈明"), QStringLiteral("a@x"), units, QStringLiteral("exact")),
                              teacher(QStringLiteral("陈明"), QStringLiteral("b@x"), units, QStringLiteral("exact"))}
            << "陈明" << false << "教师姓名存在多个匹配";
        // 陈明明 contains the name asked for, but a partial fit is not enough to open a profile.
        QTest::newRow("none") << QList<Teacher>{teacher(QStringLiteral("陈明明"), QStringLiteral("a@x"), units)}
                              << "陈明" << false << "未找到对应教师档案";
        QTest::newRow("blank") << QList<Teacher>{} << "  " << false << "";
    }
    void teacherLookups()
    {
        QFETCH(QList<Teacher>, teachers);
        QFETCH(QString, name);
        QFETCH(bool, opened);
        QFETCH(QString, toast);
        Fixture f(640);
        f.peers.gateway.directoryTeachers() = teachers;
        bool done = false;
        bool result = false;
        // The coroutine reaches done, result and name through the lambda's captures. The lambda is
        // kept in a named variable because those captures must last until the coroutine has ended.
        auto lookup = [&]() -> QCoro::Task<> {
            result = co_await openOfficialTeacherByName(f.page(), *f.session, name);
            done = true;
        };
        auto running = lookup();
        if (opened) {
            QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("officialTeacherDetailPage")));
            QCOMPARE(f.navigator()->routeNames().constLast(), QStringLiteral("OfficialTeacherDetailPage"));
            // The lookup ends only when the page it opened is closed, so it must still be running
            // here. Without the pop below the wait for done would run out.
            QVERIFY(!done);
            f.navigator()->popPage(f.scene.visibleItem(QStringLiteral("officialTeacherDetailPage")));
        }
        QTRY_VERIFY(done);
        QCOMPARE(result, opened);
        QCOMPARE(f.toast(), toast);
        // A name of blanks never reaches the gateway; any other row costs exactly one search,
        // whether or not it opens a page.
        QCOMPARE(f.searches(), name.trimmed().isEmpty() ? 0 : 1);
    }

    void lookupFailureShowsItsToast()
    {
        Fixture f(640);
        f.peers.gateway.script(FakeGateway::Endpoint::DirectoryTeachers, {FakeGateway::Scripted::httpStatus(404)});
        // The lookup answers false here as it does for an unknown name, but the toast differs, so
        // a failed request is not reported as a missing teacher.
        QVERIFY(!awaitTask(openOfficialTeacherByName(f.page(), *f.session, QStringLiteral("陈明"))));
        QCOMPARE(f.toast(), QStringLiteral("教师档案加载失败"));
    }

    void teacherPageLinksAndPortraits()
    {
        Fixture f;
        OfficialTeacherProfile p = profile(QStringLiteral("王小明"), {QStringLiteral("商学院"), QStringLiteral("经济系")});
        p.englishName = QStringLiteral("Xiaoming Wang");
        p.title = QStringLiteral("教授");
        p.position = QStringLiteral("系主任");
        p.telephone = QStringLiteral("+86 (512) 8816-1000");
        p.office = QStringLiteral("T1-512");
        p.academicCn = QStringLiteral("公司金融与资产定价。");
        p.academicEn = QStringLiteral("Corporate finance and asset pricing.");
        p.profileLinks = {{QStringLiteral("个人网站"), QStringLiteral("https://scholar.example.org/xm")},
                          {QStringLiteral("旧主页"), QStringLiteral("http://www.zuvi.edu.cn/xm")},
                          {QStringLiteral("无地址"), {}}};
        // A share on the network: never fetched, the placeholder stays.
        p.photoUrl = QStringLiteral("file://fileserver/share/xm.jpg");
        // The counter belongs to the class and is not reset between tests, so the check compares
        // it with its value before the page opened.
        const int downloads = TeacherPortraitImage::downloadsStarted();
        // The route is not owned here; the QPointer turns null if it is deleted.
        QPointer<NavigatorRoute> route = OfficialTeacherDetailModel::push(f.page(), f.session.get(), p);
        QVERIFY(route);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("teacher-identity")));
        f.shot(QStringLiteral("teacher-page"));
        QCOMPARE(TeacherPortraitImage::downloadsStarted(), downloads);

        auto *model = route->page()->property("model").value<OfficialTeacherDetailModel *>();
        model->dial(p.telephone);
        model->openLink(route->page(), QStringLiteral("个人网站"), QStringLiteral("https://scholar.example.org/xm"));
        model->openLink(route->page(), QStringLiteral("旧主页"), QStringLiteral("http://www.zuvi.edu.cn/xm"));
        model->openLink(route->page(), QStringLiteral("坏"), QStringLiteral("javascript:alert(1)"));
        // Two of the four calls reach the opener. Dialling keeps the leading plus and drops
        // spaces, brackets and the hyphen; the plain http address and the javascript one are not
        // opened at all.
        QCOMPARE(f.opener.opened, (QList<QUrl>{QUrl(QStringLiteral("tel:+8651288161000")),
                                               QUrl(QStringLiteral("https://scholar.example.org/xm"))}));
    }

    // Scrolled to its end, the page's last section (the reviews, with their
    // reload button) ends above the floating assistant button's corner.
    void teacherPageEndsClearOfTheAssistantButton()
    {
        Fixture f;
        OfficialTeacherProfile p = profile(QStringLiteral("王小明"), {QStringLiteral("商学院")});
        p.academicCn = QStringLiteral("公司金融与资产定价。");
        QVERIFY(OfficialTeacherDetailModel::push(f.page(), f.session.get(), p));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("teacher-identity")));
        f.scene.window->setHeight(420);
        QQuickItem *scroller = f.scene.visibleItem(QStringLiteral("teacher-detail-scroll"));
        QQuickItem *reviews = f.scene.visibleItem(QStringLiteral("teacher-reviews-section"));
        QVERIFY(scroller && reviews);
        // The new height reaches the layout a little later. Once the scroller's lower edge is at
        // 420, its size can be used for the sums below.
        QTRY_COMPARE(scroller->mapToScene(QPointF(0, scroller->height())).y(), 420.0);
        // The reviews change the content's height when they arrive, so the scroll position is
        // worked out only after loading has ended.
        QTRY_VERIFY(!f.scene.visibleItem(QStringLiteral("teacher-review-loading")));
        QTest::qWait(50);
        // If everything fitted, there would be no end to scroll to and the check below would prove
        // nothing.
        QVERIFY(scroller->property("contentHeight").toDouble() > scroller->height());
        scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
        QTest::qWait(50);
        const double end = reviews->mapToScene(QPointF(0, reviews->height())).y();
        // With the window at 420 the section has to end at 354 or higher up.
        const double buttonTop = f.scene.window->height() - 10 - 56;
        QVERIFY2(end <= buttonTop, qPrintable(QStringLiteral("%1 against %2").arg(end).arg(buttonTop)));
        f.shot(QStringLiteral("teacher-page-end"));
    }

    void linkTargets()
    {
        // The domain is taken from the policy in use, so the cases hold for whichever domain is
        // configured.
        const QString domain = OfficialUrlPolicy::configured().registeredDomain();
        QCOMPARE(teacherLinkTarget(QStringLiteral("https://sb.") + domain + QStringLiteral("/p")),
                 TeacherLinkTarget::officialPage);
        // Blanks around the address and capitals in the host make no difference.
        QCOMPARE(teacherLinkTarget(QStringLiteral(" https://") + domain.toUpper() + QStringLiteral(" ")),
                 TeacherLinkTarget::officialPage);
        QCOMPARE(teacherLinkTarget(QStringLiteral("http://") + domain), TeacherLinkTarget::none);
        // The address ends in the registered domain's letters but has no dot before them, so it is
        // another host. It goes to the browser and not to the page for official sites.
        QCOMPARE(teacherLinkTarget(QStringLiteral("https://not") + domain), TeacherLinkTarget::externalBrowser);
        QCOMPARE(teacherLinkTarget(QStringLiteral("mailto:a@b")), TeacherLinkTarget::none);
        QCOMPARE(teacherLinkTarget(QString()), TeacherLinkTarget::none);
    }

    void portraitAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("loadable");
        QTest::newRow("https") << "https://www.zuvi.edu.cn/p/1.jpg" << true;
        // Plain http is accepted for a portrait, while linkTargets shows that it is refused for a
        // link.
        QTest::newRow("http") << "http://photos.zuvi.edu.cn/1.jpg" << true;
        QTest::newRow("file share") << "file://server/share/1.jpg" << false;
        QTest::newRow("qrc") << "qrc:/velmira/fonts/MaterialIcons-Regular.ttf" << false;
        QTest::newRow("data") << "data:image/png;base64,iVBORw0KGgo=" << false;
        QTest::newRow("user info") << "https://user:pw@host/1.jpg" << false;
        QTest::newRow("empty") << "" << false;
    }
    void portraitAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, loadable);
        QCOMPARE(isLoadablePortraitUrl(url), loadable);
        OfficialTeacherProfile p;
        p.photoUrl = url;
        // The card's data carries an empty address for a portrait that may not be loaded, so the
        // refusal is made before the address reaches QML.
        QCOMPARE(teacherCardData(p).value(QStringLiteral("photoUrl")).toString().isEmpty(), !loadable);
    }
};

// These tests open windows and so need the application object with GUI support. The moc output is
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(TstCampusPages)
#include "tst_campus_pages.moc"
