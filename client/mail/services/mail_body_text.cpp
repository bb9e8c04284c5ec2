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

// Without recursion: the mail decides how deep its elements nest.
void flattenInto(const HtmlElement &top, const HtmlSelector &removed, QString &out)
{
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
            if (isBlockElement(frame.element.tagName()))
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

QString boundedHtmlPart(const QString &html)
{
    constexpr qsizetype kMaxHtmlPartChars = 2 * 1024 * 1024;
    if (html.size() <= kMaxHtmlPartChars)
        return html;
    qsizetype cut = kMaxHtmlPartChars;
    if (html.at(cut - 1).isHighSurrogate())
        --cut;
    return html.left(cut);
}

QString extractReadableHtml(QStringView source)
{
    QString marked = source.toString();
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression blockEnd(QStringLiteral("</(p|div|li|tr|section|article|h[1-6])>"),
                                             QRegularExpression::CaseInsensitiveOption);
    marked.replace(lineBreak, QStringLiteral("\n"));
    marked.replace(blockEnd, QStringLiteral("\n"));
    const HtmlDocument document = HtmlDocument::parse(marked);
    static const HtmlSelector removed(u"script,style,head,title,meta,link");
    HtmlElement top = document.body();
    if (top.isNull())
        top = document.documentElement();
    QString out;
    flattenInto(top, removed, out);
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
// become its text. What is left reads back as it was written: text is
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
        QStringLiteral("plaintext")};
    if (active.contains(name))
        return true;
    // http-equiv values are keywords: "Refresh" redirects as "refresh" does.
    return name == QLatin1String("meta")
        && element.attributeOr(u"http-equiv").trimmed().compare(QLatin1String("refresh"), Qt::CaseInsensitive) == 0;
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
    const QString trimmed = source.trimmed().toString();
    if (trimmed.isEmpty())
        return {};
    const HtmlDocument document = HtmlDocument::parse(trimmed);
    const QString head = document.head().innerHtml(omitElement, omitAttribute).trimmed();
    QString body = document.body().innerHtml(omitElement, omitAttribute);
    if (document.body().isNull() || body.trimmed().isEmpty())
        body = document.documentElement().innerHtml(omitElement, omitAttribute);

    QString out = mailDocumentStart().toString();
    out += QStringLiteral("    ") + head + QLatin1Char('\n');
    out += mailDocumentHeadEnd();
    out += body + QStringLiteral("</body>\n</html>\n");
    return out;
}

} // namespace velmira::mail
