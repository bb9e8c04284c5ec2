/*
 * Reads raw mail bytes into a tree of MIME parts and builds raw bytes from an outgoing mail. On
 * the way in, parseMime stores header values undecoded and recurses into the parts between
 * delimiters; the MimePart accessors undo transfer encoding, charset and RFC 2047 or 2231 forms
 * when called, and keep no result. Bytes become text through decodeCharset, and parameters go
 * through splitStructured and decodeHeaderParams. On the way out, buildMessage puts values on one
 * line, encodes what is not plain ASCII and lets foldedField lay out the lines, while text and
 * attachments travel as base64.
 */
#include "services/mail_mime.h"

#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

namespace velmira::mail {

namespace {

// Brings a charset label to the spelling decodeCharset compares and passes on. GB18030 extends
// both GB2312 and GBK, so text using characters beyond the set it declares can still be decoded.
// The length test matters for a lone quote mark, which both starts and ends the label.
QString canonicalCharset(QString charset)
{
    charset = charset.trimmed().toLower();
    if (charset.startsWith(QLatin1Char('"')) && charset.endsWith(QLatin1Char('"')) && charset.size() >= 2)
        charset = charset.mid(1, charset.size() - 2);
    if (charset == QLatin1String("gb2312") || charset == QLatin1String("gbk") || charset == QLatin1String("x-gbk")
        || charset == QLatin1String("cp936") || charset == QLatin1String("euc-cn"))
        return QStringLiteral("GB18030");
    if (charset == QLatin1String("big5") || charset == QLatin1String("x-big5") || charset == QLatin1String("cp950"))
        return QStringLiteral("Big5");
    return charset;
}

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so a caller tests the
// sign before it combines two digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Serves bodies and the Q form of encoded words. Only the encoded words set underscoreIsSpace,
// because in a body an underscore stands for itself. A malformed escape is kept as it came: "=ZZ"
// and a lone = at the end both pass through.
QByteArray decodeQuotedPrintable(const QByteArray &in, bool underscoreIsSpace)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '_' && underscoreIsSpace) {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 < in.size() && hexValue(in.at(i + 1)) >= 0 && hexValue(in.at(i + 2)) >= 0) {
                // "=E4" gives 14 * 16 + 4 = 228, one byte. Turning bytes into characters is left
                // to the caller, which knows the charset.
                out += char(hexValue(in.at(i + 1)) * 16 + hexValue(in.at(i + 2)));
                i += 2;
            } else if (i + 1 < in.size() && in.at(i + 1) == '\n') {
                i += 1; // soft line break
            } else if (i + 2 < in.size() && in.at(i + 1) == '\r' && in.at(i + 2) == '\n') {
                i += 2;
            } else {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray percentDecode(const QByteArray &in)
{
    return QByteArray::fromPercentEncoding(in);
}

// Splits "value; a=b; c="d"" into the value and raw parameters (quotes
// removed, backslash escapes undone).
QPair<QString, QList<QPair<QString, QString>>> splitStructured(const QByteArray &raw)
{
    // The lambda shares the index i with the loop below and stops on an unquoted semicolon or at
    // the end. For: attachment; Filename="a;b" the value is attachment and the parameter filename
    // holds a;b, since a quoted semicolon does not stop it. The value and the names are
    // lower-cased so that later look-ups can compare exactly; parameter values keep their case.
    const QString text = QString::fromUtf8(raw);
    QList<QPair<QString, QString>> params;
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto readUntilSemicolon = [&]() {
        QString out;
        bool quoted = false;
        while (i < n) {
            const QChar c = text.at(i);
            if (quoted) {
                if (c == QLatin1Char('\\') && i + 1 < n) {
                    out += text.at(i + 1);
                    i += 2;
                    continue;
                }
                if (c == QLatin1Char('"'))
                    quoted = false;
                else
                    out += c;
            } else if (c == QLatin1Char('"')) {
                quoted = true;
            } else if (c == QLatin1Char(';')) {
                break;
            } else {
                out += c;
            }
            ++i;
        }
        return out;
    };
    const QString value = readUntilSemicolon().trimmed().toLower();
    while (i < n) {
        // Each round begins with i on a semicolon, because the lambda and the name scan stop only
        // there or at the end. A stretch without = adds no parameter, so doubled or trailing
        // semicolons leave no trace.
        ++i; // the semicolon
        const qsizetype start = i;
        while (i < n && text.at(i) != QLatin1Char('=') && text.at(i) != QLatin1Char(';'))
            ++i;
        const QString name = text.mid(start, i - start).trimmed().toLower();
        if (i < n && text.at(i) == QLatin1Char('=')) {
            ++i;
            while (i < n && text.at(i).isSpace())
                ++i;
            const QString paramValue = readUntilSemicolon().trimmed();
            if (!name.isEmpty())
                params.append({name, paramValue});
        }
    }
    return {value, params};
}

// Takes the charset before the first quote mark and skips the language between the two.
// GBK''%C4%E3 becomes the bytes C4 E3, which decodeCharset reads as GB18030. Without two quote
// marks the whole value is percent-decoded, and with a null charsetOut it is then read as UTF-8.
QString decodeExtendedValue(const QString &value, QString *charsetOut)
{
    // charset'language'percent-encoded
    const qsizetype first = value.indexOf(QLatin1Char('\''));
    const qsizetype second = first < 0 ? -1 : value.indexOf(QLatin1Char('\''), first + 1);
    if (second < 0)
        return decodeCharset(percentDecode(value.toLatin1()), charsetOut ? *charsetOut : QString());
    if (charsetOut)
        *charsetOut = value.left(first);
    return decodeCharset(percentDecode(value.mid(second + 1).toLatin1()), value.left(first));
}

} // namespace

// A missing charset, or one Qt has no decoder for, falls back to UTF-8 instead of failing, so
// callers have no error case to handle.
QString decodeCharset(const QByteArray &bytes, const QString &charset)
{
    const QString name = canonicalCharset(charset);
    // ASCII is a subset of UTF-8, so text labelled us-ascii that does contain UTF-8 still reads
    // correctly.
    if (name.isEmpty() || name == QLatin1String("utf-8") || name == QLatin1String("utf8")
        || name == QLatin1String("us-ascii"))
        return QString::fromUtf8(bytes);
    QStringDecoder decoder(name.toLatin1().constData());
    if (!decoder.isValid())
        return QString::fromUtf8(bytes);
    QString out = decoder.decode(bytes);
    return out;
}

// Copies the text around encoded words and decodes each word by its own charset; input without
// such words comes back as UTF-8 text. "=?UTF-8?Q?a_b?= =?UTF-8?Q?c?=" gives "a bc": the
// underscore becomes a blank, and the blank between the words goes.
QString decodeHeaderText(const QByteArray &raw)
{
    // =?charset?B|Q?text?=; white space between two encoded words is dropped.
    static const QRegularExpression word(QStringLiteral(R"(=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=)"));
    const QString text = QString::fromUtf8(raw);
    QString out;
    qsizetype last = 0;
    bool previousWasWord = false;
    auto it = word.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString between = text.mid(last, m.capturedStart() - last);
        // Both conditions are needed: blanks before the first word or beside plain text are real
        // content, and only a blank gap between two words is left over from folding.
        if (!(previousWasWord && between.trimmed().isEmpty()))
            out += between;
        QString charset = m.captured(1);
        if (const qsizetype star = charset.indexOf(QLatin1Char('*')); star >= 0)
            charset.truncate(star); // RFC 2231 language suffix
        const QByteArray payload = m.captured(3).toLatin1();
        const QByteArray bytes = m.captured(2).compare(QLatin1String("b"), Qt::CaseInsensitive) == 0
            ? QByteArray::fromBase64(payload)
            : decodeQuotedPrintable(payload, true);
        out += decodeCharset(bytes, charset);
        last = m.capturedEnd();
        previousWasWord = true;
    }
    out += text.mid(last);
    return out;
}

// Returns nullopt for an empty or unreadable date, so a caller can tell "no date" from a real one.
// The header is first tried as it stands and only then in a simplified form.
std::optional<QDateTime> parseDateHeader(const QByteArray &raw)
{
    QString text = QString::fromLatin1(raw).simplified();
    // Trailing comments such as "(CST)" are not part of the date.
    static const QRegularExpression comment(QStringLiteral(R"(\s*\([^)]*\)\s*$)"));
    text.remove(comment);
    if (text.isEmpty())
        return std::nullopt;
    QDateTime parsed = QDateTime::fromString(text, Qt::RFC2822Date);
    if (!parsed.isValid()) {
        // Without the day name, or with a named zone Qt does not know.
        static const QRegularExpression dayName(QStringLiteral(R"(^[A-Za-z]{3},\s*)"));
        QString bare = text;
        bare.remove(dayName);
        static const QRegularExpression zoneName(QStringLiteral(R"(\s+(UT|GMT|Z)$)"));
        // "08:00:00 GMT" becomes "08:00:00 +0000". Other zone names are left alone, and the date
        // is refused if Qt still cannot read it.
        bare.replace(zoneName, QStringLiteral(" +0000"));
        parsed = QDateTime::fromString(bare, Qt::RFC2822Date);
    }
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

QByteArray decodeTransferEncoding(const QByteArray &body, const QString &encoding)
{
    const QString name = encoding.trimmed().toLower();
    if (name == QLatin1String("base64")) {
        QByteArray compact;
        compact.reserve(body.size());
        // Line breaks and other bytes outside the base64 alphabet are dropped, so the decoder sees
        // one unbroken run.
        for (const char c : body) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
                || c == '=')
                compact += c;
        }
        return QByteArray::fromBase64(compact);
    }
    if (name == QLatin1String("quoted-printable"))
        return decodeQuotedPrintable(body, false);
    // 7bit, 8bit, binary, unknown names and a missing header end here with the bytes unchanged.
    return body;
}

// Reduces the spellings of a parameter to one value per name. Numbered pieces are stored last and
// win over the others, name*= overwrites a plain name= in whichever order they come, and of
// repeated plain ones the first stays. So filename="x"; filename*=UTF-8''y gives y.
QMap<QString, QString> decodeHeaderParams(const QList<QPair<QString, QString>> &rawParams)
{
    QMap<QString, QString> result;
    // name -> (index -> (value, extended))
    QMap<QString, QMap<int, QPair<QString, bool>>> pieces;
    for (const auto &[rawName, value] : rawParams) {
        static const QRegularExpression piece(QStringLiteral(R"(^([^*]+)\*(\d+)(\*?)$)"));
        const QRegularExpressionMatch m = piece.match(rawName);
        if (m.hasMatch()) {
            // The name filename*1* is stored under filename, index 1, extended. QMap iterates by
            // key, so pieces that arrive out of order are still joined in order.
            pieces[m.captured(1)][m.captured(2).toInt()] = {value, !m.captured(3).isEmpty()};
        } else if (rawName.endsWith(QLatin1Char('*'))) {
            result.insert(rawName.chopped(1), decodeExtendedValue(value, nullptr));
        } else if (!result.contains(rawName)) {
            result.insert(rawName, decodeHeaderText(value.toUtf8()));
        }
    }
    for (auto it = pieces.cbegin(); it != pieces.cend(); ++it) {
        // Extended pieces are percent-encoded bytes in the charset the first
        // piece names; join the bytes before decoding, since a character may
        // span two pieces.
        QString charset;
        QByteArray bytes;
        bool anyExtended = false;
        for (auto p = it.value().cbegin(); p != it.value().cend(); ++p) {
            QString value = p.value().first;
            if (p.value().second) {
                anyExtended = true;
                // Only piece 0 carries the charset and language prefix; a quote mark in a later
                // piece is part of the value.
                if (p.key() == 0) {
                    const qsizetype first = value.indexOf(QLatin1Char('\''));
                    const qsizetype second = first < 0 ? -1 : value.indexOf(QLatin1Char('\''), first + 1);
                    if (second >= 0) {
                        charset = value.left(first);
                        value = value.mid(second + 1);
                    }
                }
                // Pieces %E4%BD and %A0 join to E4 BD A0, one character in UTF-8.
                bytes += percentDecode(value.toLatin1());
            } else {
                bytes += value.toUtf8();
            }
        }
        // Without an extended piece no charset was named, so the joined text is searched for
        // encoded words just as a plain value is.
        result.insert(it.key(), anyExtended ? decodeCharset(bytes, charset) : decodeHeaderText(bytes));
    }
    return result;
}

StructuredHeader parseStructuredHeader(const QByteArray &raw)
{
    const auto [value, rawParams] = splitStructured(raw);
    return {value, decodeHeaderParams(rawParams)};
}

// Names compare without regard to case and the first match wins, so of a repeated field only the
// topmost is seen. nullopt means the field is absent, while a field present without content gives
// an empty value.
std::optional<QByteArray> MimePart::rawHeader(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

std::optional<QString> MimePart::header(const QByteArray &name) const
{
    const auto raw = rawHeader(name);
    if (!raw)
        return std::nullopt;
    return decodeHeaderText(*raw);
}

// A missing type, or one without a slash, counts as text/plain, the MIME default. The result is in
// lower case because splitStructured lowers the value, and firstBodyOfType relies on that for its
// exact comparison.
QString MimePart::mediaType() const
{
    const auto raw = rawHeader("Content-Type");
    if (!raw)
        return QStringLiteral("text/plain");
    const QString value = parseStructuredHeader(*raw).value;
    return value.contains(QLatin1Char('/')) ? value : QStringLiteral("text/plain");
}

QString MimePart::charset() const
{
    const auto raw = rawHeader("Content-Type");
    return raw ? parseStructuredHeader(*raw).params.value(QStringLiteral("charset")) : QString();
}

// The filename of Content-Disposition goes first; the older name parameter of Content-Type is used
// only when that is missing or blank. An empty result means neither gave a name.
QString MimePart::fileName() const
{
    if (const auto raw = rawHeader("Content-Disposition")) {
        const QString name = parseStructuredHeader(*raw).params.value(QStringLiteral("filename")).trimmed();
        if (!name.isEmpty())
            return name;
    }
    if (const auto raw = rawHeader("Content-Type"))
        return parseStructuredHeader(*raw).params.value(QStringLiteral("name")).trimmed();
    return {};
}

// The stored body stays in its transferred form, so every call decodes it anew. For a multipart
// the result is empty, since parseMime clears that body once the children are cut out.
QByteArray MimePart::decodedBytes() const
{
    const auto encoding = rawHeader("Content-Transfer-Encoding");
    return decodeTransferEncoding(body, encoding ? QString::fromLatin1(*encoding) : QString());
}

QString MimePart::decodedText() const
{
    // Text travels with CRLF line ends; readers want one line feed each.
    QString text = decodeCharset(decodedBytes(), charset());
    // CRLF has to go first: replacing lone CRs before it would turn each CRLF into two line feeds.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Parses one entity and calls itself for the stretches between delimiters, so nested multiparts
// become nested children. Malformed input is not reported: header lines without a name and colon
// are dropped, and without an empty line everything counts as headers and the body stays empty.
MimePart parseMime(const QByteArray &raw)
{
    MimePart part;
    // Headers end at the first empty line.
    qsizetype pos = 0;
    QByteArray current;
    // A field is complete only when the next line turns out not to continue it. So flush runs when
    // a new field starts, and once more after the loop for the last one.
    auto flush = [&]() {
        if (current.isEmpty())
            return;
        const qsizetype colon = current.indexOf(':');
        if (colon > 0)
            part.headers.append({current.left(colon).trimmed(), current.mid(colon + 1).trimmed()});
        current.clear();
    };
    bool sawBlank = false;
    while (pos < raw.size()) {
        qsizetype end = raw.indexOf('\n', pos);
        if (end < 0)
            end = raw.size();
        QByteArray line = raw.mid(pos, end - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        pos = end + 1;
        if (line.isEmpty()) {
            sawBlank = true;
            break;
        }
        // A leading blank or tab marks a continuation, joined with a single blank. If no field is
        // open yet, the line is taken as the start of one.
        if ((line.startsWith(' ') || line.startsWith('\t')) && !current.isEmpty())
            current += ' ' + line.trimmed();
        else {
            flush();
            current = line;
        }
    }
    flush();
    part.body = sawBlank ? raw.mid(std::min(pos, raw.size())) : QByteArray();

    if (part.isMultipart()) {
        const auto contentType = part.rawHeader("Content-Type");
        const QString boundary =
            contentType ? parseStructuredHeader(*contentType).params.value(QStringLiteral("boundary")) : QString();
        if (!boundary.isEmpty()) {
            const QByteArray delimiter = "--" + boundary.toUtf8();
            const QByteArray &body = part.body;
            // Offset of the first byte of the open part, or -1 before the first delimiter. Text
            // ahead of that delimiter is thereby skipped, and the break at the closing one skips
            // whatever follows it.
            qsizetype start = -1;
            qsizetype cursor = 0;
            bool closed = false;
            while (cursor <= body.size()) {
                qsizetype lineEnd = body.indexOf('\n', cursor);
                if (lineEnd < 0)
                    lineEnd = body.size();
                QByteArray line = body.mid(cursor, lineEnd - cursor);
                if (line.endsWith('\r'))
                    line.chop(1);
                if (line.startsWith(delimiter)) {
                    const QByteArray rest = line.mid(delimiter.size()).trimmed();
                    if (start >= 0) {
                        // The line break before the delimiter belongs to it.
                        qsizetype partEnd = cursor;
                        // In "--b\r\nHi\r\n--b--" start is 5 and cursor is 9; stepping back over
                        // LF and CR gives 7, so the part is the two bytes "Hi". The comparison
                        // with start keeps an empty part from getting a negative length.
                        if (partEnd > start && body.at(partEnd - 1) == '\n')
                            --partEnd;
                        if (partEnd > start && body.at(partEnd - 1) == '\r')
                            --partEnd;
                        part.children.append(parseMime(body.mid(start, partEnd - start)));
                    }
                    if (rest == "--") {
                        closed = true;
                        break;
                    }
                    if (rest.isEmpty())
                        start = lineEnd + 1;
                }
                cursor = lineEnd + 1;
            }
            // A multipart cut off before its closing delimiter still holds
            // its last part, up to the end of the body, as the server reads it.
            if (!closed && start >= 0 && start <= body.size())
                part.children.append(parseMime(body.mid(start)));
        }
        // The children were parsed from their own copies of the bytes, so the container's text
        // would only be held a second time.
        part.body.clear();
    }
    return part;
}

// Lists the part itself, then its descendants in document order. The pointers lead into the tree,
// so they hold only while the tree lives and its child lists are not changed.
void appendFlattened(const MimePart &part, QList<const MimePart *> &out)
{
    out.append(&part);
    for (const MimePart &child : part.children)
        appendFlattened(child, out);
}

namespace {

bool isAttachmentPart(const MimePart &part)
{
    const auto disposition = part.rawHeader("Content-Disposition");
    return disposition && QString::fromUtf8(*disposition).toLower().contains(QLatin1String("attachment"));
}

} // namespace

// Searches depth first in document order and returns a pointer into the given tree, or null when
// nothing matches. The wanted type must be in lower case. Parts marked as attachments are passed
// over, so an attached text file is not taken for the message text.
const MimePart *firstBodyOfType(const MimePart &part, const QString &mediaType)
{
    if (part.isMultipart()) {
        for (const MimePart &child : part.children) {
            if (const MimePart *found = firstBodyOfType(child, mediaType))
                return found;
        }
        return nullptr;
    }
    if (part.mediaType() == mediaType && !isAttachmentPart(part))
        return &part;
    return nullptr;
}

namespace {

// The entries of an address list, trimmed: commas inside quoted names or
// angle brackets do not separate.
QStringList splitAddressList(const QString &list, bool alsoWideCommaAndSemicolon)
{
    // For: "A, B" <x>, y the result is two entries, "A, B" <x> with its quotes and y, because the
    // first comma falls inside quotes. Empty entries are dropped. The depth in angle never falls
    // below zero, so a stray > cannot keep later commas from separating.
    QStringList entries;
    QString current;
    bool quoted = false;
    int angle = 0;
    auto take = [&]() {
        const QString entry = current.trimmed();
        current.clear();
        if (!entry.isEmpty())
            entries.append(entry);
    };
    for (const QChar c : list) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (c == QLatin1Char('<') && !quoted)
            ++angle;
        else if (c == QLatin1Char('>') && !quoted && angle > 0)
            --angle;
        const bool separator = c == QLatin1Char(',')
            || (alsoWideCommaAndSemicolon && (c == QChar(0xFF0C) || c == QLatin1Char(';')));
        if (separator && !quoted && angle == 0) {
            // The separator itself is not added to either entry; the call after the loop takes the
            // last one, which no separator ends.
            take();
            continue;
        }
        current += c;
    }
    take();
    return entries;
}

} // namespace

// Reduces entries to the bare address: the text inside the last angle brackets, or the whole entry
// when there are none. It also splits at semicolons and the full-width comma, so lists typed with
// those work too.
QStringList addressesIn(const QString &list)
{
    QStringList result;
    for (QString entry : splitAddressList(list, true)) {
        const qsizetype open = entry.lastIndexOf(QLatin1Char('<'));
        const qsizetype close = entry.lastIndexOf(QLatin1Char('>'));
        if (open >= 0 && close > open)
            entry = entry.mid(open + 1, close - open - 1).trimmed();
        if (!entry.isEmpty())
            result.append(entry);
    }
    return result;
}

// Judges by the last extension alone and never opens a file, so "a.tar.gz" is looked up as "x.gz".
// A name without a dot, one ending in a dot and an unknown extension all give
// application/octet-stream.
QString guessMediaType(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == fileName.size() - 1)
        return QStringLiteral("application/octet-stream");
    const QString extension = fileName.mid(dot + 1).toLower();
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

namespace {

// A header value on one line: line breaks and other controls become blanks.
QString oneLine(const QString &value)
{
    // Replacement is one for one, so the length stays the same. A CR LF left in a value would end
    // the header field early and make the rest read as a new one.
    QString out = value;
    for (QChar &c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }
    return out;
}

// True for characters 0x20 to 0x7E only, and for empty text. A tab or line break makes it false,
// so callers run oneLine first.
bool isPlainAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x7F || c.unicode() < 0x20)
            return false;
    }
    return true;
}

// RFC 2047 words of UTF-8 base64, each within the 75-character limit and
// never splitting a character, folded onto continuation lines.
QByteArray encodedWords(const QString &text)
{
    // Words after the first start on a continuation line. The reader drops the white space between
    // neighbouring words, so the folds add no blanks to the text.
    QByteArray out;
    QByteArray chunk;
    auto flushChunk = [&]() {
        if (chunk.isEmpty())
            return;
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + chunk.toBase64() + "?=";
        chunk.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is two QChars but one character, four bytes in UTF-8; taking both
        // together keeps it within one word.
        qsizetype width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray bytes = text.mid(i, width).toUtf8();
        // 39 bytes give a 64-character word: with the longest header name
        // the client writes, the first line still stays within 78.
        if (chunk.size() + bytes.size() > 39)
            flushChunk();
        chunk += bytes;
        i += width - 1;
    }
    flushChunk();
    return out;
}

constexpr qsizetype kFoldWidth = 78;

// "Name: value" with CRLF, folded so that no line passes 78 characters
// where the value allows it. A fold only replaces a single blank between
// two non-blanks, so unfolding gives the value back exactly, also for
// readers that trim continuation lines.
QByteArray foldedField(const QByteArray &name, const QByteArray &value)
{
    // Folds already made by encodedWords, addressHeader or extendedParam are undone first, because
    // those helpers do not know how much of the line the field name takes. The value is then cut
    // at single blanks into units that must stay whole.
    QByteArray flat = value;
    flat.replace("\r\n ", " ");
    QByteArrayList units;
    qsizetype start = 0;
    for (qsizetype i = 1; i + 1 < flat.size(); ++i) {
        if (flat.at(i) == ' ' && flat.at(i - 1) != ' ' && flat.at(i + 1) != ' ') {
            units.append(flat.mid(start, i - start));
            start = i + 1;
        }
    }
    units.append(flat.mid(start));
    QByteArray out = name + ':';
    qsizetype lineStart = 0;
    for (qsizetype k = 0; k < units.size(); ++k) {
        const QByteArray &unit = units[k];
        // Even the first unit may go to a line of its own (a fold right
        // after the colon) unless its leading blanks would be lost.
        const bool fits = out.size() - lineStart + 1 + unit.size() <= kFoldWidth;
        // With "Subject:" and two words of 64 characters, the first line reaches 8 + 1 + 64 = 73
        // and fits. The second word would bring it to 138, so it gets a new line of 65. A unit
        // longer than the width still goes out whole.
        if (!fits && !unit.isEmpty() && !unit.startsWith(' ')) {
            out += "\r\n";
            lineStart = out.size();
        }
        out += ' ' + unit;
    }
    return out + "\r\n";
}

// True when folding at blanks can keep every line of the field within 78.
bool foldsWithinWidth(const QByteArray &name, const QByteArray &value)
{
    // The first word shares its line with the name, a colon and a blank, so Subject leaves 78 - 7
    // - 2 = 69 characters. Later words lose only the leading blank and have 77.
    qsizetype available = kFoldWidth - name.size() - 2;
    for (const QByteArray &word : value.split(' ')) {
        if (word.size() > available)
            return false;
        available = kFoldWidth - 1;
    }
    return true;
}

// An unstructured header value: plain when it is ASCII and folds within the
// line width, else encoded words (which may carry ASCII too).
QByteArray headerText(const QString &value, const QByteArray &name = "Subject")
{
    const QString line = oneLine(value);
    if (isPlainAscii(line) && foldsWithinWidth(name, line.toUtf8()))
        return line.toUtf8();
    return encodedWords(line);
}

// An address list as typed: display names with non-ASCII text become encoded
// words, addresses stay as they are.
QByteArray addressHeader(const QString &list)
{
    // An ASCII list goes back as typed. Otherwise only plain commas separate here, unlike in
    // addressesIn, and the entries are joined again with commas.
    const QString line = oneLine(list);
    if (isPlainAscii(line))
        return line.toUtf8();
    QByteArrayList entries;
    for (const QString &entry : splitAddressList(line, false)) {
        const qsizetype open = entry.lastIndexOf(QLatin1Char('<'));
        if (open > 0 && entry.endsWith(QLatin1Char('>'))) {
            QString name = entry.left(open).trimmed();
            if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
                name = name.mid(1, name.size() - 2);
            entries.append(headerText(name) + ' ' + entry.mid(open).toUtf8());
        } else {
            entries.append(entry.toUtf8());
        }
    }
    return entries.join(",\r\n ");
}

// 100 bytes encode to 136 characters, written as lines of 76 and 60. With two CRLFs that makes
// 140, just what is reserved. Empty input gives no line at all.
QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

// Text in its canonical form: every line end CRLF, also inside the base64.
QByteArray canonicalLineEnds(const QString &text)
{
    QString out = text;
    // Everything is brought to a single LF before it is widened; expanding LF directly would turn
    // an existing CRLF into CR CR LF.
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    out.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return out.toUtf8();
}

// Returns a whole part, headers included, ready to stand after a delimiter line. Base64 has no
// hyphen, so no line of the body can look like a delimiter.
QByteArray textPart(const QString &text, const char *subtype)
{
    return QByteArray("Content-Type: text/") + subtype + "; charset=utf-8\r\n"
        + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(canonicalLineEnds(text));
}

// Prefix and up to 16 hex digits make at most 27 characters. buildMessage draws one for the
// alternative part and another for the mixed part around it, since a shared delimiter would end
// the outer part inside the inner one.
QByteArray newBoundary()
{
    return "----=_Part_" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

// An RFC 2231 parameter in UTF-8, cut into numbered pieces when one line
// cannot hold it; a piece never splits a %XX escape.
QByteArray extendedParam(const QByteArray &param, const QString &value)
{
    const QByteArray encoded = value.toUtf8().toPercentEncoding();
    const QByteArray single = param + "*=UTF-8''" + encoded;
    // For filename the prefix takes 17 characters, so up to 59 encoded ones stay in one piece.
    if (single.size() + 1 <= kFoldWidth - 1)
        return single;
    QByteArrayList pieces;
    qsizetype pos = 0;
    for (int index = 0; pos < encoded.size(); ++index) {
        const QByteArray head = param + '*' + QByteArray::number(index) + "*=" + (index == 0 ? "UTF-8''" : "");
        // Two characters are set aside for the leading blank and the semicolon. For filename the
        // first head has 19 characters and leaves 57, the next has 12 and leaves 64. The minimum
        // of 3 makes room for one escape and keeps the loop moving.
        qsizetype take = std::max<qsizetype>(3, kFoldWidth - 2 - head.size());
        take = std::min(take, encoded.size() - pos);
        // Keep %XX escapes whole.
        if (pos + take < encoded.size()) {
            // In a run of escapes, a piece of 64 characters would end on the % of the 22nd escape,
            // so it is cut to 63. The bytes of one character may still fall into two pieces, which
            // readers must join before decoding, as decodeHeaderParams does.
            if (encoded.at(pos + take - 1) == '%')
                take -= 1;
            else if (take >= 2 && encoded.at(pos + take - 2) == '%')
                take -= 2;
        }
        pieces.append(head + encoded.mid(pos, take));
        pos += take;
    }
    return pieces.join(";\r\n ");
}

QByteArray attachmentPart(const OutgoingAttachment &attachment)
{
    const QString name = oneLine(attachment.fileName);
    QByteArray nameParam;
    QByteArray fileNameParam;
    // Quote marks and backslashes would need escaping inside a quoted value, so such names take
    // the encoded forms even when they are ASCII.
    const bool plain = isPlainAscii(name) && !name.contains(QLatin1Char('"')) && !name.contains(QLatin1Char('\\'));
    // One continuation line holds ` filename="…"`; longer names take the
    // folded forms.
    if (plain && name.size() + 12 <= kFoldWidth) {
        nameParam = "name=\"" + name.toUtf8() + "\"";
        fileNameParam = "filename=\"" + name.toUtf8() + "\"";
    } else {
        // Encoded words inside the quotes, one per line, for readers that
        // only know the old name parameter.
        nameParam = "name=\"" + encodedWords(name) + "\"";
        fileNameParam = extendedParam("filename", name);
    }
    return foldedField("Content-Type", guessMediaType(name).toUtf8() + "; " + nameParam)
        + "Content-Transfer-Encoding: base64\r\n" + foldedField("Content-Disposition", "attachment; " + fileNameParam)
        + "\r\n" + base64Lines(attachment.bytes);
}

} // namespace

// Writes the headers first and the Content-Type of the outer multipart last, since the empty line
// after it ends the header block. Empty To and Cc fields are left out, and Bcc appears only on
// request, so one mail can give a copy with the hidden recipients and one without.
QByteArray buildMessage(const OutgoingMail &mail, bool includeBcc)
{
    QByteArray out;
    out += foldedField("Date", mail.date.toString(Qt::RFC2822Date).toUtf8());
    out += foldedField("From", addressHeader(mail.from));
    if (!mail.to.trimmed().isEmpty())
        out += foldedField("To", addressHeader(mail.to));
    if (!mail.cc.trimmed().isEmpty())
        out += foldedField("Cc", addressHeader(mail.cc));
    if (includeBcc && !mail.bcc.trimmed().isEmpty())
        out += foldedField("Bcc", addressHeader(mail.bcc));
    out += foldedField("Message-ID", oneLine(mail.messageId).toUtf8());
    out += foldedField("Subject", headerText(mail.subject));
    for (const auto &[name, value] : mail.extraHeaders) {
        // Message ids are never encoded words: they fold at their blanks.
        const QString line = oneLine(value);
        // headerText would turn an ASCII id of 90 characters into encoded words because it cannot
        // fit the line width; sent directly to foldedField it stays literal on a line of its own.
        out += foldedField(name, isPlainAscii(line) ? line.toUtf8() : headerText(value, name));
    }
    out += "MIME-Version: 1.0\r\n";

    QByteArray body;
    if (mail.html) {
        const QByteArray boundary = newBoundary();
        body = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
        // Plain text stands before HTML because multipart/alternative lists its versions from the
        // simplest to the preferred one.
        body += "--" + boundary + "\r\n" + textPart(mail.text, "plain");
        body += "--" + boundary + "\r\n" + textPart(*mail.html, "html");
        body += "--" + boundary + "--\r\n";
    } else {
        body = textPart(mail.text, "plain");
    }
    const QByteArray mixed = newBoundary();
    out += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
    // The outer multipart is used even without attachments, so the text is always its first child.
    // The parts end with a line break, which puts the following delimiter at the start of a line,
    // where readers look for it.
    out += "--" + mixed + "\r\n" + body;
    for (const OutgoingAttachment &attachment : mail.attachments)
        out += "--" + mixed + "\r\n" + attachmentPart(attachment);
    out += "--" + mixed + "--\r\n";
    return out;
}

} // namespace velmira::mail
