/*
 * Holds the assistant page's decisions as plain functions, apart from the action preview's use of
 * the device's time zone and the tool registry. One table of file types answers the MIME type, the
 * local-assignment question and the picker's list, so the three cannot disagree. Attachment limits
 * are checked on the current and added files together, before the caller joins them. Composer,
 * track and layout functions take raw positions and sizes and tolerate values out of range, and
 * the AssistantRules methods at the end turn enums and optionals into values QML can read.
 */
#include "assistant/pages/ai_assistant_page_rules.h"

#include "core/display_text.h"
#include "assistant/services/assistant_tool_registry.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <cmath>

namespace velmira {

namespace {

// A row of the attachment table. The extension is compared with lower-cased text that has no dot,
// so a new row must be written that way too or it will not match.
struct FileType {
    const char *extension;
    const char *mimeType;
    bool localAssignment;
};

// In the picker's order.
constexpr FileType kFileTypes[] = {
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"png", "image/png", false},
    {"webp", "image/webp", false},
    {"gif", "image/gif", false},
    {"txt", "text/plain", false},
    {"md", "text/markdown", false},
    {"csv", "text/csv", false},
    {"json", "application/json", false},
    {"xml", "application/xml", false},
    {"yaml", "application/yaml", false},
    {"yml", "application/yaml", false},
    {"log", "text/plain", false},
    {"pdf", "application/pdf", true},
    {"doc", "application/msword", true},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
    {"ppt", "application/vnd.ms-powerpoint", true},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", true},
    {"xls", "application/vnd.ms-excel", true},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},
    {"zip", "application/zip", true},
    {"7z", "application/x-7z-compressed", true},
};

// Returns a pointer into the constant table, which stays valid for the program's life, or null for
// an extension that is not listed.
const FileType *fileTypeFor(const QString &fileName)
{
    const QString extension = assistantAttachmentExtension(fileName);
    for (const FileType &type : kFileTypes) {
        if (extension == QLatin1String(type.extension))
            return &type;
    }
    return nullptr;
}

// QString::number ignores the user's locale, so the decimal sign is a point everywhere.
QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

// The instant is taken as UTC first and then moved to the device's zone; seconds are dropped from
// the text.
QString localTime(const Instant &instant)
{
    return instant.toDateTimeUtc().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString fieldLine(const QString &label, const QString &value)
{
    return label + QStringLiteral("：") + value;
}

// One line per preview field of the kind's definition, in its order.
QString previewLines(const AssistantAction &action)
{
    QStringList lines;
    for (const AssistantToolPreviewFieldSchema &field : AssistantToolRegistry::definitionFor(action.type).previewFields) {
        QString value;
        // Fields are matched by key while the label comes from the registry. A key not named here
        // gives no line at all, but a known key with an empty value still gives its label, so a
        // missing reminder time shows as a label with nothing after it.
        if (field.key == QLatin1String("notification_title"))
            value = action.notificationTitle;
        else if (field.key == QLatin1String("notification_body"))
            value = action.notificationBody;
        else if (field.key == QLatin1String("notification_at"))
            value = action.notificationAt ? localTime(*action.notificationAt) : QString();
        else if (field.key == QLatin1String("attachment_name"))
            value = action.attachmentName;
        else
            continue;
        // An attachment's name is matched against the mail's own, so it keeps
        // its controls until here.
        lines.append(fieldLine(field.label, withoutBidiControls(value)));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString formatAssistantTokens(qint64 tokens)
{
    // The largest unit is tried first. 12345 falls through to the last return as 12.345 and gives
    // "12.3K"; 1000 is the first count shown with a unit.
    if (tokens >= 1000000)
        return oneDecimal(double(tokens) / 1000000.0) + QLatin1Char('M');
    if (tokens < 1000)
        return QString::number(tokens);
    return oneDecimal(double(tokens) / 1000.0) + QLatin1Char('K');
}

QString formatAssistantAttachmentSize(qint64 bytes)
{
    // Units are powers of 1024: 1048576 is 1024 × 1024. So 1536 bytes give "1.5 KB", while 1000
    // bytes still show as "1000 B".
    if (bytes >= 1048576)
        return oneDecimal(double(bytes) / 1048576.0) + QStringLiteral(" MB");
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    return oneDecimal(double(bytes) / 1024.0) + QStringLiteral(" KB");
}

QString assistantAttachmentExtension(const QString &fileName)
{
    // Only the last dot counts: "notes.tar.GZ" gives "gz", and a name ending in a dot gives empty
    // text, which matches no row of the table.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
}

// Goes by the file's name alone; its content is not looked at. None means the type is not one the
// assistant takes from the table.
std::optional<QString> assistantAttachmentMimeType(const QString &fileName)
{
    if (const FileType *type = fileTypeFor(fileName))
        return QString::fromLatin1(type->mimeType);
    return std::nullopt;
}

bool isAssistantLocalAssignmentFile(const QString &fileName)
{
    const FileType *type = fileTypeFor(fileName);
    // An unlisted extension gives a null row and therefore false, the same answer as a listed type
    // that is sent inline.
    return type && type->localAssignment;
}

const QStringList &assistantPickerExtensions()
{
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const QStringList extensions = [] {
        QStringList list;
        for (const FileType &type : kFileTypes)
            list.append(QString::fromLatin1(type.extension));
        return list;
    }();
    return extensions;
}

// A recorded count wins over the bytes in memory, because a reference may carry a size without its
// content. The tests ask whether a count is present, so a recorded zero is used as it is.
qint64 assistantAttachmentSize(const AssistantInputAttachment &attachment)
{
    if (attachment.localByteCount)
        return *attachment.localByteCount;
    if (attachment.resourceByteCount)
        return *attachment.resourceByteCount;
    return attachment.bytes.size();
}

std::optional<QString> assistantAttachmentLimitError(const QList<AssistantInputAttachment> &current,
                                                     const QList<AssistantInputAttachment> &added)
{
    const QList<AssistantInputAttachment> combined = current + added;
    // The number of files is checked before their sizes, so too many files get this message even
    // when they are also too large. The 3 in the text repeats kAssistantMaxAttachments and has to
    // change with it; the same holds for the two size texts below.
    if (combined.size() > kAssistantMaxAttachments)
        return QStringLiteral("一次最多添加 3 个附件。");
    qint64 inlineTotal = 0;
    qint64 localTotal = 0;
    // Local file references have a total of their own; everything else adds to the inline total. A
    // 100 MB local file and a 5 MB image therefore pass together, although their sum is far over 8
    // MB. Both limits are inclusive: exactly 8388608 inline bytes are accepted.
    for (const AssistantInputAttachment &attachment : combined)
        (attachment.isLocalFileReference() ? localTotal : inlineTotal) += assistantAttachmentSize(attachment);
    if (inlineTotal > kAssistantInlineTotalLimit)
        return QStringLiteral("附件总大小不能超过 8 MB。");
    if (localTotal > kAssistantLocalFileTotalLimit)
        return QStringLiteral("待提交作业文件总大小不能超过 150 MB。");
    return std::nullopt;
}

QString assistantAttachmentKindLabel(const AssistantInputAttachment &attachment)
{
    // Asked before the MIME type, so an image taken from the resource library is labelled as a
    // reference and not as a picture.
    if (attachment.isResourceReference())
        return QStringLiteral("资源库引用");
    if (attachment.mimeType.startsWith(QLatin1String("image/")))
        return QStringLiteral("图片");
    return QStringLiteral("文件");
}

std::optional<ComposerEdit> insertComposerNewLine(const QString &text, int selectionStart, int selectionEnd,
                                                  int maximumLength)
{
    const int length = int(text.size());
    // One bad end discards both, since half a selection could replace text the user never marked.
    if (selectionStart < 0 || selectionEnd < 0 || selectionStart > length || selectionEnd > length)
        selectionStart = selectionEnd = length;
    // The selection may have been made backwards, with its start after its end.
    const int from = std::min(selectionStart, selectionEnd);
    const int to = std::max(selectionStart, selectionEnd);
    // The result is the kept text plus one character, so the kept text must be shorter than the
    // maximum. With a limit of 4000, a full text and no selection is refused, but with one
    // character selected 3999 remain and the line feed fits.
    if (length - (to - from) >= maximumLength)
        return std::nullopt;
    // The cursor lands just after the new line feed, whatever the length of the replaced
    // selection.
    return ComposerEdit{text.left(from) + QLatin1Char('\n') + text.mid(to), from + 1};
}

int thinkingEffortIndexForPosition(double x, double width)
{
    // Written as a negation so that a NaN width is caught along with zero and negative ones,
    // before the division.
    if (!(width > 0))
        return 0;
    // std::clamp would hand a NaN back, and turning that into an int is undefined, so it counts as
    // the left end.
    const double clamped = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, width);
    // The track has three equal parts. On a width of 300, x = 150 gives 1.5 and so position 1; x =
    // 300 gives exactly 3, which the outer clamp brings back to 2.
    return std::clamp(int(std::floor(clamped / width * 3)), 0, 2);
}

std::optional<int> thinkingEffortKeyTarget(int key, int current)
{
    int target = current;
    switch (key) {
    case Qt::Key_Left: target = current - 1; break;
    case Qt::Key_Right: target = current + 1; break;
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = 2; break;
    default: break;
    }
    // Covers three cases at once: a key the track does not use, Home or End when already there,
    // and a step past either end, such as Left at 0 giving -1.
    if (target == current || target < 0 || target > 2)
        return std::nullopt;
    return target;
}

AssistantPageLayout assistantPageLayoutFor(double width)
{
    if (width >= 1100)
        return AssistantPageLayout::wide;
    // Widths are fractional, so 699.5 is already medium; medium is everything strictly between 699
    // and 1100.
    if (width <= 699)
        return AssistantPageLayout::compact;
    return AssistantPageLayout::medium;
}

QString assistantComposePreviewKey(const QString &conversationId, const Instant &createdAt,
                                   const AssistantAction &action)
{
    // A null text is written as "null", which keeps an absent value apart from an empty one in the
    // key.
    const auto part = [](const QString &value) { return value.isNull() ? QStringLiteral("null") : value; };
    // The recipient and subject are part of the key, so a draft whose recipient or subject changes
    // counts as not yet previewed.
    return QStringList{part(conversationId), createdAt.toIso8601Utc(), part(action.actionId), part(action.recipient),
                       part(action.subject)}
        .join(QLatin1Char(':'));
}

std::optional<AssistantActionConfirmation> assistantActionConfirmation(const AssistantAction &action)
{
    // The number of answers held by the action; only the submit and save texts below use it.
    const QString count = QString::number(action.quizResponses.size());
    switch (action.type) {
    case AssistantActionType::startQuizAttempt:
        return AssistantActionConfirmation{QStringLiteral("确认开始 Quiz"),
                                           QStringLiteral("将创建新的作答 attempt。开始后，Pirra需要重新读取题目。"),
                                           QStringLiteral("开始")};
    case AssistantActionType::submitQuizAttempt:
        return AssistantActionConfirmation{
            QStringLiteral("确认最终交卷"),
            QStringLiteral("将提交 ") + count + QStringLiteral(" 个答案字段并结束本次 attempt。提交后不可撤回。"),
            QStringLiteral("最终交卷")};
    case AssistantActionType::saveQuizAnswers:
        return AssistantActionConfirmation{
            QStringLiteral("确认保存答案"),
            QStringLiteral("将保存 ") + count + QStringLiteral(" 个答案字段，保留本次 attempt，尚不会交卷。"),
            QStringLiteral("保存答案")};
    case AssistantActionType::scheduleNotification:
        return AssistantActionConfirmation{QStringLiteral("确认设置提醒"), previewLines(action), QStringLiteral("确认")};
    case AssistantActionType::downloadAttachment:
        return AssistantActionConfirmation{QStringLiteral("确认打开附件"), previewLines(action), QStringLiteral("确认")};
    default:
        // None tells the caller that this kind has no dialog of its own here.
        return std::nullopt;
    }
}

} // namespace velmira

namespace velmira {

QString AssistantRules::layoutFor(double width) const
{
    switch (assistantPageLayoutFor(width)) {
    case AssistantPageLayout::compact: return QStringLiteral("compact");
    case AssistantPageLayout::medium: return QStringLiteral("medium");
    case AssistantPageLayout::wide: return QStringLiteral("wide");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that check
    // enum switches can point out a layout added later without a name here.
    return QStringLiteral("compact");
}

} // namespace velmira

namespace velmira {

QVariantMap AssistantRules::newLine(const QString &text, int selectionStart, int selectionEnd) const
{
    // Uses the composer's default maximum, so QML cannot pass a limit of its own.
    const std::optional<ComposerEdit> edit = insertComposerNewLine(text, selectionStart, selectionEnd);
    // A refused edit carries neither text nor cursor, so the caller must look at "valid" before
    // reading them.
    if (!edit)
        return {{QStringLiteral("valid"), false}};
    return {{QStringLiteral("valid"), true}, {QStringLiteral("text"), edit->text}, {QStringLiteral("cursor"), edit->cursor}};
}

} // namespace velmira
