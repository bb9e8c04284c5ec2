// The student e-card page on screen: signed out and in, its portrait
// refresh, the QR code read back by zbarimg, the masked residence and the
// hidden floating assistant button.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/counting_listener.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "user/pages/student_ecard_page.h"
#include "state/assistant_presentation_controller.h"
#include "widgets/root_navigator.h"

#include <QBuffer>
#include <QProcess>
#include <QQmlComponent>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Registers the statically linked QML modules. kScene imports three of them by name, and open()
// loads its page from the resources of the User module.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AvatarStagePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_UserPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::CountingListener;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {

// A small shell for the page: a navigator on a plain home page, so a depth of 1 means that the
// card is closed. The Fixture fills in `presentation` and `dark`; the attached scope hands the
// presentation controller to whatever the navigator shows, which lets a page hide the floating
// button.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes

Window {
    id: window
    property var presentation: null
    property bool dark: false
    width: 430
    height: 860
    ZuviTheme.theme: dark ? AppTheme.dark : AppTheme.light
    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        AssistantContextScope.presentationController: window.presentation
        initialPage: Component { Rectangle { objectName: "home"; color: "gray" } }
    }
}
)QML";

// Makes a real PNG in memory, blue with an amber band over columns 100 to 199, so that the page
// has to decode it as it would a fetched photo.
QByteArray portraitPng()
{
    QImage image(300, 400, QImage::Format_RGB32);
    image.fill(QColor(0x3B82F6));
    for (int y = 0; y < 400; ++y) {
        for (int x = 100; x < 200; ++x)
            image.setPixel(x, y, 0xFFF59E0B);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Only the residence varies between tests. The other values have known results on the card:
// "Undergraduate" gives UG, the faculty gives FST and "F" gives 女/FEMALE.
PortalAccountProfile profile(const QString &dormitory)
{
    PortalAccountProfile p;
    p.username = QStringLiteral("韩梅梅");
    p.studentLevel = QStringLiteral("Undergraduate");
    p.college = QStringLiteral("Faculty of Science and Technology");
    p.gender = QStringLiteral("F");
    p.dormitory = dormitory;
    p.icon = QStringLiteral("/portal/photo/2023001.jpg");
    return p;
}

// zbarimg's reading of the picture at `path`, or "" when it found none.
QString decodeQr(const QString &path)
{
    // Needs zbarimg on the PATH. With --raw it prints the bare content without the code type in
    // front, and trimming removes the line end.
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // False both when the program cannot be started and when it runs longer than 20 seconds; the
    // empty string then fails the caller's comparison.
    if (!zbar.waitForFinished(20000))
        return QString();
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Holds everything a test needs to open the card. The order of members matters: the session is
// made from the peers, and destruction runs backwards, so the scene goes before the presentation
// controller, session and peers that its QML objects point to.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    AssistantPresentationController presentation;
    QmlScene scene;
    // Turns null by itself once the navigator has destroyed a closed page, and open() sets it
    // again.
    QPointer<QQuickItem> page;

    explicit Fixture(bool dark = false)
    {
        scene = makeQmlScene(kScene, {{QStringLiteral("presentation"), QVariant::fromValue(&presentation)},
                                      {QStringLiteral("dark"), dark}});
    }

    // Waits for the sign-in only. The portal profile loads on its own after that, so tests wait
    // for isLoadingPortalProfile() to turn false before they go on.
    void login() { awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword)); }

    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator"))); }

    // Pushes the real page with the session as its initial property and remembers it in `page`. It
    // can be called again after the page was closed and then makes a new page with new state.
    void open()
    {
        // The navigator is the component's parent and deletes it, so it outlives this function and
        // the page made from it.
        auto *component = new QQmlComponent(
            scene.engine.get(), QUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/User/pages/StudentEcardPage.qml")),
            navigator());
        NavigatorRoute *route =
            navigator()->push(component, {{QStringLiteral("session"), QVariant::fromValue(session.get())}},
                              QStringLiteral("StudentEcardPage"));
        QVERIFY2(route && route->page(), qPrintable(component->errorString()));
        page = route->page();
    }

    StudentEcardPageState *state() const { return page->property("pageState").value<StudentEcardPageState *>(); }
    QQuickItem *shown(const QString &name) const { return scene.visibleItem(name); }
    // Gives a readable marker when the item is absent or hidden, so a failed comparison names the
    // missing item instead of crashing on a null pointer.
    QString text(const QString &name) const
    {
        QQuickItem *item = shown(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    QString screenshot(const QString &name) const { return scene.screenshot(name); }
};

} // namespace

class TestStudentEcardPage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    // Opens the card without a login. Only the login button may show, no portrait is asked for,
    // and the floating assistant button stays hidden as long as the page is open.
    void signedOutCardLeadsToTheUserTab()
    {
        Fixture f;
        f.open();
        QVERIFY(f.presentation.isFloatingOverlaySuppressed());
        QTRY_VERIFY(f.shown(QStringLiteral("student-ecard-login")));
        QVERIFY(!f.shown(QStringLiteral("student-ecard-scroll-view")));
        QVERIFY(!f.screenshot(QStringLiteral("ecard_signed_out.png")).isEmpty());
        QCOMPARE(f.state()->portraitRefreshes(), 0);

        // The string form looks the signal up by name at run time, so the test needs no C++ type
        // that declares it.
        QSignalSpy openUser(f.page.data(), SIGNAL(openUserRequested()));
        f.scene.click(f.shown(QStringLiteral("student-ecard-login")));
        // One click both closes the page, which leaves only the home page, and emits the signal
        // once. The spy keeps its count after the page is gone.
        QTRY_COMPARE(f.navigator()->depth(), 1);
        QCOMPARE(openUser.count(), 1);
        // Closing the page shows the floating button again.
        QTRY_VERIFY(!f.presentation.isFloatingOverlaySuppressed());
    }

    // Follows one card from a failed profile load to a finished portrait, then reveals the
    // residence, reads the QR code and opens the card a second time.
    void signedInCardRefreshesThePortraitOnce()
    {
        Fixture f;
        // The profile load at login fails, so the card opens without one.
        f.peers.mis->profile.fail(ZuviMisException(QStringLiteral("门户暂时无法访问。")));
        // The failure above is used up by the first request; this standing answer serves the ones
        // after it.
        f.peers.mis->profile.setStanding(profile(QStringLiteral("紫荆公寓 3 栋 402")));
        // The avatar request stays open until portrait.setValue() below, which keeps the loading
        // state on screen long enough to be checked.
        AsyncOutcome<void> portrait = f.peers.mis->avatar.hold(std::optional<QByteArray>(portraitPng()));
        f.login();
        QTRY_VERIFY(!f.session->isLoadingPortalProfile());
        QVERIFY(!f.session->portalProfile());
        f.open();
        QTRY_COMPARE(f.state()->portraitRefreshes(), 1);
        QTRY_VERIFY(f.shown(QStringLiteral("student-ecard-portrait-loading")));
        QVERIFY(!f.shown(QStringLiteral("student-ecard-refresh-photo")));
        portrait.setValue();
        QTRY_VERIFY(!f.session->isLoadingPortalProfile());
        // Status 1 is Image.Ready, so the PNG was really decoded and not just assigned.
        QTRY_COMPARE(f.shown(QStringLiteral("student-ecard-portrait-image"))->property("status").toInt(), 1);
        QVERIFY(!f.shown(QStringLiteral("student-ecard-portrait-placeholder")));
        QVERIFY(!f.shown(QStringLiteral("student-ecard-refresh-photo")));
        // One request came from the login and failed; the other came from the card's own refresh.
        QCOMPARE(f.peers.mis->count(QStringLiteral("fetchPortalAccountProfile")), 2);

        QCOMPARE(f.text(QStringLiteral("student-ecard-name")), QStringLiteral("韩梅梅"));
        QCOMPARE(f.text(QStringLiteral("student-ecard-identity")), QStringLiteral("Zuvi Student UG/STUDENT"));
        QCOMPARE(f.text(QStringLiteral("student-ecard-department-value")), QStringLiteral("FST"));
        QCOMPARE(f.text(QStringLiteral("student-ecard-gender-value")), QStringLiteral("女/FEMALE"));
        QCOMPARE(f.text(QStringLiteral("student-ecard-student-id-value")), ShellSessionPeers::kUser);

        // The residence is masked until revealed.
        QCOMPARE(f.text(QStringLiteral("student-ecard-residence-value")), QStringLiteral("••••••••"));
        QQuickItem *toggle = f.shown(QStringLiteral("student-ecard-toggle-residence"));
        QCOMPARE(toggle->property("tip").toString(), QStringLiteral("显示宿舍位置"));
        // Taken before the click, so the picture shows the masked residence; decodeQr() reads the
        // same file further down.
        const QString masked = f.screenshot(QStringLiteral("ecard_signed_in.png"));
        QVERIFY(!masked.isEmpty());
        f.scene.click(toggle);
        QCOMPARE(f.text(QStringLiteral("student-ecard-residence-value")), QStringLiteral("紫荆公寓 3 栋 402"));
        QCOMPARE(toggle->property("tip").toString(), QStringLiteral("隐藏宿舍位置"));

        // The QR code on screen reads back as the student id.
        QQuickItem *qr = f.shown(QStringLiteral("student-ecard-qr"));
        // A version 1 code has 17 + 4 * 1 = 21 modules on each side.
        QCOMPARE(qr->property("moduleCount").toInt(), 21);
        QVERIFY(qr->width() >= 176 && qr->width() <= 196);
        QCOMPARE(decodeQr(masked), ShellSessionPeers::kUser);

        // Opened again, the card asks nothing more: the profile is held.
        QVERIFY(f.navigator()->popPage(f.page));
        QTRY_COMPARE(f.navigator()->depth(), 1);
        f.open();
        QTRY_VERIFY(f.shown(QStringLiteral("student-ecard-scroll-view")));
        // Gives an unwanted refresh time to start, since a zero read at once would prove nothing.
        QTest::qWait(100);
        // The counter belongs to the page, so the new one begins at 0 and has to stay there. The
        // residence is masked again too: revealing it is not remembered.
        QCOMPARE(f.state()->portraitRefreshes(), 0);
        QCOMPARE(f.text(QStringLiteral("student-ecard-residence-value")), QStringLiteral("••••••••"));
    }

    // The portal's name and residence are shown as they are: markup stays
    // text and an image they name is never fetched.
    void outsideTextShowsLiterally()
    {
        // Counts connections to a local address. The markup below names that address as an image
        // source, so a fetch would be noticed.
        CountingListener listener;
        const QString hostile =
            QStringLiteral("<b>韩梅梅</b><img src=\"%1\">").arg(listener.url());
        Fixture f;
        // Puts the markup into the residence; the next line puts it into the name as well.
        PortalAccountProfile hostileProfile = profile(hostile);
        hostileProfile.username = hostile;
        f.peers.mis->profile.setStanding(hostileProfile);
        f.peers.mis->avatar.setStanding(std::optional<QByteArray>());
        f.login();
        QTRY_VERIFY(!f.session->isLoadingPortalProfile());
        f.open();
        QTRY_COMPARE(f.text(QStringLiteral("student-ecard-name")), hostile);
        f.scene.click(f.shown(QStringLiteral("student-ecard-toggle-residence")));
        QCOMPARE(f.text(QStringLiteral("student-ecard-residence-value")), hostile);
        // Automatic text format would treat the tags as markup, so both items must be set to plain
        // text.
        for (const char *name : {"student-ecard-name", "student-ecard-residence-value"})
            QCOMPARE(f.shown(QString::fromLatin1(name))->property("textFormat").toInt(), int(Qt::PlainText));
        QVERIFY(!f.screenshot(QStringLiteral("ecard_outside_text.png")).isEmpty());
        // A fetch would arrive late, so the test waits before it trusts a count of zero.
        QTest::qWait(300);
        QCOMPARE(listener.connections, 0);
    }

    // Covers the empty states in the dark theme: no portrait, no student id and no residence. As
    // the first profile load fails, the card refreshes on opening, and the avatar answer is empty.
    void cardWithoutPortraitOrStudentId()
    {
        Fixture f(true);
        f.peers.mis->profile.fail(ZuviMisException(QStringLiteral("门户暂时无法访问。")));
        f.peers.mis->profile.setStanding(profile(QString()));
        f.peers.mis->avatar.setStanding(std::optional<QByteArray>());
        // A user name with a letter gives no student id.
        f.peers.site.addUser(QStringLiteral("ab12345"), {QStringLiteral("pw"), QStringLiteral("tok-x"),
                                                         QStringLiteral("韩梅梅"), 77});
        // Signs in as the user added above; f.login() would use the standard one, whose name gives
        // a student id.
        awaitTask(f.session->login(QStringLiteral("ab12345"), QStringLiteral("pw")));
        QTRY_VERIFY(!f.session->isLoadingPortalProfile());
        f.open();
        QTRY_COMPARE(f.state()->portraitRefreshes(), 1);
        QTRY_VERIFY(!f.session->isLoadingPortalProfile());
        // The refresh has ended without a picture, so the button and the placeholder appear
        // together.
        QTRY_VERIFY(f.shown(QStringLiteral("student-ecard-refresh-photo")));
        QVERIFY(f.shown(QStringLiteral("student-ecard-portrait-placeholder")));
        QVERIFY(!f.shown(QStringLiteral("student-ecard-qr")));
        QCOMPARE(f.text(QStringLiteral("student-ecard-qr-unavailable")), QStringLiteral("学号暂不可用"));
        QCOMPARE(f.text(QStringLiteral("student-ecard-student-id-value")), QStringLiteral("--"));
        f.scene.click(f.shown(QStringLiteral("student-ecard-toggle-residence")));
        QCOMPARE(f.text(QStringLiteral("student-ecard-residence-value")), QStringLiteral("宿舍信息暂不可用"));
        QVERIFY(!f.screenshot(QStringLiteral("ecard_no_portrait_dark_theme.png")).isEmpty());

        // The refresh button asks again.
        f.scene.click(f.shown(QStringLiteral("student-ecard-refresh-photo")));
        // The click raises the counter at once, while the request follows later and is waited for.
        // It is the third, after those of the login and the opening.
        QCOMPARE(f.state()->portraitRefreshes(), 2);
        QTRY_COMPARE(f.peers.mis->count(QStringLiteral("fetchPortalAccountProfile")), 3);
    }

    void qrUsesByteModeInTheSmallestVersion()
    {
        // Digits alone would fit version 1 in numeric mode; as bytes, 14
        // fit version 1 at level M and 20 need version 2.
        const QList<std::pair<QString, int>> cases{{QStringLiteral("2023001"), 1},
                                                   {QStringLiteral("20230012345678"), 1},
                                                   {QStringLiteral("202300123456789"), 2},
                                                   {QStringLiteral("20230012345678901234"), 2}};
        QTemporaryDir dir;
        // The 14 and 15 digit ids sit on either side of the version 1 limit, so the width goes
        // from 21 to 25 modules between them. Each image is read back to prove that the content
        // survives.
        for (const auto &[id, version] : cases) {
            const StudentEcardQr qr = StudentEcardQr::encode(id);
            QCOMPARE(qr.version, version);
            QCOMPARE(qr.width, 17 + 4 * version);
            const QString path = dir.filePath(id + QStringLiteral(".png"));
            QVERIFY(qr.toImage(6, 4).save(path));
            QCOMPARE(decodeQr(path), id);
        }
    }

    // The margin steps from 20 to 32 exactly at a width of 380. The QR side is kept between 176
    // and 196: 200 gives the lower limit, 800 the upper one, and 230 falls between them at 190.
    void layoutMeasures()
    {
        QCOMPARE(StudentEcardPageState::sideMargin(379), 20.0);
        QCOMPARE(StudentEcardPageState::sideMargin(380), 32.0);
        QCOMPARE(StudentEcardPageState::qrSide(200), 176.0);
        QCOMPARE(StudentEcardPageState::qrSide(230), 190.0);
        QCOMPARE(StudentEcardPageState::qrSide(800), 196.0);
    }
};

QTEST_MAIN(TestStudentEcardPage)
#include "tst_student_ecard_page.moc"
