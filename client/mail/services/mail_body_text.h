#pragma once

#include <QString>
#include <QStringView>

#include <utility>
#include <vector>

// How the mail client turns mail bodies into what it shows: readable text,
// short previews and the sandboxed HTML document of the mail view.
namespace velmira::mail {

// No-break spaces become blanks, runs of blanks and tabs one blank, blanks
// around line breaks go, three or more line breaks become two; trimmed.
QString normalizeReadableText(QStringView text);

// At most 88 characters of the text on one line, then "..." when cut.
QString buildPreview(QStringView text);

// An HTML body as far as the mail view shows it: up to the first 2 Mi
// characters of markup and text (never half a surrogate pair), where
// pictures inline in "data:" addresses do not count, up to 32 Mi characters
// of them. The readers of HTML are linear, and this bounds what one mail
// from anyone can cost the view; `cut` says that the body goes on.
struct BoundedHtml {
    QString html;
    bool cut = false;
};
BoundedHtml boundedHtmlPart(const QString &html);

// The readable text of an HTML body, all of it: line breaks where the
// markup breaks lines, scripts, styles and the head left out. A body of
// more elements than one document holds is read piece by piece, in order.
QString extractReadableHtml(QStringView source);

// The HTML body inside the fixed document the mail view shows, under a
// content-security policy that blocks scripts, network access, frames and
// forms. Elements that could run, load, submit, frame or redirect are
// removed, with SVG and MathML, event handlers and script addresses; what
// stays is written with the names the parser read, so that the view reads
// it back as it was kept. Empty when the source is blank.
QString buildRenderableHtml(QStringView source);
// The same, and whether the body was cut: a body of more elements than one
// document holds shows its start, in the order it was written, up to there.
struct RenderableHtml {
    QString document;
    bool cut = false;
};
RenderableHtml renderHtml(QStringView source);

// A stable merge sort: `before(a, b)` says a must come first. Unlike
// std::sort it needs no strict weak order, so a rule that compares dates
// only when both items have one still gives a well-defined result.
template <typename T, typename Before>
void mergeSort(std::vector<T> &items, Before before)
{
    if (items.size() < 2)
        return;
    std::vector<T> buffer(items.size());
    for (size_t width = 1; width < items.size(); width *= 2) {
        for (size_t lo = 0; lo < items.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, items.size());
            const size_t hi = std::min(lo + 2 * width, items.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                buffer[k++] = before(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
            while (i < mid)
                buffer[k++] = std::move(items[i++]);
            while (j < hi)
                buffer[k++] = std::move(items[j++]);
        }
        items.swap(buffer);
    }
}

} // namespace velmira::mail
