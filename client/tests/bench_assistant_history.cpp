#include "core/json_writer.h"
#include "core/preference_store.h"
#include "services/assistant_local_stores.h"
#include "support/async_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// A history at the store's bounds: 36 conversations of 40 messages of
// 12,000 characters each, mostly Chinese (three bytes each in UTF-8).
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
        conversation.updatedAt = conversation.createdAt;
        for (int m = 0; m < 40; ++m) {
            AssistantStoredMessage message;
            message.role = m % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            message.content = content;
            message.createdAt = conversation.createdAt.plusSeconds(m);
            conversation.messages.append(message);
        }
        conversations.append(conversation);
    }
    return conversations;
}

} // namespace

class BenchAssistantHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One save and one load of the full history through the production
    // preference file, which rewrites its one file on every write.
    void saveAndLoadAtTheBounds()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        const QList<AssistantConversation> history = fullHistory();
        JsonFilePreferenceStore preferences(path);
        SharedPreferencesAssistantHistoryStore store(preferences);

        QElapsedTimer timer;
        timer.start();
        awaitTask(store.save(QStringLiteral("alice"), history));
        const qint64 saveMs = timer.restart();
        const QList<AssistantConversation> loaded = awaitTask(store.load(QStringLiteral("alice")));
        const qint64 loadMs = timer.restart();
        QVERIFY(preferences.setBool(QStringLiteral("some.other.flag"), true));
        const qint64 otherWriteMs = timer.restart();
        JsonFilePreferenceStore reopened(path);
        const qint64 reopenMs = timer.restart();
        JsonWriter writer;
        writer.beginArray();
        for (const AssistantConversation &conversation : history)
            conversation.writeJson(writer);
        writer.endArray();
        const QByteArray encoded = writer.toUtf8();
        const qint64 encodeMs = timer.elapsed();
        QCOMPARE(loaded.size(), 36);
        QCOMPARE(reopened.getString(SharedPreferencesAssistantHistoryStore::keyFor(QStringLiteral("alice")))->size(),
                 preferences.getString(SharedPreferencesAssistantHistoryStore::keyFor(QStringLiteral("alice")))->size());
        qint64 sideBytes = 0;
        for (const QFileInfo &file : QDir(preferences.sideFolder()).entryInfoList(QDir::Files))
            sideBytes += file.size();
        qInfo("history at its bounds: save %lld ms (of which JSON encoding %lld ms), load %lld ms; "
              "another preference written in %lld ms; preferences reopened in %lld ms; "
              "preference file %lld bytes, history file %lld bytes",
              saveMs, encodeMs, loadMs, otherWriteMs, reopenMs, QFileInfo(path).size(), sideBytes);
    }
};

QTEST_GUILESS_MAIN(BenchAssistantHistory)
#include "bench_assistant_history.moc"
