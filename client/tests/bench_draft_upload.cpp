// Uploads a 256 MiB file as an assignment submission to the fake course site,
// which reads the body as it arrives and keeps only its length and hash. It
// reports the time and the process's peak memory, which must stay far below
// the file's size: the file is streamed from disk, never read whole.
#include "course_site/services/moodle_api_client.h"
#include "support/async_test.h"
#include "support/course_site_client_fixture.h"
#include "support/process_status.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;

namespace {

constexpr qint64 kFileBytes = qint64(256) << 20;

} // namespace

class BenchDraftUpload : public QObject, private CourseSiteClientFixture {
    Q_OBJECT
private Q_SLOTS:
    void upload256MiB()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("lecture.mp4"));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray chunk(1 << 20, '\0');
            for (qint64 written = 0; written < kFileBytes; written += chunk.size()) {
                for (qsizetype i = 0; i < chunk.size(); i += 4096)
                    chunk[i] = char((written + i) / 4096);
                hash.addData(chunk);
                QCOMPARE(file.write(chunk), chunk.size());
            }
        }

        startCourseSite();
        m_site->addUser(QStringLiteral("2023001"), {QStringLiteral("pw"), QStringLiteral("tok-1"), QStringLiteral("李雷"), 42});
        m_site->streamUploads();
        auto client = makeClient();
        const qint64 before = (velmira::test::processMemoryKib("VmHWM") * 1024);

        QElapsedTimer timer;
        timer.start();
        awaitTask(client->submitAssignmentFiles(7, {{QStringLiteral("lecture.mp4"), path, std::nullopt}},
                                                QStringLiteral("tok-1")),
                  600000);
        const qint64 elapsed = timer.elapsed();
        const qint64 peak = (velmira::test::processMemoryKib("VmHWM") * 1024);

        QCOMPARE(m_site->uploads().size(), 1);
        QCOMPARE(m_site->uploads()[0].size, kFileBytes);
        QCOMPARE(m_site->uploads()[0].sha256Hex, hash.result().toHex());
        qInfo("256 MiB draft upload: %lld ms (%.1f MiB/s); peak resident memory %.1f MiB (%.1f MiB before)",
              elapsed, 256.0 * 1000.0 / double(std::max<qint64>(elapsed, 1)), double(peak) / (1 << 20),
              double(before) / (1 << 20));
        QVERIFY2(peak < kFileBytes / 4, "the upload held a large part of the file in memory");
        stopCourseSite();
    }
};

QTEST_GUILESS_MAIN(BenchDraftUpload)
#include "bench_draft_upload.moc"
