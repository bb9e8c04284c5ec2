/*
 * Prepares mail data for display and decides where the shown HTML document may navigate. The
 * formatters for times, subjects, recipients and attachments are independent of each other. The
 * document functions share a base address read through effectiveBaseUrl(): mailDocumentUrl() gives
 * a document its own host with the base's path, and desktopHtmlMailNavigationPolicy() later maps
 * clicked links back, so both need the same base. themedHtml() adds the view's style to the HTML,
 * and shownBody() shortens long text.
 */
#include "mail/models/mail_view_rules.h"

#include "core/display_text.h"
#include "core/html_document.h"
#include "mail/models/mail_models.h"

#include <QDate>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace velmira::mailview {

// Both times are converted to local time before their days are compared, so the day changes at the
// reader's midnight. At 09:00 on the 10th, a mail from 08:15 that day shows "08:15", one from
// 23:50 on the 9th shows "昨天", and one from the 8th shows month and day. A missing date gives an
// empty text.
QString formatMessageTime(const std::optional<QDateTime> &date, const QDateTime &now)
{
    if (!date)
        return {};
    const QDateTime local = date->toLocalTime();
    const QDateTime today = now.toLocalTime();
    if (local.date() == today.date())
        return local.toString(QStringLiteral("HH:mm"));
    if (local.date() == today.addSecs(-86400).date())
        return QStringLiteral("昨天");
    return local.toString(QStringLiteral("MM-dd"));
}

QString weekdayLabel(const std::optional<QDateTime> &date)
{
    if (!date)
        return {};
    static const char16_t *const names[] = {u"周一", u"周二", u"周三", u"周四", u"周五", u"周六", u"周日"};
    // dayOfWeek() counts from 1 for Monday to 7 for Sunday, the order of the names.
    return QString::fromUtf16(names[date->toLocalTime().date().dayOfWeek() - 1]);
}

QString formatDetailTime(const std::optional<QDateTime> &date)
{
    return date ? date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("未知时间");
}

QString displaySubject(const QString &subject)
{
    // Trimming serves only the emptiness test; a subject with content is returned with its blanks.
    return subject.trimmed().isEmpty() ? QStringLiteral("无主题邮件") : subject;
}

QString shownText(const QString &text)
{
    return withoutBidiControls(text);
}

// Cuts before cleaning, so direction controls count towards the length, and the ellipsis comes on
// top of it. A subject of exactly kShownSubjectLength units is shown whole.
QString shownSubject(const QString &subject)
{
    if (subject.size() <= kShownSubjectLength)
        return shownText(subject);
    qsizetype cut = kShownSubjectLength;
    // A high surrogate at the end would lose its partner to the cut, so it is dropped too.
    if (subject.at(cut - 1).isHighSurrogate())
        --cut;
    return shownText(subject.left(cut)) + QChar(0x2026);
}

// Shows the first limit entries and, when there are more, the total: three entries with a limit of
// 2 give the first two followed by " 等 3 人". Entries are cleaned and trimmed one by one, and blank
// ones between commas are neither shown nor counted.
QString shownRecipients(const QString &list, int limit)
{
    // The mail service joins with the full-width comma, which no address
    // holds; other lists use ASCII commas outside quoted names and <...>.
    const QChar wide(0xFF0C);
    const bool wideJoined = list.contains(wide);
    QString shown;
    qsizetype count = 0;
    qsizetype start = 0;
    bool quoted = false;
    int angle = 0;
    const auto take = [&](qsizetype end) {
        const QString one = withoutBidiControls(list.mid(start, end - start)).trimmed();
        // Moves on before the empty check, so a skipped entry is not taken again as part of the
        // next one.
        start = end + 1;
        if (one.isEmpty())
            return;
        // Counting goes on past the limit because the closing text needs the full number.
        ++count;
        if (count <= limit) {
            if (!shown.isEmpty())
                shown += wideJoined ? QString(wide) : QStringLiteral(", ");
            shown += one;
        }
    };
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QChar c = list.at(i);
        if (wideJoined) {
            if (c == wide)
                take(i);
            continue;
        }
        // A comma inside quotes or angle brackets belongs to the entry, so a quoted "Li, Wei"
        // stays one recipient. A stray ">" must not push the depth below 0, or later commas would
        // no longer split.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('<'))
            ++angle;
        else if (!quoted && c == QLatin1Char('>') && angle > 0)
            --angle;
        else if (!quoted && angle == 0 && c == QLatin1Char(','))
            take(i);
    }
    // The last entry has no comma after it and must be taken here.
    take(list.size());
    if (count > limit)
        shown += QStringLiteral(" 等 %1 人").arg(count);
    return shown;
}

// A sender without an address is not reported as external. The "@" or "." in front of the domain
// makes subdomains internal but keeps out a longer name that merely ends in the same letters.
bool isExternalSender(QStringView sender, QStringView universityDomain)
{
    const QString email = assistantSenderParts(sender).email;
    if (email.isEmpty())
        return false;
    const QString domain = universityDomain.toString().toLower();
    return !email.endsWith(u'@' + domain) && !email.endsWith(u'.' + domain);
}

bool isExecutableAttachment(QStringView fileName)
{
    static const QSet<QString> extensions = {
        QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("bat"), QStringLiteral("cmd"),
        QStringLiteral("scr"), QStringLiteral("pif"), QStringLiteral("msi"), QStringLiteral("msp"),
        QStringLiteral("cpl"), QStringLiteral("hta"), QStringLiteral("js"), QStringLiteral("jse"),
        QStringLiteral("vbs"), QStringLiteral("vbe"), QStringLiteral("wsf"), QStringLiteral("wsh"),
        QStringLiteral("ps1"), QStringLiteral("lnk"), QStringLiteral("reg"), QStringLiteral("jar"),
        QStringLiteral("sh"), QStringLiteral("run"), QStringLiteral("desktop"), QStringLiteral("appimage")};
    // Trailing dots and blanks are dropped by Windows when it opens a file.
    QString name = fileName.toString();
    while (!name.isEmpty() && (name.back() == u'.' || name.back().isSpace()))
        name.chop(1);
    // The last extension decides: "report.pdf.exe" is executable, and so is "setup.exe. " once its
    // tail is removed. A name without a dot is not.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot >= 0 && extensions.contains(name.mid(dot + 1).toLower());
}

QString openMimeType(QStringView contentType)
{
    const qsizetype semicolon = contentType.indexOf(u';');
    const QString type = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toString();
    return type.isEmpty() ? QStringLiteral("*/*") : type;
}

// Goes by the lower-cased file name alone, so "Photo.JPG" is an image whatever its content type
// says.
QString attachmentIconKind(QStringView fileName)
{
    const QString lower = fileName.toString().toLower();
    if (lower.endsWith(QStringLiteral(".pdf")))
        return QStringLiteral("pdf");
    for (const char *ext : {".jpg", ".jpeg", ".png", ".gif", ".webp"}) {
        if (lower.endsWith(QLatin1StringView(ext)))
            return QStringLiteral("image");
    }
    return QStringLiteral("file");
}

// The id in the host gives each document its own origin, and the base's path lets the engine
// resolve relative links as the base would. With id 7 and the base path "/a/b.html", the host is
// "document-7" and the path "/a/b.html". A blank base gives "/", since a URL with a host needs a
// path that starts with a slash.
QUrl mailDocumentUrl(QStringView scheme, quint64 id, const QString &baseUrl)
{
    const QUrl base(effectiveBaseUrl(baseUrl));
    const QString path = base.scheme() == QStringLiteral("about") ? QString() : base.path(QUrl::FullyEncoded);
    QUrl url;
    url.setScheme(scheme.toString());
    url.setHost(QStringLiteral("document-%1").arg(id));
    url.setPath(path.startsWith(u'/') ? path : u'/' + path, QUrl::TolerantMode);
    return url;
}

// The first value tells whether the view may navigate, the second carries a link to open
// elsewhere. Subframes may load, the main frame may load only its own document, and a clicked
// main-frame link never navigates the view.
MailNavigationDecision desktopHtmlMailNavigationPolicy(const MailNavigation &navigation, const QUrl &documentUrl,
                                                       const QString &baseUrl)
{
    if (!navigation.mainFrame)
        return {true, std::nullopt};
    if (!navigation.linkActivation)
        return {navigation.url == documentUrl, std::nullopt};
    QUrl target = navigation.url;
    if (target.isValid() && target.scheme() == documentUrl.scheme()) {
        // A link written relative to the mail. The engine resolved it against
        // the document's address, which has the base's path, so the path,
        // query and fragment it found are those the base gives; only the
        // scheme and host are the view's own.
        const QUrl base(effectiveBaseUrl(baseUrl));
        if (base.scheme() == QStringLiteral("about") || base.isRelative()) {
            target = QUrl(); // nothing resolves against a blank page
        } else if (target.host() != documentUrl.host()) {
            // "//host/path": another host, reached with the base's scheme.
            target.setScheme(base.scheme());
        } else {
            // The path is already absolute, so resolving it takes just the scheme, host and port
            // from the base. With the base path "/a/b.html", a link "c.html" arrives as
            // "/a/c.html" and must not be resolved against "/a/" again. Encoded forms are passed
            // on so that an escaped character keeps its meaning.
            QUrl reference;
            reference.setPath(target.path(QUrl::FullyEncoded), QUrl::TolerantMode);
            if (target.hasQuery())
                reference.setQuery(target.query(QUrl::FullyEncoded), QUrl::TolerantMode);
            if (target.hasFragment())
                reference.setFragment(target.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
            target = base.resolved(reference);
        }
    }
    // Runs after the mapping, so a mapped link passes the same test as an absolute one. Other
    // schemes, and the empty URL set for a blank base, yield no target.
    if (target.isValid() && (target.scheme() == QStringLiteral("https") || target.scheme() == QStringLiteral("http"))
        && !target.host().isEmpty())
        return {false, target};
    return {false, std::nullopt};
}

QString effectiveBaseUrl(const QString &baseUrl)
{
    const QString trimmed = baseUrl.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("about:blank") : trimmed;
}

// Puts the style at the end of the head, where it follows the mail's own head styles and wins
// against equally specific !important rules. endRoom adds to the 32 px bottom padding: 48 gives 80
// px.
QString themedHtml(const QString &html, bool dark, double endRoom)
{
    const QString scheme = dark ? QStringLiteral("dark") : QStringLiteral("light");
    const QString background = dark ? QStringLiteral("#17191B") : QStringLiteral("#F7F8FA");
    const QString text = dark ? QStringLiteral("#F2F3F5") : QStringLiteral("#172235");
    const QString link = dark ? QStringLiteral("#2D9CFF") : QStringLiteral("#0879C9");
    const QString quote = dark ? QStringLiteral("#34373B") : QStringLiteral("#DDE3EA");
    const QStringList lines = {
        QStringLiteral("<style id=\"velmira-mail-theme\">"),
        QStringLiteral("  :root { color-scheme: ") + scheme + QStringLiteral("; }"),
        QStringLiteral("  html, body {"),
        QStringLiteral("    margin: 0 !important;"),
        QStringLiteral("    min-height: 100% !important;"),
        QStringLiteral("    background: ") + background + QStringLiteral(" !important;"),
        QStringLiteral("    color: ") + text + QStringLiteral(" !important;"),
        QStringLiteral("  }"),
        QStringLiteral("  body {"),
        QStringLiteral("    box-sizing: border-box !important;"),
        QStringLiteral("    padding: 18px 16px ") + QString::number(32 + endRoom) + QStringLiteral("px !important;"),
        QStringLiteral("    font-family: -apple-system, BlinkMacSystemFont, \"SF Pro Text\","),
        QStringLiteral("      \"PingFang SC\", \"Helvetica Neue\", Arial, sans-serif !important;"),
        QStringLiteral("    font-size: 17px !important;"),
        QStringLiteral("    font-weight: 400 !important;"),
        QStringLiteral("    line-height: 1.58 !important;"),
        QStringLiteral("    overflow-wrap: anywhere !important;"),
        QStringLiteral("    word-break: break-word !important;"),
        QStringLiteral("  }"),
        QStringLiteral("  body p, body div, body span, body td, body th, body li {"),
        QStringLiteral("    color: inherit !important;"),
        QStringLiteral("    font-size: inherit !important;"),
        QStringLiteral("    line-height: inherit !important;"),
        QStringLiteral("  }"),
        QStringLiteral("  body a, body a * {"),
        QStringLiteral("    color: ") + link + QStringLiteral(" !important;"),
        QStringLiteral("    text-decoration-color: ") + link + QStringLiteral(" !important;"),
        QStringLiteral("  }"),
        QStringLiteral("  body blockquote {"),
        QStringLiteral("    border-left-color: ") + quote + QStringLiteral(" !important;"),
        QStringLiteral("  }"),
        QStringLiteral("  body img, body video, body table {"),
        QStringLiteral("    max-width: 100% !important;"),
        QStringLiteral("  }"),
        QStringLiteral("</style>"),
    };
    const QString style = lines.join(u'\n') + u'\n';
    // The mail service's own document ends its head with its fixed lines:
    // where they stand once, that is the head's end tag, as the parser
    // would find it, and the document need not be parsed again. Where the
    // mail's markup repeats them (in a comment, say), only the parser can
    // tell which are the document's.
    if (html.startsWith(mailDocumentStart())) {
        const QStringView headEnd = mailDocumentHeadEnd();
        const qsizetype at = html.indexOf(headEnd);
        if (at >= 0 && html.lastIndexOf(headEnd) == at) {
            // The fixed text may hold more than the tag, so the tag's offset inside it is added to
            // find the insertion point.
            const qsizetype tag = at + headEnd.lastIndexOf(u"</head>");
            return html.left(tag) + style + html.mid(tag);
        }
    }
    // The head's end tag as the parser finds it, never a text search: a
    // "</head>" inside the mail's own style text must not end that text.
    const HtmlDocument document = HtmlDocument::parse(html);
    const std::optional<HtmlElement::SourceSpan> end = document.head().endTagSpan();
    // Without a head end tag to insert before, the style goes in front of the whole text.
    if (!end)
        return style + html;
    // The span counts UTF-8 bytes, so the edit must be made on the bytes: a Chinese character
    // takes three of them but one QString unit. The end tag is replaced by the style plus a new
    // end tag.
    QByteArray out = document.sourceUtf8();
    out.replace(end->offset, end->length, (style + QStringLiteral("</head>")).toUtf8());
    return QString::fromUtf8(out);
}

} // namespace velmira::mailview

namespace velmira::mailview {

// Returns the text to show and whether it was cut. The cut prefers a line break in the last 1000
// units: with a limit of 5000, a break at 4200 ends the text there, while one at 3000 is ignored
// and the cut falls at 5000. The limit must be at least 1, as the unit before the cut is read.
ShownBody shownBody(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return {text, false};
    qsizetype end = limit;
    const qsizetype lineBreak = text.lastIndexOf(QLatin1Char('\n'), limit - 1);
    // The break itself is left out. One at position 0 is refused, as it would leave nothing to
    // show when the limit is 1000 or less.
    if (lineBreak >= limit - 1000 && lineBreak > 0)
        end = lineBreak;
    else if (text.at(end - 1).isHighSurrogate())
        --end;
    return {text.left(end), true};
}

} // namespace velmira::mailview
