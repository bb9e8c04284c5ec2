/*
 * Measures what the largest assistant history costs the preference store, phase by phase. One
 * timer is restarted between saving, loading, writing an unrelated preference, flushing, reopening
 * and encoding, so the phases must keep their order for each figure to mean what its label says.
 * The checks and the file sizes come after the last reading and cost no measured time.
 */
#include "core/json_writer.h"
#include "core/preference_store.h"
#include "assistant/services/assistant_local_stores.h"
#include "support/assistant_history_bounds.h"
#include "support/async_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;


class BenchAssistantHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One save and one load of the full history through the production
    // preference file, which rewrites its one file on every write.
    void saveAndLoadAtTheBounds()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        const QList<AssistantConversation> history = velmira::test::historyAtTheStoreBounds();
        JsonFilePreferenceStore preferences(path);
        SharedPreferencesAssistantHistoryStore store(preferences);

        QElapsedTimer timer;
        timer.start();
        awaitTask(store.save(QStringLiteral("alice"), history));
        const qint64 saveMs = timer.restart();
        const QList<AssistantConversation> loaded = awaitTask(store.load(QStringLiteral("alice")));
        const qint64 loadMs = timer.restart();
        // A small unrelated write, made while the large history sits in the same store, shows
        // whether other preferences pay for its size.
        QVERIFY(preferences.setBool(QStringLiteral("some.other.flag"), true));
        const qint64 otherWriteMs = timer.restart();
        // The store writes behind its callers: until here only their share.
        QVERIFY(preferences.flush());
        const qint64 flushMs = timer.restart();
        // Opened only after the flush, so that the second store reads the complete state from the
        // disk instead of racing the pending write.
        JsonFilePreferenceStore reopened(path);
        const qint64 reopenMs = timer.restart();
        // The encoding is repeated on its own here, because the save above does not expose its
        // share; the figure is a separate measurement, not a part cut out of saveMs.
        JsonWriter writer;
        writer.beginArray();
        for (const AssistantConversation &conversation : history)
            conversation.writeJson(writer);
        writer.endArray();
        const QByteArray encoded = writer.toUtf8();
        const qint64 encodeMs = timer.elapsed();
        QCOMPARE(loaded.size(), 36);
        // Compares lengths only: enough to show that the history reached the disk and came back at
        // full size.
        QCOMPARE(reopened.getString(SharedPreferencesAssistantHistoryStore::keyFor(QStringLiteral("alice")))->size(),
                 preferences.getString(SharedPreferencesAssistantHistoryStore::keyFor(QStringLiteral("alice")))->size());
        // The history's bytes lie in the side folder, outside the preference file, so they are
        // summed separately.
        qint64 sideBytes = 0;
        for (const QFileInfo &file : QDir(preferences.sideFolder()).entryInfoList(QDir::Files))
            sideBytes += file.size();
        qInfo("history at its bounds: save %lld ms (of which JSON encoding %lld ms), load %lld ms; "
              "another preference written in %lld ms; on the disk %lld ms later; preferences reopened in %lld ms; "
              "preference file %lld bytes, history file %lld bytes",
              saveMs, encodeMs, loadMs, otherWriteMs, flushMs, reopenMs, QFileInfo(path).size(), sideBytes);
    }
};

QTEST_GUILESS_MAIN(BenchAssistantHistory)
#include "bench_assistant_history.moc"
