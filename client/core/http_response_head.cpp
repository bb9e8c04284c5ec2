/*
 * Builds an HttpResponse from lines passed to read() one at a time and in order. A status line
 * clears what was gathered, field lines add to it, and an empty line ends the head. Between calls
 * m_last remembers which field a folded line would continue, and m_index where each name was first
 * stored. A caller stops at Refused, and takes the head when told Head.
 */
#include "core/http_response_head.h"

#include <algorithm>

namespace velmira {

namespace {

// A character of a field name (RFC 9110 "tchar").
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Copies nothing: the result points into the caller's bytes, so it must be copied before it is
// kept.
QByteArrayView withoutBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// The fields from whose first line the network stack frames the body.
bool framesTheBody(QByteArrayView lowerName)
{
    return lowerName == "transfer-encoding" || lowerName == "content-length";
}

} // namespace

HttpHeadReader::Step HttpHeadReader::refuse(QString why)
{
    m_refusal = std::move(why);
    return Step::Refused;
}

HttpHeadReader::Step HttpHeadReader::read(QByteArrayView line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        m_head = HttpResponse();
        m_index.clear();
        m_last = -1;
        m_lastFrames = false;
        const qsizetype space = line.indexOf(' ');
        const QByteArrayView rest = space < 0 ? QByteArrayView() : line.sliced(space + 1);
        // From "HTTP/1.1 404 Not Found" the rest is "404 Not Found", which gives 404 and "Not
        // Found". A status that is missing or no number becomes 0, and such a head never ends as
        // final.
        m_head.status = rest.first(std::min<qsizetype>(3, rest.size())).toInt();
        m_head.reasonPhrase = rest.size() > 4 ? rest.sliced(4).toByteArray().trimmed() : QByteArray();
        return Step::More;
    }
    if (line.isEmpty()) {
        // The empty line closes the field list, so a folded line right after it has nothing to
        // continue.
        m_last = -1;
        return m_head.status >= 200 ? Step::Head : Step::More;
    }
    if (isBlank(line.front())) {
        // An obsolete folded continuation of the line before.
        if (m_last < 0)
            return refuse(QStringLiteral("the response head has a folded line that continues no field"));
        if (m_lastFrames)
            return refuse(QStringLiteral("the response folds a field that frames its body"));
        const QByteArrayView more = withoutBlanks(line);
        if (!more.isEmpty()) {
            QByteArray &value = m_head.headers[m_last].second;
            // One space stands for the fold: "a" continued by "  b" becomes "a b", while an empty
            // value becomes just "b".
            if (!value.isEmpty())
                value += ' ';
            value += more;
        }
        return Step::More;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) {
        // Not a field; nothing may continue it either.
        m_last = -1;
        return Step::More;
    }
    const QByteArrayView rawName = line.first(colon);
    if (!std::all_of(rawName.begin(), rawName.end(), isTokenChar))
        return refuse(QStringLiteral("the response head has a malformed field name"));
    const QByteArray name = rawName.toByteArray();
    const QByteArray value = withoutBlanks(line.sliced(colon + 1)).toByteArray();
    const QByteArray key = name.toLower();
    // Set before the join below, so a repeated framing field may not be folded either.
    m_lastFrames = framesTheBody(key);
    // Cookie dates contain commas, so joined Set-Cookie values could not be told apart again.
    if (key != "set-cookie") {
        const auto found = m_index.constFind(key);
        if (found != m_index.constEnd()) {
            // A fold after a repeated field continues the joined value: "a" and "b" are "a, b" by
            // then.
            m_last = *found;
            m_head.headers[m_last].second += ", " + value;
            return Step::More;
        }
        // The size before the append is the new field's index. It stays right because fields are
        // only added at the end until the next status line clears both.
        m_index.insert(key, m_head.headers.size());
    }
    m_last = m_head.headers.size();
    m_head.headers.append({name, value});
    return Step::More;
}

} // namespace velmira
