// Pages of the university and the course site: the document reader itself
// (selectors, text, markup) and the readers built on it.

#include "core/html_document.h"
#include "timetable/models/exam_timetable.h"
#include "timetable/models/timetable_data.h"
#include "course_site/services/moodle_activity_protocol.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

#include <cstddef>
#include <cstdint>

using namespace velmira;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const HtmlDocument document = HtmlDocument::parseUtf8(bytes);
    static const HtmlSelector selector(u"table.tablestyle-2 > tr td, div[class~=name] span, a[href^=http], #x");
    for (const HtmlElement &element : document.select(selector))
        (void)element.textWithLineBreaks();
    (void)document.body().innerHtml();
    (void)document.documentElement().text();
    (void)document.head().endTagSpan();

    // Read piece by piece up to the element bound: an input led by 0x01 is
    // repeated past it. Each piece starts further on and holds its share.
    if (!bytes.isEmpty() && bytes.at(0) == '\x01') {
        const QByteArray many = bytes.mid(1).repeated(bytes.size() > 1 ? 300000 / bytes.size() + 1 : 0);
        std::optional<HtmlDocument::Rest> rest;
        do {
            const HtmlDocument piece = rest ? HtmlDocument::parseRest(many, *rest) : HtmlDocument::parseUpToBound(many);
            (void)piece.body().text();
            const std::optional<HtmlDocument::Rest> after = piece.rest();
            if (after && (after->offset() <= (rest ? rest->offset() : 0) || after->offset() > many.size()))
                __builtin_trap();
            rest = after;
        } while (rest);
    }

    const QString html = QString::fromUtf8(bytes);
    (void)TimetableData::fromHtml(html);
    (void)ExamTimetableData::fromHtml(html);
    (void)moodle::normalizeAssignmentIntroHtml(html, {}, QStringLiteral("tk"), QStringLiteral("https://course.zuvi.test"));
    (void)moodle::decoratePluginFileUrlWithToken(html.left(2048), QStringLiteral("tk"),
                                                 QUrl(QStringLiteral("https://course.zuvi.test")));
    return 0;
}
