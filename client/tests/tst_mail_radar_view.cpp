/*
 * Tests the mail radar's row model, view model and QML view against a fake mailbox, gateway and
 * file dialogs. The scene tests share one path: a Radar fixture is filled with mails or stored
 * items, its controller is handed to the view, and elements are then found by object name, clicked
 * or invoked, and waited for. Two tests do without a scene, one following the row model's signals
 * and one calling the view model directly. In the scene tests the fixture is declared first, then
 * the controller, then the scene, so that the view goes before the objects it works on.
 */
#include "support/test_images.h"
#include "support/counting_listener.h"
#include "support/mail_radar_fixture.h"
#include "support/qml_scene.h"
#include "support/fake_file_pickers.h"
#include "widgets/memory_image_provider.h"
#include "radar/widgets/mail_radar_rows_model.h"
#include "radar/widgets/mail_radar_view_model.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <QtQml/qqmlextensionplugin.h>

// These QML plugins are linked in statically, and the macro refers to each so that it is
// registered; the scene's import of Velmira.MailRadar relies on it.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailRadarPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::Radar;

namespace {

// The alias lets the tests reach the view to set its controller. Snack bar texts are gathered with
// concat, which assigns a new array, so the property changes and the tests can read it.
const QByteArray kScene = "import QtQuick\nimport QtQuick.Window\nimport Velmira.MailRadar\n"
                          "Window { width: 760; height: 900; property alias view: view; property var snacks: []\n"
                          "  MailRadarView { id: view; anchors.fill: parent\n"
                          "    showSnackBar: function(text) { snacks = snacks.concat([text]) } } }";

QByteArray pngOf(QColor color)
{
    return velmira::test::filledPng(320, 180, color);
}

// An analysis answer with a next step pointing at the mail's first link.
QByteArray linkedAnalysis()
{
    // One answer carries a deadline, a high priority, a next step and a link, so a single mail
    // fills the detail. Source indexes count from 1.
    return QStringLiteral(
               "{\"result\":{\"summary_zh\":\"选课系统将于周五 17:00 关闭，请尽快确认课表。\",\"category\":\"deadline\","
               "\"priority\":\"high\",\"action_zh\":\"登录选课系统确认课表\",\"deadline_text\":\"09-12 17:00\","
               "\"action_links\":[{\"label\":\"打开选课系统\",\"source_index\":1}]},"
               "\"tool_uses\":[{\"name\":\"official_directory\",\"status\":\"used\"}],\"memory_suggestions\":[]}")
        .toUtf8();
}

// An item without a text property adds an empty string, so the list has one entry for each item
// found.
QStringList texts(const velmira::test::QmlScene &scene, const QString &name)
{
    QStringList out;
    for (QQuickItem *item : scene.items(name))
        out.append(item->property("text").toString());
    return out;
}

// The time received goes back ten minutes for each uid, so a lower uid is a newer mail: uid 1
// arrives at 07:50 and uid 6 at 07:00. A list built by rising uid therefore already runs from
// newest to oldest.
MailRadarItem radarItem(int uid, MailRadarPriority priority = MailRadarPriority::normal,
                        MailRadarCategory category = MailRadarCategory::notice, bool pending = false)
{
    MailRadarItem item;
    item.uid = uid;
    item.mailboxUidValidity = 7;
    item.key = MailRadarItem::keyFor(7, uid);
    item.subject = QStringLiteral("课程通知 %1").arg(uid);
    item.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
    item.receivedAt = Instant::fromDateTime(QDateTime(QDate(2026, 9, 10), QTime(8, 0), Qt::UTC)).plusSeconds(-uid * 600);
    item.summaryZh = QStringLiteral("第 %1 号通知。").arg(uid);
    item.priority = priority;
    item.category = category;
    item.analyzedAt = item.receivedAt;
    item.isUnread = true;
    item.analysisPending = pending;
    return item;
}

// The row ids a view holds when it follows the model's signals alone.
struct FollowedRows {
    // The connections have no receiver object and hold this, so they last as long as the model.
    // Declare the object after its model, do not copy it, and do not change the model once it is
    // gone.
    explicit FollowedRows(MailRadarRowsModel &model) : model(model)
    {
        // Reads the id through data and its role, as a view would, and not from the model's own
        // row list.
        const auto id = [&model](int row) {
            return model.data(model.index(row), MailRadarRowsModel::RowIdRole).toString();
        };
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this, id] {
            ids.clear();
            for (int i = 0; i < this->model.rowCount(); ++i)
                ids.append(id(i));
        });
        // The signal comes once the rows are in place, so their ids can be read at their final
        // indexes. Going upwards, each insert lands exactly at its own index.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this, id](const QModelIndex &, int first, int last) {
            for (int i = first; i <= last; ++i)
                ids.insert(i, id(i));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int first, int last) {
            ids.remove(first, last - first + 1);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex &, int first, int last, const QModelIndex &, int to) {
                             const QStringList block = ids.mid(first, last - first + 1);
                             ids.remove(first, block.size());
                             // Qt gives the target as a position before the move, so a block
                             // moving down must take off its own length. Moving rows 1 to 2 of a b
                             // c d e to 5 leaves a d e, and 5 - 2 = 3 puts b c at the end.
                             const int at = to > first ? to - int(block.size()) : to;
                             for (int i = 0; i < block.size(); ++i)
                                 ids.insert(at + i, block.at(i));
                         });
    }
    MailRadarRowsModel &model;
    QStringList ids;
};

// The model's own view of its rows, to be held against what the signals alone have built up.
QStringList rowIds(const MailRadarRowsModel &model)
{
    QStringList ids;
    for (const MailRadarRowsModel::Row &row : model.rows())
        ids.append(row.id);
    return ids;
}

// Walks the visual tree from the window's content item, so hidden cards are found too. The order
// follows the walk and not the screen, so a caller that needs the lowest card must compare
// positions.
QList<QQuickItem *> cards(const velmira::test::QmlScene &scene)
{
    QList<QQuickItem *> found;
    QList<QQuickItem *> pending{scene.window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *current = pending.takeLast();
        if (current->objectName().startsWith(u"mail-radar-item-"))
            found.append(current);
        pending.append(current->childItems());
    }
    return found;
}

} // namespace

// The class has no members, so the tests share nothing through it. Software rendering is set in
// initTestCase because the choice has to be made before the first window exists.
class TestMailRadarView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    // A change of the radar reaches the rows as the steps that lead to it,
    // and those steps, followed one by one, give the new rows: an item's
    // analysis arriving, one done, a new mail, a collapsed section opened,
    // and lists shuffled at random.
    void rowsFollowChangesStepByStep()
    {
        using mail_radar_view::sections;
        MailRadarRowsModel model;
        // Checks the model's signals and indexes after each change and reports a breach as a test
        // failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Connected before the first show, so the initial fill is followed as well.
        FollowedRows followed(model);
        QList<MailRadarItem> items;
        // Uids 1 to 100 are analysed and 101 to 200 pending, which gives two sections of a hundred
        // items.
        for (int uid = 1; uid <= 200; ++uid)
            items.append(radarItem(uid, MailRadarPriority::normal, MailRadarCategory::notice, uid > 100));
        model.show(sections(items));
        QCOMPARE(followed.ids, rowIds(model));
        QCOMPARE(model.rowCount(), 202); // two headers

        // Shows the next list, then checks both the result and the cost in steps. The number of
        // changed rows is left to the caller. A QCOMPARE that fails here leaves just the lambda,
        // so the test is marked failed but goes on.
        const auto check = [&](const QList<MailRadarItem> &next, int removed, int inserted, int moved) {
            model.show(sections(next));
            QCOMPARE(followed.ids, rowIds(model));
            QCOMPARE(model.lastSteps().removed, removed);
            QCOMPARE(model.lastSteps().inserted, inserted);
            QCOMPARE(model.lastSteps().moved, moved);
        };
        // The analysis of one arrives: its row leaves "等待Pirra" for "近期关注".
        items[150].analysisPending = false;
        MailRadarController::sortInRadarOrder(items);
        // Index 150 is uid 151. Crossing into another section counts as one row removed and one
        // inserted, not as a move.
        check(items, 1, 1, 0);
        // The headers go from 100 and 100 items to 101 and 99.
        QCOMPARE(model.lastSteps().changed, 2); // the two counts
        // One is marked done: it leaves for a new "已完成", which stays closed.
        items[0].completed = true;
        MailRadarController::sortInRadarOrder(items);
        // The one inserted row is the new section's header. Closed, the section shows no tile yet,
        // which is why opening it below inserts exactly one row.
        check(items, 1, 1, 0);
        // Read: one row changes, nothing moves.
        items[5].isUnread = false;
        check(items, 0, 0, 0);
        QCOMPARE(model.lastSteps().changed, 1);
        // Opening the closed section brings its tiles in as one run.
        model.toggleSection(QStringLiteral("已完成"));
        QCOMPARE(followed.ids, rowIds(model));
        QCOMPARE(model.lastSteps().inserted, 1);
        QCOMPARE(model.rows().last().kind, MailRadarRowsModel::Kind::tile);

        // An item whose date moves it from the top of its section to the
        // bottom costs one row's move (two at most), whatever lies between.
        QList<MailRadarItem> early = items;
        // Finds the first item that is neither pending nor done, which is the top of its section.
        // The search runs on a copy, so the list used so far stays as it is.
        const int top = int(std::find_if(early.cbegin(), early.cend(), [](const auto &i) {
                                return !i.analysisPending && !i.completed;
                            }) - early.cbegin());
        // All the items lie within about a day and a half, 200 times ten minutes, so thirty days
        // back makes this one the oldest by far.
        early[top].receivedAt = early[top].receivedAt.plusSeconds(-86400 * 30);
        MailRadarController::sortInRadarOrder(early);
        model.show(sections(early));
        QCOMPARE(followed.ids, rowIds(model));
        // About a hundred rows lie between the two places, so a model that moved the others up one
        // by one would go far past this limit.
        QVERIFY2(model.lastSteps().moved <= 2, qPrintable(QString::number(model.lastSteps().moved)));
        QCOMPARE(model.lastSteps().removed + model.lastSteps().inserted, 0);

        // Shuffles of priorities and categories, items dropped and added.
        QRandomGenerator random(7);
        for (int round = 0; round < 30; ++round) {
            QList<MailRadarItem> next;
            for (int uid = 1; uid <= 120; ++uid) {
                if (random.bounded(10) == 0)
                    continue;
                // The random offset can give one key twice, as 5 + 3 and 8 + 0 both make uid 8, so
                // the list goes through merge before it is sorted and shown. The casts rely on the
                // enums counting from 0 up to 3 and 6.
                next.append(radarItem(uid + random.bounded(20), MailRadarPriority(random.bounded(4)),
                                      MailRadarCategory(random.bounded(7)), random.bounded(5) == 0));
                next.last().completed = random.bounded(8) == 0;
            }
            next = MailRadarController::merge(next, {});
            MailRadarController::sortInRadarOrder(next);
            model.show(sections(next));
            QCOMPARE(followed.ids, rowIds(model));
            MailRadarRowsModel fresh;
            // A second model filled in one go is the reference: whatever steps led the first one
            // here, both must end with the same rows. The first has its done section open, so this
            // one is opened too, before it has any rows.
            fresh.toggleSection(QStringLiteral("已完成"));
            fresh.show(sections(next));
            QCOMPARE(rowIds(model), rowIds(fresh));
            // Compares the rows' contents as well; a change that the steps missed would leave the
            // ids equal and show up here.
            QCOMPARE(model.rows(), fresh.rows());
        }
    }

    // The real panel over 300 items: only the cards on screen exist, and
    // a pass that adds a mail and analyses it, and an item read, leave the
    // other cards on screen as they were.
    void changesKeepTheOtherCards()
    {
        Radar r;
        QList<MailRadarItem> stored;
        // The loop runs from 1001, but the items get uids 1 to 300.
        for (int uid = 1001; uid <= 1300; ++uid)
            stored.append(radarItem(uid - 1000, MailRadarPriority::normal, MailRadarCategory::notice));
        // The items are written through a separate store over the same preferences. This has to
        // happen before the controller is made, which then starts with all 300.
        awaitTask(SharedPreferencesMailRadarStore([&r]() -> QCoro::Task<PreferenceStore *> { co_return &r.preferences; })
                      .save(r.credentials.userName, stored));
        auto controller = r.make(true);
        QCOMPARE(controller->items().size(), 300);
        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-scroll")));
        QTRY_VERIFY(!cards(scene).isEmpty());
        // Far fewer cards than items: the list makes delegates just for the part on screen and a
        // little around it.
        QVERIFY2(cards(scene).size() < 40, qPrintable(QString::number(cards(scene).size())));
        // A QPointer turns null when its card is destroyed, so the cards that did not survive can
        // be counted at the end without touching them. A list rebuilt from scratch would leave all
        // of them null.
        QList<QPointer<QQuickItem>> before;
        for (QQuickItem *card : cards(scene))
            before.append(card);

        r.addMail(QStringLiteral("新学期选课提醒"), 0);
        awaitTask(controller->scan());
        QTRY_COMPARE(controller->items().size(), 301);
        // The new mail has come in and been analysed within the one pass, and stands first.
        QVERIFY(!controller->items().first().analysisPending);
        const QString added = controller->items().first().key;
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-item-") + added));
        // Index 3 in the stored list is uid 4. The new mail in front moves it to index 4, which is
        // where it is opened below.
        const QString read = stored.at(3).key;
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-unread-indicator-") + read));
        awaitTask(controller->markOpened(controller->items().at(4)));
        QCOMPARE(controller->items().at(4).key, read);
        QTRY_VERIFY(!scene.visibleItem(QStringLiteral("mail-radar-unread-indicator-") + read));
        // At most the card the new one pushed off the screen has gone.
        const auto gone = std::count_if(before.cbegin(), before.cend(), [](const auto &card) { return !card; });
        QVERIFY2(gone <= 1, qPrintable(QString::number(gone)));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_many.png")).isEmpty());
    }

    void consentThenListThenDetail()
    {
        Radar r;
        r.addMail(QStringLiteral("选课截止提醒 <b>粗体</b>"), 1);
        r.addMail(QStringLiteral("讲座通知"), 2);
        // Made without consent, so the view has to start with the consent card and not with the
        // list.
        auto controller = r.make(false);
        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-consent")));
        // The test only checks that a picture was made; how it looks is for a person to judge.
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_consent.png")).isEmpty());
        // Results also go to the gateway's snapshot, and the consent says so.
        const QString consentText = texts(scene, QStringLiteral("mail-radar-consent-text")).join(u'\n');
        QVERIFY2(consentText.contains(
                     QStringLiteral("分析结果按当前账号保存在本机，并同步到Pirra服务，供同一账号的其他设备使用。")),
                 qPrintable(consentText));
        QVERIFY(!consentText.contains(QStringLiteral("仅在本机")));

        scene.click(scene.visibleItem(QStringLiteral("mail-radar-consent-button")));
        // Nothing here calls scan, so giving consent must start the pass by itself. Not scanning
        // is also true before the pass begins, so the count of two analysed mails is what shows
        // that it has finished.
        QTRY_VERIFY(controller->consented() && !controller->isScanning() && controller->analyzedCount() == 2);
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-scroll")));
        QTRY_COMPARE(texts(scene, QStringLiteral("mail-radar-status-line")),
                     QStringList{QStringLiteral("近 90 天发现 2 封 · 已列出 2 封 · 已完成分析 2 封")});
        QVERIFY(!texts(scene, QStringLiteral("mail-radar-section")).isEmpty());
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_list.png")).isEmpty());

        const QString key = controller->items().first().key;
        QQuickItem *card = scene.visibleItem(QStringLiteral("mail-radar-item-") + key);
        QVERIFY(card);
        // The mark must be there before the click; otherwise its later absence would prove nothing
        // about opening the mail.
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-unread-indicator-") + key));
        // One click has two effects to wait for: the detail opens and the item stops being unread.
        scene.click(card);
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        QTRY_VERIFY(!controller->items().first().isUnread);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail.png")).isEmpty());
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-detail")), "close");

        // Revoking says the records stay, here and in the gateway's snapshot.
        QTRY_VERIFY(!scene.object(QStringLiteral("mail-radar-detail"))->property("visible").toBool());
        // The dialog is opened and accepted through its own methods, so the control that leads to
        // it is not covered here.
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-revoke-dialog")), "open");
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-revoke-text")));
        QCOMPARE(texts(scene, QStringLiteral("mail-radar-revoke-text")),
                 QStringList{QStringLiteral("后台分析将停止，已有雷达记录保留在本机和Pirra服务中。")});
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_revoke.png")).isEmpty());
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-revoke-dialog")), "accept");
        QTRY_VERIFY(!controller->consented());
        // Revoking ends the consent but leaves both items in the controller.
        QCOMPARE(controller->items().size(), 2);
    }
    // Scrolled to its end, the radar's last card (the consent card before
    // consent, the last item after) ends above the floating assistant
    // button's corner.
    void endScrollsClearOfTheAssistantButton_data()
    {
        QTest::addColumn<bool>("consented");
        QTest::newRow("consent") << false;
        QTest::newRow("list") << true;
    }
    void endScrollsClearOfTheAssistantButton()
    {
        QFETCH(bool, consented);
        Radar r;
        QList<MailRadarItem> stored;
        // Thirty items are far more than a window 420 high can show, so the list has to scroll.
        for (int uid = 1; uid <= 30; ++uid)
            stored.append(radarItem(uid));
        awaitTask(SharedPreferencesMailRadarStore([&r]() -> QCoro::Task<PreferenceStore *> { co_return &r.preferences; })
                      .save(r.credentials.userName, stored));
        auto controller = r.make(consented);
        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        // A low window makes both the consent card and the list longer than the space they have.
        scene.window->resize(600, 420);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        // Waits until the layout has taken the new size; positions measured earlier would belong
        // to the old one.
        QTRY_COMPARE(view->property("height").toDouble(), 420.0);
        QQuickItem *last = nullptr;
        if (consented) {
            QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-scroll")));
            QTRY_VERIFY(!cards(scene).isEmpty());
            QQuickItem *list = scene.visibleItem(QStringLiteral("mail-radar-scroll"));
            // Scrolled by hand, the list no longer keeps to its top; its
            // delegates vary in height, so the end is where the list, once
            // it has built them, says it is.
            list->setProperty("pinnedToTop", false);
            const auto value = [list](const char *name) { return list->property(name).toDouble(); };
            // The content height is an estimate until the last delegates are built, so one jump
            // may fall short. Each try builds more of them and corrects the estimate, and ten are
            // allowed.
            for (int attempt = 0; attempt < 10 && !list->property("atYEnd").toBool(); ++attempt) {
                // The end position is origin plus content plus bottom margin less the visible
                // height: with 0, 3000, 80 and 420 it would be 2660.
                list->setProperty("contentY", value("originY") + value("contentHeight") + value("bottomMargin")
                                                  - list->height());
                QTest::qWait(50);
            }
            QVERIFY(list->property("atYEnd").toBool());
            // Takes the visible card with the lowest bottom edge, measured in scene coordinates
            // because cards returns them in no screen order.
            for (QQuickItem *card : cards(scene)) {
                if (card->isVisible() && (!last || card->mapToScene(QPointF(0, card->height())).y()
                                                       > last->mapToScene(QPointF(0, last->height())).y()))
                    last = card;
            }
        } else {
            QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-consent")));
            last = scene.visibleItem(QStringLiteral("mail-radar-consent"));
            // Two steps up: a Flickable keeps its children in a content item, whose parent is the
            // Flickable itself. An extra item wrapped around the consent card would break this.
            QQuickItem *scroller = last->parentItem()->parentItem();
            // Content shorter than the view would give a negative position, so the value stops at
            // 0.
            scroller->setProperty("contentY", std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height()));
            QTest::qWait(50);
        }
        QVERIFY(last);
        const double end = last->mapToScene(QPointF(0, last->height())).y();
        // With a height of 420 this is 354, and the last card must end there or higher.
        const double buttonTop = scene.window->height() - 10 - 56;
        QVERIFY2(end <= buttonTop, qPrintable(QStringLiteral("%1 against %2").arg(end).arg(buttonTop)));
        // The row's name is part of the file name, so the two pictures do not overwrite each
        // other.
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_end_%1.png").arg(QTest::currentDataTag())).isEmpty());
    }

    // Saving goes through the save dialog and writes exactly the mail's
    // bytes; a link the mail no longer has is refused with a message,
    // never opened.
    void attachmentSaveAndLinkRefusal()
    {
        Radar r;
        const qint64 uid = r.addMail(QStringLiteral("作业附件"), 1, true);
        // The fake mailbox looks up attachment bytes by mail uid and part id joined with a slash;
        // the same part id, 2, is passed to saveAttachment below.
        r.mail.attachmentBytes.insert(QString::number(uid) + QStringLiteral("/2"), QByteArray("PK-bytes"));
        auto controller = r.make(true);
        awaitTask(controller->scan());
        QCOMPARE(controller->items().size(), 1);
        // The view model is used without any QML, so what the view would show is seen here through
        // its signals.
        MailRadarViewModel model;
        model.setController(controller.get());
        const QString key = controller->items().first().key;

        // The spy is set before the call, so the signal is caught even if it comes at once.
        QSignalSpy ready(&model, &MailRadarViewModel::attachmentsReady);
        model.loadAttachments(key);
        QTRY_COMPARE(ready.size(), 1);
        // The list is the signal's second argument.
        const QVariantList list = ready.first().at(1).toList();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toMap().value(QStringLiteral("fileName")).toString(), QStringLiteral("a.zip"));

        // Stands in for the save dialog and answers with the given path, while recording what was
        // asked for.
        test::FakeFilePickers pickers;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("saved.zip"));
        pickers.answerSave(path);
        QSignalSpy messages(&model, &MailRadarViewModel::message);
        model.saveAttachment(nullptr, key, QStringLiteral("2"), QStringLiteral("a.zip"));
        QTRY_VERIFY(QFile::exists(path));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("PK-bytes"));
        QCOMPARE(pickers.saveRequests.size(), 1);
        // The dialog is offered the attachment's own name, while the file goes to the path that
        // was chosen.
        QCOMPARE(pickers.saveRequests.first().suggestedName, QStringLiteral("a.zip"));

        QSignalSpy links(&model, &MailRadarViewModel::linkReady);
        model.requestLink(key, 7);
        QTRY_COMPARE(messages.size(), 1);
        // The refusal arrives as a message, and no link is handed out for opening.
        QCOMPARE(links.size(), 0);
    }

    // The panel's states and the details worth looking at: paused, failed
    // and backing-off headers; a detail with its next step, link
    // confirmation and inline images; pending and recalled details. The
    // detail's short messages go to the page's snack bar.
    void statesDetailsAndImages()
    {
        Radar r;
        MailMessageDetail linked;
        linked.subject = QStringLiteral("选课确认提醒");
        linked.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
        linked.to = test::kRadarUser + u'@' + zuviMailDomain();
        linked.text = QStringLiteral("请于周五前登录选课系统确认课表。");
        linked.html = QStringLiteral("<p>请于周五前登录<a href=\"https://course.zuvi.test/select\">选课系统</a>确认课表。</p>");
        linked.date = QDateTime(QDate(2026, 9, 9), QTime(9, 30), Qt::UTC);
        // The part id 2 ties this image to the bytes stored below under the same id.
        linked.attachments = {{QStringLiteral("课表截图.png"), 2000, QStringLiteral("image/png"), QStringLiteral("2")}};
        const qint64 linkedUid = r.mail.add(MailFolder::inbox, linked);
        r.mail.attachmentBytes.insert(QString::number(linkedUid) + QStringLiteral("/2"), pngOf(QColor(30, 110, 200)));
        // A single scripted answer is set, and the linked mail is scanned alone first, so the
        // answer goes to that mail and not to the recall notice added afterwards.
        r.gateway.scriptRadar({{FakeGateway::ChatStep::Kind::Status, 200, linkedAnalysis()}});
        auto controller = r.make(true);
        awaitTask(controller->scan());
        r.addMail(QStringLiteral("发件人已撤回邮件：周三例会通知"), 1);
        awaitTask(controller->scan());
        QCOMPARE(controller->items().size(), 2);

        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-scroll")));

        awaitTask(controller->setEnabled(false));
        // Paused, the header still counts the records it keeps.
        QTRY_COMPARE(texts(scene, QStringLiteral("mail-radar-status-line")), QStringList{QStringLiteral("已暂停 · 2 封记录")});
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_header_paused.png")).isEmpty());
        awaitTask(controller->setEnabled(true));
        // Waits until no pass is running, so that the next steps start from rest.
        QTRY_VERIFY(!controller->isScanning());

        // The detail with its next step and images; the link asks first.
        const QString linkedKey = MailRadarItem::keyFor(controller->items().first().mailboxUidValidity, linkedUid);
        scene.click(scene.visibleItem(QStringLiteral("mail-radar-item-") + linkedKey));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        // Status 1 is Image.Ready, so the picture has really been decoded and not merely placed.
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-inline-image"))
                    && scene.visibleItem(QStringLiteral("mail-radar-inline-image"))->property("status").toInt() == 1);
        // The shown image is held in the memory store; the end of the test checks that it is let
        // go again.
        QVERIFY(MemoryImageStore::instance().size() >= 1);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail_images.png")).isEmpty());
        test::FakeFilePickers pickers;
        QTemporaryDir dir;
        pickers.answerSave(dir.filePath(QStringLiteral("saved.png")));
        // The signal is emitted directly, so it does not matter whether the button is scrolled
        // into view.
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-save-image-0")), "clicked"));
        QTRY_VERIFY(QFile::exists(dir.filePath(QStringLiteral("saved.png"))));
        QCOMPARE(pickers.saveRequests.first().suggestedName, QStringLiteral("课表截图.png"));
        QQuickItem *linkButton = nullptr;
        // Items with this name may also be hidden, so the last visible one is taken.
        for (QQuickItem *button : scene.items(QStringLiteral("mail-radar-link")))
            linkButton = button->isVisible() ? button : linkButton;
        QVERIFY(linkButton);
        QVERIFY(QMetaObject::invokeMethod(linkButton, "clicked"));
        QTRY_VERIFY(scene.object(QStringLiteral("mail-radar-link-dialog"))->property("visible").toBool());
        // The dialog names the host alone, without the path of the mail's link.
        QCOMPARE(scene.object(QStringLiteral("mail-radar-link-dialog"))->property("host").toString(),
                 QStringLiteral("course.zuvi.test"));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_link_confirmation.png")).isEmpty());
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-link-dialog")), "reject");
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-detail")), "close");

        // A recall notice: the heading, no reply, no attachments.
        QString recallKey;
        for (const MailRadarItem &item : controller->items())
            recallKey = item.isRecallNotice ? item.key : recallKey;
        QVERIFY(!recallKey.isEmpty());
        // The first detail must be gone before the next opens, or the checks could still find its
        // elements.
        QTRY_VERIFY(!scene.object(QStringLiteral("mail-radar-detail"))->property("visible").toBool());
        // A function written in QML takes its untyped parameters as QVariant, so the key has to be
        // passed as one.
        QMetaObject::invokeMethod(view, "openItemForKey", Q_ARG(QVariant, recallKey));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-recalled-heading")));
        QVERIFY(!scene.visibleItem(QStringLiteral("mail-radar-reply-") + recallKey));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail_recalled.png")).isEmpty());
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-detail")), "close");

        // A quota refusal leaves the new mail pending: the failed header.
        const qint64 failing = r.addMail(QStringLiteral("实验室安全培训报名"), 1);
        // The answer scripted for the new mail is a refusal that forbids a retry, so the mail
        // stays in the list without an analysis.
        r.gateway.scriptRadar({{FakeGateway::ChatStep::Kind::Status, 429,
                                FakeGateway::typedError("quota_exceeded", "reservation", "do_not_retry")}});
        awaitTask(controller->retryNow());
        // The empty check comes first because last() may not be called on an empty list.
        QTRY_VERIFY(!texts(scene, QStringLiteral("mail-radar-status-line")).isEmpty()
                    && texts(scene, QStringLiteral("mail-radar-status-line")).last().contains(QStringLiteral("本月Pirra额度已用完。")));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_header_failed.png")).isEmpty());
        const QString pendingKey = MailRadarItem::keyFor(controller->items().first().mailboxUidValidity, failing);
        QMetaObject::invokeMethod(view, "openItemForKey", Q_ARG(QVariant, pendingKey));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail_pending.png")).isEmpty());
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-detail")), "close");

        // The gateway asks for a new request: the backing-off header.
        r.gateway.scriptRadar({{FakeGateway::ChatStep::Kind::Status, 502,
                                FakeGateway::typedError("provider_timeout", "provider_request", "new_request")}});
        awaitTask(controller->retryNow());
        // This kind of error sets a time for the next try, unlike the quota refusal, whose header
        // gives the reason instead.
        QVERIFY(controller->providerRetryAt());
        // value(0) gives an empty string while no line exists yet, so the wait can simply go on.
        QTRY_COMPARE(texts(scene, QStringLiteral("mail-radar-status-line")).value(0),
                     QStringLiteral("Pirra上游暂时不可用 · 1 封等待重试 · 可刷新立即重试"));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_header_backoff.png")).isEmpty());

        // A link the mail no longer has: the page's snack bar says so.
        QMetaObject::invokeMethod(view, "requestLinkForKey", Q_ARG(QVariant, linkedKey), Q_ARG(QVariant, 9));
        // The mail has one link, and the ninth was asked for. Comparing the whole list also shows
        // that nothing earlier in this test left a message.
        QTRY_COMPARE(scene.window->property("snacks").toStringList(),
                     QStringList{QStringLiteral("邮件中的外部链接已变化，请刷新后重试。")});

        // A pass in the middle of its analyses: the scanning header.
        r.addMail(QStringLiteral("图书馆闭馆通知"), 1);
        // The fake mailbox now holds each read until it is released, which stops the pass midway
        // for as long as the test needs.
        r.mail.holdOperations = {QStringLiteral("readMessage")};
        // The task is kept and not awaited: it cannot finish before the reads are released, so
        // waiting here would never end.
        auto scanning = controller->retryNow(); // past the back-off
        QTRY_VERIFY(r.mail.heldCount() >= 1);
        QTRY_VERIFY2(texts(scene, QStringLiteral("mail-radar-status-line")).join(u'|').contains(QStringLiteral("Pirra分析中 ")),
                     qPrintable(texts(scene, QStringLiteral("mail-radar-status-line")).join(u'|')));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_header_scanning.png")).isEmpty());
        // The hold is lifted before the release, so reads that the pass starts afterwards run
        // through.
        r.mail.holdOperations.clear();
        r.mail.releaseAll();
        awaitTask(std::move(scanning));

        // Destroying the scene must also give back the images it showed; one left in the store
        // would stay in memory.
        scene = {};
        QCOMPARE(MemoryImageStore::instance().size(), 0);
    }

    // The detail is the shared adaptive modal with its framed title, close
    // button and accessible name. Names and labels from outside show
    // literally (markup, an <img> pointing at a listener, bidirectional
    // controls), and a change that fails keeps the detail open with why.
    void detailModalPlainTextAndFailedChanges()
    {
        // Counts connections, so an image fetched from a name or label would be noticed.
        velmira::test::CountingListener listener;
        Radar r;
        MailMessageDetail hostile;
        hostile.subject = QStringLiteral("提交<b>实验报告</b>");
        hostile.sender = QStringLiteral("助教 <ta@zuvi.test>");
        hostile.to = test::kRadarUser + u'@' + zuviMailDomain();
        hostile.text = QStringLiteral("报告模板见 https://course.zuvi.test/report 。");
        hostile.date = QDateTime(QDate(2026, 9, 9), QTime(9, 30), Qt::UTC);
        // The name is itself an image tag pointing at the listener: shown as rich text, it would
        // be loaded.
        const QString imgName = QStringLiteral("<img src=%1>only.pdf").arg(listener.url(QStringLiteral("/y.png")));
        hostile.attachments = {{imgName, 2000, QStringLiteral("application/zip"), QStringLiteral("2")},
                               {QStringLiteral("<b>report</b>.pdf"), 2000, QStringLiteral("application/zip"),
                                QStringLiteral("3")}};
        const qint64 uid = r.mail.add(MailFolder::inbox, hostile);
        const QString linkLabel = QStringLiteral("<img src=%1>打开").arg(listener.url(QStringLiteral("/l.png")));
        // The doubled backslash leaves an escape in the JSON text, which the parser turns into the
        // direction control U+202E.
        r.gateway.scriptRadar({{FakeGateway::ChatStep::Kind::Status, 200,
                                QStringLiteral("{\"result\":{\"summary_zh\":\"请提交报告。\",\"category\":\"action\","
                                               "\"action_zh\":\"请提交\\u202eGNP.exe\","
                                               "\"action_links\":[{\"label\":\"%1\",\"source_index\":1}]},"
                                               "\"tool_uses\":[],\"memory_suggestions\":[]}")
                                    .arg(linkLabel)
                                    .toUtf8()}});
        auto controller = r.make(true);
        awaitTask(controller->scan());
        QCOMPARE(controller->items().size(), 1);
        // The record keeps the control as it came; it is taken out just for display, as the check
        // on the shown texts proves.
        QVERIFY(controller->items().first().actionZh.contains(QChar(0x202E)));
        const QString key = MailRadarItem::keyFor(controller->items().first().mailboxUidValidity, uid);

        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-item-") + key));
        scene.click(scene.visibleItem(QStringLiteral("mail-radar-item-") + key));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));

        // The shared modal: its host carries the accessible name, the frame
        // the subject as its title and a close button.
        QObject *host = nullptr;
        // The modal's host is recognised by the key of its content, so the window's objects are
        // searched for that property.
        for (QObject *object : scene.window->findChildren<QObject *>()) {
            if (object->property("contentKey").toString() == u"mail-radar-detail-modal")
                host = object;
        }
        QVERIFY(host);
        QCOMPARE(host->property("label").toString(), QStringLiteral("邮件雷达详情"));
        // The subject has a bold tag in it, and the title must hold it letter for letter.
        QCOMPARE(texts(scene, QStringLiteral("zuviModalFrameTitle")), QStringList{hostile.subject});
        QVERIFY(scene.visibleItem(QStringLiteral("zuviModalFrameClose")));

        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-attachment-2")));
        QCOMPARE(scene.visibleItem(QStringLiteral("mail-radar-attachment-2"))->property("text").toString(), imgName);
        QCOMPARE(scene.visibleItem(QStringLiteral("mail-radar-attachment-3"))->property("text").toString(),
                 QStringLiteral("<b>report</b>.pdf"));
        QCOMPARE(texts(scene, QStringLiteral("mail-radar-link")), QStringList{linkLabel});
        // Everything shown is plain, and nothing shown holds a direction control.
        QStringList shown;
        QList<QQuickItem *> items;
        // A std::function, because the lambda has to call itself for the children.
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            items << item;
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(scene.window->contentItem());
        for (QQuickItem *item : std::as_const(items)) {
            const QVariant format = item->property("textFormat");
            const QString text = item->property("text").toString();
            if (!item->isVisible() || text.isEmpty())
                continue;
            shown << text;
            // A QML Text left on its default AutoText would take such a string for markup, so each
            // one must be set to plain text explicitly.
            if (text.contains(u'<'))
                QVERIFY2(format.toInt() == Qt::PlainText, qPrintable(text));
            // After U+202E the rest is drawn from right to left, so "GNP.exe" would look like
            // "exe.PNG" and pass for a picture.
            QVERIFY2(!text.contains(QChar(0x202E)), qPrintable(text));
        }
        QVERIFY2(shown.contains(QStringLiteral("请提交GNP.exe")), qPrintable(shown.join(u'|')));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail_hostile.png")).isEmpty());
        // An image would be loaded in the background, so the count is read after a short wait.
        QTest::qWait(100);
        QCOMPARE(listener.connections, 0);

        // Marking done fails: the detail stays, saying why; then it works.
        r.mail.failNext(QStringLiteral("markMessagesSeen"), MailServiceException(QStringLiteral("邮件服务器暂时不可用。")));
        // The scripted failure holds for a single call, so the second click below succeeds without
        // anything being reset.
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-complete")), "clicked"));
        QTRY_COMPARE(texts(scene, QStringLiteral("mail-radar-detail-failure")),
                     QStringList{QStringLiteral("未能完成更改：邮件服务器暂时不可用。")});
        QVERIFY(scene.object(QStringLiteral("mail-radar-detail"))->property("visible").toBool());
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        // The item must not count as done when the mailbox could not be changed.
        QVERIFY(!controller->items().first().completed);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail_failed_change.png")).isEmpty());
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-complete")), "clicked"));
        QTRY_VERIFY(!scene.object(QStringLiteral("mail-radar-detail"))->property("visible").toBool());
        QVERIFY(controller->items().first().completed);

        // The correction dialog: dismissing changes nothing, a pick changes
        // the category and then closes the detail.
        QMetaObject::invokeMethod(view, "openItemForKey", Q_ARG(QVariant, key));
        // The item is done by now, yet it can still be opened by its key and corrected.
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-correct-category")));
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-correct-category")), "clicked"));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-category-1")));
        QCOMPARE(scene.object(QStringLiteral("mail-radar-category-dialog"))->property("title").toString(),
                 QStringLiteral("纠正分类"));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_category_dialog.png")).isEmpty());
        QMetaObject::invokeMethod(scene.object(QStringLiteral("mail-radar-category-dialog")), "reject");
        QTRY_VERIFY(!scene.visibleItem(QStringLiteral("mail-radar-category-1")));
        // Still the category that the analysis gave.
        QCOMPARE(controller->items().first().category, MailRadarCategory::action);
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-correct-category")), "clicked"));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-category-1")));
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-category-1")), "clicked"));
        QTRY_VERIFY(!scene.object(QStringLiteral("mail-radar-detail"))->property("visible").toBool());
        // The number in the button's name picks the category: 1 leads to deadline.
        QCOMPARE(controller->items().first().category, MailRadarCategory::deadline);
        // The correction is marked as the user's, which keeps the category when the record is read
        // again.
        QVERIFY(controller->items().first().userCorrectedCategory);

        // On a narrow window the same detail is a bottom sheet.
        scene.window->resize(420, 900);
        QMetaObject::invokeMethod(view, "openItemForKey", Q_ARG(QVariant, key));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuvi-adaptive-modal-bottom-sheet")));
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail_sheet.png")).isEmpty());
        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("zuviModalFrameClose")), "clicked"));
        QTRY_VERIFY(!scene.object(QStringLiteral("mail-radar-detail"))->property("visible").toBool());
        // Still no connection after the failed change, the dialog and the sheet.
        QCOMPARE(listener.connections, 0);
    }

    // A memory candidate is saved only when the assistant's memories then
    // hold its text: a refusal leaves it pending; the editor's trimmed text
    // is what is saved, with the suggestion's type and source. The same
    // suggestion made for three mails is one row, and saving it settles it
    // in all three.
    void memoryCandidates()
    {
        Radar r;
        // The same answer is used for three mails, so their suggestions agree in text, type and
        // source and can be joined into one.
        const FakeGateway::ChatStep sameSuggestion{
            FakeGateway::ChatStep::Kind::Status, 200,
            QStringLiteral("{\"result\":{\"summary_zh\":\"课程分组已公布。\"},\"tool_uses\":[],"
                           "\"memory_suggestions\":[{\"content\":\"我选修了数据结构\","
                           "\"memory_type\":\"episodic\",\"source_id\":\"mail-1\"}]}")
                .toUtf8()};
        for (int uid = 1; uid <= 3; ++uid)
            r.addMail(QStringLiteral("数据结构课程分组 %1").arg(uid), uid);
        r.gateway.scriptRadar({sameSuggestion, sameSuggestion, sameSuggestion});
        auto controller = r.make(true);
        awaitTask(controller->scan());
        QCOMPARE(controller->items().size(), 3);
        // Three items each hold the suggestion, and one row stands for them.
        QCOMPARE(controller->pendingMemorySuggestions().size(), 1);

        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        // The view makes its own model, so it is fetched by name to give it the test's memory
        // functions.
        auto *model = scene.window->findChild<MailRadarViewModel *>(QStringLiteral("mail-radar-model"));
        QVERIFY(model);
        QList<AssistantMemoryEntry> memories;
        QStringList added;
        bool refuse = true;
        // Two functions, one to add a memory and one to list them. Adding reports nothing back
        // when refused, so the list is the one place where the outcome can be seen.
        model->setMemoryAccess(MailRadarViewModel::MemoryAccess{
            [&](QString content, QString type, QString source) -> QCoro::Task<> {
                // Each attempt is noted, refused ones too, so the test can tell a refusal from a
                // call that was never made.
                added << content + u'|' + type + u'|' + source;
                if (!refuse) {
                    AssistantMemoryEntry entry;
                    entry.content = content;
                    memories << entry;
                }
                // This statement is what makes the lambda a coroutine, as its return type needs.
                co_return;
            },
            [&] { return memories; }});
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-memory-save")));
        // Counts the visible save buttons through the visual tree, one for each row shown; the
        // comparison adds 0 or 1.
        const auto shownRows = [&scene] {
            int rows = 0;
            QList<QQuickItem *> pending{scene.window->contentItem()};
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeLast();
                rows += item->objectName() == QLatin1String("mail-radar-memory-save") && item->isVisible();
                pending.append(item->childItems());
            }
            return rows;
        };
        QCOMPARE(shownRows(), 1);

        QVERIFY(QMetaObject::invokeMethod(scene.visibleItem(QStringLiteral("mail-radar-memory-save")), "clicked"));
        QTRY_COMPARE(added.size(), 1);
        // The add has been called but nothing was stored. The short wait gives a wrongly settled
        // suggestion time to show.
        QTest::qWait(50);
        QCOMPARE(controller->pendingMemorySuggestions().size(), 1);

        refuse = false;
        scene.click(scene.visibleItem(QStringLiteral("mail-radar-memory-edit")));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-memory-editor")));
        QQuickItem *field = scene.visibleItem(QStringLiteral("mail-radar-memory-editor"));
        // The editor starts with the suggested text.
        QCOMPARE(field->property("text").toString(), QStringLiteral("我选修了数据结构"));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_memory_editor.png")).isEmpty());
        field->setProperty("text", QStringLiteral("   "));
        scene.click(scene.visibleItem(QStringLiteral("mail-radar-memory-editor-save")));
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-memory-editor"))); // empty: stays open
        // The outer spaces must be gone from both the memory and the suggestion.
        field->setProperty("text", QStringLiteral("  我选修了数据结构（周三班）  "));
        scene.click(scene.visibleItem(QStringLiteral("mail-radar-memory-editor-save")));
        QTRY_VERIFY(controller->pendingMemorySuggestions().isEmpty());
        QCOMPARE(added.last(), QStringLiteral("我选修了数据结构（周三班）|episodic|mail-1"));
        // Two calls in all, the refused one and this one; the blank text never got as far as an
        // add.
        QCOMPARE(added.size(), 2);
        // Each of the three mails keeps its own copy, and all must be marked saved with the edited
        // text; otherwise the row would come back for the ones left over.
        for (const MailRadarItem &item : controller->items()) {
            const AssistantMemorySuggestion saved = item.memorySuggestions.first();
            QCOMPARE(saved.status, AssistantMemorySuggestionStatus::saved);
            QCOMPARE(saved.content, QStringLiteral("我选修了数据结构（周三班）"));
        }
        QTRY_VERIFY(!scene.visibleItem(QStringLiteral("mail-radar-memory-save")));
    }
};

// Windows are opened here, so the test needs a full GUI application.
QTEST_MAIN(TestMailRadarView)
#include "tst_mail_radar_view.moc"
