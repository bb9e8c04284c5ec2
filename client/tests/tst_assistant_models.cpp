/*
 * Checks the JSON readers and writers of the assistant's models against fixed texts: valid and
 * faulty input goes into the fromJson functions, and toJson output is compared with complete
 * golden strings. Fixtures start as single-quoted fragments, small builders complete them with a
 * valid base, and json() turns them into a JsonValue for the reader under test. Fault tables pair
 * each input with the exact message expected, where an empty message means the read must succeed.
 * Because messages and golden texts are compared in full, a change in wording, member order or
 * number format fails here. The tests share constants but no mutable state, so no test depends on
 * another having run.
 */
#include "core/format_error.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "assistant/models/assistant_models.h"

#include <QTest>

#include <stdexcept>

using namespace velmira;

// The thinking-mode table has a column of this list type, and Qt Test passes column values through
// the meta-type system, which has to know the type.
Q_DECLARE_METATYPE(QList<velmira::AssistantThinkingMode>)

namespace {

// Fixtures are written with single quotes to stay readable; none of them
// holds an apostrophe of its own.
QString dq(QString text)
{
    // The parameter is taken by value because QString::replace edits in place; the caller's text
    // stays as it was. The swap is blind, so a quote inside a JSON string has to be written as a
    // backslash followed by an apostrophe to come out as an escaped quote.
    return text.replace(QLatin1Char('\''), QLatin1Char('"'));
}

// Parses a single-quoted fixture. A fixture that is not valid JSON is a mistake in the test
// itself, so it ends the whole run through qFatal and cannot be mistaken for a fault the reader
// reported.
JsonValue json(const QString &singleQuoted)
{
    QString error;
    // The converted text is a temporary that lives until the end of this statement, so the view
    // over it is good for the parse call and no longer.
    const auto parsed = JsonValue::parse(QStringView(dq(singleQuoted)), &error);
    if (!parsed)
        qFatal("bad fixture: %s", qPrintable(error + QStringLiteral(": ") + singleQuoted));
    return *parsed;
}

// The message of the FormatError the call throws, or the empty text when it
// succeeds.
template <typename F>
QString failureOf(F &&call)
{
    // Just FormatError is caught. Another exception type passes through and fails the test, so a
    // reader that throws the wrong kind of error does not count as reporting a fault.
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

// The parse result is dereferenced without a check, so the argument must be a valid ISO 8601 time
// in plain Latin-1 text. Use it for expected values, not for input that may fail.
Instant at(const char *iso)
{
    return *Instant::parseIso8601(QString::fromLatin1(iso));
}

// The text faults are split by whether the member is required. A required text that is absent,
// blank or of another type gives the first message; an optional text of the wrong type, such as a
// number for target_id, gives the second.
const QString kMissingText = QStringLiteral("Pirra服务响应缺少必要文本字段。");
const QString kBadText = QStringLiteral("Pirra服务响应文本字段格式无效。");
const QString kBadNumber = QStringLiteral("Pirra服务响应数字字段格式无效。");
const QString kBadBool = QStringLiteral("Pirra服务响应布尔字段格式无效。");
const QString kBadTime = QStringLiteral("Pirra服务响应时间字段格式无效。");
// Separate from the general time fault because notification_at is checked for a zone before its
// date is read; the reminder rows below depend on that order.
const QString kNoZone = QStringLiteral("Pirra服务响应时间字段缺少时区。");
const QString kBadObject = QStringLiteral("Pirra服务响应格式无效。");
const QString kBadList = QStringLiteral("Pirra服务响应列表格式无效。");
const QString kBadQuizAnswer = QStringLiteral("Pirra测验答案格式无效。");
const QString kBadSuggestion = QStringLiteral("Pirra建议选项格式无效。");
const QString kDuplicateSuggestion = QStringLiteral("Pirra建议选项包含重复内容。");
const QString kBadMemory = QStringLiteral("Pirra记忆建议格式无效。");
const QString kBadToolCall = QStringLiteral("Pirra工具调用格式无效。");
const QString kBadToolRequest = QStringLiteral("Pirra Agent 工具请求格式无效。");
const QString kBadCompletion = QStringLiteral("Pirra Agent 完成结果格式无效。");
// Capabilities have their own messages for the bounded agent numbers and for lists. Their other
// members, such as agent_protocol_version, model and available, still use the general messages
// above.
const QString kBadCapabilityNumber = QStringLiteral("Pirra服务能力数字字段格式无效。");
const QString kBadCapabilityList = QStringLiteral("Pirra服务能力列表格式无效。");

// A minimal valid action; rows append their members.
const QString kAction = QStringLiteral("{'type':'open_page','title':'T','requires_confirmation':false");

// The base text is left without its closing brace so members can follow. The argument must not be
// empty, or a trailing comma would make the fixture invalid; the bare action is written as kAction
// plus a brace instead. A member that repeats one of the base, such as title, replaces it.
QString actionWith(const QString &members)
{
    return kAction + QStringLiteral(",") + members + QStringLiteral("}");
}

// A fragment without outer braces or commas at its ends, so each builder has to place the commas
// around it. The 90 remaining tokens are checked again in the chat and agent turn tests.
const QString kUsageQuota = QStringLiteral(
    "'usage':{'input_tokens':1,'output_tokens':2,'total_tokens':3},"
    "'quota':{'period_start':'2025-03-01T00:00:00Z','period_end':'2025-04-01T00:00:00Z',"
    "'credit_balance_tokens':0,'used_tokens':10,'reserved_tokens':0,'remaining_tokens':90}");

// Builds a complete chat reply with an empty action list. Rows that need actions repeat the
// member, and the later one takes effect. Empty members are allowed here: the comma is added only
// when something follows it.
QString chatWith(const QString &members)
{
    QString text = QStringLiteral("{'request_id':'r1','answer':'好的','actions':[],") + kUsageQuota;
    if (!members.isEmpty())
        text += QStringLiteral(",") + members;
    return text + QStringLiteral("}");
}

const QString kToolCall = QStringLiteral("{'call_id':'c1','name':'get_deadlines','arguments':{}}");

// Joins copies of one call, so all of them carry the call id c1. The row with four calls is
// expected to pass, which means repeated ids within a turn are not a fault.
QString toolCalls(int count)
{
    QStringList calls;
    for (int i = 0; i < count; ++i)
        calls.append(kToolCall);
    return calls.join(QLatin1Char(','));
}

// Rows may repeat a member of the base ("round"); the later one wins.
QString turnWith(const QString &members)
{
    // The comma before the members is unconditional, so at least one member must be given. Status,
    // tool calls and the continuation token are left out of the base because the rows vary them.
    return QStringLiteral("{'request_id':'r1','conversation_id':'c','round':1,") + kUsageQuota + QStringLiteral(",")
        + members + QStringLiteral("}");
}

// Holds the members that the reader requires and none of the agent limits, so a reply built from
// empty members shows the defaults.
QString capabilitiesWith(const QString &members)
{
    QString text = QStringLiteral(
        "{'available':true,'context_sources':['deadlines'],'actions':['open_page'],"
        "'stores_conversation_content':false,'purchase_api_available':false");
    if (!members.isEmpty())
        text += QStringLiteral(",") + members;
    return text + QStringLiteral("}");
}

QString suggestion(const char *label, const char *message, const char *kind)
{
    // The three values go into a single arg call, which fills all places in one pass; a percent
    // sign inside a label or message is therefore not taken for a further place. They are read as
    // UTF-8 because the labels hold Chinese text.
    return QStringLiteral("{'label':'%1','message':'%2','kind':'%3'}")
        .arg(QString::fromUtf8(label), QString::fromUtf8(message), QString::fromUtf8(kind));
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table first,
// and the slot with the same name without that ending then runs once per row, so the two names
// must be changed together.
class TstAssistantModels : public QObject {
    Q_OBJECT

private slots:
    // Actions ---------------------------------------------------------------

    void actionReaderFaults_data()
    {
        // Column names and types must match the QFETCH lines of the test. Plain string literals
        // streamed into a row are stored as QString, which is why rows can mix them with QString
        // values.
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");

        // Both texts are too long by the limits the reader keeps. The name is later wrapped in
        // three blanks, giving 164 characters as sent and 161 once trimmed, so trimming does not
        // rescue it.
        const QString longName = QString(161, QLatin1Char('f'));
        const QString longValue = QString(4001, QLatin1Char('v'));

        // A title that is blank, absent or not text gives the same message, so the reader must
        // judge a required text after discounting blanks and without converting numbers.
        QTest::newRow("blank title") << "{'type':'open_page','title':'  ','requires_confirmation':false}" << kMissingText;
        QTest::newRow("missing title") << "{'type':'open_page','requires_confirmation':false}" << kMissingText;
        QTest::newRow("title not text") << "{'type':'open_page','title':5,'requires_confirmation':false}" << kMissingText;
        // The flag must be a real JSON boolean. The text 'true' is refused, so an action cannot
        // lose or gain its confirmation step through a loose conversion.
        QTest::newRow("missing confirmation") << "{'type':'open_page','title':'T'}" << kBadBool;
        QTest::newRow("confirmation as text") << "{'type':'open_page','title':'T','requires_confirmation':'true'}" << kBadBool;
        // The offending value is repeated in the message. An absent type is shown as null, and
        // names are matched exactly, so the camel-case spelling of a known type is just as unknown
        // as a misspelt one.
        QTest::newRow("unknown type") << "{'type':'open_pages','title':'T','requires_confirmation':false}"
                                      << QStringLiteral("不支持的Pirra动作：open_pages");
        QTest::newRow("missing type") << "{'title':'T','requires_confirmation':false}"
                                      << QStringLiteral("不支持的Pirra动作：null");
        QTest::newRow("camel-case type") << "{'type':'openPage','title':'T','requires_confirmation':false}"
                                         << QStringLiteral("不支持的Pirra动作：openPage");
        // A scope belongs to the batch download alone; on another kind it is a fault of its own,
        // checked separately from whether the scope name is known. A null scope counts as absent
        // and is accepted on other kinds.
        QTest::newRow("scope on another kind")
            << "{'type':'open_course','title':'T','requires_confirmation':false,'course_file_scope':'media'}"
            << QStringLiteral("Pirra课程文件动作范围无效。");
        QTest::newRow("unknown scope")
            << "{'type':'batch_download_course_files','title':'T','requires_confirmation':true,'course_file_scope':'pdf'}"
            << QStringLiteral("不支持的课程文件范围：pdf");
        // The lowest accepted value depends on the member. 0 is refused for mail_uid and
        // ta_end_minutes, yet accepted for ta_start_minutes and for the expected revisions, where
        // -1 is the refused case.
        QTest::newRow("mail uid 0") << actionWith("'mail_uid':0") << kBadNumber;
        QTest::newRow("mail uid as text") << actionWith("'mail_uid':'5'") << kBadNumber;
        QTest::newRow("uid validity negative") << actionWith("'mailbox_uid_validity':-1") << kBadNumber;
        QTest::newRow("end minutes 0") << actionWith("'ta_end_minutes':0") << kBadNumber;
        // The spelling of the number counts, not its value: 3.0 and 1e1 equal whole numbers and
        // are still refused. The parser therefore has to keep integers apart from numbers written
        // with a fraction or exponent.
        QTest::newRow("weekday with fraction") << actionWith("'ta_weekday':3.0") << kBadNumber;
        QTest::newRow("attempt id with exponent") << actionWith("'quiz_attempt_id':1e1") << kBadNumber;
        QTest::newRow("revision negative") << actionWith("'ta_expected_entry_revision':-1") << kBadNumber;
        QTest::newRow("target id not text") << actionWith("'target_id':5") << kBadText;
        QTest::newRow("folder not text") << actionWith("'mail_folder':['inbox']") << kBadText;
        // A time has to be text that holds a real date. Seconds since an epoch are refused as a
        // type fault, with the same message as unreadable text.
        QTest::newRow("expiry not a date") << actionWith("'expires_at':'tomorrow'") << kBadTime;
        QTest::newRow("expiry as number") << actionWith("'expires_at':1700000000") << kBadTime;
        // 30 February must fail and must not roll over into March, since that would move the
        // action to another week unnoticed.
        QTest::newRow("week start impossible date") << actionWith("'ta_week_start':'2025-02-30'") << kBadTime;
        // A reminder must name its zone as an upper-case Z or as an offset with a colon, such as
        // +08:00. Without that rule the same text would mean different moments on different
        // machines.
        QTest::newRow("reminder without zone") << actionWith("'notification_at':'2025-03-01T08:00:00'") << kNoZone;
        QTest::newRow("reminder offset without colon") << actionWith("'notification_at':'2025-03-01T08:00:00+0800'") << kNoZone;
        QTest::newRow("reminder lower-case z") << actionWith("'notification_at':'2025-03-01T08:00:00z'") << kNoZone;
        QTest::newRow("reminder as number") << actionWith("'notification_at':5") << kNoZone;
        // Shows the order of the two checks: the text ends in Z, so it passes the zone check and
        // then fails as a date. A value with no zone never gets as far as the date fault.
        QTest::newRow("reminder zone but no date") << actionWith("'notification_at':'soon Z'") << kBadTime;
        // Faults are told apart by level: the member that is not a list, an entry that is not an
        // object, and then the fields inside an entry.
        QTest::newRow("responses as object") << actionWith("'quiz_responses':{}") << kBadList;
        QTest::newRow("responses holding a number") << actionWith("'quiz_responses':[3]") << kBadObject;
        // Slots run from 1 to 10000, so 0 and 10001 fall just outside; 10000 itself is accepted in
        // actionReaderAcceptsWhatItMay. A slot of the wrong type is a number fault and not an
        // answer fault.
        QTest::newRow("response slot 0") << actionWith("'quiz_responses':[{'slot':0,'field_name':'q','value':'v'}]")
                                         << kBadQuizAnswer;
        QTest::newRow("response slot 10001")
            << actionWith("'quiz_responses':[{'slot':10001,'field_name':'q','value':'v'}]") << kBadQuizAnswer;
        QTest::newRow("response slot as text")
            << actionWith("'quiz_responses':[{'slot':'1','field_name':'q','value':'v'}]") << kBadNumber;
        QTest::newRow("response field name 161")
            << actionWith(QStringLiteral("'quiz_responses':[{'slot':1,'field_name':'  %1 ','value':'v'}]").arg(longName))
            << kBadQuizAnswer;
        QTest::newRow("response value 4001")
            << actionWith(QStringLiteral("'quiz_responses':[{'slot':1,'field_name':'q','value':'%1'}]").arg(longValue))
            << kBadQuizAnswer;
        // Blanks around an answer are kept, but an answer made of nothing else counts as missing.
        QTest::newRow("response blank value")
            << actionWith("'quiz_responses':[{'slot':1,'field_name':'q','value':'   '}]") << kMissingText;
        // The first fault in reading order wins.
        QTest::newRow("type before title") << "{'type':'nope','requires_confirmation':false}"
                                           << QStringLiteral("不支持的Pirra动作：nope");
        // Both the title and the mail uid are wrong here; the title's message must win.
        QTest::newRow("title before numbers") << "{'type':'open_page','title':'','requires_confirmation':false,'mail_uid':0}"
                                              << kMissingText;
        // The bad number stands first in the JSON, yet the bad text is reported. The order is
        // therefore the reader's own, with optional texts before numbers, and does not follow the
        // order of members in the input.
        QTest::newRow("texts before numbers") << actionWith("'mail_uid':0,'session_owner':1") << kBadText;
    }

    void actionReaderFaults()
    {
        QFETCH(QString, input);
        QFETCH(QString, message);
        // Parsing happens outside the lambda, so a message caught by failureOf can only come from
        // the reader.
        const JsonValue object = json(input);
        QCOMPARE(failureOf([&] { AssistantAction::fromJson(object); }), message);
    }

    void actionReaderAcceptsWhatItMay()
    {
        // The title here replaces the one in kAction. An empty expires_at and null members all
        // stand for absent, and an unknown member is ignored, so a newer server can add fields
        // without breaking the client.
        const AssistantAction a = AssistantAction::fromJson(json(actionWith(
            "'title':'  复习 ','ta_start_minutes':0,'expires_at':'','course_file_scope':null,'mail_uid':null,"
            "'unknown_member':{'x':1},'notification_at':'2025-03-01T08:00:00+08:00','quiz_responses':null")));
        // A title is checked for blanks but not trimmed, so its spaces survive.
        QCOMPARE(a.title, QStringLiteral("  复习 "));
        // Zero must stay distinct from absent, which is why the comparison is with an optional
        // that holds 0 and not with a plain number.
        QCOMPARE(a.taStartMinutes, std::optional<qint64>(0));
        QVERIFY(!a.expiresAt);
        QVERIFY(!a.courseFileScope);
        QVERIFY(!a.mailUid);
        // The offset is applied on reading: 08:00 at +08:00 is 00:00 UTC. The writer then uses UTC
        // with three decimals, so the original offset is not kept.
        QCOMPARE(a.notificationAt, std::optional<Instant>(at("2025-03-01T00:00:00Z")));
        QVERIFY(a.quizResponses.isEmpty());
        QVERIFY(a.toJson().contains(QStringLiteral("\"notification_at\":\"2025-03-01T00:00:00.000Z\"")));

        // The same clock reading with Z stays at 08:00 UTC, eight hours later than the case above.
        const AssistantAction z = AssistantAction::fromJson(json(actionWith("'notification_at':'2025-03-01T08:00:00Z'")));
        QCOMPARE(z.notificationAt, std::optional<Instant>(at("2025-03-01T08:00:00Z")));

        // Uses the highest accepted slot. The field name is trimmed while the value is kept
        // exactly, because blanks can be part of an answer.
        const AssistantAction quiz = AssistantAction::fromJson(json(actionWith(
            "'quiz_responses':[{'slot':10000,'field_name':'  q1:1_answer  ','value':'  B  '}]")));
        QCOMPARE(quiz.quizResponses.size(), 1);
        QCOMPARE(quiz.quizResponses[0].fieldName, QStringLiteral("q1:1_answer"));
        QCOMPARE(quiz.quizResponses[0].value, QStringLiteral("  B  "));
    }

    void batchDownloadScopeDefaultsToAll()
    {
        // Absent, empty and null scopes must all read as the scope for all files. Each variant
        // brings its own leading comma, so the first can be empty and still leave valid JSON. The
        // default is also written out, so the receiver sees an explicit choice.
        for (const char *scope : {"", ",'course_file_scope':''", ",'course_file_scope':null"}) {
            const AssistantAction a = AssistantAction::fromJson(json(
                QStringLiteral("{'type':'batch_download_course_files','title':'T','requires_confirmation':true%1}")
                    .arg(QLatin1String(scope))));
            QCOMPARE(a.courseFileScope, std::optional<AssistantCourseFileScope>(AssistantCourseFileScope::all));
            QVERIFY(a.toJson().contains(QStringLiteral("\"course_file_scope\":\"all\"")));
        }
        const AssistantAction pdf = AssistantAction::fromJson(json(
            "{'type':'batch_download_course_files','title':'T','requires_confirmation':true,"
            "'course_file_scope':'presentations_and_pdf'}"));
        QCOMPARE(pdf.courseFileScope,
                 std::optional<AssistantCourseFileScope>(AssistantCourseFileScope::presentationsAndPdf));
    }

    void everyActionTypeReadsByItsWireName()
    {
        // The position of each name is the numeric value of its enumerator; open_page, for
        // instance, stands at index 2. A new action type needs its name at the matching place in
        // this list, not merely somewhere in it.
        const QStringList names = {
            "compose_email", "submit_assignment", "open_page", "open_assignment", "open_course", "open_mail",
            "show_campus_place", "prepare_course_pack", "download_attachment", "batch_download_course_files",
            "upload_assignment_file", "start_quiz_attempt", "save_quiz_answers", "submit_quiz_attempt",
            "delete_mail", "restore_mail", "open_app_tab", "open_official_system", "open_ta_course_manager",
            "add_ta_course", "update_ta_course", "delete_ta_course", "schedule_notification"};
        // Makes an enumerator added without a name here fail at once, provided the count constant
        // is kept up to date with the enum.
        QCOMPARE(names.size(), kAssistantActionTypeCount);
        for (int i = 0; i < names.size(); ++i) {
            // Reading and writing are checked against the same list in both directions, so two
            // tables that drift apart cannot agree with each other by accident.
            QCOMPARE(int(parseAssistantActionType(JsonValue(names[i]))), i);
            QCOMPARE(assistantActionTypeWireName(AssistantActionType(i)), names[i]);
        }
    }

    void freshlyReadActionWritesEveryTextAndNoAbsentNumber()
    {
        // Shows which members may be missing from written output. Texts appear even when empty, as
        // do the scope and the list of quiz responses, while unset numbers and times are left out
        // altogether.
        const AssistantAction a = AssistantAction::fromJson(json(kAction + QStringLiteral("}")));
        QCOMPARE(a.toJson(),
                 dq("{'type':'open_page','title':'T','requires_confirmation':false,'target_id':'','url':'',"
                    "'recipient':'','subject':'','body':'','place_query':'','action_id':'','session_owner':'',"
                    "'target_identity':'','mail_folder':'','mail_part_id':'','attachment_name':'',"
                    "'course_file_scope':'','ta_title':'','ta_location':'','ta_repeat_type':'',"
                    "'notification_title':'','notification_body':'','quiz_responses':[]}"));
    }

    void fullActionGoldenBytesAndRoundTrip()
    {
        // Sets nearly every field so the golden text covers them. The scope stays unset because
        // the reader refuses one on this kind of action, and the written text has to be readable
        // again at the end.
        AssistantAction a;
        a.type = AssistantActionType::saveQuizAnswers;
        a.title = QStringLiteral("保存答案");
        a.requiresConfirmation = true;
        a.targetId = QStringLiteral("1001");
        a.url = QStringLiteral("https://quorel.zuvi.edu/mod/quiz/view.php?id=5");
        a.recipient = QStringLiteral("t@zuvi.edu");
        a.subject = QStringLiteral("Re: 作业");
        // Gathers the characters that JSON must escape: a line break, quotes, a tab and a
        // backslash.
        a.body = QStringLiteral("第一行\n\"引用\"\t\\");
        a.placeQuery = QStringLiteral("图书馆");
        a.actionId = QStringLiteral("a1");
        a.sessionOwner = QStringLiteral("stu01");
        a.targetIdentity = QString(64, QLatin1Char('a'));
        // The five extra microseconds need six decimals, giving 08:20:00.000005Z. Times on a whole
        // millisecond are written with three, as in 12:00:00.000Z.
        a.expiresAt = at("2025-03-01T08:20:00Z").plusMicros(5);
        a.mailUid = 12;
        a.mailFolder = QStringLiteral("inbox");
        a.mailboxUidValidity = 99;
        a.mailPartId = QStringLiteral("2");
        a.attachmentName = QStringLiteral("a.pdf");
        a.taTitle = QStringLiteral("答疑");
        a.taLocation = QStringLiteral("B2");
        a.taWeekday = 3;
        // A start of 0 and an entry revision of 0 are set values. They must appear in the output;
        // a writer that skips zeros would lose them.
        a.taStartMinutes = 0;
        a.taEndMinutes = 600;
        a.taRepeatType = QStringLiteral("singleWeek");
        // 16:00 UTC on 2 March is midnight on Monday 3 March at +08:00, so a week start can carry
        // the previous day's date when written in UTC.
        a.taWeekStart = at("2025-03-02T16:00:00Z");
        a.taExpectedEntryRevision = 0;
        a.taExpectedCollectionRevision = 5;
        a.notificationTitle = QStringLiteral("提醒");
        a.notificationBody = QStringLiteral("交作业");
        a.notificationAt = at("2025-03-01T12:00:00Z");
        a.quizAttemptId = 8;
        a.quizResponses = {AssistantQuizResponse{1, QStringLiteral("q1:1_answer"), QStringLiteral(" 4 ")},
                           AssistantQuizResponse{2, QStringLiteral("q2:1_answer"), QStringLiteral("B")}};

        // There are two layers of escaping. In the source, two backslashes and an apostrophe give
        // one backslash and an apostrophe, which dq turns into an escaped quote. The four
        // backslashes at the end of the body give two, which is one escaped backslash, and the
        // apostrophe after them closes the string.
        const QString expected = dq(
            "{'type':'save_quiz_answers','title':'保存答案','requires_confirmation':true,'target_id':'1001',"
            "'url':'https://quorel.zuvi.edu/mod/quiz/view.php?id=5','recipient':'t@zuvi.edu','subject':'Re: 作业',"
            "'body':'第一行\\n\\'引用\\'\\t\\\\','place_query':'图书馆','action_id':'a1','session_owner':'stu01',"
            "'target_identity':'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',"
            "'expires_at':'2025-03-01T08:20:00.000005Z','mail_uid':12,'mail_folder':'inbox',"
            "'mailbox_uid_validity':99,'mail_part_id':'2','attachment_name':'a.pdf','course_file_scope':'',"
            "'ta_title':'答疑','ta_location':'B2','ta_weekday':3,'ta_start_minutes':0,'ta_end_minutes':600,"
            "'ta_repeat_type':'singleWeek','ta_week_start':'2025-03-02T16:00:00.000Z',"
            "'ta_expected_entry_revision':0,'ta_expected_collection_revision':5,'notification_title':'提醒',"
            "'notification_body':'交作业','notification_at':'2025-03-01T12:00:00.000Z','quiz_attempt_id':8,"
            "'quiz_responses':[{'slot':1,'field_name':'q1:1_answer','value':' 4 '},"
            "{'slot':2,'field_name':'q2:1_answer','value':'B'}]}");
        QCOMPARE(a.toJson(), expected);

        // Local attachments are never written, so they do not come back.
        AssistantAction withFiles = a;
        withFiles.localAttachments = {AssistantInputAttachment{QStringLiteral("a.pdf"), QStringLiteral("application/pdf"),
                                                               {}, {}, {}, QStringLiteral("/tmp/a.pdf"), 3}};
        QCOMPARE(withFiles.toJson(), expected);
        // The result is compared with a and not with withFiles, since the attachments are lost on
        // the way. The view covers a temporary string, which lives until the comparison's
        // statement ends.
        QCOMPARE(AssistantAction::fromJson(*JsonValue::parse(QStringView(withFiles.toJson()))), a);
    }

    void quizResponseRoundTrip()
    {
        // Blanks inside and around the value must survive both directions, since the reader trims
        // the field name but not the value.
        const AssistantQuizResponse r{7, QStringLiteral("q7:1_answer"), QStringLiteral("  含空格 ")};
        QCOMPARE(r.toJson(), dq("{'slot':7,'field_name':'q7:1_answer','value':'  含空格 '}"));
        QCOMPARE(AssistantQuizResponse::fromJson(*JsonValue::parse(QStringView(r.toJson()))), r);
    }

    void copyWithReplacesOnlyWhatIsGiven()
    {
        // The base comes from the reader, so the fields not named in the copies below hold what a
        // reply would leave in them.
        AssistantAction a = AssistantAction::fromJson(json(actionWith("'target_id':'42'")));
        const QList<AssistantInputAttachment> files = {
            AssistantInputAttachment{QStringLiteral("a.pdf"), QStringLiteral("application/pdf"), {}, {}, {},
                                     QStringLiteral("/tmp/a.pdf"), 3}};
        // Fields are given by name and the rest keep their old values. Designated initializers
        // must follow the order in which the fields are declared, so reordering the patch type
        // breaks calls like this one.
        const AssistantAction bound = a.copyWith({.sessionOwner = QStringLiteral("stu01"),
                                                  .expiresAt = at("2025-03-01T08:20:00Z"),
                                                  .taExpectedCollectionRevision = 4,
                                                  .localAttachments = files});
        // A second copy with a different field shows that changes add up: the owner, expiry,
        // revision and files from the first copy must still be there. A field given as an empty
        // text is replaced too, so the patch has to tell "empty" from "not given".
        const AssistantAction identified = bound.copyWith({.targetIdentity = QStringLiteral("abc")});
        QCOMPARE(identified.targetIdentity, QStringLiteral("abc"));
        QCOMPARE(identified.sessionOwner, QStringLiteral("stu01"));
        QCOMPARE(identified.expiresAt, std::optional<Instant>(at("2025-03-01T08:20:00Z")));
        QCOMPARE(identified.taExpectedCollectionRevision, std::optional<qint64>(4));
        QCOMPARE(identified.localAttachments, files);
        QCOMPARE(identified.targetId, QStringLiteral("42"));
        // The target id may be emptied (adding a TA course binds to the whole list).
        QCOMPARE(identified.copyWith({.targetId = QString()}).targetId, QString());
        QCOMPARE(a.sessionOwner, QString()); // the original is untouched
    }

    // Context payload -------------------------------------------------------

    void payloadWithoutSourcesGolden()
    {
        // Shows the least that is sent. These lists are written even when empty, while single
        // sections such as the term, the selected mail or the location are left out when unset.
        const AssistantContextPayload empty;
        QCOMPARE(empty.toJson(),
                 dq("{'version':'3','sources':[],'courses':[],'term_courses':[],'deadlines':[],'schedule':[],"
                    "'mail_summaries':[],'school_activities':[],'ta_courses':[]}"));
    }

    void fullPayloadGolden()
    {
        const Instant t0 = at("2025-03-01T00:00:00Z");
        AssistantContextPayload p;
        // The order given here is the order written, independent of the enum. That makes it part
        // of the golden text.
        p.sources = {AssistantContextSource::termCourses, AssistantContextSource::taCourses,
                     AssistantContextSource::courses};
        QVERIFY(!p.sources.insert(AssistantContextSource::termCourses)); // kept once, in its first place
        // A new source goes to the end, so current_location is the last entry of the written list.
        p.sources.insert(AssistantContextSource::currentLocation);

        p.academicProfile = AssistantAcademicProfileContext{"CS", QStringLiteral("计算机科学"), "2"};
        // The courses list can mix plain course entries with term course entries. The term kind
        // adds its next lesson: 3600 seconds after t0 is 01:00 UTC. Its id is never set and is
        // written as an empty text.
        AssistantTermCourseContext physics;
        physics.name = QStringLiteral("Physics");
        physics.nextStartsAt = t0.plusSeconds(3600);
        physics.nextRoom = QStringLiteral("A101");
        p.courses = {AssistantCourseContext{"42", QStringLiteral("Linear Algebra"), {QStringLiteral("张老师")}}, physics};
        p.term = AssistantTermContext{QStringLiteral("2025春"), t0};
        // With no next lesson, next_starts_at is left out but next_room is still written as an
        // empty text.
        AssistantTermCourseContext history;
        history.name = QStringLiteral("History");
        history.teachers = {QStringLiteral("李")};
        p.termCourses = {history};

        // The catalogue is built from the inside out, file to module to section to course, because
        // each level takes the finished one below it by position.
        AssistantQuorelFileContext slides{"w1.pptx", "application/vnd.ms-powerpoint", 2048, t0, QStringLiteral("王")};
        AssistantQuorelModuleContext module{"55", "Slides", "resource", {slides}};
        AssistantQuorelSectionContext section{"7", "Week 1", {module}};
        // Arguments go by position, so their order must match the declared fields. The empty time
        // after t0 leaves no member in the output.
        AssistantQuorelCourseContext course{"42", "Linear Algebra", "LA", "Science", t0, std::nullopt,
                                            {QStringLiteral("张老师")}, {section}, false};
        // Here complete is true although one course failed and none was omitted. The writer passes
        // these values on as they are and does not derive one from another.
        p.quorelCourseCatalog = AssistantQuorelCourseCatalogContext{{course}, true, 0, 1, false};

        // Support for file submission is the one flag not set, and the golden text expects it as
        // false: plain flags are written even at their default.
        AssistantQuorelActivityContext activity;
        activity.itemId = "1001";
        activity.courseId = "42";
        activity.courseModuleId = "55";
        activity.instanceId = "77";
        activity.activityType = "assign";
        activity.title = "Essay";
        activity.courseName = "LA";
        activity.summary = "Write";
        activity.submissionStatus = "new";
        activity.canEditSubmission = true;
        activity.supportsOnlineTextSubmission = true;
        activity.maxFileSubmissions = 3;
        activity.maxSubmissionSizeBytes = 1048576;
        // A file with no modification time loses that member, while its empty author is still
        // written.
        activity.files = {AssistantQuorelFileContext{"mine.pdf", "application/pdf", 10, std::nullopt, ""}};
        p.quorelActivity = activity;

        // The current value holds the option's value and not its label, so "1" stands for the
        // option labelled 4. A maximum length of 0 is written like any other number.
        AssistantQuizAnswerFieldContext field{"q1:1_answer", "choice", QStringLiteral("答案"), {"1"},
                                              {{"0", "3"}, {"1", "4"}}, 0, false};
        AssistantQuizQuestionContext question{1, "1", "multichoice", "2+2?", "todo", {field}};
        // The last argument sets truncated to true, unlike the catalogue above, so the golden
        // texts cover both values.
        p.quorelQuizAttempt = AssistantQuorelQuizAttemptContext{"1001", 5, 8, "inprogress", false, true, true, "",
                                                                {question}, true};

        // One microsecond past t0 checks that due times keep their full precision. The last two
        // ids are empty and still written.
        p.deadlines = {AssistantDeadlineContext{"1001", "Essay", "LA", "assign", t0.plusMicros(1), "42", "", ""}};
        // 5400 seconds is 90 minutes, so the end time is 01:30 UTC.
        p.schedule = {AssistantScheduleContext{"ta:x", QStringLiteral("TA：答疑"), "B2", t0, t0.plusSeconds(5400)}};

        // Semester and event days are QDate values, written as plain dates. They have no time or
        // zone, so converting to UTC cannot shift them by a day.
        AssistantAcademicCalendarContext calendar;
        calendar.semesterTitle = QStringLiteral("2024-2025学年第二学期");
        calendar.timezone = "Asia/Shanghai";
        calendar.appliesToSelectedSemester = true;
        calendar.semesterStartsOn = QDate(2025, 2, 17);
        calendar.lastClassDay = QDate(2025, 6, 13);
        // The first event has neither a reason nor a source weekday, and both members are left
        // out. An empty reason is treated differently from most empty texts in this payload, such
        // as a file's author or an exam remark, which are written.
        calendar.events = {
            AssistantAcademicCalendarEventContext{"holiday", QStringLiteral("清明节"), QDate(2025, 4, 4),
                                                  QDate(2025, 4, 6), "", std::nullopt},
            AssistantAcademicCalendarEventContext{"makeup_day", QStringLiteral("调休"), QDate(2025, 4, 27),
                                                  QDate(2025, 4, 27), QStringLiteral("劳动节调休"), 5}};
        calendar.documents = {AssistantAcademicCalendarDocumentContext{"academic_calendar", QStringLiteral("校历"),
                                                                       "https://www.zuvi.edu/cal.pdf"}};
        p.academicCalendar = calendar;

        p.examTimetable = AssistantExamTimetableContext{
            "2025-1", QStringLiteral("2025春"), "available",
            {AssistantExamTimetableEntryContext{"MATH2001", "LA", t0, t0.plusSeconds(7200), "C1", "12", ""}}};
        // The summary has no uid validity, so that member is missing; the selected mail below has
        // 99 and writes it.
        p.mailSummaries = {AssistantMailSummaryContext{12, "inbox", std::nullopt, QStringLiteral("张三"),
                                                       "zs@zuvi.edu", "Hello", t0, "Hi"}};
        p.selectedMail = AssistantSelectedMailContext{12, "inbox", 99, QStringLiteral("张三"), "zs@zuvi.edu", "Hello",
                                                      t0, "Body", {{"2", "a.pdf", 1024, "application/pdf"}}};
        // Times of day are minutes since midnight: 600 to 690 is 10:00 to 11:30. The second entry
        // starts at 0 and has revision 0, which must both be written, and has no week start, which
        // must not.
        p.taCourses = {AssistantTaCourseContext{"x", QStringLiteral("答疑"), "B2", 3, 600, 690, "singleWeek",
                                                at("2025-03-02T16:00:00Z"), 2, 7},
                       AssistantTaCourseContext{"y", "Lab", "", 5, 0, 60, "weekly", std::nullopt, 0, 7}};
        // The revision of the whole list is set separately from the one held by each entry. The
        // empty payload does not write it at all.
        p.taCourseCollectionRevision = 7;
        p.currentPage = AssistantCurrentPageContext{"course", "LA", "42", "LA"};
        // Longitude and accuracy are given as whole numbers but are written as 114.0 and 10.0, so
        // coordinates and accuracy always show a fraction.
        p.currentLocation = AssistantCurrentLocationContext{22.5, 114, 10, t0};

        // Compared as text, so the order of members is fixed as well as their values. School
        // activities are the one list left unfilled, to show that an empty list stays in a full
        // payload.
        const QString expected = dq(
            "{'version':'3','sources':['term_courses','ta_courses','courses','current_location'],"
            "'academic_profile':{'programme_code':'CS','programme_name':'计算机科学','year':'2'},"
            "'courses':[{'course_id':'42','name':'Linear Algebra','teachers':['张老师']},"
            "{'course_id':'','name':'Physics','teachers':[],'next_starts_at':'2025-03-01T01:00:00.000Z','next_room':'A101'}],"
            "'term':{'label':'2025春','as_of':'2025-03-01T00:00:00.000Z'},"
            "'term_courses':[{'course_id':'','name':'History','teachers':['李'],'next_room':''}],"
            "'quorel_course_catalog':{'courses':[{'course_id':'42','name':'Linear Algebra','short_name':'LA',"
            "'category':'Science','start_at':'2025-03-01T00:00:00.000Z','teachers':['张老师'],"
            "'sections':[{'section_id':'7','name':'Week 1','modules':[{'module_id':'55','name':'Slides',"
            "'module_type':'resource','files':[{'name':'w1.pptx','mime_type':'application/vnd.ms-powerpoint',"
            "'size_bytes':2048,'modified_at':'2025-03-01T00:00:00.000Z','author':'王'}]}]}],'truncated':false}],"
            "'complete':true,'omitted_course_count':0,'failed_course_count':1,'truncated':false},"
            "'quorel_activity':{'item_id':'1001','course_id':'42','course_module_id':'55','instance_id':'77',"
            "'activity_type':'assign','title':'Essay','course_name':'LA','summary':'Write',"
            "'submission_status':'new','can_edit_submission':true,'supports_file_submission':false,"
            "'supports_online_text_submission':true,'max_file_submissions':3,'max_submission_size_bytes':1048576,"
            "'files':[{'name':'mine.pdf','mime_type':'application/pdf','size_bytes':10,'author':''}]},"
            "'quorel_quiz_attempt':{'item_id':'1001','quiz_id':5,'attempt_id':8,'state':'inprogress',"
            "'can_start':false,'can_save':true,'can_finish':true,'access_message':'',"
            "'questions':[{'slot':1,'number':'1','type':'multichoice','prompt':'2+2?','status':'todo',"
            "'fields':[{'name':'q1:1_answer','kind':'choice','label':'答案','current_values':['1'],"
            "'options':[{'value':'0','label':'3'},{'value':'1','label':'4'}],'max_length':0,'multiple':false}]}],"
            "'truncated':true},"
            "'deadlines':[{'item_id':'1001','title':'Essay','course_name':'LA','activity_type':'assign',"
            "'due_at':'2025-03-01T00:00:00.000001Z','course_id':'42','course_module_id':'','instance_id':''}],"
            "'schedule':[{'course_id':'ta:x','course_name':'TA：答疑','room':'B2',"
            "'starts_at':'2025-03-01T00:00:00.000Z','ends_at':'2025-03-01T01:30:00.000Z'}],"
            "'academic_calendar':{'semester_title':'2024-2025学年第二学期','timezone':'Asia/Shanghai',"
            "'applies_to_selected_semester':true,'semester_starts_on':'2025-02-17','last_class_day':'2025-06-13',"
            "'events':[{'kind':'holiday','name':'清明节','starts_on':'2025-04-04','ends_on':'2025-04-06'},"
            "{'kind':'makeup_day','name':'调休','starts_on':'2025-04-27','ends_on':'2025-04-27',"
            "'reason':'劳动节调休','source_weekday':5}],"
            "'documents':[{'kind':'academic_calendar','title':'校历','url':'https://www.zuvi.edu/cal.pdf'}]},"
            "'exam_timetable':{'semester_id':'2025-1','semester_name':'2025春','availability':'available',"
            "'entries':[{'course_code':'MATH2001','course_name':'LA','starts_at':'2025-03-01T00:00:00.000Z',"
            "'ends_at':'2025-03-01T02:00:00.000Z','room':'C1','seat':'12','remark':''}]},"
            "'mail_summaries':[{'uid':12,'folder':'inbox','sender_name':'张三','sender_email':'zs@zuvi.edu',"
            "'subject':'Hello','received_at':'2025-03-01T00:00:00.000Z','preview':'Hi'}],"
            "'selected_mail':{'uid':12,'folder':'inbox','mailbox_uid_validity':99,'sender_name':'张三',"
            "'sender_email':'zs@zuvi.edu','subject':'Hello','received_at':'2025-03-01T00:00:00.000Z',"
            "'body_excerpt':'Body','attachments':[{'part_id':'2','name':'a.pdf','size':1024,"
            "'mime_type':'application/pdf'}]},"
            "'school_activities':[],"
            "'ta_courses':[{'id':'x','title':'答疑','location':'B2','weekday':3,'start_minutes':600,"
            "'end_minutes':690,'repeat_type':'singleWeek','week_start':'2025-03-02T16:00:00.000Z',"
            "'entry_revision':2,'collection_revision':7},"
            "{'id':'y','title':'Lab','location':'','weekday':5,'start_minutes':0,'end_minutes':60,"
            "'repeat_type':'weekly','entry_revision':0,'collection_revision':7}],"
            "'ta_course_collection_revision':7,"
            "'current_page':{'page_type':'course','title':'LA','selected_item_id':'42','summary':'LA'},"
            "'current_location':{'latitude':22.5,'longitude':114.0,'accuracy_meters':10.0,"
            "'observed_at':'2025-03-01T00:00:00.000Z'}}");
        QCOMPARE(p.toJson(), expected);

        // A tool result wraps a whole payload under context and ties it to the call through its
        // id. The empty payload must look here just as it does on its own.
        const AssistantAgentToolResult result{QStringLiteral("call-1"), AssistantContextPayload{}};
        QCOMPARE(result.toJson(),
                 dq("{'call_id':'call-1','context':{'version':'3','sources':[],'courses':[],'term_courses':[],"
                    "'deadlines':[],'schedule':[],'mail_summaries':[],'school_activities':[],'ta_courses':[]}}"));
    }

    void datesUseTheirOwnFields()
    {
        // Years are padded to four digits, so 987 becomes 0987 and the text keeps a fixed width of
        // ten characters.
        QCOMPARE(assistantDateOnlyString(QDate(987, 1, 2)), QStringLiteral("0987-01-02"));
        QCOMPARE(assistantDateOnlyString(QDate(2025, 12, 31)), QStringLiteral("2025-12-31"));
    }

    void contextSourceNames()
    {
        QCOMPARE(parseAssistantContextSource(JsonValue(QStringLiteral("quorel_course_catalog"))),
                 AssistantContextSource::quorelCourseCatalog);
        QCOMPARE(parseAssistantContextSource(JsonValue(QStringLiteral("current_location"))),
                 AssistantContextSource::currentLocation);
        // Names are snake case on the wire; the spelling of the enumerator itself is refused and
        // repeated in the message.
        QCOMPARE(failureOf([] { parseAssistantContextSource(JsonValue(QStringLiteral("termCourses"))); }),
                 QStringLiteral("不支持的Pirra上下文来源：termCourses"));
        // Walks every value below the count and reads back the name it writes, so an enumerator
        // with a missing or shared name is caught without being listed here.
        for (int i = 0; i < kAssistantContextSourceCount; ++i) {
            const auto source = AssistantContextSource(i);
            QCOMPARE(parseAssistantContextSource(assistantContextSourceWireName(source)), source);
        }
    }

    // Gateway replies -------------------------------------------------------

    void chatResultFaults_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");

        // The closing choice for a free answer. It has a fixed label and no message of its own,
        // and many rows reuse it because a valid list has to end with it.
        const QString other = suggestion("其他", "", "other");
        const auto list = [](const QStringList &items) {
            return QStringLiteral("'suggestions':[%1]").arg(items.join(QLatin1Char(',')));
        };
        const QString a = suggestion("A", "选A", "submit");
        const QString b = suggestion("B", "选B", "submit");

        // Leaving suggestions out and sending null are both fine. Once a list is sent, it has to
        // meet all the rules below.
        QTest::newRow("no suggestions") << chatWith("") << QString();
        QTest::newRow("null suggestions") << chatWith("'suggestions':null") << QString();
        // A list holds two to five choices including the closing one, so one and six are the
        // nearest refused counts.
        QTest::newRow("one choice") << chatWith(list({other})) << kBadSuggestion;
        QTest::newRow("two choices") << chatWith(list({a, other})) << QString();
        QTest::newRow("five choices") << chatWith(list({a, b, suggestion("C", "c", "submit"), suggestion("D", "d", "submit"), other}))
                                      << QString();
        QTest::newRow("six choices")
            << chatWith(list({a, b, suggestion("C", "c", "submit"), suggestion("D", "d", "submit"),
                              suggestion("E", "e", "submit"), other}))
            << kBadSuggestion;
        // There must be exactly one choice of the other kind and it must come last. This row has a
        // valid pair in the wrong order, and the next has two closing choices.
        QTest::newRow("submit last") << chatWith(list({other, a})) << kBadSuggestion;
        QTest::newRow("two others") << chatWith(list({other, other})) << kBadSuggestion;
        // Duplicates are looked for in labels and messages separately, ignoring case. Here the
        // messages differ but "Yes" and "yes" collide, and the fault has its own message.
        QTest::newRow("labels differing in case")
            << chatWith(list({suggestion("Yes", "1", "submit"), suggestion("yes", "2", "submit"), other}))
            << kDuplicateSuggestion;
        QTest::newRow("messages differing in case")
            << chatWith(list({suggestion("A", "Go", "submit"), suggestion("B", "GO", "submit"), other}))
            << kDuplicateSuggestion;
        // The label is trimmed before it is compared with the fixed text, so surrounding blanks do
        // no harm.
        QTest::newRow("other label with blanks") << chatWith(list({a, suggestion("  其他 ", "", "other")})) << QString();
        // The kinds are kept strictly apart: the closing choice may not carry a message, and a
        // submit choice may not borrow its label.
        QTest::newRow("other with a message") << chatWith(list({a, suggestion("其他", "x", "other")})) << kBadSuggestion;
        QTest::newRow("submit labelled other") << chatWith(list({suggestion("其他", "x", "submit"), other})) << kBadSuggestion;
        QTest::newRow("submit with blank message") << chatWith(list({suggestion("A", "   ", "submit"), other}))
                                                   << kBadSuggestion;
        QTest::newRow("unknown kind") << chatWith(list({suggestion("A", "a", "maybe"), other})) << kBadSuggestion;
        // A label of 40 characters is the longest accepted; the next row adds one character and
        // fails.
        QTest::newRow("label of 40")
            << chatWith(list({QStringLiteral("{'label':'%1','message':'m','kind':'submit'}").arg(QString(40, 'x')), other}))
            << QString();
        QTest::newRow("label of 41")
            << chatWith(list({QStringLiteral("{'label':'%1','message':'m','kind':'submit'}").arg(QString(41, 'x')), other}))
            << kBadSuggestion;
        QTest::newRow("message of 301")
            << chatWith(list({QStringLiteral("{'label':'A','message':'%1','kind':'submit'}").arg(QString(301, 'x')), other}))
            << kBadSuggestion;
        QTest::newRow("suggestion not an object") << chatWith("'suggestions':['A']") << kBadObject;

        // Actions must be present as a list. Unlike suggestions, neither leaving them out nor
        // sending null is taken as an empty list.
        QTest::newRow("actions missing")
            << QString("{'request_id':'r1','answer':'a'," + kUsageQuota + "}") << kBadList;
        QTest::newRow("actions null")
            << QString("{'request_id':'r1','answer':'a','actions':null," + kUsageQuota + "}") << kBadList;
        // One bad action fails the entire reply with that action's own message; the reader does
        // not drop it and go on.
        QTest::newRow("one bad action") << chatWith("'actions':[{'type':'open_page','title':'','requires_confirmation':false}]")
                                        << kMissingText;
        QTest::newRow("usage missing")
            << QString("{'request_id':'r1','answer':'a','actions':[],'quota':{}}") << kBadObject;
        // Token counts follow the same strict rule as other whole numbers, so 1.0 is refused.
        QTest::newRow("usage count with fraction")
            << QString("{'request_id':'r1','answer':'a','actions':[],'usage':{'input_tokens':1.0,'output_tokens':2,"
                       "'total_tokens':3},'quota':{}}")
            << kBadNumber;
        QTest::newRow("blank answer") << QString("{'request_id':'r1','answer':' ','actions':[]," + kUsageQuota + "}")
                                      << kMissingText;
        QTest::newRow("missing request id") << QString("{'answer':'a','actions':[]," + kUsageQuota + "}") << kMissingText;
        // Suggestions are read first, before anything else is looked at.
        QTest::newRow("suggestions before answer") << QString("{'suggestions':[" + other + "]}") << kBadSuggestion;
    }

    void chatResultFaults()
    {
        QFETCH(QString, input);
        QFETCH(QString, message);
        const JsonValue object = json(input);
        QCOMPARE(failureOf([&] { AssistantChatResult::fromJson(object); }), message);
    }

    void chatResultKeepsWhatItNeeds()
    {
        // The action list given here replaces the empty one from chatWith. The closing suggestion
        // leaves out its message, which must read as empty and not as a missing text.
        const AssistantChatResult r = AssistantChatResult::fromJson(json(chatWith(
            "'actions':[{'type':'open_app_tab','title':'去课表','requires_confirmation':false,'target_id':'schedule'}],"
            "'suggestions':[{'label':' 看看 ','message':' 看看课表 ','kind':'submit'},{'label':'其他','kind':'other'}]")));
        QCOMPARE(r.answer, QStringLiteral("好的"));
        QCOMPARE(r.actions.size(), 1);
        QCOMPARE(r.actions[0].targetId, QStringLiteral("schedule"));
        QCOMPARE(r.suggestions.size(), 2);
        // The label and the message are both trimmed. The extra parentheses keep the commas inside
        // the braces from being read as separate macro arguments.
        QCOMPARE(r.suggestions[0], (AssistantSuggestion{QStringLiteral("看看"), QStringLiteral("看看课表"), false}));
        QCOMPARE(r.suggestions[1], (AssistantSuggestion{QStringLiteral("其他"), QString(), true}));
        // The 90 comes from kUsageQuota, and unlimited is false because that member is absent.
        QCOMPARE(r.quota, (AssistantQuota{90, false}));
    }

    void memorySuggestions_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("count");

        const QString ok = QStringLiteral("{'content':'喜欢早起'}");
        // Three suggestions are kept at most, and the entries after them are not examined closely:
        // the blank content and the unknown status in the tail cause no fault.
        QTest::newRow("five, tail malformed")
            << QStringLiteral("[%1,%1,%1,{'content':''},{'status':'archived'}]").arg(ok) << QString() << 3;
        // Although entries past the third are dropped, a number in fifth place still fails the
        // reply. The check that every entry is an object must therefore cover the whole list
        // before it is cut.
        QTest::newRow("a number among them") << QStringLiteral("[%1,%1,%1,%1,3]").arg(ok) << kBadObject << 0;
        QTest::newRow("not a list") << QStringLiteral("{}") << kBadList << 0;
        // An unknown status is a fault of the suggestion, while a status of the wrong type is the
        // general text fault.
        QTest::newRow("archived status") << QStringLiteral("[{'content':'x','status':'archived'}]") << kBadMemory << 0;
        QTest::newRow("status not text") << QStringLiteral("[{'content':'x','status':1}]") << kBadText << 0;
        // The limit of 1000 characters applies after trimming: this content is 1004 characters as
        // sent and passes. The next row has 1001 without blanks and fails.
        QTest::newRow("content 1000") << QStringLiteral("[{'content':'  %1  '}]").arg(QString(1000, 'c')) << QString() << 1;
        QTest::newRow("content 1001") << QStringLiteral("[{'content':'%1'}]").arg(QString(1001, 'c')) << kBadMemory << 0;
        QTest::newRow("blank content") << QStringLiteral("[{'content':'  '}]") << kMissingText << 0;
    }

    void memorySuggestions()
    {
        QFETCH(QString, list);
        QFETCH(QString, message);
        QFETCH(int, count);
        const JsonValue object = json(chatWith(QStringLiteral("'memory_suggestions':") + list));
        QCOMPARE(failureOf([&] { AssistantChatResult::fromJson(object); }), message);
        // The count is checked only for rows that should succeed, because reading a faulty one
        // again would throw outside failureOf.
        if (message.isEmpty())
            QCOMPARE(AssistantChatResult::fromJson(object).memorySuggestions.size(), count);
    }

    void memorySuggestionDefaultsAndRoundTrip()
    {
        // An absent status becomes pending. The unknown memory type "fact" silently becomes
        // "persona", in contrast to an unknown status, which is refused.
        const AssistantMemorySuggestion fresh =
            AssistantMemorySuggestion::fromJson(json("{'content':' 喜欢早起 ','memory_type':'fact'}"));
        QCOMPARE(fresh.content, QStringLiteral("喜欢早起"));
        QCOMPARE(fresh.status, AssistantMemorySuggestionStatus::pending);
        QCOMPARE(fresh.memoryType, QStringLiteral("persona"));
        QCOMPARE(fresh.sourceId, QString());
        QCOMPARE(fresh.toJson(), dq("{'content':'喜欢早起','status':'pending','memory_type':'persona','source_id':''}"));

        // Copying with new content and status must leave the memory type and source id alone, so
        // an edited suggestion still points to where it came from.
        const AssistantMemorySuggestion saved =
            AssistantMemorySuggestion::fromJson(json("{'content':'c','status':'saved','memory_type':'episodic','source_id':'m1'}"))
                .copyWith(QStringLiteral("改过"), AssistantMemorySuggestionStatus::dismissed);
        QCOMPARE(saved.toJson(), dq("{'content':'改过','status':'dismissed','memory_type':'episodic','source_id':'m1'}"));
        QCOMPARE(AssistantMemorySuggestion::fromJson(*JsonValue::parse(QStringView(saved.toJson()))), saved);

        // The boolean marks the closing choice and decides the kind that is written. Its empty
        // message is written too, and the reader must accept it when the text comes back.
        const AssistantSuggestion other{QStringLiteral("其他"), QString(), true};
        QCOMPARE(other.toJson(), dq("{'label':'其他','message':'','kind':'other'}"));
        QCOMPARE(AssistantSuggestion::fromJson(*JsonValue::parse(QStringView(other.toJson()))), other);
        const AssistantSuggestion submit{QStringLiteral("看看"), QStringLiteral("看看课表"), false};
        QCOMPARE(submit.toJson(), dq("{'label':'看看','message':'看看课表','kind':'submit'}"));
        QCOMPARE(AssistantSuggestion::fromJson(*JsonValue::parse(QStringView(submit.toJson()))), submit);
    }

    void agentTurnFaults_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");

        // A turn that asks for tools carries one to four calls. Five and none are refused with the
        // same message.
        QTest::newRow("four tool calls")
            << turnWith(QStringLiteral("'status':'requires_tools','tool_calls':[%1],'continuation_token':'k'").arg(toolCalls(4)))
            << QString();
        QTest::newRow("five tool calls")
            << turnWith(QStringLiteral("'status':'requires_tools','tool_calls':[%1],'continuation_token':'k'").arg(toolCalls(5)))
            << kBadToolRequest;
        QTest::newRow("no tool call") << turnWith("'status':'requires_tools','tool_calls':[],'continuation_token':'k'")
                                      << kBadToolRequest;
        // A turn that asks for tools needs a token to continue with, so an empty one makes the
        // request unusable.
        QTest::newRow("empty continuation")
            << turnWith(QStringLiteral("'status':'requires_tools','tool_calls':[%1],'continuation_token':''").arg(kToolCall))
            << kBadToolRequest;
        // A missing call list is a list fault, while an empty one is an invalid request; the type
        // of the member is judged before the rules of the status.
        QTest::newRow("tool calls missing") << turnWith("'status':'requires_tools','continuation_token':'k'") << kBadList;
        // A completed turn must hold neither a token nor tool calls. The answer and actions in
        // these two rows are valid, so the leftover part alone causes the fault.
        QTest::newRow("completed with a token")
            << turnWith("'status':'completed','tool_calls':[],'continuation_token':'k','answer':'a','actions':[]")
            << kBadCompletion;
        QTest::newRow("completed with a tool call")
            << turnWith(QStringLiteral("'status':'completed','tool_calls':[%1],'answer':'a','actions':[]").arg(kToolCall))
            << kBadCompletion;
        QTest::newRow("completed") << turnWith("'status':'completed','tool_calls':[],'answer':'a','actions':[]") << QString();
        // A completed turn needs an answer by the same rule as a chat reply, and gives the same
        // message.
        QTest::newRow("completed without answer") << turnWith("'status':'completed','tool_calls':[],'actions':[]")
                                                  << kMissingText;
        // Replaces the round of 1 from the base. The answer is missing as well, so the row also
        // shows that the round is judged before the result is read.
        QTest::newRow("round 0") << turnWith("'round':0,'status':'completed','tool_calls':[]")
                                 << QStringLiteral("Pirra Agent 轮次无效。");
        QTest::newRow("round with fraction") << turnWith("'round':1.0,'status':'completed','tool_calls':[]") << kBadNumber;
        QTest::newRow("unknown status") << turnWith("'status':'thinking','tool_calls':[]")
                                        << QStringLiteral("Pirra Agent 状态无效。");
        // Tool names must be lower case and may not start with a digit, so both this row and the
        // next are refused although the rest of each call is valid.
        QTest::newRow("upper-case tool name")
            << turnWith("'status':'requires_tools','continuation_token':'k',"
                        "'tool_calls':[{'call_id':'c','name':'get_Deadlines','arguments':{}}]")
            << kBadToolCall;
        QTest::newRow("tool name led by a digit")
            << turnWith("'status':'requires_tools','continuation_token':'k',"
                        "'tool_calls':[{'call_id':'c','name':'1deadlines','arguments':{}}]")
            << kBadToolCall;
        // Call ids may hold up to 200 characters; this row and the next stand on either side of
        // that limit.
        QTest::newRow("call id of 201")
            << turnWith(QStringLiteral("'status':'requires_tools','continuation_token':'k',"
                                       "'tool_calls':[{'call_id':'%1','name':'x','arguments':{}}]")
                            .arg(QString(201, 'c')))
            << kBadToolCall;
        QTest::newRow("call id of 200")
            << turnWith(QStringLiteral("'status':'requires_tools','continuation_token':'k',"
                                       "'tool_calls':[{'call_id':'%1','name':'x','arguments':{}}]")
                            .arg(QString(200, 'c')))
            << QString();
        // The doubled backslash reaches the JSON as an escaped line break, so the name really ends
        // in one. A regular expression that ends in a dollar sign would match just before that
        // break and let the name through, so the check has to be tied to the very end of the text.
        QTest::newRow("tool name ending in a line break")
            << turnWith("'status':'requires_tools','continuation_token':'k',"
                        "'tool_calls':[{'call_id':'c','name':'get_deadlines\\n','arguments':{}}]")
            << kBadToolCall;
        QTest::newRow("tool name of 81")
            << turnWith(QStringLiteral("'status':'requires_tools','continuation_token':'k',"
                                       "'tool_calls':[{'call_id':'c','name':'%1','arguments':{}}]")
                            .arg(QString(81, 'n')))
            << kBadToolCall;
        // Arguments are required even for a tool that takes none; an empty object is how that is
        // said.
        QTest::newRow("arguments missing")
            << turnWith("'status':'requires_tools','continuation_token':'k','tool_calls':[{'call_id':'c','name':'x'}]")
            << kBadObject;
        // Written out in full because turnWith puts in a conversation id each time.
        QTest::newRow("conversation id missing")
            << QString("{'request_id':'r1','round':1," + kUsageQuota
                       + ",'status':'completed','tool_calls':[],'answer':'a','actions':[]}")
            << kMissingText;
    }

    void agentTurnFaults()
    {
        QFETCH(QString, input);
        QFETCH(QString, message);
        const JsonValue object = json(input);
        QCOMPARE(failureOf([&] { AssistantAgentTurnResult::fromJson(object); }), message);
    }

    void agentTurnKeepsToolCallsOrResult()
    {
        // The token and the call id are kept exactly as sent, blanks included, unlike suggestion
        // labels. Trimming either would change a value that has to be matched later.
        const AssistantAgentTurnResult tools = AssistantAgentTurnResult::fromJson(json(turnWith(
            "'status':'requires_tools','continuation_token':' k ',"
            "'tool_calls':[{'call_id':' c1 ','name':'get_deadlines','arguments':{'limit':3,'days':1.5}}]")));
        QCOMPARE(tools.requestId, QStringLiteral("r1"));
        QCOMPARE(tools.conversationId, QStringLiteral("c"));
        QCOMPARE(tools.continuationToken, QStringLiteral(" k "));
        // A turn holds either tool calls or a result. Here the result must be empty, and in the
        // completed turn below the calls must be.
        QVERIFY(!tools.result);
        QCOMPARE(tools.toolCalls.size(), 1);
        QCOMPARE(tools.toolCalls[0].callId, QStringLiteral(" c1 "));
        // Arguments are written back unchanged in order and number form, so 3 does not become 3.0.
        QCOMPARE(tools.toolCalls[0].arguments.toJsonText(), dq("{'limit':3,'days':1.5}"));

        const AssistantAgentTurnResult done = AssistantAgentTurnResult::fromJson(
            json(turnWith("'status':'completed','tool_calls':[],'answer':'完成','actions':[]")));
        QVERIFY(done.toolCalls.isEmpty());
        QVERIFY(done.result);
        QCOMPARE(done.result->answer, QStringLiteral("完成"));
        // The quota is read for the turn itself and not just as part of the result, so it is there
        // for both kinds of turn.
        QCOMPARE(done.quota.remainingTokens, std::optional<qint64>(90));
    }

    void contextPlan_data()
    {
        QTest::addColumn<QString>("sources");
        QTest::addColumn<QString>("message");
        // An empty plan is valid and means that no source is needed, whereas null or plain text
        // further down is a format fault.
        QTest::newRow("empty") << "[]" << QString();
        QTest::newRow("two") << "['deadlines','schedule']" << QString();
        QTest::newRow("named twice") << "['deadlines','schedule','deadlines']"
                                     << QStringLiteral("Pirra上下文规划结果包含重复来源。");
        // The duplicate stands before the unknown name, yet the unknown name is reported. All
        // names must be read before duplicates are looked for.
        QTest::newRow("unknown before duplicate") << "['deadlines','deadlines','nope']"
                                                  << QStringLiteral("不支持的Pirra上下文来源：nope");
        QTest::newRow("not a list") << "'deadlines'" << QStringLiteral("Pirra上下文规划结果格式无效。");
        QTest::newRow("null") << "null" << QStringLiteral("Pirra上下文规划结果格式无效。");
    }

    void contextPlan()
    {
        QFETCH(QString, sources);
        QFETCH(QString, message);
        const JsonValue object = json(QStringLiteral("{'sources':%1,'request_id':'r',%2}").arg(sources, kUsageQuota));
        QCOMPARE(failureOf([&] { AssistantContextPlan::fromJson(object); }), message);
        // The expected size is counted from the row's own list, so rows need no extra column. This
        // works because an accepted list has no duplicates that could shrink it.
        if (message.isEmpty())
            QCOMPARE(AssistantContextPlan::fromJson(object).sources.size(), json(sources).size());
    }

    void capabilityFaults_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        // Values out of range are refused and not pulled back to the nearest limit. 4096 is
        // accepted in capabilityValuesAtTheirBounds, while 5000 and 255 lie outside.
        QTest::newRow("max tokens 5000") << capabilitiesWith("'agent_max_output_tokens':5000") << kBadCapabilityNumber;
        QTest::newRow("max tokens 255") << capabilitiesWith("'agent_max_output_tokens':255") << kBadCapabilityNumber;
        QTest::newRow("max tokens with fraction") << capabilitiesWith("'agent_max_output_tokens':300.0")
                                                  << kBadCapabilityNumber;
        // The time budget and the total token budget have ranges of their own. 60 seconds and
        // 500000 tokens pass in the test of the bounds; 541 and 9999 do not.
        QTest::newRow("budget 541") << capabilitiesWith("'agent_execution_budget_seconds':541") << kBadCapabilityNumber;
        QTest::newRow("total budget 9999") << capabilitiesWith("'agent_total_token_budget':9999") << kBadCapabilityNumber;
        // One entry that is not text spoils the whole list. The reader does not skip it and keep
        // the rest.
        QTest::newRow("number among sources")
            << "{'available':true,'context_sources':['deadlines',3],'actions':[],'stores_conversation_content':false,"
               "'purchase_api_available':false}"
            << kBadCapabilityList;
        QTest::newRow("actions missing")
            << "{'available':true,'context_sources':[],'stores_conversation_content':false,'purchase_api_available':false}"
            << kBadCapabilityList;
        QTest::newRow("actions null")
            << "{'available':true,'context_sources':[],'actions':null,'stores_conversation_content':false,"
               "'purchase_api_available':false}"
            << kBadCapabilityList;
        QTest::newRow("model as number") << capabilitiesWith("'model':5") << kBadText;
        QTest::newRow("versions not a list") << capabilitiesWith("'supported_context_versions':'3'") << kBadCapabilityList;
        QTest::newRow("available missing")
            << "{'context_sources':[],'actions':[],'stores_conversation_content':false,'purchase_api_available':false}"
            << kBadBool;
        // The protocol version is not one of the bounded agent numbers, so its fault carries the
        // general number message.
        QTest::newRow("protocol version with fraction") << capabilitiesWith("'agent_protocol_version':1.5") << kBadNumber;
        // An unknown name inside a proper list is a fault, although a value that is not a list at
        // all falls back to the default modes in the next table.
        QTest::newRow("unknown thinking mode") << capabilitiesWith("'thinking_modes':['low','extreme']")
                                               << QStringLiteral("不支持的Pirra思考强度：extreme");
    }

    void capabilityFaults()
    {
        QFETCH(QString, input);
        QFETCH(QString, message);
        const JsonValue object = json(input);
        QCOMPARE(failureOf([&] { AssistantCapabilities::fromJson(object); }), message);
    }

    void capabilityDefaultsAndThinkingModes_data()
    {
        using M = AssistantThinkingMode;
        QTest::addColumn<QString>("modes");
        QTest::addColumn<QList<M>>("expected");
        // The fallback offers all modes from low to high, and the comparison depends on that
        // order.
        const QList<M> all = {M::low, M::medium, M::high};
        QTest::newRow("absent") << QString() << all;
        // Here "simple" and "deep" do not map to low and high as they do in
        // parseAssistantThinkingMode. Finding either one gives the full set, even when the list
        // also names "low".
        QTest::newRow("simple alone") << "'thinking_modes':['simple']" << all;
        QTest::newRow("deep among others") << "'thinking_modes':['low','deep']" << all;
        // Repeats are dropped and the first place of each mode is kept, so high, low, high becomes
        // high, low and is not sorted.
        QTest::newRow("low and high") << "'thinking_modes':['high','low','high']" << QList<M>{M::high, M::low};
        // An empty list would leave nothing to choose from, so it reads like an absent one.
        QTest::newRow("empty") << "'thinking_modes':[]" << all;
        QTest::newRow("not a list") << "'thinking_modes':'low'" << all;
    }

    void capabilityDefaultsAndThinkingModes()
    {
        QFETCH(QString, modes);
        QFETCH(QList<AssistantThinkingMode>, expected);
        const AssistantCapabilities caps = AssistantCapabilities::fromJson(json(capabilitiesWith(modes)));
        QCOMPARE(caps.thinkingModes, expected);
        // None of the rows sends the agent limits, so these are the values used for a server that
        // does not report them. They lie inside the accepted ranges.
        QCOMPARE(caps.agentMaxOutputTokens, 2000);
        QCOMPARE(caps.agentExecutionBudgetSeconds, 480);
        QCOMPARE(caps.agentProtocolVersion, 0);
        QVERIFY(caps.available);
    }

    void capabilityValuesAtTheirBounds()
    {
        // Covers accepted values next to the refused ones above. It also shows that a null model
        // is fine and that a repeated context version is not a fault.
        const AssistantCapabilities caps = AssistantCapabilities::fromJson(json(capabilitiesWith(
            "'agent_max_output_tokens':4096,'agent_execution_budget_seconds':60,'agent_total_token_budget':500000,"
            "'agent_protocol_version':1,'model':null,'context_version':'3','supported_context_versions':['3','3'],"
            "'context_sources':['deadlines','current_location','deadlines']")));
        QCOMPARE(caps.agentMaxOutputTokens, 4096);
        QCOMPARE(caps.agentExecutionBudgetSeconds, 60);
        QCOMPARE(caps.agentProtocolVersion, 1);
        // Repeated sources are dropped and the first order is kept. A context plan with repeated
        // sources is refused instead.
        QCOMPARE(caps.contextSources, (QStringList{"deadlines", "current_location"}));
        QCOMPARE(caps.actions, QStringList{"open_page"});
    }

    void quota_data()
    {
        QTest::addColumn<QString>("members");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("unlimited");
        QTest::addColumn<qint64>("remaining"); // -1: none

        // The text 'true' does not make a quota unlimited and is not a fault either: it reads as
        // false. This is more lenient than requires_confirmation, where the same value is refused.
        QTest::newRow("unlimited as text") << "'unlimited':'true','remaining_tokens':5" << QString() << false << qint64(5);
        QTest::newRow("unlimited") << "'unlimited':true" << QString() << true << qint64(-1);
        // Null stands for no monthly quota, whereas a negative number is a fault.
        QTest::newRow("monthly quota null") << "'monthly_quota_tokens':null" << QString() << false << qint64(-1);
        QTest::newRow("monthly quota negative") << "'monthly_quota_tokens':-1" << kBadNumber << false << qint64(-1);
        QTest::newRow("remaining as text") << "'remaining_tokens':'5'" << kBadNumber << false << qint64(-1);
        // Quota periods are read more loosely than reminders: a time without a zone is accepted
        // here, and the base's period_start is a date with no time at all.
        QTest::newRow("period without zone is local") << "'period_end':'2025-04-01 08:00'" << QString() << false << qint64(-1);
        QTest::newRow("period unreadable") << "'period_start':'March'" << kBadTime << false << qint64(-1);
    }

    void quota()
    {
        QFETCH(QString, members);
        QFETCH(QString, message);
        QFETCH(bool, unlimited);
        QFETCH(qint64, remaining);
        // Later members with the same key replace the base's.
        const JsonValue object = json(QStringLiteral(
            "{'period_start':'2025-03-01','period_end':'2025-04-01T00:00:00Z','credit_balance_tokens':0,"
            "'used_tokens':0,'reserved_tokens':0,%1}").arg(members));
        QCOMPARE(failureOf([&] { AssistantQuota::fromJson(object); }), message);
        if (message.isEmpty()) {
            const AssistantQuota q = AssistantQuota::fromJson(object);
            QCOMPARE(q.unlimited, unlimited);
            // Rows use -1 for "no value" because the column holds a plain number. It is turned
            // into an empty optional here, which keeps an absent amount apart from a remaining
            // amount of 0.
            QCOMPARE(q.remainingTokens, remaining < 0 ? std::nullopt : std::optional<qint64>(remaining));
        }
    }

    void thinkingModeNames()
    {
        using M = AssistantThinkingMode;
        // Two older-style names are accepted beside the regular ones: "simple" reads as low and
        // "deep" as high. Matching is exact, so "High" with a capital is refused.
        QCOMPARE(parseAssistantThinkingMode(u"simple"), M::low);
        QCOMPARE(parseAssistantThinkingMode(u"deep"), M::high);
        QCOMPARE(parseAssistantThinkingMode(u"medium"), M::medium);
        QCOMPARE(failureOf([] { parseAssistantThinkingMode(u"High"); }), QStringLiteral("不支持的Pirra思考强度：High"));
        // A value that is not text goes through the JsonValue overload and is shown in the message
        // as written, here as 2.
        QCOMPARE(failureOf([] { parseAssistantThinkingMode(JsonValue(qint64(2))); }),
                 QStringLiteral("不支持的Pirra思考强度：2"));
        // The wire value is lower case and the label is capitalised, so a label must not be sent
        // in place of the wire value; the reader would refuse it.
        QCOMPARE(assistantThinkingModeWireValue(M::high), QStringLiteral("high"));
        QCOMPARE(assistantThinkingModeLabel(M::low), QStringLiteral("Low"));
        QCOMPARE(kDefaultAssistantThinkingMode, M::medium);
    }

    // Request records -------------------------------------------------------

    void attachmentAndMessageWriters()
    {
        // The last byte is not valid UTF-8, so the content has to be handled as raw bytes. Six
        // bytes fill two base64 groups without padding, and the final one gives the slashes of the
        // standard alphabet, which a URL variant would replace.
        QByteArray bytes("hello\xff");
        const AssistantInputAttachment attachment{.name = QStringLiteral("笔记.txt"), .mimeType = QStringLiteral("text/plain"), .bytes = bytes};
        // QByteArray shares its data until one side writes to it. This write detaches the caller's
        // buffer, so the attachment still encodes "hello".
        bytes[0] = 'j'; // the caller's buffer changes afterwards
        QCOMPARE(attachment.toJson(), dq("{'name':'笔记.txt','mime_type':'text/plain','data_base64':'aGVsbG//'}"));
        QVERIFY(!attachment.isLocalFileReference());

        AssistantInputAttachment resource = attachment;
        // A resource id made of blanks does not count as a reference, so a non-empty text alone is
        // not enough.
        resource.resourceId = QStringLiteral("  ");
        QVERIFY(!resource.isResourceReference());
        resource.resourceId = QStringLiteral("r1");
        QVERIFY(resource.isResourceReference());

        AssistantInputAttachment local{.name = QStringLiteral("a.pdf"), .mimeType = QStringLiteral("application/pdf")};
        // The same holds for a path of blanks: the attachment counts as ordinary content and is
        // written, with empty data.
        local.localFilePath = QStringLiteral(" ");
        QVERIFY(!local.isLocalFileReference());
        QCOMPARE(local.toJson(), dq("{'name':'a.pdf','mime_type':'application/pdf','data_base64':''}"));
        local.localFilePath = QStringLiteral("/home/s/a.pdf");
        QVERIFY(local.isLocalFileReference());
        // An attachment that points to a local file cannot be written. It throws std::logic_error
        // and not FormatError, because the fault lies in the calling code and not in received
        // data.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, local.toJson());

        const AssistantConversationMessage message{QStringLiteral("assistant"), QStringLiteral("好的\n")};
        QCOMPARE(message.toJson(), dq("{'role':'assistant','content':'好的\\n'}"));
    }
};

// Runs the tests with a core application and no GUI, so no display is needed. The moc output has
// to be included after the class because a class with Q_OBJECT is defined in this source and not
// in a header.
QTEST_GUILESS_MAIN(TstAssistantModels)
#include "tst_assistant_models.moc"
