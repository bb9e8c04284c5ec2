#include "mail/services/mail_mime.h"

#include "core/logging.h"
#include "mail/services/mail_libraries.h"

#include <QDebug>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace velmira::mail {

MimeParserUnavailable::MimeParserUnavailable(const QString &reason)
    : std::runtime_error(QStringLiteral("The MIME library cannot be used: %1").arg(reason).toStdString())
{
}

// ---------------------------------------------------------------------------
// GMime, loaded when the first mail is read: most starts read none before
// the user signs in, and the library brings GLib's object system and GPGME.
// The calls into it are in the mail bridge.

namespace {

const MimeCodec &codec()
{
    const MimeCodec *loaded = mimeCodec();
    if (!loaded) {
        static std::once_flag logged;
        std::call_once(logged, [] { qCWarning(lcMail).noquote() << "MIME library unavailable:" << mailLibrariesError(); });
        throw MimeParserUnavailable(mailLibrariesError());
    }
    return *loaded;
}

// Unlabelled bytes: UTF-8 when they are, else GB18030, else Latin-1.
QString decodeUnlabelled(const QByteArray &bytes)
{
    if (bytes.isValidUtf8())
        return QString::fromUtf8(bytes);
    // Stateless: a sequence cut off at the end is an error, not left pending.
    QStringDecoder gb("GB18030", QStringDecoder::Flag::Stateless);
    if (gb.isValid()) {
        QString text = gb.decode(bytes);
        if (!gb.hasError())
            return text;
    }
    return QString::fromLatin1(bytes);
}

bool isWordSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Raw 8-bit bytes inside a quoted-printable encoded word
// ("=?iso-8859-1?Q?Fr\xf6sche?=", as some mailers write them) are text of
// the charset the word declares, as GMime reads them: they become the
// word's own escapes, so that reading the other raw bytes of the header as
// one text leaves them alone. One pass: a word's parts end at the next "?".
QByteArray withWordBytesEscaped(const QByteArray &raw)
{
    QByteArray out;
    qsizetype copied = 0;
    const qsizetype n = raw.size();
    for (qsizetype at = raw.indexOf("=?"); at >= 0; at = raw.indexOf("=?", at)) {
        qsizetype i = at + 2;
        while (i < n && raw.at(i) != '?' && !isWordSpace(raw.at(i)) && quint8(raw.at(i)) < 0x80)
            ++i;
        const bool quoted = i > at + 2 && i + 2 < n && raw.at(i) == '?' && (raw.at(i + 1) == 'q' || raw.at(i + 1) == 'Q')
            && raw.at(i + 2) == '?';
        if (!quoted) {
            at += 2;
            continue;
        }
        const qsizetype payload = i + 3;
        qsizetype end = payload;
        bool eightBit = false;
        while (end < n && raw.at(end) != '?' && !isWordSpace(raw.at(end))) {
            eightBit = eightBit || quint8(raw.at(end)) >= 0x80;
            ++end;
        }
        if (end + 1 >= n || raw.at(end) != '?' || raw.at(end + 1) != '=') {
            at = end;
            continue;
        }
        if (eightBit) {
            out.append(raw.constData() + copied, payload - copied);
            for (qsizetype k = payload; k < end; ++k) {
                const quint8 c = quint8(raw.at(k));
                if (c < 0x80) {
                    out += char(c);
                } else {
                    out += '=';
                    out += "0123456789ABCDEF"[c >> 4];
                    out += "0123456789ABCDEF"[c & 0xF];
                }
            }
            copied = end;
        }
        at = end + 2;
    }
    if (copied == 0)
        return raw;
    out.append(raw.constData() + copied, n - copied);
    return out;
}

// A raw header or parameter list as GMime is to read it. Raw 8-bit bytes
// outside encoded words are read here, as one text: GMime decides the charset of each word on its
// own, so the few bytes of a GBK word that happen to be valid UTF-8 would
// read as other characters. A NUL would end the text GMime is given (and
// cut a name before its extension): it becomes a control character that
// reads as one, also where an RFC 2231 value escapes it.
QByteArray forGMime(const QByteArray &raw)
{
    QByteArray text = raw.isValidUtf8() ? raw : withWordBytesEscaped(raw);
    if (!text.isValidUtf8())
        text = decodeUnlabelled(text).toUtf8();
    text.replace('\0', '\x1f');
    return text;
}

// Text GMime hands back: UTF-8, except where it passed raw bytes through.
QString fromGMime(const QByteArray &text)
{
    return decodeUnlabelled(text);
}

// Every control character (C0 and DEL) replaced by `replacement`.
QString withControlsAs(QString text, QChar replacement)
{
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = replacement;
    }
    return text;
}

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

// Adjacent encoded words of one charset (only white space between them)
// joined into one before GMime decodes them: mailers cut words inside a
// character ("=?UTF-8?B?5Lg=?= =?UTF-8?B?reaWhw==?=" is "中文"), and GMime
// decodes each word on its own. Other text stays as it is.
QByteArray joinSplitEncodedWords(const QByteArray &raw)
{
    if (!raw.contains("=?"))
        return raw;
    static const QRegularExpression word(QStringLiteral(R"(=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=)"));
    const QString text = QString::fromLatin1(raw);
    QByteArray out;
    qsizetype last = 0;
    QString runCharset;
    QByteArray runBytes;
    int runWords = 0;
    qsizetype runStart = 0;
    qsizetype runEnd = 0;
    const auto flushRun = [&] {
        if (runWords == 0)
            return;
        // GB2312 and GBK labels name GB18030 text (see decodeCharset).
        QString charset = runCharset.section(QLatin1Char('*'), 0, 0);
        const QString canonical = canonicalCharset(charset);
        if (canonical == QLatin1String("GB18030"))
            charset = canonical;
        if (runWords == 1 && charset == runCharset)
            out += raw.mid(runStart, runEnd - runStart);
        else
            out += "=?" + charset.toLatin1() + "?B?" + runBytes.toBase64() + "?=";
        runWords = 0;
        runBytes.clear();
    };
    const auto wordBytes = [](const QRegularExpressionMatch &m) {
        const QByteArray payload = m.captured(3).toLatin1();
        if (m.captured(2).compare(QLatin1String("b"), Qt::CaseInsensitive) == 0)
            return QByteArray::fromBase64(payload);
        QByteArray bytes = payload;
        bytes.replace('_', ' ');
        return QByteArray::fromPercentEncoding(bytes, '=');
    };
    auto it = word.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString between = text.mid(last, m.capturedStart() - last);
        const bool continues = runWords > 0 && between.trimmed().isEmpty()
            && m.captured(1).compare(runCharset, Qt::CaseInsensitive) == 0;
        if (!continues) {
            flushRun();
            out += raw.mid(last, m.capturedStart() - last);
            runCharset = m.captured(1);
            runStart = m.capturedStart();
        }
        runBytes += wordBytes(m);
        ++runWords;
        runEnd = m.capturedEnd();
        last = m.capturedEnd();
    }
    flushRun();
    out += raw.mid(last);
    return out;
}

// RFC 2231 values ("name*=UTF-8''a%00b.pdf", "name*1*=%00") with their
// escaped NUL as the control character forGMime puts for a raw one: GMime
// hands values out as C strings, and the NUL would cut the name.
QByteArray withoutEscapedNul(const QByteArray &text)
{
    if (!text.contains("%00"))
        return text;
    QByteArray out = text;
    qsizetype at = 0;
    while ((at = out.indexOf("*=", at)) >= 0) {
        // An extended value is a token: it ends at the next ";" or blank.
        qsizetype end = at + 2;
        while (end < out.size() && out.at(end) != ';' && out.at(end) != ' ' && out.at(end) != '\t')
            ++end;
        for (qsizetype i = at + 2; i + 2 < end; ++i) {
            if (out.at(i) == '%' && out.at(i + 1) == '0' && out.at(i + 2) == '0') {
                out[i + 1] = '1';
                out[i + 2] = 'F';
            }
        }
        at = end;
    }
    return out;
}

// Parameters GMime parsed: RFC 2231 pieces joined and decoded, encoded
// words in quoted values decoded; names lower-case, the first of a name
// kept.
QMap<QString, QString> parsedParams(const QByteArray &text)
{
    QMap<QString, QString> result;
    // Raw 8-bit bytes (a GBK name from an older mailer) are read here: GMime
    // would replace them.
    for (const auto &[rawName, value] : codec().parameters(joinSplitEncodedWords(withoutEscapedNul(forGMime(text))))) {
        const QString name = fromGMime(rawName).trimmed().toLower();
        if (!name.isEmpty() && !result.contains(name))
            result.insert(name, fromGMime(value));
    }
    return result;
}

} // namespace

QString decodeCharset(const QByteArray &bytes, const QString &charset)
{
    const QString name = canonicalCharset(charset);
    // US-ASCII is what a part without a label is said to be: 8-bit bytes
    // under it are as unlabelled as without one.
    if (name.isEmpty() || name == QLatin1String("us-ascii"))
        return decodeUnlabelled(bytes);
    if (name == QLatin1String("utf-8") || name == QLatin1String("utf8"))
        return QString::fromUtf8(bytes);
    QStringDecoder decoder(name.toLatin1().constData());
    if (!decoder.isValid())
        return QString::fromUtf8(bytes);
    return decoder.decode(bytes);
}

QString decodeHeaderText(const QByteArray &raw)
{
    if (raw.isEmpty())
        return {};
    return fromGMime(codec().decodeHeaderWords(joinSplitEncodedWords(forGMime(raw))));
}

namespace {

// How deep groups may nest in an address field before the reader flattens
// them. RFC 5322 has no group inside a group, but GMime reads one as deep as
// a field's colons go, recursively: a sender's "To: g:g:g:…" of a few
// hundred KB would run the reading thread out of stack.
constexpr qsizetype kMaxGroupNesting = 8;

// The address field value in [from, to) of `text` with every group colon
// inside a group made a blank, when its groups nest deeper than the bound;
// quoted names, comments and angle brackets keep their colons.
void flattenDeepGroups(QByteArray &text, qsizetype from, qsizetype to)
{
    for (int pass = 0; pass < 2; ++pass) {
        qsizetype depth = 0;
        qsizetype deepest = 0;
        qsizetype comment = 0;
        bool quoted = false;
        bool angle = false;
        for (qsizetype i = from; i < to; ++i) {
            const char c = text.at(i);
            if (quoted || comment > 0) {
                if (c == '\\')
                    ++i;
                else if (quoted && c == '"')
                    quoted = false;
                else if (!quoted && c == '(')
                    ++comment;
                else if (!quoted && c == ')')
                    --comment;
                continue;
            }
            if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                comment = 1;
            } else if (c == '<') {
                angle = true;
            } else if (c == '>') {
                angle = false;
            } else if (c == ';' && !angle && depth > 0) {
                --depth;
            } else if (c == ':' && !angle) {
                if (pass == 1 && depth > 0) {
                    text[i] = ' ';
                } else {
                    ++depth;
                    deepest = std::max(deepest, depth);
                }
            }
        }
        if (deepest <= kMaxGroupNesting)
            return;
    }
}

} // namespace

QList<MailAddress> parseAddressList(const QByteArray &raw)
{
    QList<MailAddress> out;
    if (raw.trimmed().isEmpty())
        return out;
    QByteArray value = joinSplitEncodedWords(forGMime(raw));
    flattenDeepGroups(value, 0, value.size());
    for (const auto &[name, address] : codec().addresses(value))
        out.append({fromGMime(name).trimmed(), fromGMime(address).trimmed()});
    return out;
}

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
        bare.replace(zoneName, QStringLiteral(" +0000"));
        parsed = QDateTime::fromString(bare, Qt::RFC2822Date);
    }
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

QByteArray decodeTransferEncoding(const QByteArray &body, const QString &encoding)
{
    const QString name = encoding.trimmed();
    if (name.isEmpty() || body.isEmpty())
        return body;
    return codec().decodeTransfer(body, name.toLatin1()).value_or(body);
}

QMap<QString, QString> decodeHeaderParams(const QList<QPair<QString, QString>> &rawParams)
{
    // Written back as a parameter list for GMime to read: it joins RFC 2231
    // pieces (whose bytes may split a character) and decodes their charsets.
    QByteArray text;
    for (const auto &[name, value] : rawParams) {
        QString quoted = value;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        quoted.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        // An extended value is a token: quoting it would hide its charset.
        if (name.endsWith(QLatin1Char('*')) && !value.contains(QLatin1Char(' ')) && !value.contains(QLatin1Char('"')))
            text += "; " + name.toUtf8() + '=' + value.toUtf8();
        else
            text += "; " + name.toUtf8() + "=\"" + quoted.toUtf8() + '"';
    }
    return parsedParams(text);
}

namespace {

// Where the leading value of a structured header ends: at the first
// semicolon outside quotes.
qsizetype structuredValueEnd(const QByteArray &raw)
{
    qsizetype end = 0;
    bool quoted = false;
    for (; end < raw.size(); ++end) {
        const char c = raw.at(end);
        if (c == '"')
            quoted = !quoted;
        else if (c == '\\' && quoted)
            ++end;
        else if (c == ';' && !quoted)
            break;
    }
    return std::min(end, raw.size());
}

QString structuredValue(const QByteArray &raw, qsizetype end)
{
    QString value = QString::fromUtf8(raw.left(end)).trimmed().toLower();
    value.remove(QLatin1Char('"'));
    return value;
}

} // namespace

StructuredHeader parseStructuredHeader(const QByteArray &raw)
{
    const qsizetype end = structuredValueEnd(raw);
    StructuredHeader header{structuredValue(raw, end), {}};
    if (end < raw.size())
        header.params = parsedParams(raw.mid(end));
    return header;
}

namespace {

bool readsLastField(const QByteArray &name)
{
    for (const char *field : {"Content-Type", "Content-Disposition", "Content-Transfer-Encoding", "Content-ID"}) {
        if (name.compare(field, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

std::optional<QByteArray> MimePart::rawHeader(const QByteArray &name) const
{
    std::optional<QByteArray> found;
    const bool last = readsLastField(name);
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            found = value;
            if (!last)
                break;
        }
    }
    return found;
}

std::optional<QString> MimePart::header(const QByteArray &name) const
{
    const auto raw = rawHeader(name);
    if (!raw)
        return std::nullopt;
    return decodeHeaderText(*raw);
}

QString MimePart::mediaType() const
{
    const QString fallback = defaultMediaType.isEmpty() ? QStringLiteral("text/plain") : defaultMediaType;
    const auto raw = rawHeader("Content-Type");
    if (!raw)
        return fallback;
    // The type alone: its parameters are not read, which for a mail of
    // thousands of parts is most of the cost of asking each for its type.
    const QString value = structuredValue(*raw, structuredValueEnd(*raw));
    return value.contains(QLatin1Char('/')) ? value : fallback;
}

namespace {

// The charset an HTML document declares in its first bytes (<meta
// charset=…> or the http-equiv Content-Type form); empty when none.
QString htmlMetaCharset(const QByteArray &bytes)
{
    static const QRegularExpression meta(
        QStringLiteral(R"(<meta\b[^>]*?\bcharset\s*=\s*["']?\s*([A-Za-z0-9_.:-]+))"),
        QRegularExpression::CaseInsensitiveOption);
    // Browsers look at the first 1024 bytes; mailers put the head first too.
    const QRegularExpressionMatch m = meta.match(QString::fromLatin1(bytes.left(4096)));
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

QString MimePart::charset() const
{
    const auto raw = rawHeader("Content-Type");
    const QString declared =
        raw ? parseStructuredHeader(*raw).params.value(QStringLiteral("charset")).trimmed() : QString();
    // A server that reports the structure says "us-ascii" where the part
    // named nothing.
    if ((declared.isEmpty() || declared.compare(QLatin1String("us-ascii"), Qt::CaseInsensitive) == 0)
        && mediaType() == QLatin1String("text/html")) {
        const QString meta = htmlMetaCharset(decodedBytes());
        if (!meta.isEmpty())
            return meta;
    }
    return declared;
}

QString shownFileName(const QString &name)
{
    return withControlsAs(name, QLatin1Char('_'));
}

QString MimePart::fileName() const
{
    if (const auto raw = rawHeader("Content-Disposition")) {
        const QString name = parseStructuredHeader(*raw).params.value(QStringLiteral("filename")).trimmed();
        if (!name.isEmpty())
            return shownFileName(name);
    }
    if (const auto raw = rawHeader("Content-Type"))
        return shownFileName(parseStructuredHeader(*raw).params.value(QStringLiteral("name")).trimmed());
    return {};
}

QString MimePart::contentId() const
{
    QString id = QString::fromUtf8(rawHeader("Content-ID").value_or(QByteArray())).trimmed();
    if (id.startsWith(QLatin1Char('<')) && id.endsWith(QLatin1Char('>')))
        id = id.mid(1, id.size() - 2).trimmed();
    return id;
}

QByteArray MimePart::decodedBytes() const
{
    const auto encoding = rawHeader("Content-Transfer-Encoding");
    return decodeTransferEncoding(body, encoding ? QString::fromLatin1(*encoding) : QString());
}

QString MimePart::decodedText() const
{
    // Text travels with CRLF line ends; readers want one line feed each.
    QString text = decodeCharset(decodedBytes(), charset());
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

namespace {

// The fields GMime reads as address lists when it reads a message.
bool isAddressField(QByteArrayView name)
{
    for (const char *field :
         {"From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Resent-From", "Resent-Sender", "Resent-Reply-To",
          "Resent-To", "Resent-Cc", "Resent-Bcc", "Mail-Followup-To", "Mail-Reply-To", "Disposition-Notification-To",
          "Return-Receipt-To", "Errors-To"}) {
        if (name.compare(QByteArrayView(field), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The message with its address fields' groups bounded (kMaxGroupNesting), in the
// header of the message and of every message it carries: each line that
// starts such a field, with its continuation lines. Untouched, and not
// copied, where no field nests that deep.
QByteArray withBoundedGroups(const QByteArray &raw)
{
    QByteArray out = raw;
    qsizetype line = 0;
    while (line < out.size()) {
        qsizetype end = out.indexOf('\n', line);
        if (end < 0)
            end = out.size();
        // A field name is short: the colon is looked for in the line's start.
        qsizetype colon = line;
        while (colon < end && colon - line <= 40 && out.at(colon) != ':')
            ++colon;
        if (colon > line && colon < end && out.at(colon) == ':'
            && isAddressField(QByteArrayView(out).sliced(line, colon - line).trimmed())) {
            // The value runs on over continuation lines.
            while (end + 1 < out.size() && (out.at(end + 1) == ' ' || out.at(end + 1) == '\t')) {
                const qsizetype next = out.indexOf('\n', end + 1);
                end = next < 0 ? out.size() : next;
            }
            flattenDeepGroups(out, colon + 1, end);
        }
        line = end + 1;
    }
    return out;
}

} // namespace

MimePart parseMime(const QByteArray &raw)
{
    return codec().parse(withBoundedGroups(raw));
}


void appendFlattened(const MimePart &part, QList<const MimePart *> &out)
{
    std::vector<const MimePart *> pending{&part};
    while (!pending.empty()) {
        const MimePart *next = pending.back();
        pending.pop_back();
        out.append(next);
        for (auto child = next->children.crbegin(); child != next->children.crend(); ++child)
            pending.push_back(&*child);
    }
}

namespace {

bool isAttachmentPart(const MimePart &part)
{
    const auto disposition = part.rawHeader("Content-Disposition");
    return disposition && QString::fromUtf8(*disposition).toLower().contains(QLatin1String("attachment"));
}

} // namespace

const MimePart *firstBodyOfType(const MimePart &part, const QString &mediaType)
{
    QList<const MimePart *> parts;
    appendFlattened(part, parts);
    for (const MimePart *candidate : parts) {
        const QString type = candidate->mediaType();
        if (!type.startsWith(QLatin1String("multipart/")) && type == mediaType && !isAttachmentPart(*candidate))
            return candidate;
    }
    return nullptr;
}

QList<const MimePart *> bodyPartsOfType(const MimePart &part, const QString &mediaType)
{
    QList<const MimePart *> out;
    // Depth first with each part's multipart, as firstBodyOfType walks.
    std::vector<std::pair<const MimePart *, const MimePart *>> pending{{&part, nullptr}};
    const MimePart *parent = nullptr;
    while (!pending.empty()) {
        const auto [candidate, container] = pending.back();
        pending.pop_back();
        const QString type = candidate->mediaType();
        if (!type.startsWith(QLatin1String("multipart/")) && type == mediaType && !isAttachmentPart(*candidate)) {
            out.append(candidate);
            parent = container;
            break;
        }
        for (auto child = candidate->children.crbegin(); child != candidate->children.crend(); ++child)
            pending.push_back({&*child, candidate});
    }
    if (!parent || parent->mediaType() != QLatin1String("multipart/mixed"))
        return out;
    bool after = false;
    for (const MimePart &sibling : parent->children) {
        if (&sibling == out.first()) {
            after = true;
            continue;
        }
        if (after && !sibling.isMultipart() && sibling.mediaType() == mediaType && !isAttachmentPart(sibling)
            && sibling.fileName().isEmpty())
            out.append(&sibling);
    }
    return out;
}

namespace {

// The entries of an address list, trimmed: commas inside quoted names or
// angle brackets do not separate.
QStringList splitAddressList(const QString &list, bool alsoWideCommaAndSemicolon)
{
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
            take();
            continue;
        }
        current += c;
    }
    take();
    return entries;
}

} // namespace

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
    return withControlsAs(value, QLatin1Char(' '));
}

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
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    out.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return out.toUtf8();
}

QByteArray textPart(const QString &text, const char *subtype)
{
    return QByteArray("Content-Type: text/") + subtype + "; charset=utf-8\r\n"
        + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(canonicalLineEnds(text));
}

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
    if (single.size() + 1 <= kFoldWidth - 1)
        return single;
    QByteArrayList pieces;
    qsizetype pos = 0;
    for (int index = 0; pos < encoded.size(); ++index) {
        const QByteArray head = param + '*' + QByteArray::number(index) + "*=" + (index == 0 ? "UTF-8''" : "");
        qsizetype take = std::max<qsizetype>(3, kFoldWidth - 2 - head.size());
        take = std::min(take, encoded.size() - pos);
        // Keep %XX escapes whole.
        if (pos + take < encoded.size()) {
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
        out += foldedField(name, isPlainAscii(line) ? line.toUtf8() : headerText(value, name));
    }
    out += "MIME-Version: 1.0\r\n";

    QByteArray body;
    if (mail.html) {
        const QByteArray boundary = newBoundary();
        body = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
        body += "--" + boundary + "\r\n" + textPart(mail.text, "plain");
        body += "--" + boundary + "\r\n" + textPart(*mail.html, "html");
        body += "--" + boundary + "--\r\n";
    } else {
        body = textPart(mail.text, "plain");
    }
    const QByteArray mixed = newBoundary();
    out += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
    out += "--" + mixed + "\r\n" + body;
    for (const OutgoingAttachment &attachment : mail.attachments)
        out += "--" + mixed + "\r\n" + attachmentPart(attachment);
    out += "--" + mixed + "--\r\n";
    return out;
}

} // namespace velmira::mail
