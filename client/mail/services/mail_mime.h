#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// Reading and writing Internet messages: header words, charsets, MIME parts
// and the messages the client sends. Pure functions; nothing here touches the
// network. Reading goes through GMime (loaded on first use), which copes with
// what real mailers send; the project's own rules (names, fallbacks) sit on
// top of it.
namespace velmira::mail {

// The MIME library cannot be loaded: no mail can be read in this process.
class MimeParserUnavailable : public std::runtime_error {
public:
    explicit MimeParserUnavailable(const QString &reason);
};

struct MailAddress {
    QString name;
    QString address;

    friend bool operator==(const MailAddress &, const MailAddress &) = default;
};

// Text in a named charset. GB2312 and GBK are read as GB18030 (their
// superset: senders label GB18030 text with the older names); an unknown
// charset reads as UTF-8. Without a charset (or under US-ASCII), bytes that
// are not UTF-8 are read as GB18030, else as Latin-1 (what older mailers
// send unlabelled).
QString decodeCharset(const QByteArray &bytes, const QString &charset);

// A header value with its RFC 2047 encoded words decoded (adjacent words of
// one charset joined first, so a character split between two still reads);
// raw bytes that are not UTF-8 are read as GB18030, else as Latin-1.
QString decodeHeaderText(const QByteArray &raw);

// The mailboxes of an address header (From, To, Cc…), a group's members in
// its place, names decoded; raw bytes that are not UTF-8 read as in
// decodeHeaderText.
QList<MailAddress> parseAddressList(const QByteArray &raw);

// A Date header; none when it does not parse.
std::optional<QDateTime> parseDateHeader(const QByteArray &raw);

// The body bytes with their Content-Transfer-Encoding undone (base64,
// quoted-printable, uuencode; anything else as it stands).
QByteArray decodeTransferEncoding(const QByteArray &body, const QString &encoding);

// A structured header such as Content-Type: the leading value lower-cased and
// trimmed, and the parameters by lower-case name, decoded (RFC 2231
// continuations and charsets, RFC 2047 words, quoting).
struct StructuredHeader {
    QString value;
    QMap<QString, QString> params;
};
StructuredHeader parseStructuredHeader(const QByteArray &raw);
// Joins RFC 2231 pieces ("name*0*", "name*1", …) of raw parameters.
QMap<QString, QString> decodeHeaderParams(const QList<QPair<QString, QString>> &rawParams);

// One MIME entity: the whole message, a part, or the body of an attached
// message.
class MimePart {
public:
    // Header fields in order; names as sent, values unfolded and raw.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The body as transferred (still encoded); empty for multiparts.
    QByteArray body;
    // Sub-parts of a multipart, in order.
    QList<MimePart> children;
    // The type of a part that names none: "message/rfc822" inside a
    // multipart/digest; empty for "text/plain".
    QString defaultMediaType;

    // The first such header; for the fields that say how the part is read
    // (Content-Type, Content-Disposition, Content-Transfer-Encoding,
    // Content-ID) the last, as GMime reads them: a part that names two types
    // is split by the second, and reading it by the first would lose its
    // parts.
    std::optional<QByteArray> rawHeader(const QByteArray &name) const;
    // That header decoded; none when absent.
    std::optional<QString> header(const QByteArray &name) const;

    // "text/plain" (or the default type) when the part names none.
    QString mediaType() const;
    // The Content-Type's charset; for HTML that names none there (or only
    // US-ASCII), the one its own <meta> declares.
    QString charset() const;
    bool isMultipart() const { return mediaType().startsWith(QLatin1String("multipart/")); }
    // The file name from the disposition, else from the type's name
    // parameter, as it may be shown: control characters (a CR or LF could
    // push the real extension out of sight) become "_", as in saved names.
    QString fileName() const;
    // The Content-ID without its angle brackets; empty when none.
    QString contentId() const;
    QByteArray decodedBytes() const;
    QString decodedText() const;
};

// Parses a message: its header, then its body, multiparts split into their
// parts (GMime: delimiter lines as RFC 2046 defines them, nesting bounded).
// Attached messages are one part each, with the message as their body. A
// mail of more than a thousand parts is read up to there: the rest of it, as
// sent, is one more attachment part at the end ("邮件其余部分.eml").
// Throws MimeParserUnavailable when GMime cannot be loaded.
MimePart parseMime(const QByteArray &raw);

// The part, then its sub-parts depth first. Attached messages are not
// opened: they are one part each.
void appendFlattened(const MimePart &part, QList<const MimePart *> &out);

// The first leaf of that media type, depth first, skipping attachments.
const MimePart *firstBodyOfType(const MimePart &part, const QString &mediaType);

// The parts of a body of that media type, in order: the first leaf
// (firstBodyOfType), then, where it stands in a multipart/mixed, the later
// leaves of that type there that are neither attachments nor named: the
// text a desktop mailer writes after an attachment it put inline.
QList<const MimePart *> bodyPartsOfType(const MimePart &part, const QString &mediaType);

// A name from outside as it may be shown: control characters become "_".
QString shownFileName(const QString &name);

// The addresses of a list as the user typed it ("a@x, Bob <b@y>").
QStringList addressesIn(const QString &list);

// A media type for a file name, from its extension.
QString guessMediaType(const QString &fileName);

struct OutgoingAttachment {
    QString fileName;
    QByteArray bytes;
};

// A mail as the client builds it. Address lists go into their headers as
// written.
struct OutgoingMail {
    QString from;
    QString to;
    QString cc;
    QString bcc;
    QString subject;
    QString text;
    std::optional<QString> html;
    QList<OutgoingAttachment> attachments;
    // Further headers ("In-Reply-To", "References").
    QList<QPair<QByteArray, QString>> extraHeaders;
    QDateTime date;
    QString messageId;
};

// The message in wire form (CRLF line ends). Header values never carry a raw
// line break; Bcc is written only when asked for (never in what is submitted).
QByteArray buildMessage(const OutgoingMail &mail, bool includeBcc);

} // namespace velmira::mail
