#include "core/preference_store.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/assistant_local_stores.h"
#include "assistant/services/assistant_history_merge.h"
#include "support/assistant_history_bounds.h"
#include "support/async_test.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;


class BenchAssistantSync : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The start-up's work on the device once the gateway's snapshot is in:
    // the merge, the JSON comparison with the snapshot (is a gateway save
    // due?) and with the device's list (is a local save due?), the bounded
    // payload of the gateway save, and the local save through the production
    // preference file. Snapshots: the gateway's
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
        QList<AssistantConversation> local = velmira::test::historyAtTheStoreBounds();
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
        qsizetype payload = 0;
        if (gatewaySave)
            payload = assistant_gateway::boundedHistoryPayload(merged).size();
        const qint64 payloadMs = timer.restart();
        if (localSave)
            awaitTask(store.save(QStringLiteral("alice"), merged));
        const qint64 saveMs = timer.elapsed();

        QCOMPARE(merged.size(), 36);
        QCOMPARE(gatewaySave, snapshot != "ahead");
        QCOMPARE(localSave, snapshot == "ahead");
        for (const AssistantConversation &conversation : merged)
            QCOMPARE(conversation.messages.size(), 40);
        QCOMPARE(payload > 0, gatewaySave);
        qInfo().noquote() << QStringLiteral("%1: merge %2 ms, JSON comparisons %3 ms, gateway payload %4 ms, "
                                            "local save %5 ms, total %6 ms (aim: under 500 ms)")
                                 .arg(snapshot)
                                 .arg(mergeMs)
                                 .arg(compareMs)
                                 .arg(payloadMs)
                                 .arg(saveMs)
                                 .arg(mergeMs + compareMs + payloadMs + saveMs);
    }
};

QTEST_MAIN(BenchAssistantSync)
#include "bench_assistant_sync.moc"
