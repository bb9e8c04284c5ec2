// Builds the archive of a 500-file course from the fake course site and sets
// it against a plain download of the same bytes. Reports the time, the
// throughput of both, the process's peak memory, the most disk the work held
// at once, and the longest stall of the event loop while building.
#include "core/http_transport.h"
#include "course_site/services/course_archive_service.h"
#include "support/async_test.h"
#include "support/fake_web.h"
#include "support/process_status.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;

namespace {

// 500 files of 256 KiB make 125 MiB of content, the amount both throughputs are worked out from.
constexpr int kFiles = 500;
constexpr int kFileBytes = 256 * 1024;
const QString kSite = QStringLiteral("https://quorel.zuvi.test");


// Sums file sizes in the whole tree, hidden files included, so that work files with dotted names
// count towards the peak. These are file lengths, not allocated blocks.
qint64 diskUnder(const QString &root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// One arg call replaces both markers, so file 7 gets
// /pluginfile.php/7/mod_resource/content/1/f7.bin. The fake site's routes, the archive entries and
// the plain download all use this function and therefore agree on the address.
QString fileUrl(int i)
{
    return kSite + QStringLiteral("/pluginfile.php/%1/mod_resource/content/1/f%1.bin").arg(i);
}

} // namespace

class BenchCourseArchive : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fiveHundredFiles()
    {
        FakeWeb web;
        // Half compressible text, half noise, as course files are.
        QByteArray body(kFileBytes, Qt::Uninitialized);
        // A xorshift generator with a fixed seed: the noise is the same on every run, which keeps
        // the archive sizes comparable. The seed must not be zero, as the generator would then
        // yield zeros for ever.
        quint32 x = 2463534242u;
        for (int i = 0; i < kFileBytes; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            body[i] = i < kFileBytes / 2 ? char('a' + i % 23) : char(x);
        }
        QList<CourseArchiveEntry> entries;
        for (int i = 0; i < kFiles; ++i) {
            web.on(fileUrl(i), FakeWeb::reply(200, {{"Content-Type", "application/octet-stream"}}, body));
            // Fifty files share a chapter folder: files 0 to 49 go to chapter 1, file 499 to
            // chapter 10.
            entries.append({fileUrl(i), QStringLiteral("第%1章").arg(i / 50 + 1), QStringLiteral("讲义"),
                            QStringLiteral("f%1.bin").arg(i)});
        }

        // The plain download: the same bytes, one after another, discarded.
        HttpTransport transport;
        QElapsedTimer plain;
        plain.start();
        for (int i = 0; i < kFiles; ++i) {
            HttpRequest request;
            request.url = QUrl(fileUrl(i));
            awaitTask(transport.send(request), 60000);
        }
        const qint64 plainMs = plain.elapsed();

        QTemporaryDir root;
        CourseArchiveService service;
        // Sampled only when the build reports progress, so a short peak between two reports is
        // missed. Each sample walks the folder, and that time is part of the build's figure.
        qint64 peakDisk = 0;
        qint64 longestStallMs = 0;
        // A tick is due every 5 ms, and the gap since the last one shows how long the event loop
        // was held. The normal interval is included: a quiet loop reads about 5 ms, one blocked
        // for 80 ms at least 80. The ticker is declared after the variables its handler refers to,
        // so it is destroyed before them.
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, [&] {
            longestStallMs = std::max(longestStallMs, sinceTick.restart());
        });
        ticker.start();
        QElapsedTimer build;
        build.start();
        const CourseArchiveResult result = awaitTask(
            service.build(QStringLiteral("基准课程"), kSite, root.path(), QStringLiteral("MoodleSession=bench"),
                          entries, [&](const CourseArchiveProgress &) { peakDisk = std::max(peakDisk, diskUnder(root.path())); },
                          [] { return true; }),
            600000);
        const qint64 buildMs = build.elapsed();
        ticker.stop();

        const double mib = double(result.totalBytes) / (1024 * 1024);
        qInfo().noquote() << QStringLiteral("files %1, %2 MiB, zip %3 MiB").arg(result.fileCount).arg(mib, 0, 'f', 1)
                                 .arg(double(QFileInfo(result.path).size()) / (1024 * 1024), 0, 'f', 1);
        qInfo().noquote() << QStringLiteral("plain download %1 ms (%2 MiB/s)").arg(plainMs).arg(mib * 1000 / plainMs, 0, 'f', 1);
        qInfo().noquote() << QStringLiteral("archive build %1 ms (%2 MiB/s)").arg(buildMs).arg(mib * 1000 / buildMs, 0, 'f', 1);
        // VmHWM is a high-water mark for the whole process and never falls by itself, so it also
        // covers the plain download above and the fake site's own data, not the build alone.
        qInfo().noquote() << QStringLiteral("peak memory %1 MiB, peak disk %2 MiB, longest event-loop stall %3 ms")
                                 .arg(double((velmira::test::processMemoryKib("VmHWM") * 1024)) / (1024 * 1024), 0, 'f', 1)
                                 .arg(double(peakDisk) / (1024 * 1024), 0, 'f', 1)
                                 .arg(longestStallMs);
        QCOMPARE(result.fileCount, kFiles);
    }
};

QTEST_GUILESS_MAIN(BenchCourseArchive)
#include "bench_course_archive.moc"
