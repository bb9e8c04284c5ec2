/*
 * Turns assistant text written in a small Markdown subset into blocks for a list model and into
 * styled spans for a text item. parseAssistantMarkdownBlocks() splits the text by lines, and
 * SafeAssistantMarkdownBlocks exposes the result row by row. SafeMarkdownText parses inline marks,
 * writes the text without them to its target and formats the remembered ranges through a syntax
 * highlighter. The target gets no markup or link address from the parser: a link becomes active
 * only if it names a known action id, and otherwise just its label remains.
 */
#include "assistant/widgets/safe_assistant_markdown.h"

#include "core/ecma_regex.h"

#include <QQuickTextDocument>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVariantMap>

namespace velmira {

namespace {

// Prefix of a link target that names an action, compared case-sensitively: "assistant-action:x1"
// names the id "x1".
const QString kActionScheme = QStringLiteral("assistant-action:");

QString trimLeading(const QString &line)
{
    qsizetype start = 0;
    while (start < line.size() && isEcmaWhiteSpace(line.at(start)))
        ++start;
    return line.mid(start);
}

// QString::trimmed keeps U+FEFF and a few other ECMAScript blanks.
QString trimBoth(const QString &line)
{
    qsizetype end = line.size();
    while (end > 0 && isEcmaWhiteSpace(line.at(end - 1)))
        --end;
    return trimLeading(line.left(end));
}

// The Start patterns test only for a marker, while the Item patterns also demand content and
// capture it. Headings stop at three marks, so "#### x" is a paragraph. An inline token needs
// content without its own closing character or a line feed, so "**a*b**" is not bold.
struct Patterns {
    QRegularExpression heading = ecmaRegex(u"^(#{1,3})\\s+(.+)$");
    QRegularExpression bulletStart = ecmaRegex(u"^\\s*[-*]\\s+");
    QRegularExpression bulletItem = ecmaRegex(u"^\\s*[-*]\\s+(.+)$");
    QRegularExpression numberStart = ecmaRegex(u"^\\s*\\d+\\.\\s+");
    QRegularExpression numberItem = ecmaRegex(u"^\\s*\\d+\\.\\s+(.+)$");
    QRegularExpression headingStart = ecmaRegex(u"^#{1,3}\\s+");
    QRegularExpression inlineToken = ecmaRegex(u"(\\*\\*[^*\\n]+\\*\\*|`[^`\\n]+`|\\[[^\\]\\n]+\\]\\([^\\)\\n]+\\))");
};

// Compiled once, on first use, and shared by all later parses.
const Patterns &patterns()
{
    static const Patterns compiled;
    return compiled;
}

// Text after the backticks is allowed, so "```cpp" is a fence as well.
bool startsWithFence(const QString &line)
{
    return trimLeading(line).startsWith(QLatin1String("```"));
}

bool isQuoteLine(const QString &line)
{
    return trimLeading(line).startsWith(QLatin1Char('>'));
}

// Collects list items from `index` on. A line that passes the list's start
// test but not its item test (a marker followed by blanks only, or an item
// holding a line or paragraph separator) opens no list: the caller reads it
// as a paragraph, so every step still consumes a line.
QStringList collectItems(const QStringList &lines, qsizetype &index, const QRegularExpression &item)
{
    // `index` moves only past lines that were taken. A blank line does not match, so items on both
    // sides of one end up in two lists.
    QStringList items;
    while (index < lines.size()) {
        const QRegularExpressionMatch match = item.match(lines.at(index));
        if (!match.hasMatch())
            break;
        items.append(match.captured(1));
        ++index;
    }
    return items;
}

// These names are the "type" values that QML sees in the model's block map.
QString blockTypeName(AssistantMarkdownBlockType type)
{
    switch (type) {
    case AssistantMarkdownBlockType::paragraph: return QStringLiteral("paragraph");
    case AssistantMarkdownBlockType::heading: return QStringLiteral("heading");
    case AssistantMarkdownBlockType::unorderedList: return QStringLiteral("unorderedList");
    case AssistantMarkdownBlockType::orderedList: return QStringLiteral("orderedList");
    case AssistantMarkdownBlockType::quote: return QStringLiteral("quote");
    case AssistantMarkdownBlockType::code: return QStringLiteral("code");
    }
    return QStringLiteral("paragraph");
}

} // namespace

QString trimAssistantText(const QString &text)
{
    return trimBoth(text);
}

// Tells whether a line ends the paragraph before it. It looks at markers alone, so "- " ends a
// paragraph even though it yields no list item and becomes a paragraph itself.
bool startsAssistantMarkdownBlock(const QString &line)
{
    const QString rest = trimLeading(line);
    const Patterns &p = patterns();
    return rest.startsWith(QLatin1String("```")) || p.headingStart.match(rest).hasMatch()
        || p.bulletStart.match(rest).hasMatch() || p.numberStart.match(rest).hasMatch()
        || rest.startsWith(QLatin1Char('>'));
}

QList<AssistantMarkdownBlock> parseAssistantMarkdownBlocks(const QString &text)
{
    QString normalized = text;
    // Pairs go first; replacing single carriage returns before them would turn each "\r\n" into
    // two line breaks.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = normalized.split(QLatin1Char('\n'));
    const Patterns &p = patterns();

    QList<AssistantMarkdownBlock> blocks;
    qsizetype i = 0;
    while (i < lines.size()) {
        const QString &line = lines.at(i);
        const QString trimmed = trimBoth(line);
        if (trimmed.isEmpty()) {
            ++i;
            continue;
        }
        // Checked before the other kinds, so that lines inside a fence are never read as headings,
        // lists or quotes. They are kept untrimmed, and the text after the opening backticks is
        // dropped. A fence that is never closed runs to the end of the text, as happens while an
        // answer is still arriving.
        if (startsWithFence(line)) {
            QStringList code;
            ++i;
            while (i < lines.size() && !startsWithFence(lines.at(i)))
                code.append(lines.at(i++));
            if (i < lines.size())
                ++i; // the closing fence
            blocks.append({AssistantMarkdownBlockType::code, code.join(QLatin1Char('\n')), {}, 0});
            continue;
        }
        if (const QRegularExpressionMatch heading = p.heading.match(trimmed); heading.hasMatch()) {
            // The level is the number of marks: "## Plan" gives level 2 and the text "Plan".
            blocks.append({AssistantMarkdownBlockType::heading, heading.captured(2), {}, int(heading.capturedLength(1))});
            ++i;
            continue;
        }
        if (p.bulletStart.match(line).hasMatch() || p.numberStart.match(line).hasMatch()) {
            const bool bullets = p.bulletStart.match(line).hasMatch();
            const QStringList items = collectItems(lines, i, bullets ? p.bulletItem : p.numberItem);
            if (!items.isEmpty()) {
                blocks.append({bullets ? AssistantMarkdownBlockType::unorderedList
                                       : AssistantMarkdownBlockType::orderedList,
                               QString(), items, 0});
                continue;
            }
            // Falls through to a paragraph starting with this line.
        } else if (isQuoteLine(line)) {
            QStringList parts;
            while (i < lines.size() && isQuoteLine(lines.at(i))) {
                const QString rest = trimLeading(lines.at(i));
                // Removes one '>' and the blanks after it, so "> a" gives "a" and ">> a" gives ">
                // a".
                parts.append(trimLeading(rest.mid(1)));
                ++i;
            }
            blocks.append({AssistantMarkdownBlockType::quote, parts.join(QLatin1Char('\n')), {}, 0});
            continue;
        }
        // The first line is taken without a further test, which guarantees that the outer loop
        // advances. Lines up to a blank one or a new block are joined with single spaces.
        QStringList pieces{trimmed};
        ++i;
        while (i < lines.size()) {
            const QString next = trimBoth(lines.at(i));
            if (next.isEmpty() || startsAssistantMarkdownBlock(lines.at(i)))
                break;
            pieces.append(next);
            ++i;
        }
        blocks.append({AssistantMarkdownBlockType::paragraph, pieces.join(QLatin1Char(' ')), {}, 0});
    }
    // Empty or blank input still gives one empty paragraph, so callers can count on at least one
    // block.
    if (blocks.isEmpty())
        blocks.append({AssistantMarkdownBlockType::paragraph, QString(), {}, 0});
    return blocks;
}

// Splits text into plain, bold, code and action-link spans in reading order. With the id "x1"
// known, "See **A** or [Go](assistant-action:x1)" gives plain "See ", bold "A", plain " or " and
// the link "Go". Marks inside a token are not parsed again.
QList<AssistantMarkdownSpan> parseAssistantMarkdownInline(const QString &text, const QStringList &actionIds)
{
    QList<AssistantMarkdownSpan> spans;
    // Joins neighbouring plain pieces, so a rejected link's label merges with the text before it.
    const auto addPlain = [&spans](const QString &piece) {
        if (piece.isEmpty())
            return;
        if (!spans.isEmpty() && spans.last().kind == AssistantMarkdownSpanKind::plain)
            spans.last().text += piece;
        else
            spans.append({AssistantMarkdownSpanKind::plain, piece, {}});
    };
    qsizetype cursor = 0;
    QRegularExpressionMatchIterator it = patterns().inlineToken.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const qsizetype start = match.capturedStart(0);
        addPlain(text.mid(cursor, start - cursor));
        cursor = match.capturedEnd(0);
        const QString token = match.captured(0);
        if (token.startsWith(QLatin1String("**"))) {
            spans.append({AssistantMarkdownSpanKind::bold, token.mid(2, token.size() - 4), {}});
        } else if (token.startsWith(QLatin1Char('`'))) {
            spans.append({AssistantMarkdownSpanKind::code, token.mid(1, token.size() - 2), {}});
        } else if (start > 0 && text.at(start - 1) == QLatin1Char('!')) {
            addPlain(token); // an image reference stays what the assistant wrote
        } else {
            // The label cannot contain ']', so the first "](" is the real border. In
            // "[Go](assistant-action:x1)" it is at 3: the label is the 2 characters from 1, and
            // the target the 19 characters from 5, without the closing parenthesis.
            const qsizetype split = token.indexOf(QLatin1String("]("));
            const QString label = token.mid(1, split - 1);
            const QString target = token.mid(split + 2, token.size() - split - 3);
            // An empty id marks a target that is no action. It is refused below even if actionIds
            // contains an empty string.
            const QString id = target.startsWith(kActionScheme) ? target.mid(kActionScheme.size()) : QString();
            if (!id.isEmpty() && actionIds.contains(id))
                spans.append({AssistantMarkdownSpanKind::actionLink, label, id});
            else
                addPlain(label);
        }
    }
    addPlain(text.mid(cursor));
    return spans;
}

// Maps each trimmed action id to its position in `actions`. An id that occurs more than once is
// left out, since a link could not tell which action it means: the ids "a", " b ", "a" give only b
// at 1.
QHash<QString, int> assistantActionLinkLookup(const QList<AssistantAction> &actions)
{
    QHash<QString, int> counts;
    QHash<QString, int> index;
    for (int i = 0; i < actions.size(); ++i) {
        const QString id = trimBoth(actions.at(i).actionId);
        if (id.isEmpty())
            continue;
        ++counts[id];
        index.insert(id, i);
    }
    QHash<QString, int> lookup;
    for (auto it = index.cbegin(); it != index.cend(); ++it) {
        if (counts.value(it.key()) == 1)
            lookup.insert(it.key(), it.value());
    }
    return lookup;
}

namespace {

// Re-applies the span formats whenever the document lays its text out
// again, so a relayout or a theme change never loses them.
class SpanHighlighter : public QSyntaxHighlighter {
public:
    using Format = std::function<void(int blockStart, const QString &text, SpanHighlighter &)>;
    SpanHighlighter(QTextDocument *document, Format format) : QSyntaxHighlighter(document), m_format(std::move(format))
    {
    }
    // Makes the protected setFormat() available to the formatting callback.
    void setRange(int start, int count, const QTextCharFormat &format) { setFormat(start, count, format); }

protected:
    // Passes the block's position because the callback's ranges count from the start of the
    // document, while setFormat() counts from the start of the block.
    void highlightBlock(const QString &text) override { m_format(currentBlock().position(), text, *this); }

private:
    Format m_format;
};

} // namespace

SafeMarkdownText::SafeMarkdownText(QObject *parent) : QObject(parent)
{
    // A format change needs no new parse, as neither the text nor the ranges depend on it.
    connect(this, &SafeMarkdownText::formatChanged, this, &SafeMarkdownText::apply);
}

void SafeMarkdownText::setTarget(QQuickItem *target)
{
    if (m_target == target)
        return;
    m_target = target;
    Q_EMIT targetChanged();
    apply();
}

void SafeMarkdownText::setSource(const QString &source)
{
    if (m_source == source)
        return;
    m_source = source;
    rebuild();
}

// The ids take part in parsing: the same source can gain or lose links when they change, so
// everything is rebuilt.
void SafeMarkdownText::setActionIds(const QStringList &ids)
{
    if (m_actionIds == ids)
        return;
    m_actionIds = ids;
    rebuild();
}

// Strips the marks and records where each styled span lands in the remaining text, end exclusive.
// "Hi **you**" becomes "Hi you" with a bold range from 3 to 6. The target is updated before the
// signals go out.
void SafeMarkdownText::rebuild()
{
    m_plainText.clear();
    m_ranges.clear();
    for (const AssistantMarkdownSpan &span : parseAssistantMarkdownInline(m_source, m_actionIds)) {
        const int start = int(m_plainText.size());
        m_plainText += span.text;
        if (span.kind != AssistantMarkdownSpanKind::plain)
            m_ranges.append({start, int(m_plainText.size()), span.kind, span.actionId, span.text});
    }
    apply();
    Q_EMIT sourceChanged();
    Q_EMIT spansChanged();
}

void SafeMarkdownText::apply()
{
    if (!m_target)
        return;
    // Skipped when equal, since writing the text again would reset the target's document for
    // nothing.
    if (m_target->property("text").toString() != m_plainText)
        m_target->setProperty("text", m_plainText);
    auto *quickDocument = m_target->property("textDocument").value<QQuickTextDocument *>();
    QTextDocument *document = quickDocument ? quickDocument->textDocument() : nullptr;
    if (!document)
        return;
    // The highlighter is a child of the document, so later runs find it again and do not add
    // another.
    auto *highlighter = document->findChild<SpanHighlighter *>();
    if (!highlighter) {
        highlighter = new SpanHighlighter(document, [this](int blockStart, const QString &text, SpanHighlighter &h) {
            // Clips each range to this block and shifts it to block offsets. For "ab\ncd **ef**"
            // the text is "ab\ncd ef" and the range 6 to 8; the second block starts at 3, so the
            // format covers 2 characters from 3.
            const int blockEnd = blockStart + int(text.size());
            for (const Range &range : std::as_const(m_ranges)) {
                const int from = std::max(range.start, blockStart);
                const int to = std::min(range.end, blockEnd);
                if (from >= to)
                    continue;
                QTextCharFormat format;
                switch (range.kind) {
                case AssistantMarkdownSpanKind::bold:
                    format.setFontWeight(800);
                    break;
                case AssistantMarkdownSpanKind::code:
                    format.setFontFamilies({QStringLiteral("monospace")});
                    format.setFontFixedPitch(true);
                    // A size of 0 or less, like an invalid colour below, leaves the target's own
                    // setting in force.
                    if (m_codePixelSize > 0)
                        format.setProperty(QTextFormat::FontPixelSize, qRound(m_codePixelSize));
                    if (m_codeColor.isValid())
                        format.setForeground(m_codeColor);
                    if (m_codeBackground.isValid())
                        format.setBackground(m_codeBackground);
                    break;
                case AssistantMarkdownSpanKind::actionLink:
                    format.setFontWeight(700);
                    format.setFontUnderline(true);
                    if (m_linkColor.isValid())
                        format.setForeground(m_linkColor);
                    break;
                case AssistantMarkdownSpanKind::plain:
                    break;
                }
                h.setRange(from - blockStart, to - from, format);
            }
        });
    }
    // The height is a factor and Qt expects a percentage: 1.5 becomes 150. Merging keeps the other
    // block properties, and 0 or less changes nothing.
    if (m_lineHeight > 0) {
        QTextBlockFormat block;
        block.setLineHeight(m_lineHeight * 100, QTextBlockFormat::ProportionalHeight);
        QTextCursor cursor(document);
        cursor.select(QTextCursor::Document);
        cursor.mergeBlockFormat(block);
    }
    // Needed even when the text stayed the same, as the ranges or colours may have changed without
    // any edit that would trigger highlighting.
    highlighter->rehighlight();
}

// The offsets refer to the text without marks, as written to the target.
QVariantList SafeMarkdownText::links() const
{
    QVariantList links;
    for (const Range &range : m_ranges) {
        if (range.kind == AssistantMarkdownSpanKind::actionLink)
            links.append(QVariantMap{{QStringLiteral("start"), range.start},
                                     {QStringLiteral("end"), range.end},
                                     {QStringLiteral("label"), range.label},
                                     {QStringLiteral("actionId"), range.actionId}});
    }
    return links;
}

// The end is exclusive: for a link from 3 to 6, position 5 hits and 6 does not. Gives an empty
// string when no link is there.
QString SafeMarkdownText::actionIdAt(int position) const
{
    for (const Range &range : m_ranges) {
        if (range.kind == AssistantMarkdownSpanKind::actionLink && position >= range.start && position < range.end)
            return range.actionId;
    }
    return QString();
}

SafeAssistantMarkdownBlocks::SafeAssistantMarkdownBlocks(QObject *parent) : QAbstractListModel(parent)
{
    // Fills the model with the one empty paragraph that empty text yields, so it has a row from
    // the start.
    setText(QString());
}

int SafeAssistantMarkdownBlocks::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QHash<int, QByteArray> SafeAssistantMarkdownBlocks::roleNames() const
{
    // A single role carries the whole block, so a delegate receives its fields together.
    return {{Qt::UserRole + 1, "block"}};
}

QVariant SafeAssistantMarkdownBlocks::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_blocks.size() || role != Qt::UserRole + 1)
        return {};
    const AssistantMarkdownBlock &block = m_blocks.at(index.row());
    // Fields that a block type does not use stay empty, or 0 for the level.
    return QVariantMap{{QStringLiteral("type"), blockTypeName(block.type)},
                       {QStringLiteral("text"), block.text},
                       {QStringLiteral("items"), block.items},
                       {QStringLiteral("level"), block.level}};
}

// Compares old and new blocks by position and reports only the differences, so unchanged rows keep
// their delegates when text grows at its end. Going from 3 blocks to 5 compares rows 0 to 2 and
// inserts 3 to 4; going back removes 3 to 4.
void SafeAssistantMarkdownBlocks::setText(const QString &text)
{
    // The check for existing blocks lets the constructor's first call through, although its text
    // equals the initial m_text.
    if (!m_blocks.isEmpty() && m_text == text)
        return;
    m_text = text;
    const QList<AssistantMarkdownBlock> blocks = parseAssistantMarkdownBlocks(text);
    const int oldCount = int(m_blocks.size());
    const int newCount = int(blocks.size());
    const int shared = std::min(oldCount, newCount);
    for (int i = 0; i < shared; ++i) {
        if (m_blocks.at(i) == blocks.at(i))
            continue;
        m_blocks[i] = blocks.at(i);
        Q_EMIT dataChanged(index(i), index(i));
    }
    if (oldCount > newCount) {
        // The begin call must come before the list changes and the end call after it, or attached
        // views lose track of the rows.
        beginRemoveRows({}, newCount, oldCount - 1);
        m_blocks.resize(newCount);
        endRemoveRows();
    } else if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        for (int i = oldCount; i < newCount; ++i)
            m_blocks.append(blocks.at(i));
        endInsertRows();
    }
    Q_EMIT textChanged();
}

} // namespace velmira
