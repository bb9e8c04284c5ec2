// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "mail/services/mail_recipient_directory.h"
#include "mail/services/mail_service_io.h"
#include "support/contrast.h"
#include "support/large_mails.h"
#include "support/mail_peers.h"
#include "mail/services/mail_sender_avatar_service.h"
#include "support/test_images.h"
#include "support/async_test.h"
#include "support/directory_sample.h"
#include "support/fake_mail_service.h"
#include "support/mail_screen_scene.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/state/mail_radar_background_coordinator.h"
#endif
#include "core/display_text.h"
#include "mail/models/mail_compose_rules.h"
#include "mail/models/mail_view_rules.h"
#include "mail/services/mail_body_text.h"
#include "mail/services/mail_mime.h"
#include "mail/pages/mail_screens.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"

#include <QAccessible>
#include <QClipboard>
#include <QImage>
#include <cmath>
#include <QRegularExpression>
#include <QQmlProperty>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Drives the mail tab's QML pages with clicks, keys, wheel steps and direct calls on the page
// state, then checks item properties, service call logs and grabbed pixels. Tests build one of
// three setups: an in-memory mail service with five sample mails, the real mail engine talking to
// a Dovecot of its own, or a signed-in session whose radar runs beside the tab. Mail is normally
// put in place before the scene opens, because opening starts the first listing; results arrive
// asynchronously, so checks wait for the state or the item they need. A scene reads from its
// mailbox and must be cleared before it. Tests that look at an in-between state hold a service
// operation first, start the action, look, and then release it.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)

using namespace velmira;
using namespace velmira::test;
using namespace Qt::StringLiterals;

namespace {


// Builds a mail with the fields that lists and pages show. The date stays unset, so a caller that
// cares about order sets it afterwards. The recipient is fixed to alice and can be overwritten, as
// the draft test does. The message id is derived from the subject's hash, so two mails with the
// same subject get the same id.
MailMessageDetail sampleMail(const QString &subject, const QString &sender, const QString &text,
                             QList<MailAttachment> attachments = {})
{
    MailMessageDetail m;
    m.subject = subject;
    m.sender = sender;
    m.to = QStringLiteral("alice@mail.zuvi.edu.cn");
    m.text = text;
    m.messageId = QStringLiteral("<%1@zuvi.edu.cn>").arg(qHash(subject));
    m.attachments = attachments;
    return m;
}

// How many pixels of a button's spinner differ from the button's own
// background: a spinner that draws next to nothing has a handful.
int spinnerInk(const QmlScene &scene, QQuickItem *button)
{
    // A missing button or spinner yields -1, which fails the callers' "more than 30" check instead
    // of crashing. The sending test relies on this while the layout changes and the button may be
    // gone for a moment.
    if (!button)
        return -1;
    // Searches breadth first: children join the end of the queue and the front is taken, so the
    // match nearest to the button wins over one nested deeper.
    QQuickItem *spinner = nullptr;
    QList<QQuickItem *> pending{button};
    while (!pending.isEmpty() && !spinner) {
        QQuickItem *next = pending.takeFirst();
        // The spinner is recognised by having a strokeWidth or running property, not by its type
        // or object name, so either kind of busy indicator is found. The button itself is excluded
        // in case it has such a property too, and an invisible match is passed over.
        const QMetaObject *meta = next->metaObject();
        if (next != button && next->isVisible()
            && (meta->indexOfProperty("strokeWidth") >= 0 || meta->indexOfProperty("running") >= 0))
            spinner = next;
        pending += next->childItems();
    }
    if (!spinner)
        return -1;
    scene.screenshot(QStringLiteral("spinner_probe.png"));
    const QImage frame = scene.window->grabWindow();
    // The spinner's rectangle is taken in scene coordinates and rounded outwards, then used
    // directly as pixel coordinates in the grabbed frame. That holds as long as one scene unit is
    // one pixel of the image.
    const QRect area = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height())).toAlignedRect();
    // The colour three pixels in from the button's top left corner stands for its background, so
    // the measure adapts to a filled button as well as to a flat one in the top bar.
    const QPoint corner = button->mapToScene(QPointF(3, 3)).toPoint();
    const QColor background = frame.pixelColor(corner);
    int ink = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = frame.pixelColor(x, y);
            // The comparison yields 0 or 1 and is added to the count. A pixel counts when its
            // three channel differences sum to more than 90: against a background of (0, 91, 172),
            // the colour (30, 121, 202) sums to exactly 90 and is left out, while white sums to
            // 502 and counts.
            ink += std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                    + std::abs(c.blue() - background.blue())
                > 90;
        }
    }
    return ink;
}

// The mail tab's scene; a fixture clears it in its destructor, before the
// mailbox it shows goes.
struct MailTabScene {
    QmlScene scene;

    // Creates the scene and then sets the window's width, which decides between the desktop and
    // the compact layout. The fixture's mailbox must exist by now, and mails or failures meant for
    // the first listing have to be in place. Returns false when no scene could be made, so tests
    // wrap the call in QVERIFY.
    bool open(int width = 1280)
    {
        scene = makeQmlScene(kMailTabScene);
        if (!scene)
            return false;
        scene.window->setWidth(width);
        return true;
    }
    // Reads the page's state object from its "st" property. The page item is dereferenced without
    // a check, so this needs an opened scene; the property itself may yield null, which is why the
    // tests wait for "state() && state()->hasSnapshot()".
    MailPageState *state() const
    {
        return scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
    }
    // The cast gives null when the item is absent or of another type. The navigator's depth and
    // route names tell the tests which page is on top.
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator"))); }
    // QVERIFY returns from this helper alone: a screenshot that could not be taken marks the test
    // as failed, but the calling test runs on.
    void shot(const QString &name) const { QVERIFY(!scene.screenshot(name).isEmpty()); }
};

// The mail tab over the real mail engine against a Dovecot of its own.
struct DovecotFixture : MailTabScene {
    // The email in these credentials is also the address under which tests store mail in Dovecot,
    // so what they save lands in the mailbox that the tab opens.
    MailAccessCredentials alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
    // Members are destroyed in reverse order of declaration: the mailbox goes first, then the
    // service, then this server. The server therefore outlives the connections that the service
    // holds to it.
    DovecotPeer dovecot{trustedMailTestAuthority()};
    std::shared_ptr<IoMailService> service;
    std::unique_ptr<FakeMailboxForScreens> mailbox;

    // `smtpPort`: an SmtpPeer's, for a test that sends.
    explicit DovecotFixture(quint16 smtpPort = 0)
    {
        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.smtpHost = SmtpPeer::host();
        // The host names come from the peers, while the address to connect to is loopback and the
        // port is the one the Dovecot instance reports.
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        // With zero the SMTP port keeps whatever MailServerSettings starts with. Tests that only
        // read mail need no SMTP peer and use the default argument.
        if (smtpPort)
            settings.smtpConnectPort = smtpPort;
        service = std::make_shared<IoMailService>(settings);
        mailbox = std::make_unique<FakeMailboxForScreens>(service, alice);
    }
    // The scene belongs to the base class, which is destroyed after this struct's own members.
    // Clearing it here makes the pages go while the mailbox and the service they use still exist.
    ~DovecotFixture() { scene = {}; }
};

// Where a desktop row stands in the list, in the list's own coordinates.
std::optional<qreal> rowTop(const QmlScene &scene, QQuickItem *list, qint64 uid)
{
    // The row is found by the mail's uid, so it stays the same mail when rows are added above it.
    // A row that is scrolled away or not created has no visible item and gives no value.
    QQuickItem *row = scene.visibleItem(QStringLiteral("mail-desktop-row-%1").arg(uid));
    if (!row)
        return std::nullopt;
    // Mapping into the list takes the scroll position into account: a row 600 pixels down the
    // content gives 100 when the list is scrolled by 500. An unchanged result thus means that the
    // row did not move on screen.
    return row->mapToItem(list, QPointF(0, 0)).y();
}

// Every text the window shows at the moment: labels, inputs and editors.
QStringList shownTexts(QQuickItem *root)
{
    QStringList texts;
    // An invisible item ends the walk for its whole subtree, since its children are not shown
    // either. This keeps pages and layouts that exist but are hidden out of the result.
    if (!root->isVisible())
        return texts;
    // Requiring a real QString leaves out items whose text property has another type, which would
    // otherwise be converted. Empty strings are skipped, so taking the first entry gives real
    // text.
    const QVariant text = root->property("text");
    if (text.metaType() == QMetaType::fromType<QString>() && !text.toString().isEmpty())
        texts << text.toString();
    // A parent's text comes before its children's, and children follow in item order. Callers that
    // take value(0) get the first text met in that order.
    for (QQuickItem *child : root->childItems())
        texts += shownTexts(child);
    return texts;
}

// Returns the texts that contain a bidirectional control, joined with a bar, or an empty string
// when there are none. Callers test the result for emptiness and print the same string as the
// failure message, so a failure names the offending labels.
QString bidiControlsIn(const QStringList &texts)
{
    QStringList found;
    for (const QString &text : texts) {
        // One control is enough to report a text, and a text with several is listed once.
        if (std::any_of(text.cbegin(), text.cend(), isBidiControl))
            found << text.toHtmlEscaped();
    }
    return found.join(QLatin1Char('|'));
}

// Packs a text into one MIME encoded word, so a header can carry Chinese characters and invisible
// controls as plain ASCII: "A" becomes "=?UTF-8?B?QQ==?=".
QByteArray encodedWord(const QString &text)
{
    return "=?UTF-8?B?" + text.toUtf8().toBase64() + "?=";
}

// The share of an item's pixels, as the window last drew them, within a
// small distance of `colour`.
double shareOf(const QImage &frame, QQuickItem *item, const QColor &colour)
{
    // The aligned rectangle takes in pixels that the item covers partly. QRect's bottom and right
    // are the last row and column inside it, hence the inclusive loops below.
    const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    qsizetype near = 0;
    qsizetype all = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = frame.pixelColor(x, y);
            ++all;
            // The three channel differences must sum to less than 40. For the colour (0, 91, 172)
            // a pixel of (10, 101, 182) is 30 away and counts, while (20, 111, 192) is 60 away and
            // does not, so antialiased edges mostly fall outside.
            if (qAbs(c.red() - colour.red()) + qAbs(c.green() - colour.green()) + qAbs(c.blue() - colour.blue()) < 40)
                ++near;
        }
    }
    // An item without area gives 0 instead of a division by zero, which then fails a check for a
    // minimum share.
    return all ? double(near) / double(all) : 0;
}

// Compares two results of rowTop. A row that is not shown on either side counts as moved, so a
// mail that vanished cannot pass for one that kept its place. Less than one pixel of difference is
// accepted: 212.4 and 212.9 are the same place.
bool sameTop(std::optional<qreal> a, std::optional<qreal> b)
{
    return a && b && qAbs(*a - *b) < 1;
}

// The mail tab over an in-memory service with five inbox mails, two read and three unread, that
// cover the cases the list must draw: no subject, an address without a name, and attachments.
// Tests may add more mail or queue failures after construction and before open().
struct Fixture : MailTabScene {
    // Shared with the mailbox, so a test can hold, fail or count the operations of the very
    // service that the page talks to. It is declared before the mailbox because the mailbox is
    // built from it.
    std::shared_ptr<FakeMailService> service = std::make_shared<FakeMailService>();
    FakeMailboxForScreens mailbox{service};

    Fixture()
    {
        const QDateTime now = QDateTime::currentDateTime();
        // All dates are counted back from one moment taken at the start, so the distances between
        // mails are exact. The age is in minutes: 60 * 50 is fifty hours ago and 30 is half an
        // hour ago.
        auto add = [&](MailMessageDetail m, bool seen, qint64 minutesAgo) {
            m.date = now.addSecs(-60 * minutesAgo);
            return service->add(MailFolder::inbox, m, seen);
        };
        // The mails are added from oldest to newest. The reply test opens the first visible row
        // and expects attachments there, so the mail with the attachments has to stay the newest.
        add(sampleMail(QStringLiteral("期末考试安排"), QStringLiteral("教务处 <ar@zuvi.edu.cn>"),
                 QStringLiteral("各位同学：期末考试将于第十八周进行，请按时参加。")),
            true, 60 * 50);
        add(sampleMail(QStringLiteral("Your repository digest"), QStringLiteral("GitHub <noreply@github.com>"),
                 QStringLiteral("3 new stars on your project")),
            true, 60 * 30);
        add(sampleMail(QStringLiteral("图书馆开放时间调整"), QStringLiteral("library@zuvi.edu.cn"),
                 QStringLiteral("国庆期间图书馆开放时间调整如下。")),
            false, 60 * 26);
        // Neither subject nor body: the row has to be drawn without them.
        add(sampleMail(QStringLiteral(""), QStringLiteral("李雷 <lilei@mail.zuvi.edu.cn>"), QString()), false, 60 * 5);
        // The last field of an attachment, "2" and "3" here, identifies its part within the mail.
        // The draft test uses the same kind of id to key the bytes of its downloads.
        add(sampleMail(QStringLiteral("课程作业与参考资料"), QStringLiteral("王老师 <wang@zuvi.edu.cn>"),
                 QStringLiteral("同学们好，\n\n附件是第三周的作业与参考资料，请在周五前提交。\n\n王老师"),
                 {{QStringLiteral("作业三.pdf"), 1000, QStringLiteral("application/pdf"), QStringLiteral("2")},
                  {QStringLiteral("参考图.png"), 1000, QStringLiteral("image/png"), QStringLiteral("3")}}),
            false, 30);
    }
    // The scene lives in the base class and would otherwise outlast the mailbox declared in this
    // struct.
    ~Fixture() { scene = {}; }
};

// The mail tab's peers of a signed-in account whose radar and assistant are
// on, its radar kept by the background coordinator over the gateway's fake,
// as the main window has it, and read through a connection of its own to
// the same mailbox.
struct RadarTabPeers {
    // Declared first and so destroyed last: the session, the assistant service and the coordinator
    // below are all built from parts of it, such as its clock and its preferences.
    ShellSessionPeers peers;
    // A second service object stands for the radar's own connection. Nothing copies mail between
    // it and the tab's service, so a test adds a mail to both to make them one mailbox. In return
    // the calls of the two connections can be counted apart.
    std::shared_ptr<FakeMailService> radarMail = std::make_shared<FakeMailService>();
    std::unique_ptr<AppSessionController> session;
    std::unique_ptr<RemoteAiAssistantService> service;
    std::unique_ptr<MailRadarBackgroundCoordinator> coordinator;

    // Consents to both, signs in and starts the coordinator; false when the
    // assistant's consent is not stored.
    bool start()
    {
        // Hands out the one preference store of the peers. The consent store and the coordinator
        // both get this source, so the coordinator reads the consent that was written through it.
        const auto source = [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; };
        // Both consents are stored before the login and before the coordinator starts, so it finds
        // them on its first look. This one is awaited to be sure that it was written.
        awaitTask(SharedPreferencesMailRadarStore(source).grantConsent(ShellSessionPeers::kUser));
        if (!peers.preferences.setBool(
                SharedPreferencesAiAssistantConsentStore::keyFor(schoolEmailForUsername(ShellSessionPeers::kUser)),
                true))
            return false;
        // The login is awaited before the coordinator is made, so the coordinator starts with a
        // session that is already signed in.
        session = peers.makeSession();
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        RemoteAiAssistantService::Options options;
        options.baseUrl = ShellSessionPeers::kGateway;
        service = std::make_unique<RemoteAiAssistantService>(
            peers.secure, peers.preferences, [] { return AppPackageInfo{.version = u"1.0.0"_qs}; },
            std::move(options));
        MailRadarBackgroundCoordinator::Options o;
        // The factory returns the same service object whenever it is asked, so listings made over
        // any connection of the coordinator end up in one call log. The captured shared pointer
        // keeps that object alive for the factory.
        o.mailServiceFactory = [mail = radarMail] { return std::static_pointer_cast<MailService>(mail); };
        // Time is read from the peers' clock, which a test moves by hand to pass the poll interval
        // without waiting for it.
        o.clock = &peers.clock;
        o.preferences = source;
        coordinator = std::make_unique<MailRadarBackgroundCoordinator>(*service, *session, std::move(o));
        coordinator->start();
        return true;
    }
    // Counts the radar's listings of a folder. Listings by the tab go to the peers' own service
    // and do not show up here, which lets a test tell the two apart.
    qsizetype radarListings() const { return radarMail->calls.filter(u"fetchFolder"_qs).size(); }

    // Shows the mail tab with the coordinator's radar; its state once the
    // inbox has loaded, or null.
    MailPageState *showTab()
    {
        // The mailbox comes before the scene, since the page takes its mail from it. start() has
        // to have run too, because the scene is given the coordinator made there.
        mailbox = std::make_unique<FakeMailboxForScreens>(peers.mail);
        scene = makeMailTabWithRadar(coordinator.get());
        if (!scene)
            return nullptr;
        auto *state = scene.item(u"mailPage"_qs)->property("st").value<MailPageState *>();
        // A missing state keeps the condition false, so it ends in the same null result as an
        // inbox that does not load within five seconds.
        if (!QTest::qWaitFor([&] { return state && state->hasSnapshot(); }, 5000))
            return nullptr;
        return state;
    }

    // Declared before the scene, so the scene is destroyed first. That order does here what the
    // destructors of the other fixtures do by clearing the scene.
    std::unique_ptr<FakeMailboxForScreens> mailbox;
    QmlScene scene;
};

// Clicks the middle of the named item shown in `scene`.
void clickOn(const QmlScene &scene, const QString &name)
{
    // When the item is missing the check returns from this helper and nothing is clicked. The test
    // is marked as failed but goes on to its next statement.
    QQuickItem *target = scene.visibleItem(name);
    QVERIFY2(target, qPrintable(name));
    scene.click(target);
}

} // namespace

// Each slot is one test with a fixture of its own, so no mail, selection or theme carries over
// from one to the next.
class MailScreensTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this once before the first test. Qt Quick wants its rendering backend chosen
    // before the first window exists, and the pixel checks below read back what that backend drew.
    void initTestCase() { useSoftwareRendering(); }

    // Follows one selection through themes and widths. The selection set up at the start is still
    // needed after the theme loop, so the toggles in between come in pairs that restore it.
    void desktopAndCompactLists()
    {
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        QVERIFY(f.scene.visibleItem(QStringLiteral("mail-desktop-workspace")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-unread-indicator-5")));
        QVERIFY(f.scene.visibleItem(QStringLiteral("mail-organization-AR")));
        f.shot(QStringLiteral("mail_desktop_light.png"));

        // A copy of the rows taken before any selection; its first uid is used again for the long
        // press in the compact layout.
        const QList<MailMessageSummary> rows = f.state()->visibleMessages();
        for (int i = 0; i < 3; ++i)
            f.state()->toggleSelectMessage(rows[i].uid);
        // The states match Qt's check states: with three of five rows selected the box is partly
        // checked (1). Toggling from there selects the rest instead of clearing, which gives
        // checked (2).
        QCOMPARE(f.state()->selectAllState(), 1);
        f.shot(QStringLiteral("mail_desktop_selection.png"));
        f.state()->toggleSelectAll();
        QCOMPARE(f.state()->selectAllState(), 2);

        // In both themes the ticked select-all box is the brand colour, and
        // the search field's hint reads against its field.
        QQuickItem *selectAll = f.scene.visibleItem(QStringLiteral("mail-select-all"));
        QVERIFY(selectAll);
        auto *indicator = selectAll->property("indicator").value<QQuickItem *>();
        QVERIFY(indicator);
        for (const QString &theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
            f.scene.window->setProperty("themeName", theme);
            f.shot(QStringLiteral("mail_desktop_%1.png").arg(theme));
            const QImage frame = f.scene.window->grabWindow();
            // Two fifths of the box must be close to the brand colour. The tick and the border
            // take up the remainder, so a full match is not expected.
            const double brand = shareOf(frame, indicator, QColor(0x00, 0x5B, 0xAC));
            QQuickItem *search = f.scene.visibleItem(QStringLiteral("mail-search-control"));
            QQuickItem *field = f.scene.visibleItem(QStringLiteral("mail-search-field"));
            // The hint is measured against the colour of the control around the input. 4.5 is the
            // WCAG AA minimum for text of normal size.
            const double ratio = contrast(field->property("placeholderTextColor").value<QColor>(),
                                          search->property("color").value<QColor>());
            QVERIFY2(brand > 0.4 && ratio >= 4.5,
                     qPrintable(QStringLiteral("%1: %2 of the box in the brand colour, hint contrast %3")
                                    .arg(theme).arg(brand).arg(ratio)));
        }
        // The selection is cleared for one dark picture without it and then made again, so that
        // the five selected mails are there when the width changes.
        f.state()->toggleSelectAll();
        f.scene.window->setProperty("themeName", QStringLiteral("dark"));
        f.shot(QStringLiteral("mail_desktop_dark_unselected.png"));
        f.state()->toggleSelectAll();
        f.scene.window->setProperty("themeName", QStringLiteral("light"));

        // The page's own width decides: 879 is compact, and state is kept.
        f.scene.window->setWidth(879);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-compact-layout")));
        QVERIFY(!f.scene.visibleItem(QStringLiteral("mail-desktop-workspace")));
        // Five selected mails after the switch show that the selection lives in the page state and
        // not in the rows of the layout that went away.
        QCOMPARE(f.state()->selectedCount(), 5);
        // Cleared first, so that the long press starts a selection of its own and the bar counts
        // one mail.
        f.state()->toggleSelectAll();
        f.scene.window->setWidth(600);
        f.shot(QStringLiteral("mail_compact_light.png"));
        f.state()->longPress(rows[0].uid);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-multi-select-bar")));
        QCOMPARE(f.scene.visibleItem(QStringLiteral("mail-multi-select-count"))->property("text").toString(),
                 QStringLiteral("已选 1 封"));
        f.shot(QStringLiteral("mail_compact_multi_select.png"));
        // 880 is the first desktop width, one above the compact limit tested earlier. The
        // selection begun by a long press keeps its bar across the change.
        f.scene.window->setWidth(880);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-desktop-workspace")));
        QVERIFY(f.scene.visibleItem(QStringLiteral("mail-multi-select-bar")));
    }

    // With the list focused the keys move through it as in a desktop mail
    // program, and Enter opens the current mail.
    void listMovesWithTheKeyboard()
    {
        Fixture f;
        const QDateTime now = QDateTime::currentDateTime();
        // Forty read mails dated 100 to 139 hours back, all older than the fixture's five. They
        // make the list longer than its viewport, so that PageDown and End have somewhere to go.
        for (int i = 0; i < 40; ++i) {
            MailMessageDetail m = sampleMail(QStringLiteral("通知 %1").arg(i), QStringLiteral("office@zuvi.edu.cn"),
                                       QStringLiteral("第 %1 条").arg(i));
            m.date = now.addSecs(-3600 * (100 + i));
            f.service->add(MailFolder::inbox, m, true);
        }
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        QQuickItem *list = nullptr;
        QTRY_VERIFY((list = f.scene.visibleItem(QStringLiteral("mail-list"))) != nullptr);
        QTRY_VERIFY(list->property("count").toInt() >= 20);
        // The count is taken once and used for the End check, so the expected last index is that
        // of the rows loaded at this point.
        const int count = list->property("count").toInt();
        // Key events go to the item with active focus, so without this the window would not pass
        // them to the list.
        list->forceActiveFocus();
        QWindow *window = f.scene.window.get();
        const auto current = [list] { return list->property("currentIndex").toInt(); };
        // Focused, the list shows its first row as the current one.
        QCOMPARE(current(), 0);
        QTest::keyClick(window, Qt::Key_Down);
        QCOMPARE(current(), 1);
        QTest::keyClick(window, Qt::Key_Down);
        QCOMPARE(current(), 2);
        QTest::keyClick(window, Qt::Key_Up);
        QCOMPARE(current(), 1);
        QTest::keyClick(window, Qt::Key_PageDown);
        // How far a page goes depends on the height of the viewport, so only a lower bound is
        // checked. PageUp must undo it exactly and end on row 1 again.
        const int paged = current();
        QVERIFY2(paged > 5, qPrintable(QString::number(paged)));
        QTest::keyClick(window, Qt::Key_PageUp);
        QCOMPARE(current(), 1);
        QTest::keyClick(window, Qt::Key_End);
        QCOMPARE(current(), count - 1);
        // The last row must also become visible: it is not enough that the index changed, the view
        // has to follow it.
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-desktop-row-%1").arg(f.state()->visibleMessages().at(count - 1).uid)));
        f.shot(QStringLiteral("mail_keyboard_end.png"));
        QTest::keyClick(window, Qt::Key_Home);
        QCOMPARE(current(), 0);
        QTest::keyClick(window, Qt::Key_Down);
        // The uid is noted before Enter is pressed. Comparing it afterwards shows that opening the
        // mail and marking it as read did not reorder the list.
        const qint64 chosen = f.state()->visibleMessages().at(1).uid;
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_COMPARE(f.navigator()->routeNames(), QStringList{QStringLiteral("MailDetailPage")});
        QTRY_VERIFY(f.state()->visibleMessages().at(1).seen);
        QCOMPARE(f.state()->visibleMessages().at(1).uid, chosen);
    }

    void searchWithScopeChips()
    {
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        // The word occurs in the subject of one of the five mails, hence the single result below.
        // The search starts after a typing pause, so the results are waited for.
        f.state()->onSearchChanged(QStringLiteral("课程"));
        QTRY_VERIFY_WITH_TIMEOUT(f.state()->searchResults().has_value(), 3000);
        QCOMPARE(f.state()->visibleCount(), 1);
        QVERIFY(f.scene.visibleItem(QStringLiteral("mail-scope-1")));
        f.shot(QStringLiteral("mail_search_desktop.png"));
        // Choosing this scope brings up an address field, which then has to fit into the compact
        // width as well.
        f.state()->onScopeChanged(2);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-address-field")));
        f.scene.window->setWidth(600);
        f.shot(QStringLiteral("mail_search_compact_sender.png"));
        f.scene.window->setProperty("themeName", QStringLiteral("dark"));
        f.shot(QStringLiteral("mail_search_compact_sender_dark.png"));
    }

    void emptyAndErrorPanels()
    {
        Fixture f;
        // The failure is queued before the scene opens, because opening starts the listing that
        // should fail. It applies to one call, so the trash folder loads normally later on.
        f.service->failNext(QStringLiteral("fetchFolder"), MailServiceException(QStringLiteral("邮箱服务返回错误：服务器维护中")));
        QVERIFY(f.open(1280));
        // With no list loaded the error takes the whole panel. When a refresh of a loaded list
        // fails, a notice above the rows is shown instead, as the browsing test checks.
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-error-panel")));
        f.shot(QStringLiteral("mail_error_panel.png"));
        // A desktop list is reloaded by its button, not by pulling.
        QCOMPARE(f.scene.visibleItem(QStringLiteral("mail-error-panel"))->property("message").toString(),
                 QStringLiteral("邮箱服务返回错误：服务器维护中\n点按刷新即可重新读取邮箱。"));
        // The compact layout has no refresh button: the hint names what it
        // has, the list dragged down, at every compact width.
        for (const int width : {840, 600}) {
            f.scene.window->setWidth(width);
            QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-compact-layout")));
            QVERIFY(!f.scene.visibleItem(QStringLiteral("mail-desktop-refresh")));
            QCOMPARE(f.scene.visibleItem(QStringLiteral("mail-error-panel"))->property("message").toString(),
                     QStringLiteral("邮箱服务返回错误：服务器维护中\n向下拖动列表即可重新读取邮箱。"));
        }
        f.shot(QStringLiteral("mail_error_panel_compact.png"));
        f.scene.window->setWidth(1280);
        f.state()->selectFolder(int(MailFolder::trash));
        // A folder without mail still yields a snapshot. That is what separates "loaded and empty"
        // from "failed" and leads to the no-match panel.
        QTRY_VERIFY(f.state()->hasSnapshot());
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-no-match")));
        f.scene.window->setWidth(600);
        f.shot(QStringLiteral("mail_empty_folder_compact.png"));
    }

    void detailReplyAndLeave()
    {
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        const MailMessageSummary top = f.state()->visibleMessages().first();
        f.state()->tapRow(top.uid);
        // The route names leave out the home page, so a single entry means that the detail page
        // lies directly on it.
        QTRY_COMPARE(f.navigator()->routeNames(), QStringList{QStringLiteral("MailDetailPage")});
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-expanded-header")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-attachments")));
        QVERIFY(f.state()->visibleMessages().first().seen);
        f.shot(QStringLiteral("mail_detail_plain_attachments.png"));

        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-action-reply")));
        // The depth does count the home page: home, detail and compose make three.
        QTRY_COMPARE(f.navigator()->depth(), 3);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-quote-block")));
        f.shot(QStringLiteral("compose_reply_desktop.png"));
        f.scene.window->setWidth(600);
        f.shot(QStringLiteral("compose_reply_compact.png"));

        QQuickItem *body = f.scene.visibleItem(QStringLiteral("compose-body"));
        QVERIFY(body);
        // The text makes the reply differ from what it started with. That is why closing now asks,
        // while the untouched mail in composeNewMail closes straight away.
        body->setProperty("text", QStringLiteral("收到，谢谢老师。"));
        f.scene.click(f.scene.visibleItem(QStringLiteral("compose-close")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-exit-dialog-content")));
        f.shot(QStringLiteral("compose_leave_dialog.png"));
        f.scene.click(f.scene.visibleItem(QStringLiteral("compose-exit-discard")));
        // Discarding returns to the mail that was being answered and not to the list. The call log
        // then shows that no draft was saved on the way.
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QVERIFY(f.service->calls.filter(QStringLiteral("saveDraft")).isEmpty());
    }

    // 下一封 on the last loaded row loads the next page and goes on; the
    // refresh command says that it works; rows scrolled up pass under the
    // notice above the list instead of over it.
    void browsingPastTheLoadedRowsAndTheListChrome()
    {
        Fixture f;
        f.service->fill(MailFolder::inbox, 30);
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        const QList<MailMessageSummary> rows = f.state()->visibleMessages();
        // The fixture's five mails and the thirty filled in make 35. The first page holds 25 of
        // them, so ten remain for the second.
        QCOMPARE(rows.size(), 25);
        f.state()->tapRow(rows.last().uid);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-expanded-header")));
        QQuickItem *next = f.scene.visibleItem(QStringLiteral("mail-detail-next"));
        QVERIFY(next && next->isEnabled());
        f.scene.click(next);
        QTRY_COMPARE(f.state()->visibleMessages().size(), 35);
        // Index 25 is the first row of the second page, the one after the last row that was loaded
        // when the mail was opened.
        const MailMessageSummary following = f.state()->visibleMessages().at(25);
        QTRY_COMPARE(f.scene.visibleItem(QStringLiteral("mail-detail-expanded-subject"))->property("text").toString(),
                     following.subject);
        // Going on to the next mail replaces the content in place: there is still one detail page
        // on the stack, so one step back leads to the list.
        QCOMPARE(f.navigator()->routeNames(), QStringList{QStringLiteral("MailDetailPage")});
        f.navigator()->returnHome();
        QTRY_COMPARE(f.navigator()->depth(), 1);

        // Holding the listing before the refresh begins keeps the refresh unfinished for as long
        // as the busy label and the spinner are examined.
        f.service->holdOperations << QStringLiteral("fetchFolder");
        f.state()->refresh();
        QQuickItem *refresh = f.scene.visibleItem(QStringLiteral("mail-desktop-refresh"));
        QTRY_COMPARE(refresh->property("text").toString(), QStringLiteral("正在刷新"));
        QVERIFY(refresh->property("busy").toBool());
        f.shot(QStringLiteral("mail_desktop_refreshing.png"));
        const int ink = spinnerInk(f.scene, refresh);
        QVERIFY2(ink > 30, qPrintable(QStringLiteral("%1 pixels of spinner").arg(ink)));
        // The order matters: the hold is lifted for later calls, the failure is queued, and then
        // the waiting listing is released so that it ends with that failure. This takes the button
        // from busy to idle and brings up the notice in one go.
        f.service->holdOperations.clear();
        f.service->failNext(QStringLiteral("fetchFolder"), MailServiceException(QStringLiteral("邮箱服务返回错误：维护中")));
        f.service->releaseAll();
        QTRY_COMPARE(refresh->property("text").toString(), QStringLiteral("刷新"));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-error-notice")));

        QQuickItem *notice = f.scene.visibleItem(QStringLiteral("mail-error-notice"));
        QQuickItem *strip = f.scene.visibleItem(QStringLiteral("mail-status-strip"));
        QQuickItem *list = f.scene.visibleItem(QStringLiteral("mail-list"));
        QVERIFY(notice && strip && list);
        const QImage before = f.scene.window->grabWindow();
        // A ListView's content does not have to begin at 0, so the 30 pixels are counted from
        // originY. The position is set directly, which avoids the animation of a flick.
        list->setProperty("contentY", list->property("originY").toReal() + 30);
        QTRY_VERIFY(qAbs(list->property("contentY").toReal() - list->property("originY").toReal() - 30) < 1);
        const QImage after = f.scene.window->grabWindow();
        f.shot(QStringLiteral("mail_desktop_scrolled_under_notice.png"));
        // The notice and the strip are compared pixel by pixel before and after the scroll.
        // Nothing in them changes by itself, so any difference means that a row was painted over
        // them.
        for (QQuickItem *above : {notice, strip}) {
            const QRect area = above->mapRectToScene(QRectF(0, 0, above->width(), above->height())).toAlignedRect();
            qsizetype changed = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    changed += before.pixel(x, y) != after.pixel(x, y);
            QVERIFY2(changed == 0, qPrintable(QStringLiteral("%1: %2 pixels drawn over")
                                                  .arg(above->objectName()).arg(changed)));
        }
    }

    // A draft continued from the drafts folder shows its Bcc row at once and
    // its attachments once they arrived from the server.
    void continuedDraftShowsItsAttachmentsAndBcc()
    {
        Fixture f;
        MailMessageDetail draft = sampleMail(QStringLiteral("实验数据"), QStringLiteral("alice@mail.zuvi.edu.cn"),
                                       QStringLiteral("附上数据。"),
                                       {{QStringLiteral("数据.zip"), 0, QStringLiteral("application/zip"), QStringLiteral("2")},
                                        {QStringLiteral("notes.txt"), 0, QStringLiteral("text/plain"), QStringLiteral("3")}});
        // Overrides the default recipient, since a draft goes from alice to someone else.
        draft.to = QStringLiteral("bob@zuvi.edu.cn");
        draft.bcc = QStringLiteral("dean@zuvi.edu.cn");
        const qint64 uid = f.service->add(MailFolder::drafts, draft, true);
        // The key is the draft's uid and the part id of the attachment, joined by a slash. The
        // attachments themselves state a size of 0, so their content can come only from these
        // downloads.
        f.service->attachmentBytes.insert(QString::number(uid) + QStringLiteral("/2"), QByteArray(2048, 'z'));
        f.service->attachmentBytes.insert(QString::number(uid) + QStringLiteral("/3"), "notes");
        // Held so that the editor can be seen after it opened and before its attachments are
        // there.
        f.service->holdOperations << QStringLiteral("downloadAttachment");
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        f.state()->selectFolder(int(MailFolder::drafts));
        // The folder is checked as well, because a snapshot of the inbox was already there and
        // would satisfy a plain wait for one.
        QTRY_VERIFY(f.state()->snapshot() && f.state()->snapshot()->folder == MailFolder::drafts
                    && f.state()->visibleMessages().size() == 1);
        // The same call that opens the detail page for an inbox mail opens the editor for a mail
        // in the drafts folder.
        f.state()->tapRow(uid);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-desktop-editor")));
        QVERIFY(f.scene.visibleItem(QStringLiteral("compose-bcc-field")));
        QCOMPARE(f.scene.visibleItem(QStringLiteral("compose-bcc-field"))->property("text").toString(),
                 QStringLiteral("dean@zuvi.edu.cn"));
        QTRY_COMPARE(f.scene.visibleItem(QStringLiteral("compose-attachment-count"))->property("text").toString(),
                     QStringLiteral("0 个附件 · 正在取回草稿附件…"));
        f.shot(QStringLiteral("compose_draft_fetching.png"));
        f.service->releaseAll();
        QTRY_COMPARE(f.scene.visibleItem(QStringLiteral("compose-attachment-count"))->property("text").toString(),
                     QStringLiteral("2 个附件"));
        QVERIFY(f.scene.visibleItem(QStringLiteral("compose-attachments")));
        f.shot(QStringLiteral("compose_draft_attachments.png"));
    }

    void composeNewMail()
    {
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->canCompose());
        f.state()->openCompose();
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-desktop-editor")));
        QVERIFY(f.scene.visibleItem(QStringLiteral("compose-preview")));
        QVERIFY(f.scene.visibleItem(QStringLiteral("compose-save-draft")));
        f.shot(QStringLiteral("compose_new_desktop.png"));
        // The preview and the save button belong to the desktop layout, so both must be gone one
        // pixel below its limit.
        f.scene.window->setWidth(879);
        QTRY_VERIFY(!f.scene.visibleItem(QStringLiteral("compose-preview")));
        QVERIFY(!f.scene.visibleItem(QStringLiteral("compose-save-draft")));
        f.shot(QStringLiteral("compose_new_compact.png"));
        // Nothing typed: closes without a dialog and saves nothing.
        f.scene.click(f.scene.visibleItem(QStringLiteral("compose-close")));
        QTRY_COMPARE(f.navigator()->depth(), 1);
        QVERIFY(f.service->calls.filter(QStringLiteral("saveDraft")).isEmpty());
    }

    // A long body scrolled to its end: its last line lies above the floating
    // assistant button's corner.
    void composeBodyEndsClearOfTheAssistantButton()
    {
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->canCompose());
        f.state()->openCompose();
        QQuickItem *body = nullptr;
        QTRY_VERIFY((body = f.scene.visibleItem(QStringLiteral("compose-body"))));
        QStringList lines;
        // Eighty lines are more than the editor can show, which forces it to scroll; without that,
        // the end of the text would say nothing about the button.
        for (int line = 0; line < 80; ++line)
            lines << QStringLiteral("第 %1 行，一行长长的正文，写到编辑区的右边为止，再多写几个字。").arg(line);
        body->setProperty("text", lines.join(u'\n'));
        body->forceActiveFocus();
        body->setProperty("cursorPosition", body->property("length"));
        // The editor's parent is the content item of a Flickable, and that item's parent is the
        // Flickable. The check that follows guards this assumption, so a change in the nesting
        // fails clearly there.
        QQuickItem *scroller = body->parentItem()->parentItem();
        QVERIFY(scroller->inherits("QQuickFlickable"));
        QTRY_VERIFY(scroller->property("contentHeight").toDouble() > scroller->height());
        // The greatest scroll offset is the content height less the visible height: 2000 pixels of
        // text in a view of 500 end at 1500.
        scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
        QTest::qWait(50);
        QRectF end;
        // Asking for the position after the last character gives the caret's rectangle there. Its
        // lower edge, mapped to the scene, is the bottom of the last line.
        QVERIFY(QMetaObject::invokeMethod(body, "positionToRectangle", Q_RETURN_ARG(QRectF, end),
                                          Q_ARG(int, body->property("length").toInt())));
        const double lastLine = body->mapToScene(end.bottomLeft()).y();
        // The last line has to end at least 66 pixels above the window's bottom: in a window 800
        // pixels high, at y 734 or higher up.
        const double buttonTop = f.scene.window->height() - 10 - 56;
        QVERIFY2(lastLine <= buttonTop, qPrintable(QStringLiteral("%1 against %2").arg(lastLine).arg(buttonTop)));
        f.shot(QStringLiteral("compose_body_end.png"));
    }

    // 发送 shows that it works: its spinner draws, on the filled button and
    // on the compact top bar.
    void sendingShowsItsSpinner()
    {
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->canCompose());
        f.state()->openCompose();
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-desktop-editor")));
        QObject *compose = f.scene.visibleItem(QStringLiteral("compose-desktop-workspace"))->property("st").value<QObject *>();
        QVERIFY(compose);
        // The fields are set on the compose state directly, since this test is about the button
        // and not about typing. A recipient is in place before the mail is sent.
        compose->setProperty("to", QStringLiteral("bob@zuvi.edu.cn"));
        compose->setProperty("subject", QStringLiteral("作业"));
        // The send waits in the service, so the button stays busy through the change of layout and
        // both of its forms can be measured.
        f.service->holdOperations << QStringLiteral("sendEmail");
        QMetaObject::invokeMethod(compose, "send");
        QQuickItem *send = nullptr;
        // The item is looked up afresh on each attempt, and its busy flag is read only once it has
        // been found.
        QTRY_VERIFY((send = f.scene.visibleItem(QStringLiteral("compose-send"))) && send->property("busy").toBool());
        f.shot(QStringLiteral("compose_sending_desktop.png"));
        int ink = spinnerInk(f.scene, send);
        QVERIFY2(ink > 30, qPrintable(QStringLiteral("%1 pixels of spinner").arg(ink)));
        f.scene.window->setWidth(600);
        // The compact top bar takes over once the layout follows the width.
        QTRY_VERIFY2((ink = spinnerInk(f.scene, f.scene.visibleItem(QStringLiteral("compose-send")))) > 30,
                     qPrintable(QStringLiteral("%1 pixels of spinner").arg(ink)));
        f.shot(QStringLiteral("compose_sending_compact.png"));
        f.service->releaseAll();
        // Once the service answers, the editor closes by itself and leaves the list, which is
        // depth one.
        QTRY_COMPARE(f.navigator()->depth(), 1);
    }

    // A subject of a hundred thousand words is cut where the detail page
    // shows it: the header keeps to a few lines and the body stays in view.
    void aHugeSubjectLeavesRoomForTheMail()
    {
        Fixture f;
        // Five characters repeated 100,000 times give a subject of 500,000 characters; the header
        // may show no more than 301 of them.
        const QString subject = QStringLiteral("word ").repeated(100000);
        f.service->add(MailFolder::inbox, sampleMail(subject, QStringLiteral("office@zuvi.edu.cn"), QStringLiteral("正文在这里")),
                       false);
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
        f.state()->tapRow(f.state()->visibleMessages().first().uid);
        QQuickItem *shown = nullptr;
        QTRY_VERIFY((shown = f.scene.visibleItem(QStringLiteral("mail-detail-expanded-subject"))) != nullptr);
        // The header's frame follows its content's height with an animation,
        // once the wrapped subject was laid out.
        QQuickItem *header = f.scene.visibleItem(QStringLiteral("mail-detail-expanded-header"));
        // Two conditions are waited for: the header has grown around the wrapped subject, and the
        // animated frame around it has caught up to within a pixel. Measuring earlier would read a
        // height in the middle of the animation.
        QTRY_VERIFY(header->implicitHeight() > shown->height() + 30
                    && qAbs(header->parentItem()->height() - header->implicitHeight()) < 1);
        f.shot(QStringLiteral("mail_detail_huge_subject.png"));
        QVERIFY(shown->property("text").toString().size() <= 301);
        QVERIFY2(shown->height() < f.scene.window->height() / 3, qPrintable(QString::number(shown->height())));
        QQuickItem *body = f.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll"));
        QVERIFY(body);
        // The body has to begin in the upper half of the window even with a subject of that
        // length.
        QVERIFY(body->mapToScene(QPointF(0, 0)).y() < f.scene.window->height() / 2);
    }

    // Scrolling a large inbox with the wheel loads page after page behind
    // the rows on screen, and neither that nor a refresh moves the row the
    // user looks at; another folder and a new search start at the top.
    void listKeepsItsPlaceWhilePagesLoad()
    {
        DovecotFixture f;
        // The mails are on the server before the page opens, so the first listing already sees a
        // mailbox far larger than a page.
        f.dovecot.fillMaildir(f.alice.email, QStringLiteral("INBOX"), 2000);
        QVERIFY(f.open(1280));
        QTRY_VERIFY_WITH_TIMEOUT(f.state() && f.state()->hasSnapshot(), 30000);
        QQuickItem *list = nullptr;
        QTRY_VERIFY((list = f.scene.visibleItem(QStringLiteral("mail-list"))) != nullptr);

        // 150 wheel steps: every page loaded on the way leaves the view where
        // the wheel took it.
        int deepest = 0;
        for (int step = 0; step < 150; ++step) {
            wheelDown(f.scene.window.get(), list);
            // The next step waits for a page that is loading, so each page arrives at a known
            // position and a jump is noticed at the step that caused it.
            if (f.state()->loadingMore())
                QTRY_VERIFY_WITH_TIMEOUT(!f.state()->loadingMore(), 30000);
            const int top = listIndexAt(list, 0);
            // A few rows of slack are allowed: after row 60 was on top, row 57 is accepted and row
            // 56 is a jump back.
            QVERIFY2(top >= deepest - 3, qPrintable(QStringLiteral("step %1: row %2 after row %3")
                                                       .arg(step).arg(top).arg(deepest)));
            deepest = std::max(deepest, top);
        }
        QTRY_VERIFY(!list->property("moving").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!f.state()->loadingMore(), 30000);
        // Pages come in steps of 25, so more than 100 loaded mails means that at least four pages
        // followed the first.
        QVERIFY2(f.state()->snapshot()->messages.size() > 100, "the wheel loaded further pages");
        // The row at half the list's height stands for the mail the user is looking at. It lies
        // past row 75, so it came with a page that was loaded while scrolling.
        const int eyeIndex = listIndexAt(list, list->height() / 2);
        QVERIFY2(eyeIndex > 75, qPrintable(QString::number(eyeIndex)));
        const qint64 eye = f.state()->visibleMessages().at(eyeIndex).uid;
        const std::optional<qreal> eyeTop = rowTop(f.scene, list, eye);
        QVERIFY(eyeTop);

        // One more page by the button, then a refresh with a new mail on top.
        f.state()->requestLoadMore();
        QTRY_VERIFY_WITH_TIMEOUT(!f.state()->loadingMore(), 30000);
        QVERIFY2(sameTop(rowTop(f.scene, list, eye), eyeTop),
                 qPrintable(QStringLiteral("%1 now %2").arg(*eyeTop).arg(rowTop(f.scene, list, eye).value_or(-1))));
        // The refresh has to reach as deep as before. With 150 rows loaded, the new mail takes the
        // first place, the last row drops out and 150 remain; the next page then makes 175.
        const qsizetype loaded = f.state()->snapshot()->messages.size();
        f.dovecot.save(f.alice.email, QStringLiteral("INBOX"),
                       "From: new@zuvi.edu.cn\r\nSubject: Fresh\r\nDate: "
                           + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toUtf8() + "\r\n\r\nnew\r\n");
        f.state()->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!f.state()->loading(), 30000);
        QCOMPARE(f.state()->errorMessageText(), QString());
        QCOMPARE(f.state()->visibleMessages().first().subject, QStringLiteral("Fresh"));
        QCOMPARE(f.state()->snapshot()->messages.size(), loaded);
        // The new mail shifts the watched one down by an index, so the list has to correct its
        // scroll position to keep the row in place. That may take a moment, hence the wait.
        QTRY_VERIFY(sameTop(rowTop(f.scene, list, eye), eyeTop));
        f.shot(QStringLiteral("mail_list_kept_after_refresh.png"));

        // Scrolling on after the refresh loads the page that follows.
        f.state()->requestLoadMore();
        QTRY_VERIFY_WITH_TIMEOUT(!f.state()->loadingMore(), 30000);
        QCOMPARE(f.state()->snapshot()->messages.size(), loaded + 25);
        QVERIFY(sameTop(rowTop(f.scene, list, eye), eyeTop));

        // A new search starts at the top of its results.
        f.state()->onSearchChanged(QStringLiteral("通知 1"));
        QTRY_VERIFY_WITH_TIMEOUT(f.state()->searchResults().has_value() && !f.state()->searching(), 30000);
        QTRY_COMPARE(listIndexAt(list, 0), 0);
        // The same search answered again leaves the results where they are.
        for (int step = 0; step < 20; ++step)
            wheelDown(f.scene.window.get(), list);
        QTRY_VERIFY(!list->property("moving").toBool());
        const int resultIndex = listIndexAt(list, list->height() / 2);
        QVERIFY(resultIndex > 5);
        const qint64 result = f.state()->visibleMessages().at(resultIndex).uid;
        const std::optional<qreal> resultTop = rowTop(f.scene, list, result);
        // The trailing space makes it a changed input, so the search runs again although its
        // results are the same.
        f.state()->onSearchChanged(QStringLiteral("通知 1 "));
        QTest::qWait(700); // past the typing pause: the search has started
        QTRY_VERIFY_WITH_TIMEOUT(!f.state()->searching(), 30000);
        QVERIFY(sameTop(rowTop(f.scene, list, result), resultTop));
        f.state()->onSearchChanged(QString());
        // Clearing the field ends the search, and the list goes back to showing the folder itself.
        QTRY_VERIFY(!f.state()->searchResults().has_value());

        // So does another folder.
        for (int step = 0; step < 20; ++step)
            wheelDown(f.scene.window.get(), list);
        QTRY_VERIFY(listIndexAt(list, 0) > 5);
        f.state()->selectFolder(int(MailFolder::sent));
        QTRY_VERIFY_WITH_TIMEOUT(!f.state()->loading(), 30000);
        f.state()->selectFolder(int(MailFolder::inbox));
        QTRY_VERIFY_WITH_TIMEOUT(f.state()->hasSnapshot() && !f.state()->loading(), 30000);
        // The list item is looked up again, because the pointer from before the folder changed may
        // not be the one on screen.
        QTRY_VERIFY((list = f.scene.visibleItem(QStringLiteral("mail-list"))) != nullptr);
        QCOMPARE(listIndexAt(list, 0), 0);
    }

    // A mail whose sender, subject, recipients and attachment name carry
    // bidirectional controls shows them nowhere: not in the list, the reading
    // page, its attachment chip, a search result or the reply it starts.
    void hostileNamesShowWithoutTheirControls()
    {
        DovecotFixture f;
        // U+202E makes the characters after it display from right to left, so a name ending in
        // "fdp.exe" would look as if it ended in "exe.pdf". U+2067 below opens a right-to-left
        // isolate with a similar effect.
        const QString rlo(QChar(0x202E));
        const QString rli(QChar(0x2067));
        // The controls sit in four places: the names of sender and recipient, the subject, and the
        // file name, where %E2%80%AE is U+202E in percent-encoded UTF-8. The first three are
        // encoded words, so each control reaches the page through the real header decoding.
        f.dovecot.save(f.alice.email, QStringLiteral("INBOX"),
                       "From: " + encodedWord(QStringLiteral("财务处") + rlo + QStringLiteral("gnp.exe"))
                           + " <finance@zuvi.edu.cn>\r\nTo: " + encodedWord(QStringLiteral("同学") + rli)
                           + " <alice@mail.zuvi.edu.cn>\r\nSubject: "
                           + encodedWord(QStringLiteral("账单") + rlo + QStringLiteral("fdp.exe"))
                           + "\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                             "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
                             "--b1\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b1--\r\n");
        QVERIFY(f.open(1280));
        QTRY_VERIFY_WITH_TIMEOUT(f.state() && f.state()->hasSnapshot(), 30000);
        QCOMPARE(f.state()->visibleCount(), 1);
        const qint64 uid = f.state()->visibleMessages().first().uid;
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-desktop-row-%1").arg(uid)));
        QStringList texts = shownTexts(f.scene.window->contentItem());
        QVERIFY2(bidiControlsIn(texts).isEmpty(), qPrintable(bidiControlsIn(texts)));
        // The control is dropped and the other characters keep their order, so the real ending
        // .exe becomes readable.
        QVERIFY(texts.contains(QStringLiteral("账单fdp.exe")));
        QVERIFY(texts.contains(QStringLiteral("财务处gnp.exe <finance@zuvi.edu.cn>")));
        f.shot(QStringLiteral("mail_hostile_names_list.png"));

        // Search results are a list of their own and not a filter on the loaded rows' texts, so
        // they are checked separately.
        f.state()->onSearchChanged(QStringLiteral("账单"));
        QTRY_VERIFY_WITH_TIMEOUT(f.state()->searchResults().has_value() && !f.state()->searching(), 30000);
        QCOMPARE(f.state()->visibleCount(), 1);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-desktop-row-%1").arg(uid)));
        texts = shownTexts(f.scene.window->contentItem());
        QVERIFY2(bidiControlsIn(texts).isEmpty(), qPrintable(bidiControlsIn(texts)));

        f.state()->tapRow(uid);
        QTRY_VERIFY_WITH_TIMEOUT(f.scene.visibleItem(QStringLiteral("mail-detail-attachments")), 30000);
        // The full sender and recipient lines show only once the header has been expanded; without
        // the click their names would escape the check.
        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-recipients")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-recipient-lines")));
        texts = shownTexts(f.scene.window->contentItem());
        QVERIFY2(bidiControlsIn(texts).isEmpty(), qPrintable(bidiControlsIn(texts)));
        QVERIFY2(texts.contains(QStringLiteral("invoicefdp.exe")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("账单fdp.exe")));
        QVERIFY(texts.contains(QStringLiteral("收件人：同学 <alice@mail.zuvi.edu.cn>")));
        f.shot(QStringLiteral("mail_hostile_names_detail.png"));

        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-action-reply")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-quote-block")));
        texts = shownTexts(f.scene.window->contentItem());
        QVERIFY2(bidiControlsIn(texts).isEmpty(), qPrintable(bidiControlsIn(texts)));
        // The reply builds its subject from the received one, so it has to start from the text
        // without the control.
        QVERIFY(texts.contains(QStringLiteral("Re: 账单fdp.exe")));
    }

    // A mail as desktop mailers and lists send it, opened in the mail tab:
    // the sender of its own header (a reply goes to the real address), the
    // text after an inline photo, the invitation, the digest's mail by its
    // subject and a name with a NUL, each offered as a file.
    void aMailReadsAsItsOwnHeaderAndPartsSay()
    {
        DovecotFixture f;
        // The parts are, in order, a text, an inline photo, a second text, an invitation without a
        // file name, a digest with one mail inside and an attachment whose name contains %00. An
        // entry of a digest without a content type is itself a mail, as MIME defines it.
        f.dovecot.save(f.alice.email, QStringLiteral("INBOX"),
                       "From: jang.abcdef@xyzlinu <jang.abcdef@xyzlinux12345678.it>\r\n"
                       "To: alice@mail.zuvi.edu.cn, localonly\r\nSubject: Photos\r\n"
                       "Date: Mon, 2 Mar 2026 09:00:00 +0800\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
                       "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                           + QStringLiteral("照片在下面").toUtf8()
                           + "\r\n--m\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\n"
                             "Content-Disposition: inline; filename=\"photo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                             "/9j/4A==\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                           + QStringLiteral("祝好").toUtf8()
                           + "\r\n--m\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"
                             "--m\r\nContent-Type: multipart/digest; boundary=\"d\"\r\n\r\n--d\r\n\r\n"
                             "From: office@zuvi.edu.cn\r\nSubject: "
                           + QStringLiteral("第一周通知").toUtf8()
                           + "\r\n\r\ninner\r\n--d--\r\n--m\r\nContent-Type: application/pdf\r\n"
                             "Content-Disposition: attachment; filename*=UTF-8''report%00.pdf\r\n\r\n%PDF\r\n--m--\r\n");
        QVERIFY(f.open(1280));
        QTRY_VERIFY_WITH_TIMEOUT(f.state() && f.state()->hasSnapshot(), 30000);
        f.state()->tapRow(f.state()->visibleMessages().first().uid);
        QTRY_VERIFY_WITH_TIMEOUT(f.scene.visibleItem(QStringLiteral("mail-detail-attachments")), 30000);
        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-recipients")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-recipient-lines")));
        const QStringList texts = shownTexts(f.scene.window->contentItem());
        // The two texts join with a blank line between them although a photo separates them. The
        // invitation gets a default name, the digest's mail is named after its subject, and the
        // NUL in the last name becomes an underscore.
        for (const QString &expected :
             {QStringLiteral("照片在下面\n\n祝好"), QStringLiteral("photo.jpg"), QStringLiteral("日历邀请.ics"),
              QStringLiteral("第一周通知.eml"), QStringLiteral("report_.pdf"),
              QStringLiteral("发件人：jang.abcdef@xyzlinu <jang.abcdef@xyzlinux12345678.it>"),
              QStringLiteral("收件人：alice@mail.zuvi.edu.cn，localonly")})
            QVERIFY2(texts.contains(expected), qPrintable(expected + QStringLiteral(" not in ") + texts.join(u'|')));
        f.shot(QStringLiteral("mail_own_header_and_parts.png"));

        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-action-reply")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-quote-block")));
        QObject *compose = f.scene.visibleItem(QStringLiteral("compose-desktop-workspace"))->property("st").value<QObject *>();
        QVERIFY(compose);
        // The display name looks like an address but is not a complete one. The reply must take
        // the address in angle brackets and drop the name.
        QCOMPARE(compose->property("to").toString(), QStringLiteral("jang.abcdef@xyzlinux12345678.it"));
    }

    // A body of megabytes in one paragraph: the detail lays out its start,
    // says so, and copies the whole text.
    void aVeryLongBodyShowsItsStartAndCopiesWhole()
    {
        DovecotFixture f;
        // 3 << 20 is 3,145,728, so the mail is built at a size of about three megabytes.
        f.dovecot.save(f.alice.email, QStringLiteral("INBOX"), longPlainTextMail(3 << 20));
        QVERIFY(f.open(1280));
        QTRY_VERIFY_WITH_TIMEOUT(f.state() && f.state()->hasSnapshot(), 30000);
        f.state()->tapRow(f.state()->visibleMessages().first().uid);
        QTRY_VERIFY_WITH_TIMEOUT(f.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll")), 60000);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-body-cut")));
        const QStringList texts = shownTexts(f.scene.window->contentItem());
        // No single label or editor may hold more than the limit, since laying out one huge
        // paragraph is what the cut avoids. The beginning of the text must still be there.
        QVERIFY(std::none_of(texts.cbegin(), texts.cend(),
                             [](const QString &text) { return text.size() > mailview::kShownBodyLimit; }));
        QVERIFY(std::any_of(texts.cbegin(), texts.cend(),
                            [](const QString &text) { return text.startsWith(QStringLiteral("FIRST-LINE-OF-THE-LOG")); }));
        QVERIFY(texts.contains(QStringLiteral("正文过长，这里只显示开头部分。")));
        f.shot(QStringLiteral("mail_detail_long_body.png"));

        // The notice follows the text: at the end of the scroll.
        QQuickItem *scroll = f.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll"));
        scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
        QTest::qWait(100);
        f.shot(QStringLiteral("mail_detail_long_body_end.png"));
        // Emptied first, so that text left by something else cannot satisfy the check on the last
        // line.
        QGuiApplication::clipboard()->clear();
        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-copy-whole-text")));
        QTRY_VERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("LAST-LINE-OF-THE-LOG")));
        // The last line alone could be there with the middle missing; the length rules that out.
        QVERIFY(QGuiApplication::clipboard()->text().size() > 2500000);
    }

    // 转发 on a mail of megabytes: the editor holds the start of the text and
    // says that the rest follows; the listener receives what the user typed
    // and the whole text after it.
    void aForwardOfAVeryLongMailEditsItsStartAndSendsItWhole()
    {
        // Created before the fixture, which needs its port. It is therefore destroyed after it and
        // can still answer while the fixture shuts down.
        SmtpPeer smtp(trustedMailTestAuthority());
        DovecotFixture f(smtp.port());
        // The raw mail is kept so that the expected text can be worked out from the same bytes:
        // everything after the first blank line is decoded from Base64 and normalised.
        const QByteArray raw = longPlainTextMail(3 << 20);
        // The text as the detail screen reads it.
        const QString original =
            mail::normalizeReadableText(QString::fromUtf8(QByteArray::fromBase64(raw.mid(raw.indexOf("\r\n\r\n") + 4))));
        f.dovecot.save(f.alice.email, QStringLiteral("INBOX"), raw);
        QVERIFY(f.open(1280));
        QTRY_VERIFY_WITH_TIMEOUT(f.state() && f.state()->hasSnapshot(), 30000);
        f.state()->tapRow(f.state()->visibleMessages().first().uid);
        QTRY_VERIFY_WITH_TIMEOUT(f.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll")), 60000);
        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-action-forward")));
        QQuickItem *body = nullptr;
        QTRY_VERIFY((body = f.scene.visibleItem(QStringLiteral("compose-body"))));
        const QString editable = body->property("text").toString();
        // The editor gets no more than its limit, while the rest is held back outside it. So the
        // last line must be missing here and yet arrive with the sent mail.
        QVERIFY2(editable.size() <= mailcompose::kEditableBodyLimit, qPrintable(QString::number(editable.size())));
        QVERIFY(editable.startsWith(QStringLiteral("\n\n---------- 转发的邮件 ----------\n发件人：Build Robot")));
        QVERIFY(editable.contains(QStringLiteral("\n\nFIRST-LINE-OF-THE-LOG\n")));
        QVERIFY(!editable.contains(QStringLiteral("LAST-LINE-OF-THE-LOG")));
        QQuickItem *notice = f.scene.visibleItem(QStringLiteral("compose-held-back"));
        QVERIFY(notice);
        QVERIFY(shownTexts(notice).value(0).startsWith(QStringLiteral("正文过长，编辑框只显示开头部分；其余 ")));
        QAccessibleInterface *editor = QAccessible::queryAccessibleInterface(body);
        QVERIFY(editor);
        // The notice is also the editor's accessible description, so a screen reader tells that
        // the text goes on beyond what can be edited.
        QCOMPARE(editor->text(QAccessible::Description), shownTexts(notice).value(0));
        f.shot(QStringLiteral("compose_forward_long_body.png"));

        // The user writes at the top, as above a forward, and sends.
        QObject *compose = f.scene.visibleItem(QStringLiteral("compose-desktop-workspace"))->property("st").value<QObject *>();
        QVERIFY(compose);
        compose->setProperty("to", QStringLiteral("bob@zuvi.edu.cn"));
        body->forceActiveFocus();
        // Typing starts in front of the empty lines that open the forward. Real key presses are
        // used so that the edit goes through the editor, as a user's would.
        body->setProperty("cursorPosition", 0);
        for (const char key : QByteArray("see below"))
            QTest::keyClick(f.scene.window.get(), key);
        QTRY_VERIFY(compose->property("body").toString().startsWith(QStringLiteral("see below\n\n---------- 转发的邮件")));
        // Everything before the first line of the log: the typed words and the forward's header.
        // Together with the original text this is what should be delivered.
        const QString header = compose->property("body").toString().section(QStringLiteral("FIRST-LINE-OF-THE-LOG"), 0, 0);
        f.scene.click(f.scene.visibleItem(QStringLiteral("compose-send")));
        QTRY_COMPARE_WITH_TIMEOUT(smtp.deliveries().size(), 1, 60000);
        const mail::MimePart sent = mail::parseMime(smtp.deliveries().first().value(QStringLiteral("data")).toString().toUtf8());
        const mail::MimePart *text = mail::firstBodyOfType(sent, QStringLiteral("text/plain"));
        QVERIFY(text);
        QString delivered = text->decodedText();
        // Mail travels with CRLF line ends, while the expected text uses a plain line feed.
        delivered.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        // Comparing the whole text catches a gap as well as a repeated piece at the point where
        // the edited start meets the part that was held back.
        QVERIFY2(delivered.trimmed() == header + original,
                 qPrintable(QStringLiteral("%1 characters sent of %2").arg(delivered.size()).arg(header.size() + original.size())));
        // After sending, the page stack is back at the detail page the forward was started from.
        QTRY_COMPARE(f.navigator()->depth(), 2);
    }

    // A mail to 10,000 people lists the first 200 and counts the rest; the
    // expanded header scrolls by itself and the body stays on screen.
    void manyRecipientsLeaveTheBodyInReach()
    {
        DovecotFixture f;
        // The addresses go into one header, folded after each comma: a line that begins with a
        // space continues the one before it. The first address has no separator in front of it.
        QByteArray to = "To: ";
        for (int i = 0; i < 10000; ++i)
            to += (i ? ",\r\n " : "") + QByteArray("Student ") + QByteArray::number(i) + " <s" + QByteArray::number(i)
                + "@mail.zuvi.edu.cn>";
        f.dovecot.save(f.alice.email, QStringLiteral("INBOX"),
                       "From: office@zuvi.edu.cn\r\n" + to
                           + "\r\nSubject: All students\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\n\r\n"
                             "The body is here.\r\n");
        QVERIFY(f.open(1280));
        QTRY_VERIFY_WITH_TIMEOUT(f.state() && f.state()->hasSnapshot(), 30000);
        f.state()->tapRow(f.state()->visibleMessages().first().uid);
        QTRY_VERIFY_WITH_TIMEOUT(f.scene.visibleItem(QStringLiteral("mail-detail-expanded-header")), 30000);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll")));
        QQuickItem *body = f.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll"));
        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-recipients")));
        QString line;
        // The texts are read again on each attempt, and the first that starts with the recipient
        // label is kept. While there is none, value(0) is an empty string and the wait goes on.
        QTRY_VERIFY_WITH_TIMEOUT(!(line = shownTexts(f.scene.window->contentItem())
                                              .filter(QRegularExpression(QStringLiteral("^收件人：")))
                                              .value(0))
                                      .isEmpty(),
                                 20000);
        QTest::qWait(300); // the header's animation
        QVERIFY2(body->height() > 200, qPrintable(QString::number(body->height())));
        QVERIFY(shownTexts(body).contains(QStringLiteral("The body is here.")));
        // Numbering starts at 0, so student 199 is the two hundredth and last one listed, and s200
        // would be one too many. The count still names all 10,000.
        QVERIFY2(line.endsWith(QStringLiteral("Student 199 <s199@mail.zuvi.edu.cn> 等 10000 人")), qPrintable(line.right(80)));
        QVERIFY(!line.contains(QStringLiteral("s200@")));
        QQuickItem *lines = f.scene.visibleItem(QStringLiteral("mail-detail-recipient-lines"));
        // The list is limited to a third of the window, with one pixel for rounding.
        QVERIFY(lines->height() <= f.scene.window->height() / 3 + 1);
        // The content must be taller than the area that shows it; otherwise the list would have
        // been cut instead of made scrollable.
        QTRY_VERIFY2(lines->property("contentHeight").toReal() > lines->height(),
                     qPrintable(QStringLiteral("%1 in %2 x %3").arg(lines->property("contentHeight").toReal())
                                    .arg(lines->width()).arg(lines->height())));
        f.shot(QStringLiteral("mail_detail_many_recipients.png"));

        // A forward quotes the same bounded list.
        f.scene.click(f.scene.visibleItem(QStringLiteral("mail-detail-action-forward")));
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-body")));
        const QString forwarded = f.scene.visibleItem(QStringLiteral("compose-body"))->property("text").toString();
        QVERIFY(forwarded.contains(QStringLiteral("<s199@mail.zuvi.edu.cn> 等 10000 人\n")));
        QVERIFY(!forwarded.contains(QStringLiteral("s200@")));
    }

    // Typing in the To row lists the directory's matches under it; the
    // keyboard picks one and the row takes its address.
    void recipientSuggestionList()
    {
        // Created before the fixture, so that the directory can answer by the time something is
        // typed, and still exists when the scene goes.
        DirectoryPeer directory;
        Fixture f;
        QVERIFY(f.open(1280));
        QTRY_VERIFY(f.state() && f.state()->canCompose());
        f.state()->openCompose();
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-recipient-field")));
        // The field is a wrapper; its "input" property leads to the item that takes the keys and
        // holds the text.
        auto *input = f.scene.visibleItem(QStringLiteral("compose-recipient-field"))->property("input").value<QQuickItem *>();
        QVERIFY(input);
        input->forceActiveFocus();
        // The letters are sent as key presses because the suggestions react to typing. The
        // directory has two matches for "wang".
        for (const char key : {'w', 'a', 'n', 'g'})
            QTest::keyClick(f.scene.window.get(), key);
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-recipient-options-surface")));
        QTRY_COMPARE(f.scene.items(QStringLiteral("compose-recipient-option")).size(), 2);
        f.shot(QStringLiteral("compose_recipient_suggestions.png"));
        // The list leaves the subject row in sight, and Escape puts it away
        // (the page stays) until the next keystroke.
        const int depth = f.navigator()->depth();
        QTest::keyClick(f.scene.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!f.scene.visibleItem(QStringLiteral("compose-recipient-options-surface")));
        QCOMPARE(f.navigator()->depth(), depth);
        // Removing the last letter and typing it again ends at the same "wang", so the two matches
        // must come back after Escape had closed the list.
        QTest::keyClick(f.scene.window.get(), Qt::Key_Backspace);
        QTest::keyClick(f.scene.window.get(), 'g');
        QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("compose-recipient-options-surface")));
        QTRY_COMPARE(f.scene.items(QStringLiteral("compose-recipient-option")).size(), 2);
        // Compares the two items' rectangles in scene coordinates, since they have different
        // parents. It may be called only while the suggestions are open, because both items are
        // used without a check.
        const auto covered = [&f] {
            QQuickItem *surface = f.scene.visibleItem(QStringLiteral("compose-recipient-options-surface"));
            QQuickItem *subject = f.scene.visibleItem(QStringLiteral("compose-subject-field"));
            return surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height()))
                .intersects(subject->mapRectToScene(QRectF(0, 0, subject->width(), subject->height())));
        };
        QTest::qWait(100); // the column lays itself out again
        QVERIFY2(!covered(), "the suggestions cover the subject row");
        f.scene.window->setProperty("themeName", QStringLiteral("dark"));
        f.shot(QStringLiteral("compose_recipient_suggestions_dark.png"));
        f.scene.window->setProperty("themeName", QStringLiteral("light"));
        QTest::keyClick(f.scene.window.get(), Qt::Key_Down);
        QTest::keyClick(f.scene.window.get(), Qt::Key_Down);
        QTest::keyClick(f.scene.window.get(), Qt::Key_Return);
        // The chosen address replaces the four letters typed; it is not appended to them.
        QTRY_COMPARE(input->property("text").toString(), QStringLiteral("wangjg@zuvi.edu.cn"));
        QTRY_VERIFY(!f.scene.visibleItem(QStringLiteral("compose-recipient-options-surface")));
    }

    // A teacher's portrait replaces the drawn avatar in the list and the
    // detail; the page's one service is asked once per sender.
    void showingTheRadarAgainSendsNothing()
    {
        // Shows and leaves the radar repeatedly and compares the traffic before and after. The
        // counters cover reads and writes of the stored snapshot, requests for analysis and
        // listings over the radar's own connection.
        RadarTabPeers r;
        ShellSessionPeers &peers = r.peers;
        // The same mail goes to both services below, before start(), so the first pass already
        // finds it and the tab later shows nothing that the radar does not know.
        MailMessageDetail notice = sampleMail(u"选课提醒"_qs, u"教务处 <jwc@zuvi.edu.cn>"_qs, u"请确认课表。"_qs);
        notice.date = QDateTime::currentDateTimeUtc().addDays(-1);
        peers.mail->add(MailFolder::inbox, notice);
        // The radar's connection of its own, to the same mailbox.
        FakeMailService *radarMail = r.radarMail.get();
        radarMail->add(MailFolder::inbox, notice);
        QVERIFY(r.start());
        MailRadarBackgroundCoordinator &coordinator = *r.coordinator;
        // Its start: the first sync and the first pass (which needs no
        // second sync) are over.
        QTRY_VERIFY_WITH_TIMEOUT(coordinator.controller() && !coordinator.controller()->isLoading()
                                     && !coordinator.controller()->isScanning()
                                     && peers.gateway.radarSnapshot().reads >= 1
                                     && !coordinator.controller()->items().isEmpty()
                                     && !coordinator.controller()->items().first().analysisPending,
                                 10000);
        // Gives requests that are still under way time to arrive, so they are counted before the
        // baseline is read and not during the visits.
        QTest::qWait(100);
        MailRadarController *radar = coordinator.controller();

        MailPageState *state = r.showTab();
        QVERIFY(state);
        const QmlScene &scene = r.scene;
        // A reference to the gateway's live record. The numbers taken from it next are copies and
        // serve as the baseline.
        FakeGateway::VersionedList &snapshot = peers.gateway.radarSnapshot();
        const int reads = snapshot.reads;
        const qsizetype puts = snapshot.puts.size();
        const qsizetype analyses = peers.gateway.radarBodies().size();
        const qsizetype listings = r.radarListings();
        // Ten visits of the radar and back, by clicks on the tab's tiles:
        // nothing goes to the snapshot, nor is any mail analysed again, and
        // the radar's connection does not list the inbox again (which would
        // take its watch out of IDLE) for an inbox that shows nothing new.
        for (int i = 0; i < 10; ++i) {
            clickOn(scene, u"mail-folder-radar"_qs);
            QTRY_VERIFY(state->radarSelected() && scene.visibleItem(u"mail-radar-body"_qs));
            clickOn(scene, u"mail-folder-0"_qs);
            // Leaving the radar reloads the inbox, and the radar compares itself with that list.
            // Waiting for both keeps one round from running into the next.
            QTRY_VERIFY(!state->radarSelected());
            // The inbox's reload lets the radar catch up with it.
            QTRY_VERIFY(state->hasSnapshot() && !radar->isScanning());
        }
        clickOn(scene, u"mail-folder-radar"_qs);
        QTRY_VERIFY(scene.visibleItem(u"mail-radar-body"_qs));
        QTest::qWait(100);
        QCOMPARE(snapshot.reads, reads);
        QCOMPARE(snapshot.puts.size(), puts);
        QCOMPARE(peers.gateway.radarBodies().size(), analyses);
        QCOMPARE(r.radarListings(), listings);
        QVERIFY(!scene.screenshot(u"mail_radar_shown_again.png"_qs).isEmpty());

        // Once the poll interval has passed since the last sync, showing the
        // radar brings it up to date: it reads the snapshot and, with
        // nothing changed, sends nothing.
        clickOn(scene, u"mail-folder-0"_qs);
        QTRY_VERIFY(!state->radarSelected());
        // The clock moves while the inbox is showing, so it is the following click on the radar
        // that finds its last sync too old.
        peers.clock.setNow(peers.clock.now().plusSeconds(121));
        clickOn(scene, u"mail-folder-radar"_qs);
        // One read more than the baseline: the sync happens once. The number of writes stays as it
        // was, because nothing changed.
        QTRY_COMPARE(snapshot.reads, reads + 1);
        QTRY_VERIFY(!radar->isScanning());
        QCOMPARE(snapshot.puts.size(), puts);
        // The scene shows the coordinator's radar and therefore goes first; only then is the
        // coordinator disposed of.
        r.scene = {};
        coordinator.dispose();
    }

    // While a pass runs, the student goes back and forth between the tiles.
    // A return to an inbox that shows nothing new cuts no pass short and
    // lists nothing again; one that shows new mail does cut it, and the cut
    // pass leaves its results to the batch: either way the snapshot is
    // written once, when the scan ends.
    void inboxClicksDuringAPass()
    {
        RadarTabPeers r;
        ShellSessionPeers &peers = r.peers;
        // The tab and the radar each have a connection to one mailbox.
        FakeMailService *radarMail = r.radarMail.get();
        // Delivers one mail to both connections. Later numbers are dated a second later each. No
        // change signal is sent, so the radar learns of the mail from the tab's list unless the
        // test emits one.
        const auto arrive = [&peers, &radarMail](int i) {
            MailMessageDetail mail = sampleMail(u"课程通知 %1"_qs.arg(i), u"教务处 <jwc@zuvi.edu.cn>"_qs, u"请确认课表。"_qs);
            mail.date = QDateTime::currentDateTimeUtc().addSecs(-3600 + i);
            peers.mail->add(MailFolder::inbox, mail);
            radarMail->add(MailFolder::inbox, mail);
        };
        for (int i = 0; i < 6; ++i)
            arrive(i);
        // The radar's reads wait: the pass stays in its first four analyses.
        radarMail->holdOperations = {u"readMessage"_qs};
        QVERIFY(r.start());
        MailRadarBackgroundCoordinator &coordinator = *r.coordinator;
        // Of the six mails four are being read and held, which shows how many are analysed at a
        // time and fixes the point at which the clicks happen.
        QTRY_VERIFY_WITH_TIMEOUT(coordinator.controller() && coordinator.controller()->isScanning()
                                     && radarMail->heldCount() == 4, 10000);
        MailRadarController *radar = coordinator.controller();

        MailPageState *state = r.showTab();
        QVERIFY(state);
        const QmlScene &scene = r.scene;
        FakeGateway::VersionedList &snapshot = peers.gateway.radarSnapshot();
        // The short pause at the end lets the radar react to the reloaded inbox, so that a pass
        // cut by mistake would show in the counts.
        const auto visitRadarAndBack = [&] {
            clickOn(scene, u"mail-folder-radar"_qs);
            QTRY_VERIFY(state->radarSelected() && scene.visibleItem(u"mail-radar-body"_qs));
            clickOn(scene, u"mail-folder-0"_qs);
            QTRY_VERIFY(!state->radarSelected() && state->hasSnapshot());
            QTest::qWait(50);
        };
        // The hold is lifted before the waiting reads are released. Otherwise the two remaining
        // mails would be held in their turn and the pass would not end. The pause afterwards
        // leaves time for a surplus write to show up.
        const auto finishPass = [&] {
            radarMail->holdOperations.clear();
            radarMail->releaseAll();
            QTRY_VERIFY_WITH_TIMEOUT(!radar->isScanning() && radar->pendingCount() == 0, 10000);
            QTest::qWait(100);
        };

        // Nothing new in the inbox.
        for (int i = 0; i < 3; ++i)
            visitRadarAndBack();
        // Taken before the pass may finish, so that its one write falls into the comparison.
        qsizetype puts = snapshot.puts.size();
        finishPass();
        // The first sync listed the inbox once. Three visits during the pass added no further
        // listing, and all six mails were analysed in that one pass.
        QCOMPARE(r.radarListings(), 1);
        QCOMPARE(snapshot.puts.size(), puts + 1);
        QCOMPARE(radar->analyzedCount(), 6);

        // New mail during the next pass: the tab shows it, the pass started
        // before it is cut and the next one takes it in.
        radarMail->holdOperations = {u"readMessage"_qs};
        arrive(6);
        // Announces the mail on the radar's connection, as a push from the server would. One read
        // is held, so the six known mails are not analysed again.
        Q_EMIT radarMail->inboxChanges().changed();
        QTRY_VERIFY_WITH_TIMEOUT(radar->isScanning() && radarMail->heldCount() == 1, 10000);
        // This mail is not announced. The radar hears of it when the tab returns to the inbox and
        // shows it, and that is what cuts the running pass.
        arrive(7);
        visitRadarAndBack();
        puts = snapshot.puts.size();
        finishPass();
        // One listing from the start, one for the announced mail and one for the pass that follows
        // the cut make three. Both passes together write the snapshot once and bring the analysed
        // mails from six to eight.
        QCOMPARE(r.radarListings(), 3);
        QCOMPARE(snapshot.puts.size(), puts + 1);
        QCOMPARE(radar->analyzedCount(), 8);
        // The panel, kept while the inbox showed, shows the radar as it is
        // now once it is shown again.
        clickOn(scene, u"mail-folder-radar"_qs);
        QTRY_VERIFY(state->radarSelected() && scene.visibleItem(u"mail-radar-body"_qs));
        // Looks for a part of a text among the visible items below the radar's body. The order of
        // the search does not matter, since one match is enough.
        const auto shownText = [&scene](const QString &part) {
            QList<QQuickItem *> pending{scene.item(u"mail-radar-body"_qs)};
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeLast();
                if (item->isVisible() && item->property("text").toString().contains(part))
                    return true;
                pending.append(item->childItems());
            }
            return false;
        };
        QTRY_VERIFY(shownText(u"已完成分析 8 封"_qs));

        // With the radar idle, a return to an inbox that shows a new mail
        // still brings that mail in.
        arrive(8);
        clickOn(scene, u"mail-folder-0"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(radar->analyzedCount() == 9 && !radar->isScanning(), 10000);
        QCOMPARE(r.radarListings(), 4);
        r.scene = {};
        coordinator.dispose();
    }

    void teacherPortraits()
    {
        // Records which senders are asked for and returns a picture for one teacher. The others
        // get no value and so keep their drawn avatar.
        struct Portraits final : MailSenderAvatarService {
            QStringList asked;
            int disposals = 0;
            QCoro::Task<std::optional<QByteArray>> loadThumbnail(QString sender) override
            {
                asked << sender;
                if (!sender.contains(QStringLiteral("wang@zuvi.edu.cn")))
                    co_return std::nullopt;
                co_return filledPng(96, 96, QColor(200, 140, 90));
            }
            void dispose() override { ++disposals; }
        };
        // Held outside the fixture's scope, so the counters can still be read after the page and
        // its fixture are gone.
        auto service = std::make_shared<Portraits>();
        {
            Fixture f;
            // Set before the scene opens, so that the page gets this service when it asks for one.
            MailAvatarPortraits::setServiceFactory([service] { return service; });
            QVERIFY(f.open(1280));
            QTRY_VERIFY(f.state() && f.state()->hasSnapshot());
            QTRY_COMPARE(f.scene.items(QStringLiteral("mail-avatar-portrait")).size() > 0
                             && f.scene.visibleItem(QStringLiteral("mail-avatar-portrait")) != nullptr,
                         true);
            f.shot(QStringLiteral("mail_list_teacher_portrait.png"));
            const int asked = int(service->asked.size());
            // The list asks once for this sender. The total noted above must not grow when the
            // mail is opened, so the detail page has to reuse the picture that was loaded.
            QCOMPARE(service->asked.filter(QStringLiteral("wang@")).size(), 1);

            qint64 wang = 0;
            // Goes through all rows and keeps the uid of the last one that matches. It stays 0
            // when none does.
            for (const MailMessageSummary &row : f.state()->visibleMessages())
                wang = row.sender.contains(QStringLiteral("wang@")) ? row.uid : wang;
            f.state()->tapRow(wang);
            QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-expanded-header")));
            QTRY_VERIFY(f.scene.visibleItem(QStringLiteral("mail-detail-expanded-header"))
                            ->findChild<QQuickItem *>(QStringLiteral("mail-avatar-portrait"))
                        || f.scene.items(QStringLiteral("mail-avatar-portrait")).size() > 1);
            QCOMPARE(service->asked.size(), asked);
        }
        // Checked after the inner scope has ended, since the service is disposed of when the page
        // goes, and it must happen exactly once.
        QCOMPARE(service->disposals, 1);
    }
};

// The test class is declared in a .cpp file, so the meta-object code that moc generates for it has
// to be included here, after the class.
QTEST_MAIN(MailScreensTest)
#include "tst_mail_screens.moc"
