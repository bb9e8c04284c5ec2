// The study mode's skill: what the assistant reads of the open document.
#pragma once

#include "core/clock.h"
#include "assistant/models/assistant_input_attachment.h"

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QSizeF>
#include <QString>

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif

#include <functional>
#include <optional>
#include <stdexcept>

namespace velmira {

// One page of a study document as the viewer reports it.
struct StudyPageSnapshot {
    using ImageLoader = std::function<QCoro::Task<std::optional<QByteArray>>()>;

    QString title;
    int page = 1;
    int pageCount = 1;
    QString text;
    // Encoded page image; empty when the page cannot be drawn.
    ImageLoader imageLoader;

    QString pageLabel() const;
};

// How the question flow reads any page of the document shown.
class StudyDocumentAccess {
public:
    virtual ~StudyDocumentAccess() = default;
    virtual QCoro::Task<std::optional<StudyPageSnapshot>> loadPage(int page) = 0;
};

enum class StudyQuestionScope { currentPage, selectedPages, wholeDocument };

// "本页", "所选页面", "全文件": the scope as the prompt names it.
QString studyQuestionScopeWord(StudyQuestionScope scope);
// "current_page", "selected_pages", "whole_document": the message context's word.
QString studyQuestionScopeWireValue(StudyQuestionScope scope);

// The platform locale as a language tag with "-" (zh-CN); bcp47Name() would
// give only "zh" for zh_CN.
QString studyLanguageTag();

struct StudySkillRequest {
    QString prompt;
    QList<AssistantInputAttachment> attachments;
};

class StudyPageImageUnavailableException : public std::runtime_error {
public:
    explicit StudyPageImageUnavailableException(int page);
    int page() const { return m_page; }
    QString message() const;

private:
    int m_page;
};

// Turns pages into one assistant request: the task, the pages' text under a
// shared budget and up to eight page images re-encoded as JPEG.
class StudyModeSkill {
public:
    static constexpr int kTextBudget = 12000;
    static constexpr int kMaxImages = 8;
    static constexpr int kImageLongSide = 1600;
    static constexpr int kRenderWidth = 1440;
    static constexpr qsizetype kMaxImageBytes = 983040;
    static constexpr std::chrono::milliseconds kImageTimeout{8000};

    explicit StudyModeSkill(Clock &clock = SystemClock::instance()) : m_clock(clock) {}

    // Throws std::invalid_argument for no pages, StudyPageImageUnavailableException
    // when an image cannot be had.
    QCoro::Task<StudySkillRequest> answerPages(QString languageTag, QList<StudyPageSnapshot> pages, QString question,
                                               StudyQuestionScope scope) const;
    QCoro::Task<StudySkillRequest> organize(QString instructions, QString languageTag, StudyPageSnapshot page) const;

    // 0-based positions of the candidates that get an image: all of up to 8,
    // else 8 spread evenly with the first and the last among them.
    static QList<int> representativePositions(int candidates);
    // The JPEG sent for one page image; none when it cannot be decoded or
    // does not fit.
    static std::optional<QByteArray> preparePageImage(const QByteArray &encoded);
    // The pixel size a page of `pageSize` (any unit) is rendered at for the
    // assistant: 1,440 wide, then the longer side at most 1,600. An empty
    // size when a side would be under one pixel.
    static QSize pageImageSize(QSizeF pageSize);
    // The task texts, exposed so tests can name what they expect.
    static QString answerTask(const QString &languageTag, const QString &question, StudyQuestionScope scope);
    static QString organizeTask(const QString &instructions, const QString &languageTag);

private:
    QCoro::Task<StudySkillRequest> pagesRequest(QString task, QList<StudyPageSnapshot> pages) const;
    QCoro::Task<std::optional<QByteArray>> loadImage(StudyPageSnapshot::ImageLoader loader) const;

    Clock &m_clock;
};

} // namespace velmira
