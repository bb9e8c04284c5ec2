/*
 * Checks how campus directory records are read from JSON, how teachers and organisations are
 * matched by name, and how the remote service behaves when the gateway answers well, badly or not
 * at all. The parsing and matching tests call the models directly on small literals. The service
 * tests build a Harness, script the fake gateway's answers, run the coroutine to its end with
 * awaitTask, then inspect the result, the requests sent and the retry waits recorded. Each test
 * that needs a Harness makes its own, so counts and delays start from zero.
 */
#include "config/app_config.h"
#include "core/format_error.h"
#include "campus/models/campus_directory.h"
#include "campus/models/directory_search.h"
#include "campus/services/campus_directory_service.h"
#include "support/async_test.h"
#include "support/fake_gateway.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::FakeWeb;
using Scripted = FakeGateway::Scripted;
using Endpoint = FakeGateway::Endpoint;

namespace {

// Dereferences the parse result unchecked, so callers must pass well-formed JSON. Bodies that are
// meant to be malformed go through the gateway instead.
JsonValue json(const QByteArray &text)
{
    return *JsonValue::parse(text);
}

OfficialTeacherProfile teacher(const QString &name, const QString &englishName = {}, QStringList units = {})
{
    OfficialTeacherProfile p;
    p.name = name;
    p.englishName = englishName;
    p.unitNames = std::move(units);
    return p;
}

// The blanks around the first category are deliberate: the record must still load from the gateway
// rather than trigger the fallback document.
const QByteArray kTwoOrganizations = "{\"organizations\":["
    "{\"id\":\"gw-sb\",\"category\":\" college \",\"name_cn\":\"网关商学院\",\"teacher_unit\":\"商学院\"},"
    "{\"id\":\"gw-aao\",\"category\":\"administration\",\"name_cn\":\"网关教务处\"}]}";

// Mixes good values with wrong types and blanks, so one document shows what is trimmed, dropped or
// accepted. The empty review_key makes the record compute its own key.
const QByteArray kProfile = "{"
    "\"name\":\" 王小明 \",\"name_en\":\"Xiaoming Wang\",\"email\":\"xm.wang@zuvi.edu.cn\",\"title\":\"教授\","
    "\"position\":\"系主任\",\"unit_names\":[\" 商学院 \",3,\"\",null,\"经济系\"],"
    "\"primary_appointments\":[{\"name\":\"商学院\",\"url\":\"https://www.zuvi.edu.cn/sb/\"},7],"
    "\"timetable\":{\"name\":\"课表\",\"url\":\"https://x\"},\"profile_links\":\"nope\","
    "\"sections\":[{\"name\":\"科研\",\"type\":\"list\",\"items\":[{\"title\":\"论文\",\"content\":\"A\",\"link\":\"https://l\"}]}],"
    "\"match_type\":\" exact \",\"review_key\":\"\",\"source_updated_at\":\"2026-01-01\"}";

const QByteArray kOrganization = "{"
    "\"id\":\"sb\",\"category\":\" research_institute \",\"name_cn\":\"研究院\",\"phones\":[\"1\",\" \"],"
    "\"contacts\":[{\"name_cn\":\"办公室\",\"phones\":[\"2\"],\"emails\":[\"a@b\"]},\"x\"],"
    "\"staff\":[{\"name\":\"张三\"}],\"faculty_url\":\"https://f\",\"source_urls\":[\"https://s\"]}";

// web is declared before gateway because members are initialised in declaration order and the
// gateway's constructor takes web.
struct Harness {
    Harness() : gateway(web, AppConfig::syncServiceBaseUrl()) {}

    // Replaces the service's waiting with a recorder, so retries run without real pauses and a
    // test can compare the exact waits. The lambda captures this, so the Harness must outlive the
    // service; the tests declare it first. With no asset reader given, the service falls back to
    // the built-in document.
    RemoteCampusDirectoryService::Options options(std::function<QByteArray()> asset = {})
    {
        RemoteCampusDirectoryService::Options o;
        o.gateway.delay = [this](std::chrono::milliseconds d) -> QCoro::Task<> {
            delays.append(int(d.count()));
            co_return;
        };
        o.assetReader = std::move(asset);
        return o;
    }

    FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
    FakeGateway gateway;
    QList<int> delays;
};

// Turns the outcome of a teacher search into text: the message of a directory exception, the same
// with a "format: " prefix for a FormatError, or an empty string on success. The prefix lets a
// test tell the two exception types apart. Other exceptions pass through and fail the test.
QString failureOf(QCoro::Task<OfficialTeacherPage> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const CampusDirectoryException &error) {
        return error.message();
    } catch (const FormatError &error) {
        return QStringLiteral("format: ") + error.message();
    }
    return {};
}

} // namespace

// Qt Test runs the private slots in declaration order; a slot named with the suffix _data fills
// the rows for the slot it is named after.
class TstCampusDirectory : public QObject {
    Q_OBJECT

private slots:
    void teacherProfileRecord()
    {
        const OfficialTeacherProfile p = OfficialTeacherProfile::fromJson(json(kProfile));
        QCOMPARE(p.name, QStringLiteral("王小明"));
        // Of the five unit_names entries, 3, the empty string and null are dropped and " 商学院 " is
        // trimmed, which leaves two.
        QCOMPARE(p.unitNames, (QStringList{QStringLiteral("商学院"), QStringLiteral("经济系")}));
        QCOMPARE(p.primaryAppointments.size(), 1);
        QVERIFY(p.timetable.has_value());
        // profile_links holds a string where a list is expected; that reads as an empty list, not
        // as an error.
        QVERIFY(p.profileLinks.isEmpty());
        QCOMPARE(p.sections.value(0).items.value(0).link, QStringLiteral("https://l"));
        QVERIFY(p.isExactMatch());
        QCOMPARE(p.displayTitle(), QStringLiteral("系主任 · 教授"));
        // The fourth argument, the profile URL, is empty because kProfile has none, so the key has
        // to come from the remaining fields.
        QCOMPARE(p.reviewKey(), buildTeacherReviewKey(p.email, p.name, p.englishName, {}, p.unitNames));

        // The value is spliced in as raw JSON, so a string argument must bring its own quotes.
        const auto matchOf = [](const char *value) {
            return OfficialTeacherProfile::fromJson(json(QByteArray("{\"match_type\":") + value + "}")).matchType;
        };
        // Blanks around the match type are forgiven, as " exact " showed, but case is not: "Exact"
        // counts as a mere candidate, and so does a non-string.
        QCOMPARE(matchOf("\"Exact\""), OfficialTeacherMatchType::candidate);
        QCOMPARE(matchOf("true"), OfficialTeacherMatchType::candidate);
        QVERIFY(!OfficialTeacherProfile::fromJson(json("{\"timetable\":\"x\"}")).timetable);
        // Without a Chinese name the English one is displayed, and a review key supplied by the
        // document is kept instead of being recomputed.
        const OfficialTeacherProfile english = OfficialTeacherProfile::fromJson(json("{\"name_en\":\"Li Hua\",\"review_key\":\"tchr_keep\"}"));
        QCOMPARE(english.displayName(), QStringLiteral("Li Hua"));
        QCOMPARE(english.reviewKey(), QStringLiteral("tchr_keep"));
    }

    void organizationRecordAndCategories()
    {
        const CampusDirectoryOrganization o = CampusDirectoryOrganization::fromJson(json(kOrganization));
        QCOMPARE(o.category, CampusDirectoryCategory::researchInstitute);
        QCOMPARE(o.phones, QStringList{QStringLiteral("1")});
        QCOMPARE(o.contacts.size(), 1);
        QCOMPARE(o.contacts[0].phones, QStringList{QStringLiteral("2")});
        QCOMPARE(o.staff.value(0).name, QStringLiteral("张三"));
        // Categories have no default: wrong case, a missing field and an unknown word each throw.
        // This is what makes one bad record reject a whole organisation list.
        for (const char *bad : {"{\"category\":\"College\"}", "{}", "{\"category\":\"school\"}"}) {
            try {
                CampusDirectoryOrganization::fromJson(json(bad));
                QFAIL(bad);
            } catch (const FormatError &error) {
                QVERIFY(error.message().startsWith(QStringLiteral("未知目录分类：")));
            }
        }
        // The non-object item 1 is skipped, and a total given as the string "9" reads as 0, not 9.
        const OfficialTeacherPage page = OfficialTeacherPage::fromJson(json("{\"items\":[{\"name\":\"a\"},1],\"total\":\"9\"}"));
        QCOMPARE(page.items.size(), 1);
        QCOMPARE(page.total, 0);
        QCOMPARE(OfficialTeacherPage::fromJson(json("{\"total\":130}")).total, 130);
    }

    void reviewKeys_data()
    {
        QTest::addColumn<QStringList>("a"); // email, name, english, profile url, units joined by "|"
        QTest::addColumn<QStringList>("b");
        QTest::addColumn<bool>("same");
        // A profile URL outranks the e-mail: the addresses differ here, yet the keys agree once
        // the URL is trimmed and lower-cased.
        QTest::newRow("profile url case and blanks, e-mail ignored")
            << QStringList{"a@x", "", "", "HTTPS://WWW.ZUVI.EDU.CN/T/1  ", ""}
            << QStringList{"b@x", "", "", "https://www.zuvi.edu.cn/t/1", ""} << true;
        // Without a URL the e-mail alone decides, so the different names 甲 and 乙 do not matter.
        QTest::newRow("e-mail when no profile url") << QStringList{" A@X ", "甲", "", "", ""}
                                                    << QStringList{"a@x", "乙", "", "", ""} << true;
        // With neither URL nor e-mail, the names and units form the identity. The units are
        // trimmed, deduplicated and made independent of order, so three entries on one side equal
        // two on the other.
        QTest::newRow("unit order and duplicates") << QStringList{"", "张三", "San", "", "理学院|商学院|商学院"}
                                                   << QStringList{"", "张三", "San", "", " 商学院 |理学院"} << true;
        QTest::newRow("other name") << QStringList{"", "张三", "", "", ""} << QStringList{"", "李四", "", "", ""}
                                    << false;
    }
    void reviewKeys()
    {
        QFETCH(QStringList, a);
        QFETCH(QStringList, b);
        QFETCH(bool, same);
        // SkipEmptyParts makes an empty fifth field mean no units rather than one blank unit.
        const auto key = [](const QStringList &f) {
            return buildTeacherReviewKey(f[0], f[1], f[2], f[3], f[4].split(u'|', Qt::SkipEmptyParts));
        };
        QVERIFY(QRegularExpression(QStringLiteral("^tchr_[0-9a-f]{40}$")).match(key(a)).hasMatch());
        QCOMPARE(key(a) == key(b), same);
        // The digest of the identity text itself.
        QCOMPARE(buildTeacherReviewKey({}, {}, {}, QStringLiteral("p"), {}),
                 QStringLiteral("tchr_")
                     + QString::fromLatin1(QCryptographicHash::hash("profile|p", QCryptographicHash::Sha256).toHex().left(40)));
    }

    void exactNames_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("exact");
        // Streaming a plain literal into a row stores a QString, which matches the column type.
        QTest::newRow("characters") << "王小明" << true;
        QTest::newRow("pinyin") << "Wang Xiaoming" << true;
        QTest::newRow("given name first") << "xiaoming wang" << true;
        QTest::newRow("honorific") << "Dr. Wang Xiaoming" << true;
        QTest::newRow("english name") << "Ming Wang" << true;
        // Part of a name, or its initials, may find a teacher but must not count as the exact
        // name.
        QTest::newRow("family name") << "Wang" << false;
        QTest::newRow("initials") << "WXM" << false;
        QTest::newRow("blank") << "  " << false;
    }
    void exactNames()
    {
        QFETCH(QString, query);
        QFETCH(bool, exact);
        QCOMPARE(DirectorySearch::isExactTeacherName(teacher(QStringLiteral("王小明"), QStringLiteral("Ming Wang")), query),
                 exact);
    }

    void organizationsAndBelonging()
    {
        CampusDirectoryOrganization org;
        org.chineseName = QStringLiteral("商学院");
        org.englishName = QStringLiteral("School of Business");
        org.shortName = QStringLiteral("SB");
        // The teacher unit differs from all the names, so a match on it can only come from this
        // field.
        org.teacherUnit = QStringLiteral("Business Unit");
        CampusDirectoryContact office;
        office.chineseName = QStringLiteral("经济系");
        org.contacts = {office};
        org.staff = {teacher(QStringLiteral("张三"))};

        QCOMPARE(DirectorySearch::scoreOrganization(CampusDirectoryOrganization{}, QStringLiteral(" ")), 0);
        QCOMPARE(DirectorySearch::scoreOrganization(org, QStringLiteral("zhangsan")), 0); // through its staff
        // The query is the pinyin of the first two characters of 经济系, so a partial match on a
        // contact's name is enough for this score.
        QCOMPARE(DirectorySearch::scoreOrganization(org, QStringLiteral("jingji")), 4);   // a contact's name
        QVERIFY(!DirectorySearch::matchesOrganization(org, QStringLiteral("物理")));
        // Outer blanks, letter case and the hyphen in place of a space are all ignored, but the
        // whole name must match; 商学 alone does not.
        QVERIFY(DirectorySearch::isExactOrganizationName(org, QStringLiteral(" school-of business ")));
        QVERIFY(DirectorySearch::isExactOrganizationName(org, QStringLiteral("sb")));
        QVERIFY(!DirectorySearch::isExactOrganizationName(org, QStringLiteral("商学")));

        QVERIFY(!DirectorySearch::teacherBelongsToOrganization(teacher(QStringLiteral("甲")), org));
        // A teacher belongs through the organisation's Chinese name, teacher unit, contact name or
        // English name, in that order here.
        for (const char *unit : {"商学院", "business unit", "经济系", "School-of-Business"})
            QVERIFY2(DirectorySearch::teacherBelongsToOrganization(teacher(QStringLiteral("甲"), {}, {QString::fromUtf8(unit)}), org), unit);
        // The short name does not establish membership, although the same text passes as an exact
        // organisation name in a search.
        QVERIFY(!DirectorySearch::teacherBelongsToOrganization(teacher(QStringLiteral("甲"), {}, {QStringLiteral("SB")}), org));
    }

    void organizationsFromTheGatewayOnce()
    {
        Harness h;
        h.gateway.setDirectoryOrganizations(kTwoOrganizations);
        RemoteCampusDirectoryService service(h.options());
        const auto first = awaitTask(service.loadOrganizations());
        // The second call must be answered from the first result; the request count of 1 below
        // proves that.
        const auto second = awaitTask(service.loadOrganizations());
        QCOMPARE(first.size(), 2);
        QCOMPARE(first[0].id, QStringLiteral("gw-sb"));
        QCOMPARE(second[1].category, CampusDirectoryCategory::administration);
        QCOMPARE(h.gateway.requestCount(Endpoint::DirectoryOrganizations), 1);
        const auto request = h.web.requests().constLast();
        QCOMPARE(request.header("accept"), QByteArray("application/json"));
        // The directory is read anonymously, so no credentials may be attached to the request.
        QVERIFY(!request.hasHeader("authorization"));
    }

    void organizationsFallBackToTheShippedDocument_data()
    {
        QTest::addColumn<QList<Scripted>>("answers");
        QTest::addColumn<int>("requests");
        QTest::newRow("no list") << QList<Scripted>{Scripted::httpStatus(200, "{\"items\":[]}")} << 1;
        // The first record is valid, but the unknown second category discards the whole gateway
        // list; a partial list is never shown.
        QTest::newRow("unknown category")
            << QList<Scripted>{Scripted::httpStatus(200, "{\"organizations\":[{\"category\":\"college\"},{\"category\":\"lab\"}]}")} << 1;
        QTest::newRow("not JSON") << QList<Scripted>{Scripted::httpStatus(200, "<html>")} << 1;
        // A 404 is final and costs one request, whereas a 503 is retried until three attempts have
        // been made.
        QTest::newRow("not found") << QList<Scripted>{Scripted::httpStatus(404)} << 1;
        QTest::newRow("unavailable three times")
            << QList<Scripted>{Scripted::httpStatus(503), Scripted::httpStatus(503), Scripted::httpStatus(503)} << 3;
    }
    void organizationsFallBackToTheShippedDocument()
    {
        QFETCH(QList<Scripted>, answers);
        QFETCH(int, requests);
        Harness h;
        h.gateway.script(Endpoint::DirectoryOrganizations, answers);
        RemoteCampusDirectoryService service(h.options());
        const auto organizations = awaitTask(service.loadOrganizations());
        QCOMPARE(h.gateway.requestCount(Endpoint::DirectoryOrganizations), requests);
        // The shipped document: every category, organisations with contacts.
        QVERIFY(organizations.size() >= 8);
        QSet<CampusDirectoryCategory> categories;
        for (const CampusDirectoryOrganization &o : organizations)
            categories.insert(o.category);
        QCOMPARE(categories.size(), 3);
        // Comparing the full lists proves that nothing from the gateway's answer was mixed into
        // the fallback.
        QCOMPARE(organizations, parseCampusDirectoryOrganizations(QString::fromUtf8(builtInCampusDirectoryDocument())));
    }

    void organizationFailuresAreKept()
    {
        Harness h;
        h.gateway.dropConnections(Endpoint::DirectoryOrganizations, true);
        int reads = 0;
        // The reader returns an object where the list should be, so the fallback fails too, and it
        // counts how often it is asked.
        RemoteCampusDirectoryService service(h.options([&reads] {
            ++reads;
            return QByteArray("{\"organizations\":{}}");
        }));
        // The second pass must report the same error from the kept failure, without reading the
        // document or calling the gateway again.
        for (int i = 0; i < 2; ++i) {
            try {
                awaitTask(service.loadOrganizations());
                QFAIL("the broken shipped document must fail");
            } catch (const CampusDirectoryException &error) {
                QCOMPARE(error.message(), QStringLiteral("政教目录缺少机构列表。"));
            }
        }
        QCOMPARE(reads, 1);
        // Three attempts have two waits between them. A second round of requests would have added
        // another 300 and 900.
        QCOMPARE(h.delays, (QList<int>{300, 900}));
        try {
            parseCampusDirectoryOrganizations(QStringLiteral("[]"));
            QFAIL("an array is no document");
        } catch (const CampusDirectoryException &error) {
            QCOMPARE(error.message(), QStringLiteral("政教目录格式无效。"));
        }
    }

    void teacherSearchRequests()
    {
        Harness h;
        // Both teachers share the unit 工学院, so only the name query can narrow the total to 1.
        h.gateway.directoryTeachers() = {{QStringLiteral("C++ 王"), {}, QStringLiteral("w@x"), {}, {QStringLiteral("工学院")}, {}, QStringLiteral("exact")},
                                         {QStringLiteral("李"), {}, QStringLiteral("l@x"), {}, {QStringLiteral("工学院")}, {}, {}}};
        RemoteCampusDirectoryService service(h.options());
        const OfficialTeacherPage page = awaitTask(service.loadTeachers(60, QStringLiteral("  C++ 王 "), QStringLiteral(" 工学院 ")));
        QCOMPARE(page.total, 1);
        QCOMPARE(page.items.value(0).name, QStringLiteral("C++ 王"));
        QVERIFY(page.items.value(0).isExactMatch());
        const QUrlQuery sent(h.web.requests().constLast().url);
        // FullyDecoded undoes the percent-encoding for the comparison. QUrlQuery does not turn a
        // plus sign into a space, so "C++" is compared as it was sent.
        QCOMPARE(sent.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded), QStringLiteral("C++ 王"));
        QCOMPARE(sent.queryItemValue(QStringLiteral("unit"), QUrl::FullyDecoded), QStringLiteral("工学院"));
        QCOMPARE(sent.queryItemValue(QStringLiteral("offset")), QStringLiteral("0"));
        QCOMPARE(sent.queryItemValue(QStringLiteral("limit")), QStringLiteral("60"));

        awaitTask(service.loadTeachers(1, QStringLiteral("  "), {}, 1));
        const QUrlQuery bare(h.web.requests().constLast().url);
        // A blank query and an empty unit are left out altogether, so just offset and limit
        // remain.
        QCOMPARE(bare.queryItems().size(), 2);
        QCOMPARE(bare.queryItemValue(QStringLiteral("offset")), QStringLiteral("1"));

        // Both values sit on their upper limit and are accepted: 100 teachers per page and 80
        // characters of query.
        awaitTask(service.loadTeachers(100, QString(80, u'a')));
        QCOMPARE(h.gateway.requestCount(Endpoint::DirectoryTeachers), 3);
        // One step outside each bound: limit 0 and 101, a query of 81 characters, offset -1. The
        // first entry names std::tuple and qint64 because the element type of the list is deduced
        // from it.
        for (const auto &refused : {std::tuple{0, QString(), qint64(0)}, {101, QString(), 0}, {10, QString(81, u'a'), 0},
                                    {10, QString(), -1}}) {
            QCOMPARE(failureOf(service.loadTeachers(std::get<0>(refused), std::get<1>(refused), {}, std::get<2>(refused))),
                     QStringLiteral("师资目录请求参数无效。"));
        }
        QCOMPARE(failureOf(service.loadTeachers(10, {}, QString(161, u'u'))), QStringLiteral("师资目录请求参数无效。"));
        // The count is still 3, so invalid arguments are refused before a request goes out.
        QCOMPARE(h.gateway.requestCount(Endpoint::DirectoryTeachers), 3);
    }

    void teacherSearchFailures()
    {
        Harness h;
        RemoteCampusDirectoryService service(h.options());
        // The answers are used up in order across the calls below: the first call takes the three
        // 503s, and each later one takes a single answer.
        h.gateway.script(Endpoint::DirectoryTeachers,
                         {Scripted::httpStatus(503), Scripted::httpStatus(503), Scripted::httpStatus(503),
                          Scripted::httpStatus(404), Scripted::httpStatus(200, "[1]"), Scripted::httpStatus(200, "{")});
        QCOMPARE(failureOf(service.loadTeachers(10, QStringLiteral("x"))), QStringLiteral("师资目录暂时不可用（HTTP 503）。"));
        QCOMPARE(h.delays, (QList<int>{300, 900}));
        QCOMPARE(failureOf(service.loadTeachers(10)), QStringLiteral("师资目录暂时不可用（HTTP 404）。"));
        QCOMPARE(h.gateway.requestCount(Endpoint::DirectoryTeachers), 4);
        // "[1]" is valid JSON but not an object, so it gives a directory error; the truncated "{"
        // that follows surfaces as a FormatError instead.
        QCOMPARE(failureOf(service.loadTeachers(10)), QStringLiteral("师资目录响应格式无效。"));
        QVERIFY(failureOf(service.loadTeachers(10)).startsWith(QStringLiteral("format: ")));

        h.gateway.dropConnections(Endpoint::DirectoryTeachers, true);
        QCOMPARE(failureOf(service.loadTeachers(10)), QStringLiteral("师资目录网络连接不稳定，请稍后重试。"));
        service.dispose();
        // The connection works again here, so the repeated network message can only come from the
        // disposed service.
        h.gateway.dropConnections(Endpoint::DirectoryTeachers, false);
        QCOMPARE(failureOf(service.loadTeachers(10)), QStringLiteral("师资目录网络连接不稳定，请稍后重试。"));
    }

    void bodiesInTheirCharset()
    {
        Harness h;
        RemoteCampusDirectoryService service(h.options());
        // The byte E9 is é in Latin-1 and is not valid UTF-8 on its own. As the content type names
        // no charset, the name comes out right only if the body is decoded as Latin-1.
        h.web.on(h.gateway.origin() + QStringLiteral("/v1/directory/public/teachers"),
                 FakeWeb::reply(200, {{"Content-Type", "text/plain"}}, "{\"items\":[{\"name\":\"\xE9\"}],\"total\":1}"));
        QCOMPARE(awaitTask(service.loadTeachers(10)).items.value(0).name, QStringLiteral("é"));
    }
};

// The guiless main creates a QCoreApplication, which gives the awaited tasks an event loop without
// needing a display. The moc include after it is required because the Q_OBJECT class is defined in
// a source file.
QTEST_GUILESS_MAIN(TstCampusDirectory)
#include "tst_campus_directory.moc"
