#pragma once

// The assistant page's fixed rules, apart from its screen: texts made from
// numbers, the composer's attachment table and limits, the new-line rule, the
// thinking-effort track, layout classes and the action review's dialogs.

#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_input_attachment.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace velmira {

inline constexpr int kAssistantComposerMaxLength = 4000;
inline constexpr int kAssistantMaxAttachments = 3;
inline constexpr qint64 kAssistantInlineTotalLimit = 8388608;
inline constexpr qint64 kAssistantLocalFileTotalLimit = 157286400;
inline constexpr qint64 kAssistantLocalFileLimit = 104857600;
inline constexpr qint64 kAssistantImageLimit = 5242880;
inline constexpr qint64 kAssistantTextFileLimit = 262144;

// "1.3M", "12.3K", "999".
QString formatAssistantTokens(qint64 tokens);
// "1023 B", "1.0 KB", "3.0 MB".
QString formatAssistantAttachmentSize(qint64 bytes);

// The lower-case text after the last "." (the whole name without one).
QString assistantAttachmentExtension(const QString &fileName);
std::optional<QString> assistantAttachmentMimeType(const QString &fileName);
// Documents that stay on this device as references for an assignment upload.
bool isAssistantLocalAssignmentFile(const QString &fileName);
// The extensions the file picker offers, in its order.
const QStringList &assistantPickerExtensions();
// What an attachment counts towards the size limits.
qint64 assistantAttachmentSize(const AssistantInputAttachment &attachment);
// The refusal for adding `added` to `current`, or none when it fits.
std::optional<QString> assistantAttachmentLimitError(const QList<AssistantInputAttachment> &current,
                                                     const QList<AssistantInputAttachment> &added);
// "资源库引用", "图片" or "文件".
QString assistantAttachmentKindLabel(const AssistantInputAttachment &attachment);

struct ComposerEdit {
    QString text;
    int cursor = 0;
};
// Shift+Enter: the selection replaced by one line feed, or none when the
// result would be longer than the composer allows. An invalid selection
// stands at the end of the text.
std::optional<ComposerEdit> insertComposerNewLine(const QString &text, int selectionStart, int selectionEnd,
                                                  int maximumLength = kAssistantComposerMaxLength);

// The thinking-effort track's position (0..2) under x on a track `width` wide.
int thinkingEffortIndexForPosition(double x, double width);
// The position a key moves the track to from `current`, or none when the key
// is not the track's or leads nowhere.
std::optional<int> thinkingEffortKeyTarget(int key, int current);

enum class AssistantPageLayout { compact, medium, wide };
AssistantPageLayout assistantPageLayoutFor(double width);

// The key that marks a draft as previewed once.
QString assistantComposePreviewKey(const QString &conversationId, const Instant &createdAt,
                                   const AssistantAction &action);

// A two-button confirmation the review asks before handing an action over.
struct AssistantActionConfirmation {
    QString title;
    QString text; // plain; lines joined with "\n"
    QString confirmText;
};
// Quiz kinds, reminders and attachment opening need the user's explicit
// confirmation here; other kinds are confirmed by the page that receives
// them. Times are shown in this device's zone.
std::optional<AssistantActionConfirmation> assistantActionConfirmation(const AssistantAction &action);

} // namespace velmira

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The rules above for the assistant's QML.
class AssistantRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit AssistantRules(QObject *parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE int thinkingIndexForPosition(double x, double width) const
    {
        return thinkingEffortIndexForPosition(x, width);
    }
    // -1 when the key leads nowhere.
    Q_INVOKABLE int thinkingKeyTarget(int key, int current) const
    {
        return thinkingEffortKeyTarget(key, current).value_or(-1);
    }
    Q_INVOKABLE QString formatTokens(double tokens) const { return formatAssistantTokens(qint64(tokens)); }
    Q_INVOKABLE QString formatSize(double bytes) const { return formatAssistantAttachmentSize(qint64(bytes)); }
    // "compact", "medium" or "wide".
    Q_INVOKABLE QString layoutFor(double width) const;
    // {valid, text, cursor}: Shift+Enter in the composer.
    Q_INVOKABLE QVariantMap newLine(const QString &text, int selectionStart, int selectionEnd) const;
};

} // namespace velmira
