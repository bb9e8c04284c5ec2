/*
 * Checks the real folder lookup and the fake that stands in for it in other tests. The setup slot,
 * which Qt Test runs first, points the environment at a scratch home, and the first test compares
 * the answers of the shared system instance with paths below it. The second test needs none of
 * that, since the fake is given its own root folder.
 */
#include "platform/known_folders.h"
#include "support/fake_known_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using velmira::SystemKnownFolders;
using velmira::test::FakeKnownFolders;

class TstKnownFolders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Point the user's folders into a scratch home before Qt reads them.
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toUtf8());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral(".local/share")).toUtf8());
        qputenv("XDG_CACHE_HOME", m_home.filePath(QStringLiteral(".cache")).toUtf8());
        QVERIFY(QDir(m_home.path()).mkdir(QStringLiteral("tmp")));
        qputenv("TMPDIR", m_home.filePath(QStringLiteral("tmp")).toUtf8());
        // These two names supply the "Zuvi/Velmira" tail of the cache and data paths expected
        // below.
        QCoreApplication::setOrganizationName(QStringLiteral("Zuvi"));
        QCoreApplication::setApplicationName(QStringLiteral("Velmira"));
    }

    void systemFoldersFollowTheUserAndTheApplication()
    {
        const SystemKnownFolders &folders = SystemKnownFolders::instance();
        const QString home = QDir::cleanPath(m_home.path());
        QCOMPARE(folders.downloads(), std::optional<QString>(home + QStringLiteral("/Downloads")));
        QCOMPARE(folders.documents(), home + QStringLiteral("/Documents"));
        QCOMPARE(folders.temporary(), home + QStringLiteral("/tmp"));
        // The shared temporary folder is no place for the user's files here.
        QCOMPARE(folders.privateTemporary(), home + QStringLiteral("/.cache/Zuvi/Velmira"));
        QCOMPARE(folders.applicationSupport(), home + QStringLiteral("/.local/share/Zuvi/Velmira"));
    }

    void fakeFoldersStayInTheTestFolder()
    {
        QTemporaryDir root;
        FakeKnownFolders folders(root.path());
        // Dereferencing downloads() relies on a new fake having that folder available. The slash
        // added to the prefix keeps a sibling such as /tmp/ab from passing for the root /tmp/a.
        for (const QString &path : {*folders.downloads(), folders.documents(), folders.temporary(),
                                    folders.privateTemporary(), folders.applicationSupport()})
            QVERIFY2(path.startsWith(QDir::cleanPath(root.path()) + QLatin1Char('/')), qPrintable(path));
        folders.setDownloadsAvailable(false);
        QCOMPARE(folders.downloads(), std::optional<QString>());
    }

private:
    // Lives as long as the test object, because the environment variables name paths inside it.
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TstKnownFolders)
#include "tst_known_folders.moc"
