/*
 * Checks how a starting process chooses its window: the main window, with or without a
 * configuration for the acceptance bridge, or a study window with its documents. The bridge
 * configuration and the coding of the document list are tested on their own first, then together
 * through chooseWindowStart(). Arguments, environment and temp directory are passed in as values,
 * so the real process settings play no part. Refused input gives an empty optional, which the
 * tables write as "" or -1.
 */
#include "app/window_start.h"

#include <QDir>
#include <QtTest>

using namespace velmira;

namespace {

// Splits at the first '=', so a value may contain further ones, and keeps blanks, which the
// trimming rows need. Each assignment must contain an '='.
QProcessEnvironment environmentOf(const QStringList &assignments)
{
    QProcessEnvironment environment;
    for (const QString &assignment : assignments) {
        const qsizetype equals = assignment.indexOf(u'=');
        environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    return environment;
}

const QString kTemp = QStringLiteral("/tmp/velmira-test-temp");
// A valid argument string with one document. The decoding table and the last test both use it as
// the study window case.
const QString kStudy =
    QStringLiteral("{\"kind\":\"study\",\"documents\":[{\"key\":\"k1\",\"title\":\"讲义\",\"source_url\":\"https://quorel.zuvi.test/a.pdf\"}]}");

} // namespace

class TstWindowStart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bridgeConfiguration_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("discoveryFile"); // "" for none

        const QString defaultFile = kTemp + "/zuvi-pirra-acceptance.json";
        // The path alone does nothing: without the enabling variable the argument is ignored.
        QTest::newRow("not enabled") << QStringList{"--pirra-acceptance-bridge=/a.json"} << QStringList{} << "";
        QTest::newRow("enabled must be exactly 1")
            << QStringList{} << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=true"} << "";
        // With the bridge enabled but no path named, the file name is appended to the temp
        // directory passed in.
        QTest::newRow("enabled, nothing named: default in temp")
            << QStringList{"velmira"} << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"} << defaultFile;
        QTest::newRow("argument, trimmed")
            << QStringList{"--pirra-acceptance-bridge= /x/d.json "} << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"}
            << "/x/d.json";
        QTest::newRow("environment")
            << QStringList{}
            << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1", "PIRRA_ACCEPTANCE_DISCOVERY_FILE= /e/d.json"}
            << "/e/d.json";
        QTest::newRow("argument and environment agree")
            << QStringList{"--pirra-acceptance-bridge=/s.json"}
            << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1", "PIRRA_ACCEPTANCE_DISCOVERY_FILE=/s.json"}
            << "/s.json";
        // Two sources that name different files give no configuration. Neither the argument nor
        // the variable takes precedence.
        QTest::newRow("argument and environment disagree")
            << QStringList{"--pirra-acceptance-bridge=/s.json"}
            << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1", "PIRRA_ACCEPTANCE_DISCOVERY_FILE=/t.json"} << "";
        QTest::newRow("two arguments disagree")
            << QStringList{"--pirra-acceptance-bridge=/a.json", "--pirra-acceptance-bridge=/b.json"}
            << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"} << "";
        // A repeated argument is refused even when both paths are equal, while one argument and an
        // equal variable are accepted. So it is the number of arguments that counts here, not only
        // whether they agree.
        QTest::newRow("argument given twice, same path")
            << QStringList(2, "--pirra-acceptance-bridge=/a.json") << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"}
            << "";
        QTest::newRow("argument and variable agree")
            << QStringList{"--pirra-acceptance-bridge=/a.json"}
            << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1", "PIRRA_ACCEPTANCE_DISCOVERY_FILE= /a.json "}
            << "/a.json";
        // The blank argument is left out before the arguments are counted, so this is a single
        // path and not a repeated one.
        QTest::newRow("blank argument ignored")
            << QStringList{"--pirra-acceptance-bridge=  ", "--pirra-acceptance-bridge=/a.json"}
            << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"} << "/a.json";
        QTest::newRow("relative path")
            << QStringList{"--pirra-acceptance-bridge=relative.json"} << QStringList{"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"}
            << "";
    }
    void bridgeConfiguration()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, discoveryFile);
        const auto config = PirraAcceptanceBridgeConfig::fromArguments(arguments, environmentOf(environment), kTemp);
        // No configuration is turned into an empty string, so one column can hold both the
        // expected path and the refusal.
        QCOMPARE(config ? config->discoveryFilePath : QString(), discoveryFile);
        if (config)
            QCOMPARE(config->errorFilePath(), discoveryFile + ".error");
    }

    void studyArguments_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<int>("documents"); // -1 for none
        QTest::newRow("main window") << QString() << -1;
        QTest::newRow("one document") << kStudy << 1;
        // An empty list decodes to nothing, not to a list of size 0, so it cannot open a study
        // window without documents.
        QTest::newRow("empty list") << QStringLiteral("{\"kind\":\"study\",\"documents\":[]}") << -1;
        QTest::newRow("other kind")
            << QStringLiteral("{\"kind\":\"viewer\",\"documents\":[{\"key\":\"k\",\"title\":\"t\",\"source_url\":\"u\"}]}") << -1;
        QTest::newRow("not an object") << QStringLiteral("[\"study\"]") << -1;
        QTest::newRow("not JSON") << QStringLiteral("kind=study") << -1;
        QTest::newRow("documents not a list") << QStringLiteral("{\"kind\":\"study\",\"documents\":{}}") << -1;
        QTest::newRow("document field mistyped")
            << QStringLiteral("{\"kind\":\"study\",\"documents\":[{\"key\":1,\"title\":\"t\",\"source_url\":\"u\"}]}") << -1;
        // Puts a valid document before the one being varied. A result of -1 therefore shows that
        // one bad document refuses the whole list instead of just being skipped. The values go in
        // unescaped, so they must not contain quotes or backslashes.
        const auto study = [](const QString &key, const QString &title, const QString &source) {
            return QStringLiteral("{\"kind\":\"study\",\"documents\":[{\"key\":\"k\",\"title\":\"t\",\"source_url\":\"u\"},"
                                  "{\"key\":\"%1\",\"title\":\"%2\",\"source_url\":\"%3\"}]}")
                .arg(key, title, source);
        };
        QTest::newRow("key of 128") << study(QString(128, u'k'), "t", "u") << 2;
        QTest::newRow("key of 129") << study(QString(129, u'k'), "t", "u") << -1;
        QTest::newRow("empty key") << study(QString(), "t", "u") << -1;
        QTest::newRow("title of 180") << study("k2", QString(180, u'题'), "u") << 2;
        // Two blanks and 179 characters make 181. Trimmed, the title would fit the limit of 180,
        // so the length is measured before trimming.
        QTest::newRow("title of 181 with blanks") << study("k2", "  " + QString(179, u'题'), "u") << -1;
        QTest::newRow("blank title") << study("k2", "   ", "u") << -1;
        QTest::newRow("blank source") << study("k2", "t", " ") << -1;
        QTest::newRow("source of 2049") << study("k2", "t", QString(2049, u'u')) << -1;
    }
    void studyArguments()
    {
        QFETCH(QString, arguments);
        QFETCH(int, documents);
        const auto decoded = StudyWindowManager::decodeDocuments(arguments);
        QCOMPARE(decoded ? int(decoded->size()) : -1, documents);
        const WindowStart start = chooseWindowStart({}, arguments, QProcessEnvironment(), kTemp);
        // The window choice must agree with the decoder: whatever decodes to nothing starts the
        // main window, without an error. The environment is empty, so no bridge appears in either
        // case.
        QCOMPARE(start.isStudyWindow(), documents > 0);
        QVERIFY(!start.bridge);
    }

    void documentsSurviveTheirArgumentString()
    {
        const AssistantStudyDocument document =
            AssistantStudyDocument::forSource(QStringLiteral("第一讲"), QStringLiteral("https://quorel.zuvi.test/x.pdf"));
        // The generated key has 64 characters, within the limit of 128, so the decoder accepts it.
        // Title and source have no outer blanks, which decoding would strip and so break the
        // equality below.
        QCOMPARE(document.key.size(), 64);
        const auto decoded = StudyWindowManager::decodeDocuments(StudyWindowManager::encodeDocuments({document}));
        QVERIFY(decoded);
        QCOMPARE(*decoded, QList<AssistantStudyDocument>{document});
    }

    void documentsAreStoredTrimmedAndWrittenInMemberOrder()
    {
        // The members are in reverse order and all values have outer blanks. Title and source are
        // trimmed, but the key keeps its blanks, so " k " and "k" remain different keys.
        const auto decoded = StudyWindowManager::decodeDocuments(QStringLiteral(
            "{\"documents\":[{\"source_url\":\" https://quorel.zuvi.test/a.pdf \",\"title\":\"  讲义 \",\"key\":\" k \"}],"
            "\"kind\":\"study\"}"));
        QVERIFY(decoded);
        QCOMPARE(decoded->first(), (AssistantStudyDocument{QStringLiteral(" k "), QStringLiteral("讲义"),
                                                           QStringLiteral("https://quorel.zuvi.test/a.pdf")}));
        // Encoding does not repeat the order of the input: kind comes before documents, and key,
        // title and source_url follow in that order.
        QCOMPARE(StudyWindowManager::encodeDocuments(*decoded),
                 QStringLiteral("{\"kind\":\"study\",\"documents\":[{\"key\":\" k \",\"title\":\"讲义\","
                                "\"source_url\":\"https://quorel.zuvi.test/a.pdf\"}]}"));
    }

    void windowTitles_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("title");
        QTest::newRow("none") << QStringList{} << "学业整理";
        QTest::newRow("one") << QStringList{"Alpha"} << "Alpha";
        QTest::newRow("two") << QStringList{"Alpha", "Beta"} << "Alpha和Beta";
        // From three documents on, only the first two are named. The number is the total, 3, and
        // not the count of those left out.
        QTest::newRow("three") << QStringList{"Alpha", "Beta", "Gamma"} << "Alpha和Beta和其他共3个页面";
    }
    void windowTitles()
    {
        QFETCH(QStringList, titles);
        QList<AssistantStudyDocument> documents;
        for (const QString &title : titles)
            documents.append({title, title, title});
        QTEST(studyWindowTitle(documents), "title");
    }

    // The command line and the environment are the process's, so every
    // window sees the bridge asked for: a study window stays one and leaves
    // the bridge to the main window.
    void studyArgumentsWinOverTheBridgeConfiguration()
    {
        // The bridge request is valid on its own, as the main window below shows. Its absence from
        // the study window therefore comes from the study argument and not from a refused
        // configuration.
        const QStringList arguments{QStringLiteral("--pirra-acceptance-bridge=/b.json")};
        const QProcessEnvironment environment = environmentOf({"PIRRA_ACCEPTANCE_BRIDGE_ENABLED=1"});
        const WindowStart study = chooseWindowStart(arguments, kStudy, environment, kTemp);
        QVERIFY(study.isStudyWindow());
        QVERIFY(!study.bridge);
        const WindowStart main = chooseWindowStart(arguments, QString(), environment, kTemp);
        QVERIFY(main.bridge);
        QVERIFY(!main.isStudyWindow());
    }
};

QTEST_GUILESS_MAIN(TstWindowStart)
#include "tst_window_start.moc"
