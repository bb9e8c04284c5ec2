// The real program, asked to end by the system: it closes as when its window
// is closed, so the acceptance bridge's discovery file goes with it and the
// next start writes no start failure.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {


QProcessEnvironment programEnvironment(const QTemporaryDir &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        environment.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(name).toLower()));
    environment.insert(QStringLiteral("PIRRA_ACCEPTANCE_BRIDGE_ENABLED"), QStringLiteral("1"));
    return environment;
}

// The bridge's discovery file, or its start failure, where the program put
// it: in its own folder of the user's cache.
QString found(const QTemporaryDir &home, const QString &name)
{
    QDirIterator files(home.path(), {name}, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

} // namespace

class TstProgramSignals : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aSignalClosesTheProgramInOrder_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void aSignalClosesTheProgramInOrder()
    {
        QFETCH(int, signal);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString name = QStringLiteral("zuvi-pirra-acceptance.json");

        for (int start = 1; start <= 2; ++start) {
            QProcess program;
            program.setProcessEnvironment(programEnvironment(home));
            program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            program.start(QStringLiteral(VELMIRA_PROGRAM), {});
            QVERIFY(program.waitForStarted());
            QString discovery;
            QVERIFY2(QTest::qWaitFor([&] {
                         discovery = found(home, name);
                         return !discovery.isEmpty() || !found(home, name + QStringLiteral(".error")).isEmpty()
                             || program.state() == QProcess::NotRunning;
                     }, 90000),
                     "the bridge never started");
            QVERIFY2(found(home, name + QStringLiteral(".error")).isEmpty(), qPrintable(QStringLiteral("start %1").arg(start)));
            QVERIFY(!discovery.isEmpty());

            QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
            QVERIFY2(program.waitForFinished(30000), "the program did not end");
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 0);
            QVERIFY2(!QFileInfo::exists(discovery), qPrintable(QStringLiteral("start %1").arg(start)));
        }
    }

    // A second start of the same account hands over to the first and ends,
    // leaving the first running; it ends cleanly also while its own main
    // window's screens are still compiling.
    void aSecondStartHandsOverToTheFirst()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString name = QStringLiteral("zuvi-pirra-acceptance.json");
        QProcess first;
        first.setProcessEnvironment(programEnvironment(home));
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(VELMIRA_PROGRAM), {});
        QVERIFY(first.waitForStarted());
        QVERIFY2(QTest::qWaitFor([&] { return !found(home, name).isEmpty() || first.state() == QProcess::NotRunning; },
                                 90000),
                 "the first start never got ready");
        QCOMPARE(first.state(), QProcess::Running);

        QProcess second;
        second.setProcessEnvironment(programEnvironment(home));
        second.start(QStringLiteral(VELMIRA_PROGRAM), {});
        QVERIFY2(second.waitForFinished(30000), "the second start did not end");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(QString::fromLocal8Bit(second.readAllStandardError())
                     .contains(QStringLiteral("Velmira 已在运行，已切换到它的窗口。")),
                 "the second start did not say it handed over");
        QCOMPARE(first.state(), QProcess::Running);

        QCOMPARE(::kill(pid_t(first.processId()), SIGTERM), 0);
        QVERIFY2(first.waitForFinished(30000), "the first start did not end");
        QCOMPARE(first.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TstProgramSignals)
#include "tst_program_signals.moc"
