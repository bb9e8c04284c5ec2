// A mail's HTML body: the readable text, and the sanitised document with the
// view's style, which must hold nothing live whatever the body was: no
// element that runs, loads, submits, frames or redirects, no SVG or MathML,
// no event handler and no script address. The same holds when the document
// is written out and read once more, and for the body quoted into a reply.

#include "core/html_document.h"
#include "mail/models/mail_compose_rules.h"
#include "mail/models/mail_view_rules.h"
#include "mail/services/mail_body_text.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace velmira;

namespace {

bool isScriptAddress(const QString &value)
{
    QString compact;
    for (const QChar c : value) {
        if (c.unicode() > 0x20)
            compact += c.toLower();
    }
    return compact.startsWith(QLatin1String("javascript:")) || compact.startsWith(QLatin1String("vbscript:"));
}

void requireInert(const HtmlDocument &document)
{
    static const HtmlSelector active(u"script,iframe,frame,frameset,object,embed,applet,base,form,link,portal");
    for (const HtmlElement &element : document.select(u"*")) {
        if (active.matches(element) || !element.isHtml())
            __builtin_trap();
        // The document's own policy is the one meta that acts; a sender's
        // refresh or DNS prefetching must never get through.
        if (element.tagName() == QLatin1String("meta") && element.hasAttribute(u"http-equiv")
            && element.attributeOr(u"http-equiv") != QLatin1String("Content-Security-Policy"))
            __builtin_trap();
        if (element.tagName() == QLatin1String("template"))
            __builtin_trap();
        for (const auto &[name, value] : element.attributes()) {
            if (name.startsWith(QLatin1String("on")) || isScriptAddress(value))
                __builtin_trap();
        }
    }
}

// The document as written out by the serialiser and read once more.
HtmlDocument readAgain(const HtmlDocument &document)
{
    return HtmlDocument::parse(QStringLiteral("<!DOCTYPE html><html><head>") + document.head().innerHtml()
                               + QStringLiteral("</head><body>") + document.body().innerHtml()
                               + QStringLiteral("</body></html>"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)mail::extractReadableHtml(html);
    (void)mail::buildPreview(html);
    const mail::BoundedHtml bounded = mail::boundedHtmlPart(html);
    if (bounded.html.size() > html.size() || (!bounded.cut && bounded.html != html))
        __builtin_trap();
    const QString renderable = mail::buildRenderableHtml(html);
    if (renderable.isEmpty())
        return 0;
    const HtmlDocument sanitised = HtmlDocument::parse(renderable);
    requireInert(sanitised);
    requireInert(readAgain(sanitised));
    const QString themed = mailview::themedHtml(renderable, size % 2 == 0);
    const HtmlDocument document = HtmlDocument::parse(themed);
    requireInert(document);
    // The style is the view's own element inside the head, never text of
    // the mail's.
    if (document.head().select(u"style#velmira-mail-theme").isEmpty())
        __builtin_trap();
    MailMessageDetail replied;
    replied.html = renderable;
    requireInert(HtmlDocument::parse(mailcompose::buildReplyHtml(QStringLiteral("好"), replied)));
    return 0;
}
