// A mail's HTML body: the readable text, and the sanitised document with the
// view's style, which must hold nothing active whatever the body was.

#include "core/html_document.h"
#include "mail/models/mail_view_rules.h"
#include "mail/services/mail_body_text.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace velmira;

namespace {

void requireInert(const QString &markup)
{
    static const HtmlSelector active(u"script,iframe,object,embed,base,form");
    const HtmlDocument document = HtmlDocument::parse(markup);
    if (!document.select(active).isEmpty())
        __builtin_trap();
    for (const HtmlElement &meta : document.select(u"meta[http-equiv]")) {
        if (meta.attributeOr(u"http-equiv").trimmed().compare(QLatin1String("refresh"), Qt::CaseInsensitive) == 0)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)mail::extractReadableHtml(html);
    (void)mail::buildPreview(html);
    const QString renderable = mail::buildRenderableHtml(html);
    if (renderable.isEmpty())
        return 0;
    requireInert(renderable);
    const QString themed = mailview::themedHtml(renderable, size % 2 == 0);
    requireInert(themed);
    // The style is the view's own element inside the head, never text of
    // the mail's.
    const HtmlDocument document = HtmlDocument::parse(themed);
    if (document.head().select(u"style#velmira-mail-theme").isEmpty())
        __builtin_trap();
    return 0;
}
