// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/error_message.h"
#include "support/fake_clock.h"
#include "support/fake_known_folders.h"
#include "support/shell_session_fixture.h"
#endif
#include "core/json_writer.h"
#include "core/owner_key.h"
#include "assistant/services/assistant_resource_library.h"
#include "assistant/state/assistant_resource_library_controller.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeKnownFolders;
using velmira::test::ShellSessionPeers;

namespace {

// Turns every single quote into a double one, so JSON can be written in a C++ literal without
// backslashes: dq("{'id':1}") gives {"id":1}. Text that must keep an apostrophe cannot go through
// it.
QString dq(QString text)
{
    return text.replace(QLatin1Char('\''), QLatin1Char('"'));
}

// Runs the call and hands back the message of the library exception it throws. Tests compare that
// message word for word, so changing a text shown to the user means changing it here too.
template <typename F>
QString libraryFailureOf(F &&call)
{
    return velmira::test::messageOf<AssistantResourceLibraryException>(std::forward<F>(call));
}

// A file of `size` bytes; sparse, so the size limits cost no disk.
QString makeFile(const QString &path, qint64 size, const QByteArray &head = QByteArray())
{
    // The parent folders are made first, so a caller may name a file in a folder that does not
    // exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot create %s", qPrintable(path));
    // The head goes in before the resize, which then stretches or cuts the file to the wanted
    // length. With head "PK", size 10 gives PK and eight more bytes, size 1 leaves only P and size
    // 0 an empty file.
    file.write(head);
    file.resize(size);
    return path;
}

// A real store over a temporary folder, with the clock and the random bytes under the test's
// control. Members are initialised in the order they are declared, so the store has to stay below
// the folders, the clock and the counter it is built from. The random callback captures this, so
// the object must stay where it was made.
struct Library {
    QTemporaryDir dir;
    FakeKnownFolders folders{dir.path()};
    velmira::test::FakeClock clock;
    int randomCalls = 0;
    // Each call gives n copies of one byte, and the byte goes up by one per call: all 0x01 first,
    // then all 0x02. Ids drawn by separate calls therefore differ, yet come out the same on each
    // run.
    FileSystemAssistantResourceLibraryStore store{folders, clock, [this](int n) {
                                                      return QByteArray(n, char(++randomCalls));
                                                  }};

    QString folder(const QString &owner = QStringLiteral("alice")) const { return store.folderFor(owner); }
    QString manifestPath() const { return folder() + QStringLiteral("/manifest.json"); }
    // Counts the source files made so far, so that two imports in one test never share a source
    // path.
    int sources = 0;
    // The requested name is ignored and the file is called 1.zip, 2.zip and so on. A stored name
    // can thus only come from the name given to the import, not from the source path.
    QString source(const QString &, qint64 size)
    {
        return makeFile(dir.path() + QStringLiteral("/src/%1.zip").arg(++sources), size, "PK");
    }
    AssistantResourceItem import(const QString &name, qint64 size = 10, const QString &owner = QStringLiteral("alice"))
    {
        // One second passes before each import, so successive items carry different creation
        // times.
        clock.advance(std::chrono::seconds(1));
        // The MIME type and title are untidy on purpose: stray spaces, capitals and a line break
        // let the tests see what the store makes of them.
        return awaitTask(store.importFile(owner, name, AssistantResourceKind::courseArchive,
                                          QStringLiteral(" Application/ZIP "), source(name, size),
                                          QStringLiteral("  高等\n数学  "), QStringLiteral("概要")));
    }
    QList<AssistantResourceItem> load() { return awaitTask(store.load(QStringLiteral("alice"))); }
    QByteArray manifest() const
    {
        QFile file(manifestPath());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    // A manifest entry for a stored file of `size` bytes written by hand.
    QString handEntry(const QString &id, const QString &storedName, qint64 size, qint64 manifestSize = -1)
    {
        // The name ".." means the parent folder, which cannot be created as a file, so only the
        // manifest entry is made for it.
        if (storedName != QLatin1String(".."))
            makeFile(folder() + u'/' + storedName, size);
        // The quotes are swapped in the bare template, before any value is filled in, so dq cannot
        // alter an id or a name. JsonWriter::quote supplies the quotes round the stored name and
        // escapes it, which keeps a backslash valid JSON. A negative manifestSize means the entry
        // tells the true size; size 5 with manifestSize 9 records 9 for a file of 5 bytes.
        return dq(QStringLiteral("{'id':'%1','file_name':'a.zip','stored_name':%2,'mime_type':'application/zip',"
                                 "'byte_count':%3,'created_at':'2026-01-01T00:00:00.000Z','kind':'course_archive',"
                                 "'source_title':'','summary':''}"))
            .arg(id, JsonWriter::quote(storedName))
            .arg(manifestSize < 0 ? size : manifestSize);
    }
    void writeManifest(const QString &text)
    {
        // Called for its side effect of creating the owner's folder, without which the open below
        // would fail before the first import.
        makeFile(manifestPath(), 0);
        QFile file(manifestPath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text.toUtf8());
    }
};

} // namespace

// Tests the store through real files first, then the controller on top of the same store. Each
// test function builds its own Library, so no file, clock value or id carries over from one to the
// next, and they can run alone or in any order.
class TestAssistantResourceLibrary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void importStoresTheFileAndRecordsItFirst()
    {
        Library lib;
        // With no manifest on disk yet, the load gives an empty list and does not fail.
        QVERIFY(lib.load().isEmpty());
        const AssistantResourceItem first = lib.import(QStringLiteral("第一章.zip"));
        // The name carries a path, of which only the last part may survive: a/../第二章.zip is stored
        // as 第二章.zip.
        const AssistantResourceItem second = lib.import(QStringLiteral("a/../第二章.zip"), 20);
        // The folder is named by the first 32 characters of the owner's key hash, so the account
        // name does not appear in the path.
        QCOMPARE(lib.folder(), lib.folders.documents() + QStringLiteral("/Pirra Resources/")
                                   + ownerKeyHash(QStringLiteral("alice")).left(32));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{24}$")).match(second.id).hasMatch());
        QVERIFY(first.id != second.id);
        QCOMPARE(second.fileName, QStringLiteral("第二章.zip"));
        // The id in front keeps files apart on disk even when two imports have the same name.
        QCOMPARE(second.storedName, second.id + QStringLiteral("_第二章.zip"));
        QCOMPARE(second.mimeType, QStringLiteral("application/zip"));
        // Space at the ends is dropped and the line break inside becomes a single space.
        QCOMPARE(second.sourceTitle, QStringLiteral("高等 数学"));
        QCOMPARE(QFileInfo(second.path).size(), 20);
        // The newest item comes first, and the loaded items equal the ones the imports returned,
        // path included.
        QCOMPARE(lib.load(), (QList<AssistantResourceItem>{second, first}));
        // Pins the manifest's bytes, the order of the fields included, up to the creation time.
        // Renaming or reordering a field breaks this check even if the store can still read its
        // own output.
        QVERIFY(lib.manifest().startsWith(dq("{'version':1,'resources':[{'id':'" + second.id + "','file_name':"
                                             "'第二章.zip','stored_name':'" + second.storedName + "',"
                                             "'mime_type':'application/zip','byte_count':20,'created_at':'")
                                              .toUtf8()));
        // No temporary neighbour of the manifest may remain once an import has finished.
        QVERIFY(!QFile::exists(lib.manifestPath() + QStringLiteral(".tmp")));

        // Removing takes away both the file and its entry, and leaves the other item alone.
        awaitTask(lib.store.remove(QStringLiteral("alice"), second));
        QVERIFY(!QFile::exists(second.path));
        QCOMPARE(lib.load(), QList<AssistantResourceItem>{first});
    }

    // Each row spoils one thing about an entry whose file has 5 bytes. A manifestSize of -1
    // records the true size, so in those rows the size cannot be what gets the entry dropped.
    void entriesThatDoNotCheckOutAreLeftOut_data()
    {
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<qint64>("manifestSize");
        QTest::addColumn<bool>("removeFile");
        QTest::newRow("file deleted by hand") << QStringLiteral("x_a.zip") << qint64(-1) << true;
        QTest::newRow("size differs") << QStringLiteral("x_a.zip") << qint64(9) << false;
        QTest::newRow("dot-dot name") << QStringLiteral("..") << qint64(-1) << false;
        // The file really exists in the subfolder with the right size, so only the separator in
        // its name can rule it out.
        QTest::newRow("separator") << QStringLiteral("sub/x_a.zip") << qint64(-1) << false;
        QTest::newRow("backslash") << QStringLiteral("x\\a.zip") << qint64(-1) << false;
    }
    void entriesThatDoNotCheckOutAreLeftOut()
    {
        QFETCH(QString, storedName);
        QFETCH(qint64, manifestSize);
        QFETCH(bool, removeFile);
        Library lib;
        QDir().mkpath(lib.folder() + QStringLiteral("/sub"));
        const QString bad = lib.handEntry(QStringLiteral("bad"), storedName, 5, manifestSize);
        const QString good = lib.handEntry(QStringLiteral("good"), QStringLiteral("good_a.zip"), 5);
        // The bare 7 between the two entries is not an object; it too has to be skipped without
        // failing the whole load.
        lib.writeManifest(QStringLiteral("{\"version\":1,\"resources\":[%1,7,%2]}").arg(bad, good));
        if (removeFile)
            QFile::remove(lib.folder() + u'/' + storedName);
        QCOMPARE(lib.load().size(), 1);
        QCOMPARE(lib.load().first().id, QStringLiteral("good"));
        // An import writes the manifest anew from the entries that passed the check, so the bad
        // one disappears from disk while the good one stays.
        lib.import(QStringLiteral("b.zip"));
        QVERIFY(!lib.manifest().contains("\"bad\""));
        QVERIFY(lib.manifest().contains("\"good\""));
    }

    void brokenManifestsFailTheLoad_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("message");
        const QString bad = QStringLiteral("Pirra资源库索引格式无效。");
        QTest::newRow("version 2") << QStringLiteral("{\"version\":2,\"resources\":[]}") << bad;
        QTest::newRow("no list") << QStringLiteral("{\"version\":1}") << bad;
        QTest::newRow("array") << QStringLiteral("[]") << bad;
        // Text that is not JSON gets its own message; the rows above parse well but have the wrong
        // version or shape.
        QTest::newRow("not json") << QStringLiteral("{") << QStringLiteral("Pirra资源库索引无法读取。");
    }
    void brokenManifestsFailTheLoad()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, message);
        Library lib;
        lib.writeManifest(manifest);
        QCOMPARE(libraryFailureOf([&] { lib.load(); }), message);
        // Nothing is imported over a manifest that does not read.
        QCOMPARE(libraryFailureOf([&] { lib.import(QStringLiteral("a.zip")); }), message);
    }

    void importChecksItsLimits()
    {
        Library lib;
        QCOMPARE(libraryFailureOf([&] {
                     awaitTask(lib.store.importFile(QStringLiteral("alice"), QStringLiteral("a.zip"),
                                                    AssistantResourceKind::courseArchive, QString(),
                                                    lib.dir.path() + QStringLiteral("/missing.zip"), QString(), QString()));
                 }),
                 QStringLiteral("要保存的资源文件不存在。"));
        QCOMPARE(libraryFailureOf([&] { lib.import(QStringLiteral("empty.zip"), 0); }),
                 QStringLiteral("资源文件大小超出允许范围。"));
        // 536870913 is 512 MiB plus one byte, the smallest size over the limit for one file. The
        // file is sparse, so making it is cheap.
        QCOMPARE(libraryFailureOf([&] { lib.import(QStringLiteral("huge.zip"), 536870913); }),
                 QStringLiteral("资源文件大小超出允许范围。"));
        // An owner made only of spaces counts as no account at all.
        QCOMPARE(libraryFailureOf([&] { awaitTask(lib.store.load(QStringLiteral("  "))); }),
                 QStringLiteral("当前登录账号不可用。"));

        // Four files of 512 MiB fill the 2 GiB exactly; one more byte is refused.
        QStringList entries;
        // 4 × 536870912 is 2147483648 bytes, exactly 2 GiB. The files must exist at full length,
        // because an entry whose size does not match is left out and would not count towards the
        // total.
        for (int i = 0; i < 4; ++i)
            entries << lib.handEntry(QStringLiteral("big%1").arg(i), QStringLiteral("big%1_a.zip").arg(i), 536870912);
        lib.writeManifest(QStringLiteral("{\"version\":1,\"resources\":[%1]}").arg(entries.join(u',')));
        QCOMPARE(libraryFailureOf([&] { lib.import(QStringLiteral("one.zip"), 1); }),
                 QStringLiteral("Pirra资源库已达到 2 GB，请先删除不再需要的资源。"));
    }

    void theHundredthImportWorksAndTheNextIsRefused()
    {
        Library lib;
        QStringList entries;
        // 99 entries of one byte each stay far below the size limit, so only the count can refuse
        // an import. The first import makes 100 and passes; the next would make 101.
        for (int i = 0; i < 99; ++i)
            entries << lib.handEntry(QStringLiteral("e%1").arg(i), QStringLiteral("e%1_a.zip").arg(i), 1);
        lib.writeManifest(QStringLiteral("{\"version\":1,\"resources\":[%1]}").arg(entries.join(u',')));
        lib.import(QStringLiteral("hundredth.zip"));
        QCOMPARE(lib.load().size(), 100);
        QCOMPARE(libraryFailureOf([&] { lib.import(QStringLiteral("extra.zip")); }),
                 QStringLiteral("Pirra资源库已达到 100 项，请先删除不再需要的资源。"));
    }

    void referenceTextAndArchiveSummary()
    {
        AssistantResourceItem item;
        item.id = QStringLiteral("r1");
        item.fileName = QStringLiteral("数学.zip");
        item.sourceTitle = QStringLiteral("高等数学");
        item.byteCount = 42;
        // A summary of nothing but spaces counts as empty, so the expected text below has no line
        // for it.
        item.summary = QStringLiteral("  ");
        const AssistantInputAttachment attachment = item.toReferenceAttachment();
        QCOMPARE(attachment.mimeType, QStringLiteral("text/plain"));
        QCOMPARE(attachment.resourceId, std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(attachment.resourceByteCount, std::optional<qint64>(42));
        QCOMPARE(QString::fromUtf8(attachment.bytes),
                 QStringLiteral("这是用户从本机Pirra资源库主动添加的资源引用。\n资源名称：数学.zip\n来源：高等数学\n"
                                "类型：course_archive\n大小：42 字节\n资源文件正文未上传；不要声称已经读取压缩包内部内容。"));

        // Thirty names in all: a blank one, one with a space at its end, and f2 to f29. The blank
        // is passed over and the other is trimmed. The summary then lists 24 names, 讲义 1.pdf and
        // f2 to f24, and reports 30 - 24 = 6 as not listed, which are the blank one and f25 to
        // f29.
        QStringList names = {QStringLiteral(" "), QStringLiteral("讲义 1.pdf ")};
        for (int i = 2; i < 30; ++i)
            names << QStringLiteral("f%1").arg(i);
        const QString summary = courseArchiveSummary(30, 1024, names);
        QVERIFY(summary.startsWith(QStringLiteral("设备端生成的课程 ZIP，包含 30 个文件，共 1024 字节。 文件：讲义 1.pdf、f2、")));
        QVERIFY(summary.contains(QStringLiteral("、f24 另有 6 个文件未在摘要中列出。")));
    }

    // The controller over a real session.

    void controllerFollowsTheSignedInAccount()
    {
        ShellSessionPeers peers;
        Library lib;
        const auto session = peers.makeSession();
        // The shared pointer is built from an empty owner, so it points at lib.store without ever
        // deleting it. Lib must therefore outlive the controller, which holds because it is
        // declared first.
        AssistantResourceLibraryController controller(*session, std::shared_ptr<const FileSystemAssistantResourceLibraryStore>(
                                                                     std::shared_ptr<void>(), &lib.store));
        awaitTask(controller.initialize());
        QVERIFY(!controller.owner());
        QCOMPARE(libraryFailureOf([&] {
                     awaitTask(controller.importCourseArchive(QStringLiteral("课"), 1, QStringLiteral("a.zip"), {},
                                                              lib.source(QStringLiteral("a.zip"), 3), 3));
                 }),
                 QStringLiteral("当前登录账号不可用。"));

        const QString owner = ShellSessionPeers::kUser.trimmed().toLower();
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // The controller starts loading by itself when the account signs in, so the test waits for
        // that load and does not call initialize again.
        QTRY_VERIFY(!controller.isLoading());
        QCOMPARE(controller.owner(), std::optional<QString>(owner));
        QVERIFY(controller.resources().isEmpty());
        QVERIFY(!controller.errorMessage());

        // Two imports at once run one after the other; the later one ends first in the list.
        lib.clock.advance(std::chrono::seconds(1));
        // Both imports are started before either is awaited, so they overlap unless the controller
        // puts them in line.
        auto first = controller.importCourseArchive(QStringLiteral("课一"), 1, QStringLiteral("one.zip"), {},
                                                    lib.source(QStringLiteral("one.zip"), 3), 3);
        auto second = controller.importCourseArchive(QStringLiteral("课二"), 1, QStringLiteral("two.zip"), {},
                                                     lib.source(QStringLiteral("two.zip"), 4), 4);
        const AssistantResourceItem one = awaitTask(std::move(first));
        const AssistantResourceItem two = awaitTask(std::move(second));
        QCOMPARE(controller.resources(), (QList<AssistantResourceItem>{two, one}));
        // Reading the store directly shows that the manifest has both items too: neither import
        // wrote over the other's entry.
        QCOMPARE(awaitTask(lib.store.load(owner)), (QList<AssistantResourceItem>{two, one}));
        QCOMPARE(controller.createReferenceAttachment(one.id).resourceId, std::optional<QString>(one.id));

        awaitTask(controller.remove(one));
        QCOMPARE(controller.resources(), QList<AssistantResourceItem>{two});
        QCOMPARE(libraryFailureOf([&] { controller.createReferenceAttachment(one.id); }),
                 QStringLiteral("这个资源已不存在。"));

        // Signing out while an import runs: the file lands, the caller gets
        // the item, and the emptied list stays empty.
        auto late = controller.importCourseArchive(QStringLiteral("课三"), 1, QStringLiteral("three.zip"), {},
                                                   lib.source(QStringLiteral("three.zip"), 5), 5);
        // The logout completes before the import is awaited, so the import's result arrives when
        // the controller has no owner any more.
        awaitTask(session->logout());
        const AssistantResourceItem three = awaitTask(std::move(late));
        QVERIFY(QFile::exists(three.path));
        QVERIFY(!controller.owner());
        QVERIFY(controller.resources().isEmpty());
        QCOMPARE(awaitTask(lib.store.load(owner)).first(), three);
    }

    void controllerShowsAFailedLoad()
    {
        ShellSessionPeers peers;
        Library lib;
        const auto session = peers.makeSession();
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        const QString owner = ShellSessionPeers::kUser.trimmed().toLower();
        const QByteArray manifest = "{\"version\":2,\"resources\":[]}";
        // The broken manifest is in place before the controller exists, under the folder of the
        // signed-in account, so the very first load meets it.
        makeFile(lib.store.folderFor(owner) + QStringLiteral("/manifest.json"), manifest.size(), manifest);
        AssistantResourceLibraryController controller(*session, std::shared_ptr<const FileSystemAssistantResourceLibraryStore>(
                                                                     std::shared_ptr<void>(), &lib.store));
        QSignalSpy changes(&controller, &AssistantResourceLibraryController::changed);
        awaitTask(controller.initialize());
        QVERIFY(controller.resources().isEmpty());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("Pirra资源库索引格式无效。")));
        // Only a lower bound, so further change signals during a load do not break the test.
        QVERIFY(changes.count() >= 2);
        // Initialising again after dispose must return normally, and the error found earlier must
        // still be there to read.
        controller.dispose();
        awaitTask(controller.initialize());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("Pirra资源库索引格式无效。")));
    }
};

QTEST_MAIN(TestAssistantResourceLibrary)
#include "tst_assistant_resource_library.moc"
