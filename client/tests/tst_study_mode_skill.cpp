/*
 * Checks how StudyModeSkill turns pages of a document into a request for the assistant: a prompt
 * with the task and the page texts, plus a few page pictures as JPEG attachments. The helpers
 * build page snapshots whose imageLoader coroutine yields a small PNG, and a page without a loader
 * counts as one that cannot be drawn. Choosing, sizing and converting pictures are checked first
 * on their own, then as parts of whole requests. The remaining tests cover the length limits, the
 * page named when a picture fails, and the time allowed for a picture.
 */
#include "study/services/study_mode_skill.h"
#include "assistant/services/ai_assistant_service.h"

#include "support/async_test.h"
#include "support/fake_clock.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// The ARGB format keeps the alpha channel, which the check with a transparent page depends on.
QByteArray png(int width, int height, QColor color = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Gives a null image for bytes that cannot be decoded.
QImage decoded(const QByteArray &bytes)
{
    return QImage::fromData(bytes);
}

// Without an image the loader stays empty, which is different from a loader that runs and fails:
// the former leaves the page out of the pictures, the latter makes the request fail.
StudyPageSnapshot page(int number, int count, const QString &text, bool withImage = true)
{
    StudyPageSnapshot snapshot{QStringLiteral("讲义.pdf"), number, count, text, {}};
    if (withImage) {
        snapshot.imageLoader = []() -> QCoro::Task<std::optional<QByteArray>> { co_return png(40, 60); };
    }
    return snapshot;
}

// Page numbers start at 1, so list index 1 holds page 2.
QList<StudyPageSnapshot> pages(int count, const QString &text = QStringLiteral("文字"))
{
    QList<StudyPageSnapshot> list;
    for (int i = 1; i <= count; ++i)
        list.append(page(i, count, text));
    return list;
}

// Takes a function rather than a finished task, so that an exception thrown while the request is
// being built is caught here as well. Page numbers start at 1, so 0 is free to mean that no page
// was reported.
int unavailablePage(std::function<QCoro::Task<StudySkillRequest>()> build)
{
    try {
        awaitTask(build());
    } catch (const StudyPageImageUnavailableException &error) {
        return error.page();
    }
    return 0;
}

} // namespace

class TestStudyModeSkill : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Up to eight candidates are all taken. Beyond that, eight positions are spread evenly from
    // first to last, position i being (candidates − 1) × i / 7 rounded to the nearest whole
    // number.
    void imagePositions_data()
    {
        QTest::addColumn<int>("candidates");
        QTest::addColumn<QList<int>>("positions");
        QTest::newRow("3") << 3 << QList<int>{0, 1, 2};
        QTest::newRow("8") << 8 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7};
        // 9 × i / 7: 1.29, 2.57, 3.86, 5.14, 6.43, 7.71, so positions 2 and 7 are left out.
        QTest::newRow("10") << 10 << QList<int>{0, 1, 3, 4, 5, 6, 8, 9};
        // 29 × i / 7: 4.14, 8.29, 12.43, 16.57, 20.71, 24.86.
        QTest::newRow("30") << 30 << QList<int>{0, 4, 8, 12, 17, 21, 25, 29};
        // 14 × i / 7 are whole; 15: 7.5 × ... halves go up.
        QTest::newRow("15") << 15 << QList<int>{0, 2, 4, 6, 8, 10, 12, 14};
        QTest::newRow("22") << 22 << QList<int>{0, 3, 6, 9, 12, 15, 18, 21};
        // 8 × i / 7: 1.14, 2.29, 3.43, 4.57, 5.71, 6.86, so position 4 alone is left out.
        QTest::newRow("9 with halves") << 9 << QList<int>{0, 1, 2, 3, 5, 6, 7, 8};
    }
    void imagePositions()
    {
        QFETCH(int, candidates);
        QTEST(StudyModeSkill::representativePositions(candidates), "positions");
    }

    void imageSizes_data()
    {
        QTest::addColumn<QSizeF>("page");
        QTest::addColumn<QSize>("pixels");
        // 1,440 × 2,038 at full width, then the longer side at 1,600.
        QTest::newRow("A4") << QSizeF(595, 842) << QSize(1131, 1600);
        // 960 pt widen to 1,440 pixels, a factor of 1.5, and 540 pt become 810. The longer side is
        // under 1,600, so no second scaling follows.
        QTest::newRow("landscape") << QSizeF(960, 540) << QSize(1440, 810);
        // 10 × 1,440 pt: 1,440 × 207,360 at full width; scaled to the
        // 1,600-pixel side instead of rendered at gigabytes.
        QTest::newRow("needle") << QSizeF(10, 1440) << QSize(11, 1600);
        // At a width of 1,440 the height would be 0.144 pixels. No image can have that, so the
        // result is an empty size.
        QTest::newRow("side under a pixel") << QSizeF(100000, 10) << QSize();
        QTest::newRow("empty") << QSizeF(0, 10) << QSize();
    }
    void imageSizes()
    {
        QFETCH(QSizeF, page);
        QFETCH(QSize, pixels);
        const QSize size = StudyModeSkill::pageImageSize(page);
        // A default QSize is invalid, which marks the rows where no size is expected. In the
        // others the height may be off by one, depending on where it is rounded.
        if (pixels.isValid()) {
            QCOMPARE(size.width(), pixels.width());
            QVERIFY(qAbs(size.height() - pixels.height()) <= 1);
        } else {
            QVERIFY(size.isEmpty());
        }
    }

    void preparedImagesAreBoundedWhiteBackedJpegs()
    {
        // 1,600 / 2,037 × 1,440 gives 1,131.04, hence the width of 1,131.
        const QImage tall = decoded(*StudyModeSkill::preparePageImage(png(1440, 2037)));
        QCOMPARE(tall.size(), QSize(1131, 1600));
        // A transparent page must not turn black in a JPEG.
        const QImage clear = decoded(*StudyModeSkill::preparePageImage(png(50, 50, Qt::transparent)));
        // JPEG is lossy, so the white backing is checked as nearly white and not as exactly 255.
        QVERIFY(qGray(clear.pixel(25, 25)) > 240);
        // Bytes that are no picture and an empty array both give an empty result instead of an
        // exception. A request turns that into the exception naming the page.
        QVERIFY(!StudyModeSkill::preparePageImage("not an image"));
        QVERIFY(!StudyModeSkill::preparePageImage(QByteArray()));
    }

    void questionPromptCarriesTaskTitleImagesAndPages()
    {
        // Page 4 has neither text nor a picture, yet the request succeeds because page 2 can be
        // drawn. The question and the page text are padded with spaces to show that both are
        // trimmed.
        const StudySkillRequest request = awaitTask(StudyModeSkill().answerPages(
            QStringLiteral("zh-CN"), {page(2, 5, QStringLiteral("  导数定义  ")), page(4, 5, QString(), false)},
            QStringLiteral("  什么是导数？ "), StudyQuestionScope::selectedPages));
        const QString expected =
            StudyModeSkill::answerTask(QStringLiteral("zh-CN"), QStringLiteral("什么是导数？"),
                                       StudyQuestionScope::selectedPages) +
            QStringLiteral("\n文档：讲义.pdf\n提供页数：2\n页面图像附件：study-page-2.jpg。必须实际读取这些图像，并与对应页文字共同"
                           "完成任务。\n页面内容：\n第 2 页 / 共 5 页\n导数定义\n\n第 4 页 / 共 5 页\n（本页没有可提取文字，请读取随附页面图像。）");
        QCOMPARE(request.prompt, expected);
        // The comparison above takes the task text from answerTask itself and would not notice a
        // change in it, so its wording is pinned here.
        QVERIFY(request.prompt.startsWith(QStringLiteral("你正在调用“本页教学问答”技能。问题：什么是导数？\n问答范围：所选页面。只依据提供的页面回答，使用 zh-CN。")));
        QCOMPARE(request.attachments.size(), 1);
        QCOMPARE(request.attachments.first().name, QStringLiteral("study-page-2.jpg"));
        QCOMPARE(request.attachments.first().mimeType, QStringLiteral("image/jpeg"));
        QVERIFY(!decoded(request.attachments.first().bytes).isNull());
    }

    // The pages share 12,000 characters of text. Page 1 uses 8,000, page 2 gets the remaining
    // 4,000 of its 8,000, and page 3 is left with none, so its "c" gives way to the note for pages
    // without text.
    void textBudgetIsSharedInPageOrder()
    {
        QList<StudyPageSnapshot> list = {page(1, 3, QString(8000, u'α')), page(2, 3, QString(8000, u'β')),
                                         page(3, 3, QStringLiteral("c"))};
        const QString prompt = awaitTask(StudyModeSkill().answerPages(QStringLiteral("zh-CN"), list, QStringLiteral("q"),
                                                                      StudyQuestionScope::wholeDocument))
                                   .prompt;
        QCOMPARE(prompt.count(u'α'), 8000);
        QCOMPARE(prompt.count(u'β'), 4000);
        QVERIFY(prompt.endsWith(QStringLiteral("第 3 页 / 共 3 页\n（本页没有可提取文字，请读取随附页面图像。）")));
    }

    void wholeDocumentOfThirtyPagesAttachesEightSpreadImages()
    {
        const StudySkillRequest request = awaitTask(StudyModeSkill().answerPages(
            QStringLiteral("zh-CN"), pages(30, QString(600, u'龘')), QStringLiteral("总结"), StudyQuestionScope::wholeDocument));
        QStringList names;
        for (const AssistantInputAttachment &a : request.attachments)
            names.append(a.name);
        // The positions for 30 candidates, 0, 4, 8, 12, 17, 21, 25 and 29, each raised by one to
        // give the page number.
        QCOMPARE(names, (QStringList{"study-page-1.jpg", "study-page-5.jpg", "study-page-9.jpg", "study-page-13.jpg",
                                     "study-page-18.jpg", "study-page-22.jpg", "study-page-26.jpg", "study-page-30.jpg"}));
        // 30 pages of 600 characters hold 18,000, so the text budget is used up after 20 pages.
        // The page count in the prompt stays 30, because the other pages are still listed.
        QCOMPARE(request.prompt.count(u'龘'), 12000);
        QVERIFY(request.prompt.contains(QStringLiteral("\n提供页数：30\n")));
    }

    // A whole-file question over 3,000 pages: what it carries stays within
    // what one question may, however long the file, and says how much of
    // the file that is; the pictured pages are carried wherever they stand.
    void aWholeFileQuestionOfAnyLengthFitsAndSaysWhatItCovers()
    {
        QList<StudyPageSnapshot> list;
        // The first and last pages alone have a loader, so the last one has to be carried even
        // though the pages before it exceed the limit.
        for (int i = 1; i <= 3000; ++i)
            list.append(page(i, 3000, QStringLiteral("第%1页：").arg(i) + QString(40, u'解'), i == 1 || i == 3000));
        const StudySkillRequest request = awaitTask(StudyModeSkill().answerPages(
            QStringLiteral("zh-CN"), list, QStringLiteral("请总结这份习题答案的解题思路"), StudyQuestionScope::wholeDocument));
        QVERIFY2(request.prompt.size() <= assistant_gateway::kStudyChatMaxPromptLength, qPrintable(QString::number(request.prompt.size())));
        QCOMPARE(request.attachments.size(), 2);
        // Counts the page headings. The page texts also begin with a page number but have no
        // spaces around it, so they do not add to the count.
        const int carried = int(request.prompt.count(QStringLiteral(" 页 / 共 3000 页\n")));
        QVERIFY(carried > 1000 && carried < 3000);
        QVERIFY(request.prompt.contains(QStringLiteral("\n提供页数：3000（本次附有其中 %1 页的内容；其余 %2 页超出一次提问可携带的长度，未附内容）\n")
                                            .arg(carried)
                                            .arg(3000 - carried)));
        // The last page's picture comes with its block, after the pages
        // carried in order.
        QVERIFY(request.prompt.contains(QStringLiteral("第 3000 页 / 共 3000 页\n")));
        // The pages carried are 1 to carried − 1 in order, plus page 3000. With 1,500 carried
        // these are 1 to 1,499 and 3,000, so page 1,500 is the first one missing, and 1,500 pages
        // are left out in total.
        QVERIFY(request.prompt.contains(QStringLiteral("第 %1 页 / 共 3000 页\n").arg(carried - 1)));
        QVERIFY(!request.prompt.contains(QStringLiteral("第 %1 页 / 共 3000 页\n").arg(carried)));
        QVERIFY(request.prompt.endsWith(QStringLiteral("（第 %1 页起未列出的 %2 页超出一次提问可携带的长度，未附内容；"
                                                       "回答时请说明只依据了上面列出的页面。）")
                                            .arg(carried)
                                            .arg(3000 - carried)));
        // A file that fits is carried whole, without those words.
        const QString whole = awaitTask(StudyModeSkill().answerPages(QStringLiteral("zh-CN"), list.mid(0, 300),
                                                                     QStringLiteral("q"), StudyQuestionScope::wholeDocument))
                                  .prompt;
        // The snapshots still state a total of 3,000 pages, so the headings do too. Page 1 is
        // among these 300 and brings the picture without which the request would fail.
        QCOMPARE(whole.count(QStringLiteral(" 页 / 共 3000 页\n")), 300);
        QVERIFY(!whole.contains(QStringLiteral("未附内容")));
    }

    void organisationPrompt()
    {
        // A requirement of nothing but spaces is trimmed away and its line left out, so the task
        // ends with the fixed rules and a blank line.
        const QString blank = StudyModeSkill::organizeTask(QStringLiteral("   "), QStringLiteral("en-US"));
        QVERIFY(!blank.contains(QStringLiteral("用户附加要求")));
        QVERIFY(blank.endsWith(QStringLiteral("禁止补写。\n\n")));
        QVERIFY(blank.contains(QStringLiteral("输出语言优先采用 en-US。翻译只是表达优化")));
        const StudySkillRequest request = awaitTask(
            StudyModeSkill().organize(QStringLiteral(" 用表格 "), QStringLiteral("zh-CN"), page(3, 12, QStringLiteral("内容"))));
        QVERIFY(request.prompt.startsWith(StudyModeSkill::organizeTask(QStringLiteral("用表格"), QStringLiteral("zh-CN")) +
                                          QStringLiteral("\n文档：讲义.pdf\n提供页数：1\n")));
        // Pins how the parts join: the requirement directly follows the last rule, and a blank
        // line separates it from the document's title.
        QVERIFY(request.prompt.contains(QStringLiteral("禁止补写。\n用户附加要求：用表格\n\n文档：")));
    }

    void missingImagesNameTheirPage()
    {
        const StudyModeSkill skill;
        // No page can be drawn: the first page of the request.
        QCOMPARE(unavailablePage([&] {
                     return skill.answerPages(QStringLiteral("zh-CN"), {page(4, 9, QStringLiteral("x"), false), page(5, 9, QStringLiteral("y"), false)},
                                              QStringLiteral("q"), StudyQuestionScope::selectedPages);
                 }),
                 4);
        // Only the shown slide of a PPTX can be drawn: one image.
        QList<StudyPageSnapshot> slides = pages(5);
        // The four slides without a loader are not candidates for a picture, so they neither take
        // up a place nor make the request fail.
        for (StudyPageSnapshot &s : slides) {
            if (s.page != 3)
                s.imageLoader = {};
        }
        QCOMPARE(awaitTask(skill.answerPages(QStringLiteral("zh-CN"), slides, QStringLiteral("q"),
                                             StudyQuestionScope::wholeDocument))
                     .attachments.size(),
                 1);
        // A loader that gives nothing, fails or gives no image.
        QList<StudyPageSnapshot> broken = pages(3);
        // Index 1 is page 2. Pages 1 and 3 still load, yet one broken picture fails the whole
        // request, which names that page instead of going on without it.
        broken[1].imageLoader = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
        QCOMPARE(unavailablePage([&] {
                     return skill.answerPages(QStringLiteral("zh-CN"), broken, QStringLiteral("q"), StudyQuestionScope::wholeDocument);
                 }),
                 2);
        broken[1].imageLoader = []() -> QCoro::Task<std::optional<QByteArray>> {
            throw std::runtime_error("render failed");
            // Not reached, but it makes the lambda a coroutine, so the exception comes out when
            // the loader is awaited and not when it is called.
            co_return std::nullopt;
        };
        QCOMPARE(unavailablePage([&] {
                     return skill.answerPages(QStringLiteral("zh-CN"), broken, QStringLiteral("q"), StudyQuestionScope::wholeDocument);
                 }),
                 2);
        // This loader succeeds but its bytes cannot be decoded, so the failure arises in the
        // conversion to JPEG. It is run through organize to cover the request for a single page
        // too.
        broken[1].imageLoader = []() -> QCoro::Task<std::optional<QByteArray>> { co_return QByteArray("garbage"); };
        QCOMPARE(unavailablePage([&] {
                     return skill.organize(QString(), QStringLiteral("zh-CN"), broken[1]);
                 }),
                 2);
        // Without any page there is no number to name, so an empty list is rejected as an invalid
        // argument.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 awaitTask(skill.answerPages(QStringLiteral("zh-CN"), {}, QStringLiteral("q"),
                                                             StudyQuestionScope::currentPage)));
        QCOMPARE(StudyPageImageUnavailableException(7).message(), QStringLiteral("第 7 页图像尚未准备好，请稍后重试。"));
    }

    void aStalledImageTimesOutAfterEightSeconds()
    {
        test::FakeClock clock;
        const StudyModeSkill skill(clock);
        StudyPageSnapshot stalled = page(6, 6, QStringLiteral("x"));
        stalled.imageLoader = [&clock]() -> QCoro::Task<std::optional<QByteArray>> {
            // One hour on the fake clock, far beyond the eight seconds allowed, so the time limit
            // is sure to come first without any real waiting.
            co_await clock.delay(std::chrono::hours(1));
            co_return png(10, 10);
        };
        bool failed = false;
        bool done = false;
        // The captures live in the lambda object and not in the coroutine, so it is kept in a
        // variable that lasts until the suspended run has finished.
        auto run = [&]() -> QCoro::Task<> {
            try {
                co_await skill.organize(QString(), QStringLiteral("zh-CN"), stalled);
            } catch (const StudyPageImageUnavailableException &error) {
                failed = error.page() == 6;
            }
            done = true;
        };
        // A QCoro task starts at once and runs to its first wait, so the timeout is already
        // counting before the clock is moved.
        run();
        // One millisecond short of the limit nothing may have ended. The next one completes the
        // 8,000.
        clock.advance(std::chrono::milliseconds(7999));
        QVERIFY(!done);
        clock.advance(std::chrono::milliseconds(1));
        // Processes events while it waits, as the end of the coroutine may come through the event
        // loop.
        QTRY_VERIFY(done);
        QVERIFY(failed);
    }
};

// Sets up an application object, which the event processing in QTRY_VERIFY needs.
QTEST_MAIN(TestStudyModeSkill)
#include "tst_study_mode_skill.moc"
