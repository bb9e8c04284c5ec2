#pragma once

#include "assistant/models/assistant_action.h"

#include <QAbstractListModel>
#include <QColor>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQuickTextDocument;

namespace velmira {

// The small Markdown subset the assistant may write. Nothing here opens a
// URL, loads an image or reads HTML: every span reaches the screen as plain
// text with formats applied from C++.
enum class AssistantMarkdownBlockType { paragraph, heading, unorderedList, orderedList, quote, code };

struct AssistantMarkdownBlock {
    AssistantMarkdownBlockType type = AssistantMarkdownBlockType::paragraph;
    QString text;
    QStringList items;
    int level = 0;

    friend bool operator==(const AssistantMarkdownBlock &, const AssistantMarkdownBlock &) = default;
};

enum class AssistantMarkdownSpanKind { plain, bold, code, actionLink };

struct AssistantMarkdownSpan {
    AssistantMarkdownSpanKind kind = AssistantMarkdownSpanKind::plain;
    QString text;
    QString actionId; // action links only

    friend bool operator==(const AssistantMarkdownSpan &, const AssistantMarkdownSpan &) = default;
};

// `text` without the white space ECMAScript trims at both ends (U+FEFF and
// U+3000 included, which QString::trimmed keeps).
QString trimAssistantText(const QString &text);

// Never empty: text without any block gives one empty paragraph.
QList<AssistantMarkdownBlock> parseAssistantMarkdownBlocks(const QString &text);
// True when `line` would open a block other than a paragraph.
bool startsAssistantMarkdownBlock(const QString &line);
// The spans of running text. A link becomes an action link only when its id
// is one of `actionIds`; adjacent plain runs are merged.
QList<AssistantMarkdownSpan> parseAssistantMarkdownInline(const QString &text, const QStringList &actionIds);

// The ids an action link may name: each action's trimmed id, entered only
// when exactly one action has it; the value is the action's index.
QHash<QString, int> assistantActionLinkLookup(const QList<AssistantAction> &actions);

// Formats one plain-text TextEdit with the spans of one block of running
// text: the edit's text is set to the spans' plain text and the bold, code
// and action-link ranges get their character formats. Action links are
// hit-tested from their ranges.
class SafeMarkdownText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QStringList actionIds READ actionIds WRITE setActionIds NOTIFY sourceChanged)
    Q_PROPERTY(qreal codePixelSize MEMBER m_codePixelSize NOTIFY formatChanged)
    // A multiple of the font size; TextEdit has no line height of its own.
    Q_PROPERTY(qreal lineHeight MEMBER m_lineHeight NOTIFY formatChanged)
    Q_PROPERTY(QColor linkColor MEMBER m_linkColor NOTIFY formatChanged)
    Q_PROPERTY(QColor codeColor MEMBER m_codeColor NOTIFY formatChanged)
    Q_PROPERTY(QColor codeBackground MEMBER m_codeBackground NOTIFY formatChanged)
    Q_PROPERTY(QString plainText READ plainText NOTIFY spansChanged)
    // [{start, end, label, actionId}] of the action links, in text order.
    Q_PROPERTY(QVariantList links READ links NOTIFY spansChanged)

public:
    explicit SafeMarkdownText(QObject *parent = nullptr);

    QQuickItem *target() const { return m_target.data(); }
    void setTarget(QQuickItem *target);
    QString source() const { return m_source; }
    void setSource(const QString &source);
    QStringList actionIds() const { return m_actionIds; }
    void setActionIds(const QStringList &ids);
    QString plainText() const { return m_plainText; }
    QVariantList links() const;

    // The action id of the link at a text position, or "".
    Q_INVOKABLE QString actionIdAt(int position) const;

Q_SIGNALS:
    void targetChanged();
    void sourceChanged();
    void formatChanged();
    void spansChanged();

private:
    struct Range {
        int start;
        int end;
        AssistantMarkdownSpanKind kind;
        QString actionId;
        QString label;
    };
    void rebuild();
    void apply();

    QPointer<QQuickItem> m_target;
    QString m_source;
    QStringList m_actionIds;
    QString m_plainText;
    QList<Range> m_ranges;
    qreal m_codePixelSize = 13;
    qreal m_lineHeight = 1;
    QColor m_linkColor;
    QColor m_codeColor;
    QColor m_codeBackground;
};

// The parsed blocks of one assistant text for the QML renderer, one row per
// block with the role "block" = {type, text, items, level} (type one of
// "paragraph", "heading", "unorderedList", "orderedList", "quote", "code").
// A new text updates rows in place: blocks that did not change keep their
// items, so a reply that grows rebuilds only its changed tail.
class SafeAssistantMarkdownBlocks : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int count READ count NOTIFY textChanged)

public:
    explicit SafeAssistantMarkdownBlocks(QObject *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    int count() const { return int(m_blocks.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
    QList<AssistantMarkdownBlock> m_blocks;
};

} // namespace velmira
