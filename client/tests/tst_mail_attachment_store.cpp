/*
 * Tests how mail attachments are published: the bytes go to a temporary file, which is then
 * renamed to the target. The rename step is passed in as a function, so the tests can record the
 * folder at that moment and either carry out the move or refuse it. Other tests use the shared
 * store with the real rename. Each works in its own temporary folder and most finish by listing
 * it, so that a leftover file is noticed.
 */
#include "mail/services/mail_attachment_store.h"

#include "support/async_test.h"
#include "support/fake_clock.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <optional>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeClock;

namespace {

// Start time of the fake clock, which the temporary file name must repeat. Its last digits are not
// whole milliseconds, so a stamp rounded to milliseconds would not match.
constexpr qint64 kStampMicros = 1'790'000'000'123'456;

// Returns a marker when the file cannot be opened, so that a missing file is not mistaken for an
// empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QString fromFsPath(const std::filesystem::path &path)
{
    // Goes through Qt's file name encoding so that names such as 课表 survive the conversion.
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// What the rename seam saw at the moment the finished file was moved.
struct RenameView {
    QString from;
    QString to;
    QByteArray fromBytes;
    // Has no value when no file was at the target, which differs from an empty file there.
    std::optional<QByteArray> targetBytes;
};

// Records what the folder looks like when the rename starts, then answers
// with `failure` (without moving anything) or renames for real.
IoMailAttachmentStore::RenameFile observingRename(std::optional<RenameView> &seen,
                                                  std::error_code failure = {})
{
    return [&seen, failure](const std::filesystem::path &from, const std::filesystem::path &to) {
        // Read before the move, because afterwards the source path no longer exists.
        RenameView view{fromFsPath(from), fromFsPath(to), readAll(fromFsPath(from)), std::nullopt};
        if (QFileInfo(view.to).isFile())
            view.targetBytes = readAll(view.to);
        seen = view;
        if (failure)
            return failure;
        std::error_code error;
        std::filesystem::rename(from, to, error);
        return error;
    };
}

QStringList folderEntries(const QString &folder)
{
    // Temporary names begin with a dot, so without the Hidden flag a leftover would go unnoticed.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

class MailAttachmentStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Readers of the target see nothing, or the old file, until the whole new
    // file is on disk under its hidden temporary name next to the target.
    void publishMovesACompleteFileIntoPlace_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("existing");
        QTest::newRow("new file") << std::optional<QByteArray>();
        QTest::newRow("replaces an older file") << std::optional<QByteArray>("older contents");
    }
    void publishMovesACompleteFileIntoPlace()
    {
        QFETCH(std::optional<QByteArray>, existing);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("课表 2026.pdf"));
        if (existing) {
            // Leaving this block closes the file, so the old contents are on disk before publish()
            // starts.
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(*existing);
        }
        FakeClock clock(Instant::fromMicros(kStampMicros));
        std::optional<RenameView> seen;
        const IoMailAttachmentStore store(clock, observingRename(seen));
        // 300,003 bytes with a distinct ending, so that a file cut short at the rename is
        // detected.
        const QByteArray bytes = QByteArray(300'000, 'x') + "end";

        awaitTask(store.publish(bytes, target));

        QVERIFY(seen);
        QCOMPARE(seen->to, target);
        // The temporary file must share the target's folder, since a rename cannot move a file
        // across file systems.
        QCOMPARE(QFileInfo(seen->from).absolutePath(), dir.path());
        // Matches a name such as ".1790000000123456.42.partial": the clock's microseconds, then a
        // number of one to ten digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\.%1\\.\\d{1,10}\\.partial$").arg(kStampMicros))
                     .match(QFileInfo(seen->from).fileName())
                     .hasMatch(),
                 qPrintable(seen->from));
        QCOMPARE(seen->fromBytes, bytes);
        // When the rename starts, the target must still hold the older file or be absent.
        QCOMPARE(seen->targetBytes, existing);
        QCOMPARE(readAll(target), bytes);
        QCOMPARE(folderEntries(dir.path()), QStringList{QFileInfo(target).fileName()});
        QCOMPARE(awaitTask(store.exists(target)), true);
    }

    // A failed rename counts as success only when a file (another writer's)
    // is at the target; either way the temporary file is gone afterwards.
    void renameFailure_data()
    {
        QTest::addColumn<QString>("atTarget");
        QTest::addColumn<bool>("fails");
        QTest::newRow("another writer's file") << "file" << false;
        QTest::newRow("nothing") << "" << true;
        QTest::newRow("a folder") << "folder" << true;
    }
    void renameFailure()
    {
        QFETCH(QString, atTarget);
        QFETCH(bool, fails);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("a.docx"));
        if (atTarget == u"file") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the other writer's copy");
        } else if (atTarget == u"folder") {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a.docx")));
        }
        FakeClock clock;
        std::optional<RenameView> seen;
        // A recognisable code, so the test can tell that the rename's own error reaches the
        // caller.
        const std::error_code refused = std::make_error_code(std::errc::permission_denied);
        const IoMailAttachmentStore store(clock, observingRename(seen, refused));

        std::optional<std::error_code> failure;
        try {
            awaitTask(store.publish("new copy", target));
        } catch (const std::system_error &error) {
            failure = error.code();
        }

        QVERIFY(seen);
        QCOMPARE(seen->fromBytes, QByteArray("new copy"));
        QCOMPARE(failure.has_value(), fails);
        if (fails)
            QCOMPARE(*failure, refused);
        // The file already at the target stays as it is; "new copy" must not overwrite it.
        if (atTarget == u"file")
            QCOMPARE(readAll(target), QByteArray("the other writer's copy"));
        QVERIFY(!QFileInfo::exists(seen->from));
        // The file or folder at the target is the sole entry left, or none where there was
        // nothing.
        QCOMPARE(folderEntries(dir.path()), atTarget.isEmpty() ? QStringList() : QStringList{"a.docx"});
    }

    void writeFailureReachesTheCaller()
    {
        QTemporaryDir dir;
        // The folder "missing" does not exist and publish() does not create it, so writing the
        // temporary file already fails.
        const QString target = dir.filePath(QStringLiteral("missing/a.pdf"));
        FakeClock clock;
        bool renamed = false;
        const IoMailAttachmentStore store(clock, [&renamed](const auto &, const auto &) {
            renamed = true;
            return std::error_code();
        });

        std::optional<std::error_code> failure;
        try {
            awaitTask(store.publish("bytes", target));
        } catch (const std::system_error &error) {
            failure = error.code();
        }
        // Two error codes are equal only if their categories match too, so the store must report
        // this in the generic category.
        QCOMPARE(failure, std::optional(std::make_error_code(std::errc::no_such_file_or_directory)));
        QVERIFY(!renamed);
        QCOMPARE(folderEntries(dir.path()), QStringList());
    }

    void existsMeansAFile()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("x.pdf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Closed without writing anything, so an empty file also counts as existing.
        file.close();
        const IoMailAttachmentStore &store = IoMailAttachmentStore::instance();
        QVERIFY(awaitTask(store.exists(file.fileName())));
        QVERIFY(!awaitTask(store.exists(dir.filePath(QStringLiteral("y.pdf")))));
        QVERIFY(!awaitTask(store.exists(dir.path())));
    }

    // The store everyone shares writes for real.
    void sharedStoreReplacesTheFile()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("notes.txt"));
        const IoMailAttachmentStore &store = IoMailAttachmentStore::instance();
        awaitTask(store.publish("first", target));
        // The second call finds the first file at the target and must replace it, leaving neither
        // the old text nor a temporary file.
        awaitTask(store.publish("second", target));
        QCOMPARE(readAll(target), QByteArray("second"));
        QCOMPARE(folderEntries(dir.path()), QStringList{"notes.txt"});
    }
};

QTEST_GUILESS_MAIN(MailAttachmentStoreTest)
#include "tst_mail_attachment_store.moc"
