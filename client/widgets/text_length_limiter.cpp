/*
 * Holds a field to a maximum length by comparing its text before and after an edit and dropping
 * the end of the inserted run. `limitEditedText` only computes the result; `enforce` feeds it the
 * last accepted text and the current one, then writes back what must change. `m_lastText` links
 * one edit to the next, so it has to follow the field after each check.
 */
#include "widgets/text_length_limiter.h"

#include <QMetaMethod>
#include <QVariant>

#include <algorithm>

namespace velmira {

namespace {

// The largest n <= limit at which `text` may be cut without splitting a
// surrogate pair that straddles `offset + n`.
int safeCut(const QString &text, int offset, int limit)
{
    int n = std::max(0, limit);
    // With room for one unit and a two-unit emoji next, n drops from 1 to 0.
    if (n > 0 && offset + n < text.size() && text.at(offset + n - 1).isHighSurrogate()
        && text.at(offset + n).isLowSurrogate())
        --n;
    return n;
}

} // namespace

LimitedEdit limitEditedText(const QString &before, const QString &after, int cursorAfter, int maximumLength)
{
    // A negative maximum means no limit.
    LimitedEdit result{after, std::clamp(cursorAfter, 0, int(after.size())), false};
    if (maximumLength < 0 || after.size() <= maximumLength)
        return result;

    const int shorter = int(std::min(before.size(), after.size()));
    int prefix = 0;
    while (prefix < shorter && before.at(prefix) == after.at(prefix))
        ++prefix;
    int suffix = 0;
    // Stopping at `shorter - prefix` keeps the two runs from overlapping: "aa" to "aaa" gives
    // prefix 2, suffix 0, one unit inserted.
    while (suffix < shorter - prefix && before.at(before.size() - 1 - suffix) == after.at(after.size() - 1 - suffix))
        ++suffix;
    // Never start the inserted run in the middle of a pair.
    if (prefix > 0 && prefix < after.size() && after.at(prefix - 1).isHighSurrogate()
        && after.at(prefix).isLowSurrogate())
        --prefix;
    const int inserted = int(after.size()) - prefix - suffix;
    // "abcd" turned into "abXYZcd" with a maximum of 5 has 3 inserted and room for 1, giving
    // "abXcd" with the caret at 3.
    const int room = maximumLength - (int(after.size()) - inserted);

    result.changed = true;
    // Happens, for example, when the limit is lowered below the length of an unchanged text.
    if (room < 0) {
        const int keep = safeCut(after, 0, maximumLength);
        result.text = after.left(keep);
        result.cursor = std::min(result.cursor, keep);
        return result;
    }
    const int keep = safeCut(after, prefix, room);
    result.text = after.left(prefix + keep) + after.right(suffix);
    result.cursor = prefix + keep;
    return result;
}

TextLengthLimiter::TextLengthLimiter(QObject *parent) : QObject(parent) {}

void TextLengthLimiter::setTarget(QQuickItem *target)
{
    if (m_target == target)
        return;
    QObject::disconnect(m_connection);
    m_target = target;
    m_lastText.clear();
    if (m_target) {
        m_lastText = m_target->property("text").toString();
        const QMetaObject *meta = m_target->metaObject();
        // Looked up by name because the target is known only as a QQuickItem. Without that signal,
        // the text is checked only when the target or limit is set.
        const int signal = meta->indexOfSignal("textChanged()");
        if (signal >= 0)
            m_connection = connect(m_target.data(), meta->method(signal), this,
                                   metaObject()->method(metaObject()->indexOfSlot("enforce()")));
    }
    Q_EMIT targetChanged();
    enforce();
}

void TextLengthLimiter::setMaximumLength(int maximumLength)
{
    if (m_maximumLength == maximumLength)
        return;
    m_maximumLength = maximumLength;
    Q_EMIT maximumLengthChanged();
    enforce();
}

void TextLengthLimiter::enforce()
{
    // The writes below can raise `textChanged` and call back into this slot.
    if (!m_target || m_enforcing)
        return;
    const QString text = m_target->property("text").toString();
    const int cursor = m_target->property("cursorPosition").toInt();
    const LimitedEdit limited = limitEditedText(m_lastText, text, cursor, m_maximumLength);
    if (!limited.changed) {
        m_lastText = text;
        return;
    }
    m_enforcing = true;
    // Removing the excess (rather than setting the whole text) keeps the
    // field's undo history and selection handling intact.
    const int prefixEnd = limited.cursor;
    const int excess = int(text.size() - limited.text.size());
    // True when the excess starts right at the new caret: for "abXYZcd" above, units 3 to 5 are
    // removed.
    if (limited.text == text.left(prefixEnd) + text.mid(prefixEnd + excess))
        QMetaObject::invokeMethod(m_target.data(), "remove", Q_ARG(int, prefixEnd), Q_ARG(int, prefixEnd + excess));
    else
        m_target->setProperty("text", limited.text);
    m_target->setProperty("cursorPosition", limited.cursor);
    // Read back, so the next comparison starts from what the field really holds.
    m_lastText = m_target->property("text").toString();
    m_enforcing = false;
}

} // namespace velmira
