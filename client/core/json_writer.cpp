/*
 * Builds JSON text by appending to one string, while two parallel stacks record the kind of each
 * open container and whether it is still empty. Each value first passes through beforeValue, which
 * checks that a value is due and writes the comma between array elements. In an object, key writes
 * the comma and colon and leaves a pending mark that the next value clears. The order checks throw
 * before they append or change state, so a refused call leaves the writer as it was.
 */
#include "core/json_writer.h"

#include <QLocale>

#include <cmath>
#include <stdexcept>

namespace velmira {

namespace {
const char16_t kHex[] = u"0123456789abcdef";

void appendUnicodeEscape(QString &out, char16_t unit)
{
    out += QLatin1String("\\u");
    out += QChar(kHex[(unit >> 12) & 0xF]);
    out += QChar(kHex[(unit >> 8) & 0xF]);
    out += QChar(kHex[(unit >> 4) & 0xF]);
    out += QChar(kHex[unit & 0xF]);
}
} // namespace

QString JsonWriter::quote(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        switch (c) {
        case u'"': out += QLatin1String("\\\""); continue;
        case u'\\': out += QLatin1String("\\\\"); continue;
        case u'\b': out += QLatin1String("\\b"); continue;
        case u'\t': out += QLatin1String("\\t"); continue;
        case u'\n': out += QLatin1String("\\n"); continue;
        case u'\f': out += QLatin1String("\\f"); continue;
        case u'\r': out += QLatin1String("\\r"); continue;
        default: break;
        }
        if (c < 0x20) {
            appendUnicodeEscape(out, c);
        } else if (QChar::isHighSurrogate(c)) {
            // A valid pair is copied whole and the index moves past its low half, which would
            // otherwise be escaped as unpaired on the next round.
            if (i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
                out += QChar(c);
                out += text.at(++i);
            } else {
                appendUnicodeEscape(out, c);
            }
        } else if (QChar::isLowSurrogate(c)) {
            appendUnicodeEscape(out, c);
        } else {
            out += QChar(c);
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString JsonWriter::formatDouble(double number)
{
    if (!std::isfinite(number))
        throw std::invalid_argument("JsonWriter: NaN or infinity cannot be written as JSON");
    // Zero compares below 1e-6 and would take the exponent form. The sign bit is tested because
    // -0.0 == 0 holds.
    if (number == 0)
        return std::signbit(number) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
    const double magnitude = std::fabs(number);
    QString text;
    if (magnitude >= 1e21 || magnitude < 1e-6) {
        text = QString::number(number, 'e', QLocale::FloatingPointShortest);
        // Qt writes "1e+21" / "1.5e-07"; keep exponents without leading zeros.
        const qsizetype e = text.indexOf(QLatin1Char('e'));
        if (e >= 0) {
            QString mantissa = text.left(e);
            QString exponent = text.mid(e + 1);
            QChar sign = exponent.at(0);
            QString digits = exponent.mid(1);
            // "1.5e-07" splits into "1.5", "-" and "07", and the zero is dropped to give "1.5e-7".
            // The size test keeps at least one digit.
            while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
                digits.remove(0, 1);
            text = mantissa + QLatin1Char('e') + sign + digits;
        }
        return text;
    }
    text = QString::number(number, 'f', QLocale::FloatingPointShortest);
    // Without the suffix, JsonValue would read a whole number back as an integer. The exponent
    // form above needs none, since an exponent already rules that out.
    if (!text.contains(QLatin1Char('.')))
        text += QLatin1String(".0");
    return text;
}

void JsonWriter::beforeValue()
{
    if (m_stack.empty()) {
        // The mark stays set after the root container closes, so another root value is refused
        // then too.
        if (m_rootWritten)
            throw std::logic_error("JsonWriter: a second root value");
        m_rootWritten = true;
        return;
    }
    if (m_stack.back() == Frame::Object) {
        if (!m_keyPending)
            throw std::logic_error("JsonWriter: object value without a key");
        // The comma was already written by key, so only the mark is cleared.
        m_keyPending = false;
        return;
    }
    if (!m_first.back())
        m_out += QLatin1Char(',');
    m_first.back() = false;
}

JsonWriter &JsonWriter::key(QStringView name)
{
    if (m_stack.empty() || m_stack.back() != Frame::Object || m_keyPending)
        throw std::logic_error("JsonWriter: key outside an object");
    if (!m_first.back())
        m_out += QLatin1Char(',');
    m_first.back() = false;
    m_out += quote(name);
    m_out += QLatin1Char(':');
    m_keyPending = true;
    return *this;
}

JsonWriter &JsonWriter::beginObject()
{
    // Runs before the push, so that the check and comma apply to the enclosing container, not the
    // new one.
    beforeValue();
    m_out += QLatin1Char('{');
    m_stack.push_back(Frame::Object);
    m_first.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::endObject()
{
    // A pending key means a member still lacks its value, so the object cannot close yet.
    if (m_stack.empty() || m_stack.back() != Frame::Object || m_keyPending)
        throw std::logic_error("JsonWriter: unbalanced endObject");
    m_stack.pop_back();
    m_first.pop_back();
    m_out += QLatin1Char('}');
    return *this;
}

JsonWriter &JsonWriter::beginArray()
{
    beforeValue();
    m_out += QLatin1Char('[');
    m_stack.push_back(Frame::Array);
    m_first.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::endArray()
{
    // No key can be pending here: key needs an object on top, and beginArray clears the mark
    // through beforeValue.
    if (m_stack.empty() || m_stack.back() != Frame::Array)
        throw std::logic_error("JsonWriter: unbalanced endArray");
    m_stack.pop_back();
    m_first.pop_back();
    m_out += QLatin1Char(']');
    return *this;
}

JsonWriter &JsonWriter::value(QStringView text)
{
    beforeValue();
    m_out += quote(text);
    return *this;
}

JsonWriter &JsonWriter::value(bool flag)
{
    beforeValue();
    m_out += flag ? QLatin1String("true") : QLatin1String("false");
    return *this;
}

JsonWriter &JsonWriter::value(qint64 number)
{
    beforeValue();
    m_out += QString::number(number);
    return *this;
}

JsonWriter &JsonWriter::valueDouble(double number)
{
    // Formatted first because it throws on NaN or infinity; after beforeValue, the comma or the
    // cleared key mark would already be in place.
    const QString text = formatDouble(number);
    beforeValue();
    m_out += text;
    return *this;
}

JsonWriter &JsonWriter::null()
{
    beforeValue();
    m_out += QLatin1String("null");
    return *this;
}

JsonWriter &JsonWriter::value(const QStringList &texts)
{
    beginArray();
    for (const QString &t : texts)
        value(t);
    return endArray();
}

JsonWriter &JsonWriter::raw(QStringView encoded)
{
    // The text counts as one value whatever it holds, so the caller must pass exactly one complete
    // JSON value.
    beforeValue();
    m_out += encoded;
    return *this;
}

QString JsonWriter::toString() const
{
    // A writer that has received no value passes this check and returns empty text.
    if (!m_stack.empty() || m_keyPending)
        throw std::logic_error("JsonWriter: unfinished document");
    return m_out;
}

} // namespace velmira
