#include "core/preference_store.h"
#include "services/ai_assistant_service.h"
#include "services/assistant_local_stores.h"
#include "state/assistant_history_merge.h"
#include "support/async_test.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// A history at the store's bounds: 36 conversations of 40 messages of
// 12,000 characters each, mostly Chinese.
QList<AssistantConversation> fullHistory()
{
    QString content;
    for (int i = 0; content.size() < 12000; ++i)
        content += QStringLiteral("第%1段：课程安排与作业提醒。").arg(i);
    content.truncate(12000);
    QList<AssistantConversation> conversations;
    for (int c = 0; c < 36; ++c) {
        AssistantConversation conversation;
        conversation.id = QStringLiteral("conversation-%1").arg(c);
        conversation.title = QStringLiteral("会话 %1").arg(c);
        conversation.createdAt = Instant::fromSeconds(1772000000 + c);
        conversation.updatedAt = conversation.createdAt.plusSeconds(100);
        for (int m = 0; m < 40; ++m) {
            AssistantStoredMessage message;
            message.role = m % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            message.content = content;
            message.createdAt = conversation.createdAt.plusSeconds(m);
            conversation.messages.append(message);
        }
        conversations.prepend(conversation); // newest updated first, as the store keeps them
    }
    return conversations;
}

} // namespace

class BenchAssistantSync : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The start-up's work on the device once the gateway's snapshot is in:
    // the merge, the JSON comparison with the snapshot (is a gateway save
    // due?) and with the device's list (is a local save due?), and that local
    // save through the production preference file. Snapshots: the gateway's
    // bounded copy of this very history (most messages trimmed away); a full
    // copy in which six conversations are two messages behind; and a full
    // copy two messages ahead in six conversations, which the device saves.
    void startupMergeAtTheBounds_data()
    {
        QTest::addColumn<QString>("snapshot");
        QTest::newRow("gateway's bounded copy") << "bounded";
        QTest::newRow("full copy, six behind") << "behind";
        QTest::newRow("full copy, six ahead") << "ahead";
    }
    void startupMergeAtTheBounds()
    {
        QFETCH(QString, snapshot);
        QList<AssistantConversation> local = fullHistory();
        QList<AssistantConversation> remote = local;
        if (snapshot == "bounded") {
            remote = assistant_merge::withMessages(assistant_gateway::boundedHistoryPayload(local));
        } else {
            QList<AssistantConversation> &shorter = snapshot == "behind" ? remote : local;
            for (int c = 0; c < 6; ++c)
                shorter[c].messages.resize(38);
        }
        QTemporaryDir dir;
        JsonFilePreferenceStore preferences(dir.filePath(QStringLiteral("preferences.json")));
        SharedPreferencesAssistantHistoryStore store(preferences);

        QElapsedTimer timer;
        timer.start();
        const QList<AssistantConversation> merged = assistant_merge::mergeConversationSnapshots(local, remote);
        const qint64 mergeMs = timer.restart();
        const bool gatewaySave = !assistant_merge::sameConversationsJson(merged, remote);
        const bool localSave = !assistant_merge::sameConversationsJson(merged, local);
        const qint64 compareMs = timer.restart();
        if (localSave)
            awaitTask(store.save(QStringLiteral("alice"), merged));
        const qint64 saveMs = timer.elapsed();

        QCOMPARE(merged.size(), 36);
        QCOMPARE(gatewaySave, snapshot != "ahead");
        QCOMPARE(localSave, snapshot == "ahead");
        for (const AssistantConversation &conversation : merged)
            QCOMPARE(conversation.messages.size(), 40);
        qInfo().noquote() << QStringLiteral("%1: merge %2 ms, JSON comparisons %3 ms, local save %4 ms, "
                                            "total %5 ms (aim: under 500 ms)")
                                 .arg(snapshot)
                                 .arg(mergeMs)
                                 .arg(compareMs)
                                 .arg(saveMs)
                                 .arg(mergeMs + compareMs + saveMs);
    }
};

QTEST_MAIN(BenchAssistantSync)
#include "bench_assistant_sync.moc"
