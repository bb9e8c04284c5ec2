/*
 * Sorts a mail's parts into shown content and listed attachments, and embeds referenced images in
 * the HTML. The attachment rule is written once and fed from two sources: a fully parsed message,
 * or the structure a server reports. Both paths first pick the plain and HTML bodies, then test
 * every candidate part against them and against the Content-IDs the HTML refers to. The same
 * pattern and unescaping serve to collect those ids and later to replace them, so the two steps
 * agree on what counts as a reference.
 */
#include "mail/services/mail_message_parts.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include <vector>

namespace velmira::mail {

namespace {

// A "cid:" URL where markup or style puts a URL: after "=", a quote or "(".
const QRegularExpression &contentIdReference()
{
    // Group 1 is the opening character with any blanks after it, group 2 the id up to a blank,
    // quote, bracket or parenthesis. In src="cid:a%40b" group 2 is a%40b.
    static const QRegularExpression pattern(QStringLiteral(R"(([=\"'(]\s*)cid:([^\s\"'<>()]+))"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString referencedId(const QRegularExpressionMatch &match)
{
    // Content-IDs are compared as plain text, so a%40b has to become a@b before any lookup.
    return QUrl::fromPercentEncoding(match.captured(2).toUtf8());
}

// What the inline images may add to a document: a mail that refers to one
// image a thousand times must not make it a thousand images long.
constexpr qsizetype kInlineImageBudget = 32 * 1024 * 1024;

bool isAttachmentDisposition(const QString &disposition)
{
    return disposition.toLower().contains(QLatin1String("attachment"));
}

// The common rule, once the part's facts are known.
bool listed(bool markedAttachment, bool shownBody, bool shownImage, bool named, const QString &mediaType)
{
    if (mediaType.startsWith(QLatin1String("multipart/")))
        return false;
    // Tested before the shown cases: an image marked as attachment is listed even when the HTML
    // also displays it.
    if (markedAttachment)
        return true;
    if (shownBody || shownImage)
        return false;
    // An invitation is a file the user takes to a calendar, never a text
    // the view shows.
    return named || !mediaType.startsWith(QLatin1String("text/")) || mediaType == QLatin1String("text/calendar");
}

// The leaves of a structure in document order.
QList<const BodyStructurePart *> structureLeaves(const BodyStructurePart &root)
{
    QList<const BodyStructurePart *> leaves;
    // An explicit stack keeps deeply nested structures off the call stack. Children go on in
    // reverse so that the first one is popped first, which gives document order.
    std::vector<const BodyStructurePart *> pending{&root};
    while (!pending.empty()) {
        const BodyStructurePart *next = pending.back();
        pending.pop_back();
        // A multipart without children ends up here too, which is why firstStructureBody checks
        // isMultipart again.
        if (next->children.isEmpty()) {
            leaves.append(next);
            continue;
        }
        for (auto child = next->children.crbegin(); child != next->children.crend(); ++child)
            pending.push_back(&*child);
    }
    return leaves;
}

const BodyStructurePart *firstStructureBody(const QList<const BodyStructurePart *> &leaves, const QString &type)
{
    for (const BodyStructurePart *leaf : leaves) {
        if (!leaf->isMultipart() && leaf->mediaType == type && leaf->disposition != QLatin1String("attachment"))
            return leaf;
    }
    return nullptr;
}

// A media type safe inside a data: URL.
bool isImageType(const QString &type)
{
    // The type is written unescaped into the HTML, so the pattern admits no quote, blank or
    // semicolon: image/svg+xml passes, image/png;x does not.
    static const QRegularExpression image(QStringLiteral(R"(^image/[a-z0-9.+-]+$)"));
    return image.match(type).hasMatch();
}

} // namespace

QSet<QString> referencedContentIds(const QString &html)
{
    QSet<QString> ids;
    if (!html.contains(QLatin1String("cid:"), Qt::CaseInsensitive))
        return ids;
    auto it = contentIdReference().globalMatch(html);
    while (it.hasNext())
        ids.insert(referencedId(it.next()));
    return ids;
}

QSet<const MimePart *> listedAttachmentParts(const MimePart &root)
{
    const MimePart *plain = firstBodyOfType(root, QStringLiteral("text/plain"));
    const MimePart *html = firstBodyOfType(root, QStringLiteral("text/html"));
    // Without an HTML body nothing can show an image, so the set stays empty and images are
    // listed.
    const QSet<QString> shownImages = html ? referencedContentIds(html->decodedText()) : QSet<QString>();
    QList<const MimePart *> parts;
    appendFlattened(root, parts);
    QSet<const MimePart *> out;
    for (const MimePart *part : parts) {
        const QString type = part->mediaType();
        const QString id = part->contentId();
        // contentId() has already removed the angle brackets, so the id compares directly with one
        // taken from a cid: URL.
        const bool shownImage = !id.isEmpty() && type.startsWith(QLatin1String("image/")) && shownImages.contains(id);
        const bool marked =
            isAttachmentDisposition(QString::fromUtf8(part->rawHeader("Content-Disposition").value_or(QByteArray())));
        // Bodies are recognized by pointer, so only the first of each type is exempt; a further
        // text part is listed if it has a file name.
        if (listed(marked, part == plain || part == html, shownImage, !part->fileName().isEmpty(), type))
            out.insert(part);
    }
    return out;
}

QList<BodyStructurePart> listedStructureAttachments(const BodyStructurePart &root,
                                                    const QSet<QString> &referencedContentIds)
{
    QList<BodyStructurePart> out;
    // A part marked as attachment is listed whole, whatever it holds.
    std::vector<const BodyStructurePart *> pending{&root};
    const QList<const BodyStructurePart *> leaves = structureLeaves(root);
    const BodyStructurePart *plain = firstStructureBody(leaves, QStringLiteral("text/plain"));
    const BodyStructurePart *html = firstStructureBody(leaves, QStringLiteral("text/html"));
    while (!pending.empty()) {
        const BodyStructurePart *part = pending.back();
        pending.pop_back();
        const bool marked = part->disposition == QLatin1String("attachment");
        // Has to come before the common rule, which refuses every multipart. Its children are not
        // visited, so they are not listed a second time.
        if (marked && part->isMultipart()) {
            out.append(*part);
            continue;
        }
        if (part->isMultipart()) {
            for (auto child = part->children.crbegin(); child != part->children.crend(); ++child)
                pending.push_back(&*child);
            continue;
        }
        const bool shownImage = !part->contentId.isEmpty() && part->mediaType.startsWith(QLatin1String("image/"))
            && referencedContentIds.contains(part->contentId);
        if (listed(marked, part == plain || part == html, shownImage, !structureFileName(*part).isEmpty(),
                   part->mediaType))
            out.append(*part);
    }
    return out;
}

QString structureFileName(const BodyStructurePart &part)
{
    // A filename of blanks only counts as missing and falls back to the name parameter. Control
    // characters in the result become underscores.
    const QString name = part.dispositionParams.value(QStringLiteral("filename")).trimmed();
    return shownFileName(name.isEmpty() ? part.params.value(QStringLiteral("name")).trimmed() : name);
}

QString withInlineImages(const QString &html, const ImapMessage &message)
{
    const QSet<QString> wanted = referencedContentIds(html);
    if (wanted.isEmpty())
        return html;
    // The images by Content-ID, from the whole message or the parts fetched
    // one by one; the first part of an id wins.
    QHash<QString, QString> urls;
    // The bytes come as a callable, so a part is decoded and base64-encoded only after its id is
    // known to be wanted, not yet taken, and of an image type.
    const auto offer = [&](const QString &id, const QString &type, const auto &bytes) {
        if (id.isEmpty() || !wanted.contains(id) || urls.contains(id) || !isImageType(type))
            return;
        urls.insert(id, QStringLiteral("data:") + type + QStringLiteral(";base64,")
                            + QString::fromLatin1(bytes().toBase64()));
    };
    if (message.whole) {
        QList<const MimePart *> parts;
        appendFlattened(*message.whole, parts);
        for (const MimePart *part : parts)
            offer(part->contentId(), part->mediaType(), [part] { return part->decodedBytes(); });
    } else if (message.structure) {
        for (const BodyStructurePart *leaf : structureLeaves(*message.structure)) {
            // An empty specifier stands for a message that is a single part, whose content IMAP
            // addresses as section 1.
            const auto fetched =
                message.fetchedParts.constFind(leaf->specifier.isEmpty() ? QStringLiteral("1") : leaf->specifier);
            if (fetched != message.fetchedParts.cend())
                offer(leaf->contentId, leaf->mediaType, [&fetched] { return fetched->decodedBytes(); });
        }
    }
    if (urls.isEmpty())
        return html;
    QString out;
    qsizetype last = 0;
    // Counted in characters of the data: URLs and charged for each use. With a URL of 12 Mi
    // characters used three times, two copies leave 8 Mi, so the third reference stays as cid:,
    // while a smaller image after it can still fit.
    qsizetype budget = kInlineImageBudget;
    auto it = contentIdReference().globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const auto url = urls.constFind(referencedId(match));
        // Skipping leaves last where it is, so the next append copies this reference over
        // unchanged.
        if (url == urls.cend() || url->size() > budget)
            continue;
        budget -= url->size();
        // The 4 is the length of "cid:", which is dropped while the opening character stays. In
        // ="cid:x" the id starts at 6, so the two characters before index 2 are copied and last
        // becomes 7.
        out += QStringView(html).mid(last, match.capturedStart(2) - 4 - last);
        out += *url;
        last = match.capturedEnd(2);
    }
    out += QStringView(html).mid(last);
    return out;
}

} // namespace velmira::mail
