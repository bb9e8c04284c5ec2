#include "course_site/models/html_plain_text.h"

#include "core/ecma_regex.h"

namespace velmira {

QString stripHtml(QStringView html)
{
    if (html.isEmpty())
        return QString();

    // One pass: a tag runs from "<" to the next ">" (across lines); an "<"
    // without a closing ">" is plain text. A tag, an "&nbsp;" and a white
    // space run each fold into one blank between the words around them, and
    // the ends are trimmed. The text only shrinks, so it is written in place
    // of a buffer as long as the input.
    static constexpr QStringView nbsp = u"&nbsp;";
    QString out(html.size(), Qt::Uninitialized);
    QChar *const begin = out.data();
    QChar *write = begin;
    bool pendingBlank = false;
    for (qsizetype i = 0; i < html.size();) {
        const QChar c = html[i];
        if (c == u'<') {
            const qsizetype close = html.indexOf(u'>', i + 1);
            if (close >= 0) {
                pendingBlank = write != begin;
                i = close + 1;
                continue;
            }
        } else if (c == u'&' && html.sliced(i).startsWith(nbsp)) {
            pendingBlank = write != begin;
            i += nbsp.size();
            continue;
        } else if ((c.unicode() <= 0x20 || c.unicode() >= 0x7F) && isEcmaWhiteSpace(c)) {
            pendingBlank = write != begin;
            ++i;
            continue;
        }
        if (pendingBlank) {
            *write++ = u' ';
            pendingBlank = false;
        }
        *write++ = c;
        ++i;
    }
    out.truncate(write - begin);
    return out;
}

} // namespace velmira
