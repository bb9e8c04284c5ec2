/*
 * Turns pages of the open document into one assistant request: a prompt and a set of JPEG
 * attachments. answerPages() and organize() each supply their own task text and hand over to
 * pagesRequest(), which picks the pages that get an image, loads and re-encodes those images one
 * after another, then fits the page texts into the prompt. An image that fails or comes too late
 * ends the request with StudyPageImageUnavailableException, so a finished request has an
 * attachment for each page picked. Nothing is kept between calls except the reference to the clock
 * that times the image loads.
 */
#include "study/services/study_mode_skill.h"

#include "core/async_outcome.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/jpeg_reencoder.h"
#include "core/logging.h"
#include "assistant/services/ai_assistant_service.h"

#include <QLocale>
#include <QSet>

#include <cmath>
#include <memory>

namespace velmira {

namespace {

const QString kNoTextPlaceholder = QStringLiteral("（本页没有可提取文字，请读取随附页面图像。）");
// What one study question may carry (the assistant refuses a longer
// prompt), and what the words on the pages left out of it take at most.
constexpr qsizetype kMaxPromptLength = assistant_gateway::kStudyChatMaxPromptLength;
constexpr qsizetype kCoverageReserve = 256;
// A page image larger than this many pixels is not decoded at all.
constexpr qint64 kMaxDecodePixels = 64LL * 1024 * 1024;

} // namespace

// Heads the page's block in the prompt, which gives an answer the page number the task text asks
// it to cite.
QString StudyPageSnapshot::pageLabel() const
{
    return QStringLiteral("第 %1 页 / 共 %2 页").arg(page).arg(pageCount);
}

QString studyQuestionScopeWord(StudyQuestionScope scope)
{
    // There is no default branch, so a compiler can warn when a scope is added. wholeDocument
    // breaks out to the return below the switch.
    switch (scope) {
    case StudyQuestionScope::currentPage:
        return QStringLiteral("本页");
    case StudyQuestionScope::selectedPages:
        return QStringLiteral("所选页面");
    case StudyQuestionScope::wholeDocument:
        break;
    }
    return QStringLiteral("全文件");
}

QString studyQuestionScopeWireValue(StudyQuestionScope scope)
{
    switch (scope) {
    case StudyQuestionScope::currentPage:
        return QStringLiteral("current_page");
    case StudyQuestionScope::selectedPages:
        return QStringLiteral("selected_pages");
    case StudyQuestionScope::wholeDocument:
        break;
    }
    return QStringLiteral("whole_document");
}

QString studyLanguageTag()
{
    return QLocale::system().name().replace(u'_', u'-');
}

StudyPageImageUnavailableException::StudyPageImageUnavailableException(int page)
    : std::runtime_error(QStringLiteral("第 %1 页图像尚未准备好，请稍后重试。").arg(page).toStdString()), m_page(page)
{
}

QString StudyPageImageUnavailableException::message() const
{
    // toStdString() wrote UTF-8 and fromStdString() reads UTF-8, so the Chinese text comes through
    // what() unchanged.
    return QString::fromStdString(what());
}

QString StudyModeSkill::answerTask(const QString &languageTag, const QString &question, StudyQuestionScope scope)
{
    // The parts are joined with + and not with arg(), so a question that contains "%1" reaches the
    // prompt as typed.
    return QStringLiteral("你正在调用“本页教学问答”技能。问题：") + question.trimmed() + QStringLiteral("\n问答范围：") +
           studyQuestionScopeWord(scope) + QStringLiteral("。只依据提供的页面回答，使用 ") + languageTag +
           QStringLiteral("。先给直接答案，再按需要解释页面中的概念、图表、公式或因果关系，并在跨页引用时标注页码。\n"
                          "可以进行有助于教学的推理，但必须标为“推断”；页面没有答案时应明确说明，不得借用其他页面或虚构细节。\n");
}

QString StudyModeSkill::organizeTask(const QString &instructions, const QString &languageTag)
{
    QString task = QStringLiteral(
        "你正在调用“本页内容整理”技能。请只处理提供的这一页，不得混入文档其他页面。\n"
        "本功能的角色是“随页注释”，不是答案页。恢复本页结构，解释主题、术语、条件、论据、数据、公式、图示和流程，并保留重要术语的原文。\n"
        "如果本页是题目、测验或练习：按题目顺序逐题注释，逐个解释每一个选项在说什么、涉及什么概念或规则；不得设置“答案”“正确选项”“参考答案”等栏目，"
        "不得直接点名、加粗或暗示正确选项，也不得把页面颜色、高亮、勾选或其他答案标记抄成结论。即使页面已经显示答案，也只解释各选项。"
        "只有用户在右侧问答中明确索要答案时，才由问答功能回答。\n"
        "如果本页不是题目：按原有内容层次进行整理和少量必要注释，不套用固定模板。\n"
        "输出语言优先采用 ");
    task += languageTag;
    task += QStringLiteral("。翻译只是表达优化：仅在原文语言与输出语言不一致时自然转换，不要为了翻译破坏原结构。\n"
                           "只在理解确有必要时加入少量注释，并明确标注“注”。看不清或无法从本页确认的内容直接说明，禁止补写。\n");
    // Blank instructions leave out the whole line, label included; the newline that ends the task
    // is added either way.
    if (!instructions.trimmed().isEmpty())
        task += QStringLiteral("用户附加要求：") + instructions.trimmed();
    task += u'\n';
    return task;
}

QCoro::Task<StudySkillRequest> StudyModeSkill::answerPages(QString languageTag, QList<StudyPageSnapshot> pages,
                                                           QString question, StudyQuestionScope scope) const
{
    // pagesRequest() takes the title from pages.first(), so an empty list has to stop here. This
    // is a coroutine: the caller sees the exception when it awaits the task.
    if (pages.isEmpty())
        throw std::invalid_argument("pages: 页范围不能为空");
    co_return co_await pagesRequest(answerTask(languageTag, question, scope), std::move(pages));
}

QCoro::Task<StudySkillRequest> StudyModeSkill::organize(QString instructions, QString languageTag,
                                                        StudyPageSnapshot page) const
{
    co_return co_await pagesRequest(organizeTask(instructions, languageTag), {std::move(page)});
}

QList<int> StudyModeSkill::representativePositions(int candidates)
{
    QList<int> positions;
    if (candidates <= kMaxImages) {
        for (int i = 0; i < candidates; ++i)
            positions.append(i);
        return positions;
    }
    for (int i = 0; i < kMaxImages; ++i) {
        // (n - 1) * i / 7 rounded, halves away from zero, in whole numbers.
        const int steps = kMaxImages - 1;
        // Ten candidates give (18 * i + 7) / 14, that is 0, 1, 3, 4, 5, 6, 8, 9. With more than
        // eight candidates the unrounded step is above 1, so no position comes twice.
        positions.append((2 * (candidates - 1) * i + steps) / (2 * steps));
    }
    return positions;
}

std::optional<QByteArray> StudyModeSkill::preparePageImage(const QByteArray &encoded)
{
    // The cap of 67,108,864 pixels goes into the decoding step, so it applies to the source image
    // and not to the scaled result.
    const QImage image = decodeImageBounded(encoded, kMaxDecodePixels);
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return std::nullopt;
    return reencodeAsJpeg(image, kImageLongSide, kMaxImageBytes, {92, 84, 76});
}

QSize StudyModeSkill::pageImageSize(QSizeF pageSize)
{
    // Written as a negated "greater than" so that NaN is turned away together with zero and
    // negative sides; "<= 0" would let NaN through to the division.
    if (!(pageSize.width() > 0) || !(pageSize.height() > 0))
        return {};
    double width = kRenderWidth;
    double height = pageSize.height() * kRenderWidth / pageSize.width();
    const double longSide = std::max(width, height);
    // A 595 x 842 page becomes 1440 x 2037.8 first, then shrinks to 1131 x 1600. A 960 x 540 slide
    // stays at 1440 x 810.
    if (longSide > kImageLongSide) {
        width = width * kImageLongSide / longSide;
        height = height * kImageLongSide / longSide;
    }
    const int w = int(std::lround(width));
    const int h = int(std::lround(height));
    // An extreme strip can round to nothing: 1 x 4000 scales to a width of 0.4, which rounds to 0.
    if (w < 1 || h < 1)
        return {};
    return {w, h};
}

QCoro::Task<std::optional<QByteArray>> StudyModeSkill::loadImage(StudyPageSnapshot::ImageLoader loader) const
{
    // Whichever ends first settles the outcome; the other is ignored.
    AsyncOutcome<std::optional<QByteArray>> outcome;
    // Both lambdas capture nothing and take what they need as parameters. A coroutine keeps its
    // parameters in its own frame, while captures would die with the lambda object when
    // loadImage() returns, and the slower of the two still runs then.
    auto load = [](StudyPageSnapshot::ImageLoader loader,
                   AsyncOutcome<std::optional<QByteArray>> outcome) -> QCoro::Task<> {
        try {
            outcome.setValue(co_await loader());
        } catch (...) {
            // A loader that throws is logged and counts as "no image", the same outcome as a
            // time-out, so pagesRequest() has one case to handle.
            logCurrentFailure(lcStudy, QStringLiteral("loading a page image"), QtInfoMsg);
            outcome.setValue(std::nullopt);
        }
    };
    auto expire = [](Clock &clock, AsyncOutcome<std::optional<QByteArray>> outcome) -> QCoro::Task<> {
        co_await clock.delay(kImageTimeout);
        outcome.setValue(std::nullopt);
    };
    // The timer is started before the loader, so the limit of 8 seconds also covers work the
    // loader does before it first suspends. The loader is not cancelled when time runs out.
    startDetached(expire(m_clock, outcome), lcStudy, "expire");
    startDetached(load(std::move(loader), outcome), lcStudy, "load");
    co_return co_await outcome;
}

QCoro::Task<StudySkillRequest> StudyModeSkill::pagesRequest(QString task, QList<StudyPageSnapshot> pages) const
{
    // These pointers lead into `pages`, which lives in this coroutine's frame. The list must not
    // be changed or reallocated while they are used, across the awaits below as well.
    QList<const StudyPageSnapshot *> candidates;
    for (const StudyPageSnapshot &page : pages) {
        if (page.imageLoader)
            candidates.append(&page);
    }
    // Pages without a loader are passed over and contribute text only; the request fails here just
    // when no page at all can be drawn.
    if (candidates.isEmpty())
        throw StudyPageImageUnavailableException(pages.first().page);

    StudySkillRequest request;
    QStringList names;
    QSet<int> pictured;
    for (int position : representativePositions(int(candidates.size()))) {
        const StudyPageSnapshot &page = *candidates.at(position);
        // Loads run one at a time, each with its own limit, so eight images can take up to about
        // 64 seconds of waiting.
        const std::optional<QByteArray> bytes = co_await loadImage(page.imageLoader);
        if (!bytes || bytes->isEmpty())
            throw StudyPageImageUnavailableException(page.page);
        const std::optional<QByteArray> jpeg = preparePageImage(*bytes);
        if (!jpeg)
            throw StudyPageImageUnavailableException(page.page);
        AssistantInputAttachment attachment;
        attachment.name = QStringLiteral("study-page-%1.jpg").arg(page.page);
        attachment.mimeType = QStringLiteral("image/jpeg");
        attachment.bytes = *jpeg;
        names.append(attachment.name);
        request.attachments.append(attachment);
        // The distance from the start of the list is the page's index in `pages`. It differs from
        // `position`, which counts only pages with a loader, and from the page number.
        pictured.insert(int(&page - pages.constData()));
    }

    QStringList blocks;
    qsizetype budget = kTextBudget;
    qsizetype blocksLength = 0;
    for (const StudyPageSnapshot &page : pages) {
        // The budget is used up in page order. With texts of 9,000, 5,000 and 800 characters the
        // pages keep 9,000, 3,000 and 0, and the third shows the placeholder.
        const QString kept = page.text.trimmed().left(budget);
        budget -= kept.size();
        blocks.append(page.pageLabel() + u'\n' + (kept.isEmpty() ? kNoTextPlaceholder : kept));
        // The 2 stands for the blank line that joins two blocks. It is counted after the last
        // block too, so the sum is slightly above the joined length.
        blocksLength += blocks.last().size() + 2;
    }
    const QString head = task + QStringLiteral("\n文档：") + pages.first().title + QStringLiteral("\n提供页数：") +
                         QString::number(pages.size());
    const QString images = QStringLiteral("\n页面图像附件：") + names.join(u'、') +
                           QStringLiteral("。必须实际读取这些图像，并与对应页文字共同完成任务。\n页面内容：\n");

    // Past the page-text budget every page still brings its label and the
    // no-text placeholder: a long enough document would outgrow what one
    // question may carry, and fail however often it is sent again. The pages
    // then go in order while they fit, the pictured ones always; the prompt
    // says how many of the pages it carries and which it leaves out.
    const qsizetype room = kMaxPromptLength - head.size() - images.size() - kCoverageReserve;
    if (blocksLength <= room) {
        request.prompt = head + images + blocks.join(QStringLiteral("\n\n"));
        co_return request;
    }
    // Starts as the space needed by all pictured pages. The loop takes each one off as it is
    // reached, so the value is what the pictured pages still ahead need.
    qsizetype picturedLength = 0;
    for (const int index : pictured)
        picturedLength += blocks.at(index).size() + 2;
    QStringList carried;
    qsizetype used = 0;
    int firstLeftOut = 0;
    int leftOut = 0;
    for (int i = 0; i < blocks.size(); ++i) {
        const qsizetype length = blocks.at(i).size() + 2;
        if (pictured.contains(i)) {
            // A pictured page moves from the reserved sum to `used` without a check against the
            // room, since its image is already attached.
            picturedLength -= length;
        } else if (leftOut > 0 || used + length + picturedLength > room) {
            // After the first page left out, later pages without a picture are left out too, even
            // short ones. With room 1,000 and three blocks of 400, the third pictured: page one
            // fits (0 + 400 + 400), page two does not (400 + 400 + 400), page three is carried.
            if (leftOut++ == 0)
                firstLeftOut = pages.at(i).page;
            continue;
        }
        used += length;
        carried.append(blocks.at(i));
    }
    const int carriedCount = int(pages.size()) - leftOut;
    // The count is given twice, before the image list and after the last block. Both notices come
    // out of kCoverageReserve, so longer wording here needs a larger reserve.
    request.prompt = head +
                     QStringLiteral("（本次附有其中 %1 页的内容；其余 %2 页超出一次提问可携带的长度，未附内容）")
                         .arg(carriedCount)
                         .arg(leftOut) +
                     images + carried.join(QStringLiteral("\n\n")) +
                     QStringLiteral("\n\n（第 %1 页起未列出的 %2 页超出一次提问可携带的长度，未附内容；"
                                    "回答时请说明只依据了上面列出的页面。）")
                         .arg(firstLeftOut)
                         .arg(leftOut);
    co_return request;
}

} // namespace velmira
