// The trimming of a history save at the store's bounds: 36 conversations of
// 40 messages of 12,000 characters (about 17 MB of JSON) cut to 480 KiB.

#include "assistant/services/ai_assistant_service.h"

#include <QElapsedTimer>
#include <QTest>

using namespace velmira;

// Builds one large history in memory, runs boundedHistoryPayload on it five times and prints the
// median time. The runs share the same const list, so each trims equal input. Only an empty result
// fails the test; the 250 ms aim is printed, not checked.
class BenchHistoryPayload : public QObject {
    Q_OBJECT
private slots:
    void boundedHistoryPayloadAtTheStoreBounds()
    {
        QList<AssistantConversation> history;
        for (int c = 0; c < 36; ++c) {
            AssistantConversation conversation;
            conversation.id = QStringLiteral("local-%1").arg(c);
            conversation.title = QStringLiteral("对话 %1").arg(c);
            conversation.createdAt = conversation.updatedAt = Instant::fromSeconds(1'800'000'000 + c);
            for (int m = 0; m < 40; ++m) {
                AssistantStoredMessage message;
                message.role = m % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
                // m stays below 50, so each of a conversation's 40 messages repeats a character of
                // its own.
                message.content = QString(12000, QChar(u'甲' + (m % 50)));
                message.createdAt = Instant::fromSeconds(1'800'000'000 + m);
                conversation.messages.append(message);
            }
            history.append(conversation);
        }
        QList<qint64> times;
        for (int run = 0; run < 5; ++run) {
            QElapsedTimer timer;
            timer.start();
            const QList<AssistantConversation> bounded = assistant_gateway::boundedHistoryPayload(history);
            times.append(timer.elapsed());
            QVERIFY(!bounded.isEmpty());
        }
        // at(2) is the median only once the times are in order: 90, 60, 61, 62, 63 sort to a
        // middle value of 62, so one slow run does not move it.
        std::sort(times.begin(), times.end());
        qInfo("boundedHistoryPayload, 36 x 40 x 12,000 characters: median %lld ms (aim under 250 ms)", times.at(2));
    }
};

QTEST_GUILESS_MAIN(BenchHistoryPayload)
#include "bench_history_payload.moc"
