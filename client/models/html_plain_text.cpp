#include "models/html_plain_text.h"

#include "core/ecma_regex.h"

namespace velmira {

QString stripHtml(QStringView html)
{
    if (html.isEmpty())
        return QString();

    // Pass 1: a tag runs from "<" to the next ">" (across lines); an "<"
    // without a closing ">" is plain text. Each tag and each "&nbsp;" becomes
    // a blank, which the next pass folds into its neighbours.
    static constexpr QStringView nbsp = u"&nbsp;";
    QString spaced;
    spaced.reserve(html.size());
    for (qsizetype i = 0; i < html.size();) {
        const QChar c = html[i];
        if (c == u'<') {
            const qsizetype close = html.indexOf(u'>', i + 1);
            if (close >= 0) {
                spaced.append(u' ');
                i = close + 1;
                continue;
            }
        } else if (c == u'&' && html.sliced(i).startsWith(nbsp)) {
            spaced.append(u' ');
            i += nbsp.size();
            continue;
        }
        spaced.append(c);
        ++i;
    }

    // Pass 2: collapse white space runs and trim.
    QString out;
    out.reserve(spaced.size());
    bool pendingBlank = false;
    for (const QChar c : std::as_const(spaced)) {
        if (isEcmaWhiteSpace(c)) {
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out.append(u' ');
            pendingBlank = false;
        }
        out.append(c);
    }
    return out;
}

} // namespace velmira
