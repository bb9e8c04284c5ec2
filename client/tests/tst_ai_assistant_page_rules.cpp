/*
 * Checks the pure rules behind the assistant page: number and size texts, attachment types and
 * limits, composer editing, the thinking slider, layout widths and confirmation texts. The helpers
 * build attachments whose size sits in one of three places: inline bytes, a local file's byte
 * count or a remote resource's byte count. The limit rows combine them to show which sizes are
 * added together. The checks call free functions with plain values, so no page, service or event
 * loop takes part.
 */
#include "assistant/pages/ai_assistant_page_rules.h"

#include <QtTest>

using namespace velmira;

namespace {

AssistantInputAttachment inlineFile(qint64 size)
{
    AssistantInputAttachment attachment;
    attachment.name = QStringLiteral("a.png");
    attachment.mimeType = QStringLiteral("image/png");
    attachment.bytes = QByteArray(int(size), 'x');
    return attachment;
}

// The size is only a stated count and no file is opened, so a row can claim 80 MB without
// allocating it or needing the path to exist.
AssistantInputAttachment localFile(qint64 size)
{
    AssistantInputAttachment attachment;
    attachment.name = QStringLiteral("a.pdf");
    attachment.mimeType = QStringLiteral("application/pdf");
    attachment.localFilePath = QStringLiteral("/tmp/a.pdf");
    attachment.localByteCount = size;
    return attachment;
}

AssistantInputAttachment resource(qint64 size)
{
    AssistantInputAttachment attachment;
    attachment.name = QStringLiteral("r.zip");
    attachment.resourceId = QStringLiteral("res-1");
    attachment.resourceByteCount = size;
    return attachment;
}

using Attachments = QList<AssistantInputAttachment>;

} // namespace

class AiAssistantPageRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void numberTexts()
    {
        // Below 1000 the number is printed as it is; from there one decimal is kept and rounded,
        // so 1260000 is 1.26 million and reads "1.3M". The values 999, 1000 and 1000000 pin the
        // unit borders.
        const QList<std::pair<qint64, QString>> tokens{
            {1260000, "1.3M"}, {999, "999"}, {12345, "12.3K"}, {1000, "1.0K"}, {0, "0"}, {1000000, "1.0M"}};
        for (const auto &[value, text] : tokens)
            QCOMPARE(formatAssistantTokens(value), text);
        // Sizes step by 1024, not by 1000 as tokens do: 1023 is still bytes, and 1536 / 1024 gives
        // "1.5 KB".
        const QList<std::pair<qint64, QString>> sizes{{1023, "1023 B"}, {1024, "1.0 KB"},   {1536, "1.5 KB"},
                                                      {1048576, "1.0 MB"}, {3145728, "3.0 MB"}, {0, "0 B"}};
        for (const auto &[value, text] : sizes)
            QCOMPARE(formatAssistantAttachmentSize(value), text);
    }

    void fileTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<bool>("local");
        // Extensions are matched without regard to case. The last column tells whether the file
        // may be handed in as a local assignment file, which is a separate question from having a
        // MIME type: the jpeg row has a type but is not such a file.
        QTest::newRow("capital extension") << "Report.PDF" << "application/pdf" << true;
        QTest::newRow("jpeg") << "x.jpeg" << "image/jpeg" << false;
        QTest::newRow("log is text") << "run.log" << "text/plain" << false;
        QTest::newRow("yml") << "a.b.yml" << "application/yaml" << false;
        QTest::newRow("7z") << "pack.7z" << "application/x-7z-compressed" << true;
        QTest::newRow("no extension") << "README" << "" << false;
        QTest::newRow("exe") << "setup.exe" << "" << false;
        QTest::newRow("heic") << "photo.heic" << "" << false;
        // The name "md" has no dot, yet it gets the markdown type, while "README" gets none. A
        // lookup that demands a dot would break this row.
        QTest::newRow("name that is an extension") << "md" << "text/markdown" << false;
    }

    void fileTypes()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        // An unknown type comes back as an empty optional, which is folded into the empty string
        // the rows use for "no type".
        QCOMPARE(assistantAttachmentMimeType(name).value_or(QString()), mime);
        QTEST(isAssistantLocalAssignmentFile(name), "local");
    }

    void pickerOffersTheTable()
    {
        // Count, first and last entry pin the size and ends of the picker list, so adding or
        // reordering extensions there means changing these lines too.
        QCOMPARE(assistantPickerExtensions().size(), 22);
        QCOMPARE(assistantPickerExtensions().first(), QStringLiteral("jpg"));
        QCOMPARE(assistantPickerExtensions().last(), QStringLiteral("7z"));
    }

    void listLimits_data()
    {
        QTest::addColumn<Attachments>("current");
        QTest::addColumn<Attachments>("added");
        QTest::addColumn<QString>("error");
        QTest::newRow("three fit") << Attachments{inlineFile(1)} << Attachments{inlineFile(1), inlineFile(1)} << "";
        QTest::newRow("a fourth is refused")
            << Attachments{inlineFile(1)} << Attachments{inlineFile(1), inlineFile(1), inlineFile(1)}
            << "一次最多添加 3 个附件。";
        // Each image is below 5 MB, but together they make 9000000 bytes, above the 8388608 that 8
        // MB stands for.
        QTest::newRow("two images over 8 MB") << Attachments{inlineFile(4500000)} << Attachments{inlineFile(4500000)}
                                              << "附件总大小不能超过 8 MB。";
        QTest::newRow("resources count towards 8 MB")
            << Attachments{resource(8388608)} << Attachments{inlineFile(1)} << "附件总大小不能超过 8 MB。";
        // 8388607 + 1 is exactly 8388608, so the bound is inclusive. The row before has one byte
        // more and is refused.
        QTest::newRow("exactly 8 MB fits") << Attachments{resource(8388607)} << Attachments{inlineFile(1)} << "";
        QTest::newRow("local files do not count towards 8 MB")
            << Attachments{localFile(80 << 20)} << Attachments{inlineFile(8388608)} << "";
        // Local files have a sum of their own: 80 MB twice is 160 MB, over 150 MB, although
        // neither file counts towards the 8 MB of the row above.
        QTest::newRow("two 80 MB documents")
            << Attachments{localFile(80 << 20)} << Attachments{localFile(80 << 20)} << "待提交作业文件总大小不能超过 150 MB。";
    }

    void listLimits()
    {
        QFETCH(Attachments, current);
        QFETCH(Attachments, added);
        QTEST(assistantAttachmentLimitError(current, added).value_or(QString()), "error");
    }

    void newLineRule()
    {
        const QString full3999(3999, QLatin1Char('a'));
        const QString full4000(4000, QLatin1Char('a'));
        // The limit applies to the text after the edit: 3999 characters take one more, 4000 do
        // not. Replacing a selection frees room first, so 4000 - 10 + 1 gives 3991 and the cursor
        // lands just behind the new line, at 101.
        QCOMPARE(insertComposerNewLine(full3999, 3999, 3999)->text.size(), 4000);
        QVERIFY(!insertComposerNewLine(full4000, 4000, 4000));
        const auto replaced = insertComposerNewLine(full4000, 100, 110);
        QVERIFY(replaced);
        QCOMPARE(replaced->text.size(), 3991);
        QCOMPARE(replaced->text.at(100), QLatin1Char('\n'));
        QCOMPARE(replaced->cursor, 101);
        // A reversed selection and an invalid one.
        QCOMPARE(insertComposerNewLine(QStringLiteral("abcd"), 3, 1)->text, QStringLiteral("a\nd"));
        // A selection of -1 is treated as the end of the text, so the line break is appended
        // instead of being refused.
        const auto atEnd = insertComposerNewLine(QStringLiteral("ab"), -1, -1);
        QCOMPARE(atEnd->text, QStringLiteral("ab\n"));
        QCOMPARE(atEnd->cursor, 3);
    }

    void thinkingTrack()
    {
        // A 300 wide track has three steps of 100, and a border belongs to the step on its right:
        // 99.9 gives 0, 100 gives 1. Positions outside are clamped to 0 or 2, and a width of zero
        // or less gives 0, so no division by it can leak out.
        const QList<std::tuple<double, double, int>> cases{
            {0, 300, 0},   {-5, 300, 0},  {99.9, 300, 0}, {100, 300, 1}, {250, 300, 2},
            {300, 300, 2}, {400, 300, 2}, {50, 0, 0},     {50, -1, 0}};
        for (const auto &[x, width, index] : cases)
            QCOMPARE(thinkingEffortIndexForPosition(x, width), index);

        // An empty result means there is nothing to change: the key is not handled, or the slider
        // already stands where the key would take it, as with Home at 0.
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_Right, 1), std::optional<int>(2));
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_Left, 1), std::optional<int>(0));
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_Right, 2), std::nullopt);
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_Left, 0), std::nullopt);
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_Home, 2), std::optional<int>(0));
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_Home, 0), std::nullopt);
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_End, 0), std::optional<int>(2));
        QCOMPARE(thinkingEffortKeyTarget(Qt::Key_A, 1), std::nullopt);
    }

    void layoutClasses()
    {
        // The lower border of a class belongs to it: 700 is already medium and 1100 already wide.
        QCOMPARE(assistantPageLayoutFor(699), AssistantPageLayout::compact);
        QCOMPARE(assistantPageLayoutFor(700), AssistantPageLayout::medium);
        QCOMPARE(assistantPageLayoutFor(1099), AssistantPageLayout::medium);
        QCOMPARE(assistantPageLayoutFor(1100), AssistantPageLayout::wide);
    }

    void composePreviewKey()
    {
        AssistantAction draft;
        draft.actionId = QStringLiteral("a1");
        draft.recipient = QStringLiteral("t@example.edu");
        // The key joins conversation id, time with milliseconds, action id and recipient with
        // colons. A value the draft leaves unset appears as the word null, so it still holds its
        // place in the key.
        QCOMPARE(assistantComposePreviewKey(QStringLiteral("c1"), Instant::fromSeconds(0), draft),
                 QStringLiteral("c1:1970-01-01T00:00:00.000Z:a1:t@example.edu:null"));
    }

    void confirmations()
    {
        AssistantAction quiz;
        quiz.type = AssistantActionType::submitQuizAttempt;
        quiz.quizResponses = {{}, {}, {}};
        QCOMPARE(assistantActionConfirmation(quiz)->text,
                 QStringLiteral("将提交 3 个答案字段并结束本次 attempt。提交后不可撤回。"));
        quiz.type = AssistantActionType::startQuizAttempt;
        QCOMPARE(assistantActionConfirmation(quiz)->confirmText, QStringLiteral("开始"));

        // The reminder time is shown in local time, so the zone is fixed before the text is built.
        // tzset() makes the C library read the changed variable; 01:30 UTC then reads 09:30.
        qputenv("TZ", "Asia/Shanghai");
        tzset();
        AssistantAction reminder;
        reminder.type = AssistantActionType::scheduleNotification;
        // Title and body carry markup and an entity on purpose: the confirmation must hand both on
        // unchanged, neither stripped nor decoded, as the expected text shows.
        reminder.notificationTitle = QStringLiteral("<b>交作业</b>");
        reminder.notificationBody = QStringLiteral("&lt;记得");
        reminder.notificationAt = Instant::parseIso8601(u"2026-03-01T01:30:00Z");
        const auto asked = assistantActionConfirmation(reminder);
        QCOMPARE(asked->title, QStringLiteral("确认设置提醒"));
        QCOMPARE(asked->text, QStringLiteral("提醒标题：<b>交作业</b>\n提醒内容：&lt;记得\n提醒时间：2026-03-01 09:30"));
        QCOMPARE(asked->confirmText, QStringLiteral("确认"));

        AssistantAction download;
        download.type = AssistantActionType::downloadAttachment;
        download.attachmentName = QStringLiteral("课件.pdf");
        QCOMPARE(assistantActionConfirmation(download)->title, QStringLiteral("确认打开附件"));
        QCOMPARE(assistantActionConfirmation(download)->text, QStringLiteral("附件：课件.pdf"));

        AssistantAction compose;
        compose.type = AssistantActionType::composeEmail;
        // Composing an email yields no confirmation at all, so callers must handle the empty
        // optional before reading a title or text.
        QVERIFY(!assistantActionConfirmation(compose));
    }
};

// Creates no application object. That suffices while the tested rules need neither an event loop
// nor a window.
QTEST_APPLESS_MAIN(AiAssistantPageRulesTest)
#include "tst_ai_assistant_page_rules.moc"
