#include "mail/services/mail_body_text.h"

#include "core/html_document.h"
#include "mail/models/mail_models.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <vector>

namespace velmira::mail {

QString normalizeReadableText(QStringView text)
{
    // One pass: a run of blanks is held back until the next character shows
    // whether it stands beside a line break (and goes) or between words (and
    // becomes one blank); a run of line breaks is written as at most two.
    QString out;
    out.reserve(text.size());
    bool blank = false;
    qsizetype breaks = 0;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case ' ': case '\t': case '\f': case 0x0B: case 0x00A0:
            blank = breaks == 0;
            continue;
        case '\n':
            blank = false;
            ++breaks;
            continue;
        default:
            break;
        }
        if (breaks > 0)
            out += breaks == 1 ? QStringView(u"\n") : QStringView(u"\n\n");
        else if (blank)
            out += QLatin1Char(' ');
        blank = false;
        breaks = 0;
        out += c;
    }
    return out.trimmed();
}

QString buildPreview(QStringView text)
{
    QString out = normalizeReadableText(text);
    if (out.isEmpty())
        return {};
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    out.replace(whiteSpace, QStringLiteral(" "));
    out = out.trimmed();
    if (out.size() > 88)
        out = out.left(88) + QStringLiteral("...");
    return out;
}

namespace {

bool isBlockElement(const QString &name)
{
    static const QStringList blocks = {
        QStringLiteral("p"), QStringLiteral("div"), QStringLiteral("section"), QStringLiteral("article"),
        QStringLiteral("header"), QStringLiteral("footer"), QStringLiteral("aside"), QStringLiteral("main"),
        QStringLiteral("ul"), QStringLiteral("ol"), QStringLiteral("li"), QStringLiteral("table"),
        QStringLiteral("tr"), QStringLiteral("td"), QStringLiteral("th"), QStringLiteral("h1"),
        QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h4"), QStringLiteral("h5"),
        QStringLiteral("h6")};
    return blocks.contains(name);
}

// Without recursion: the mail decides how deep its elements nest. Of a
// piece cut at the document's bound (`cut`), the elements still open at its
// end (the last ones, with no end tag) go on in the next piece: they end no
// line there.
void flattenInto(const HtmlElement &top, const HtmlSelector &removed, QString &out, bool cut = false)
{
    std::vector<HtmlElement> openAtEnd;
    for (HtmlElement element = top; cut && !element.isNull();) {
        openAtEnd.push_back(element);
        const QList<HtmlNode> children = element.childNodes();
        element = !children.isEmpty() && children.last().kind == HtmlNodeKind::element ? children.last().element
                                                                                       : HtmlElement();
    }
    struct Frame {
        HtmlElement element;
        QList<HtmlNode> children;
        qsizetype next = 0;
    };
    std::vector<Frame> stack;
    const auto enter = [&](const HtmlElement &element) {
        if (element.tagName() == QLatin1String("br"))
            out += QLatin1Char('\n');
        else
            stack.push_back({element, element.childNodes(), 0});
    };
    enter(top);
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.children.size()) {
            const size_t depth = stack.size() - 1;
            const bool goesOn =
                depth < openAtEnd.size() && openAtEnd[depth] == frame.element && !frame.element.endTagSpan();
            if (!goesOn && isBlockElement(frame.element.tagName()))
                out += QLatin1Char('\n');
            stack.pop_back();
            continue;
        }
        const HtmlNode node = frame.children.at(frame.next++);
        if (node.kind != HtmlNodeKind::element)
            out += node.text;
        else if (!removed.matches(node.element))
            enter(node.element);
    }
}

} // namespace

namespace {

bool isDataUrlCharacter(char16_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=' || c == ';' || c == ',' || c == ':' || c == '.' || c == '_' || c == '-' || c == '%' || c == ' '
        || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

BoundedHtml boundedHtmlPart(const QString &html)
{
    constexpr qsizetype kMaxHtmlPartChars = 2 * 1024 * 1024;
    constexpr qsizetype kMaxInlineDataChars = 32 * 1024 * 1024;
    if (html.size() <= kMaxHtmlPartChars)
        return {html, false};
    // One pass: the characters of "data:" addresses are counted apart.
    qsizetype counted = 0;
    qsizetype inlineData = 0;
    qsizetype at = 0;
    const qsizetype n = html.size();
    while (at < n && counted < kMaxHtmlPartChars) {
        const char16_t c = html.at(at).unicode();
        if ((c == 'd' || c == 'D') && at + 5 <= n && QStringView(html).mid(at, 5).compare(u"data:", Qt::CaseInsensitive) == 0) {
            qsizetype end = at + 5;
            while (end < n && isDataUrlCharacter(html.at(end).unicode()))
                ++end;
            if (inlineData + (end - at) > kMaxInlineDataChars)
                break;
            inlineData += end - at;
            at = end;
            continue;
        }
        ++counted;
        ++at;
    }
    if (at >= n)
        return {html, false};
    if (at > 0 && html.at(at - 1).isHighSurrogate())
        --at;
    return {html.left(at), true};
}

QString extractReadableHtml(QStringView source)
{
    QString marked = source.toString();
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression blockEnd(QStringLiteral("</(p|div|li|tr|section|article|h[1-6])>"),
                                             QRegularExpression::CaseInsensitiveOption);
    marked.replace(lineBreak, QStringLiteral("\n"));
    marked.replace(blockEnd, QStringLiteral("\n"));
    const QByteArray utf8 = marked.toUtf8();
    marked = QString();
    static const HtmlSelector removed(u"script,style,head,title,meta,link");
    QString out;
    // Piece by piece: each as many elements as one document holds, read
    // where the one before left off with the elements open there.
    std::optional<HtmlDocument::Rest> rest;
    qsizetype from = 0;
    do {
        const HtmlDocument document =
            rest ? HtmlDocument::parseRest(utf8, *rest) : HtmlDocument::parseUpToBound(utf8);
        HtmlElement top = document.body();
        if (top.isNull())
            top = document.documentElement();
        rest = document.rest();
        flattenInto(top, removed, out, rest.has_value());
        // Every piece reads at least one node: the next starts further on.
        if (rest && rest->offset() <= from)
            break;
        from = rest ? rest->offset() : from;
    } while (rest);
    return normalizeReadableText(out);
}

namespace {

// Names written back exactly as the parser read them: ASCII letters, digits
// and the few marks real markup uses ("o:p", "data-x", "xml:lang").
bool isPlainName(const QString &name)
{
    if (name.isEmpty() || !((name.at(0) >= u'a' && name.at(0) <= u'z') || name.at(0) == u'_'))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' || u == ':' || u == '.'))
            return false;
    }
    return true;
}

// Elements the mail view must never build: what could run, load, submit,
// frame or redirect. Also SVG and MathML, whose parsing rules let markup
// written out as text come back as elements when it is read again, and
// <noscript>, whose content is text or markup as the reader runs script or
// not, and <plaintext>, which nothing ends: the document's own end would
// become its text. <template> goes with its content: mail has no use for
// it, and an older parser still in wide use reads a style inside a
// template inside a select list as markup, a script there as live. What is
// left reads back as it was written: text is
// escaped, and HTML's raw text elements cannot hold their own end tag.
bool omitElement(const HtmlElement &element)
{
    if (!element.isHtml())
        return true;
    const QString name = element.tagName();
    if (!isPlainName(name))
        return true;
    static const QSet<QString> active = {
        QStringLiteral("script"), QStringLiteral("iframe"), QStringLiteral("frame"), QStringLiteral("frameset"),
        QStringLiteral("object"), QStringLiteral("embed"), QStringLiteral("applet"), QStringLiteral("base"),
        QStringLiteral("form"), QStringLiteral("link"), QStringLiteral("portal"), QStringLiteral("noscript"),
        QStringLiteral("plaintext"), QStringLiteral("template")};
    // A sender's <meta> can only act against the reader: a refresh
    // redirects, "x-dns-prefetch-control" has the engine look up every
    // link's host the moment the mail opens, telling the sender when and
    // where it was read. The document brings its own charset.
    return active.contains(name) || name == QLatin1String("meta");
}

// An address that runs script when followed, as a browser reads it: blanks
// and control characters anywhere do not count.
bool isScriptAddress(const QString &value)
{
    QString compact;
    for (const QChar c : value) {
        if (c.unicode() > 0x20)
            compact += c.toLower();
        if (compact.size() > 11)
            break;
    }
    return compact.startsWith(QLatin1String("javascript:")) || compact.startsWith(QLatin1String("vbscript:"));
}

// Event handlers, script addresses, and names that are not plain go.
bool omitAttribute(const QString &name, const QString &value)
{
    return !isPlainName(name) || name.startsWith(QLatin1String("on")) || isScriptAddress(value);
}

} // namespace

QString buildRenderableHtml(QStringView source)
{
    return renderHtml(source).document;
}

RenderableHtml renderHtml(QStringView source)
{
    const QStringView trimmed = source.trimmed();
    if (trimmed.isEmpty())
        return {};
    // Up to the bound and no further: past it the parser would keep the
    // text of elements it no longer builds, and move it (out of a table, to
    // above it), so that the reader met the mail's end first.
    const HtmlDocument document = HtmlDocument::parseUpToBound(trimmed.toUtf8());
    const QString head = document.head().innerHtml(omitElement, omitAttribute).trimmed();
    QString body = document.body().innerHtml(omitElement, omitAttribute);
    if (document.body().isNull() || body.trimmed().isEmpty())
        body = document.documentElement().innerHtml(omitElement, omitAttribute);

    QString out = mailDocumentStart().toString();
    out += QStringLiteral("    ") + head + QLatin1Char('\n');
    out += mailDocumentHeadEnd();
    out += body + QStringLiteral("</body>\n</html>\n");
    return {out, document.rest().has_value()};
}

} // namespace velmira::mail
