#pragma once

#include "mail/services/mail_mime.h"
#include "mail/services/mail_protocol.h"

#include <QList>
#include <QSet>
#include <QString>

// Which parts of a mail the user gets as attachments, and the images its
// HTML body shows from its own parts. Senders mark few attachments as such:
// an inline PDF from a desktop mailer, a photo, a part named only by its
// Content-Type are files all the same.
namespace velmira::mail {

// The Content-IDs the HTML refers to with "cid:" URLs (in attributes and
// style "url(…)"), percent-escapes undone.
QSet<QString> referencedContentIds(const QString &html);

// The parts of a message read whole that are listed as attachments: every
// part marked "attachment"; every other part with a file name or of a
// non-text type, unless it is the shown plain or HTML body or an image the
// HTML body shows by its Content-ID. Multiparts are never listed.
QSet<const MimePart *> listedAttachmentParts(const MimePart &root);

// The same rule over a message's body structure, given the Content-IDs its
// HTML body refers to; in document order.
QList<BodyStructurePart> listedStructureAttachments(const BodyStructurePart &root,
                                                    const QSet<QString> &referencedContentIds);

// A structure part's file name as it may be shown: the disposition's, else
// the type's name parameter.
QString structureFileName(const BodyStructurePart &part);

// The HTML with every "cid:" reference to an image of the message's own
// (fetched) parts replaced by a data: URL of that image, which the view's
// policy allows; any other reference stays as it is and loads nothing.
QString withInlineImages(const QString &html, const ImapMessage &message);

} // namespace velmira::mail
