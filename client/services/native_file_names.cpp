/*
 * Turns outside text (attachment names, URL paths, response headers, saved paths) into file names
 * to save or show. A download's name is taken from Content-Disposition or, failing that, from the
 * URL path, gets its extension corrected by the body's type, and is then cleaned and shortened by
 * the caller. Cleaning and cutting are separate steps because a cut can undo what cleaning
 * ensured, so callers repeat them or add a prefix. Sizes are counted in UTF-8 bytes although the
 * strings are UTF-16. The functions keep no state between calls; input they cannot read gives a
 * fallback, an empty result or the text as written.
 */
#include "services/native_file_names.h"

#include "core/display_text.h"
#include "core/json_writer.h"

#include <QCryptographicHash>
#include <QMimeDatabase>
#include <QStringDecoder>
#include <QUrl>

namespace velmira {

namespace {

// Counts bytes of the whole cache name, prefix included: 24 digits and "_" take 25, which leaves
// 215 for the attachment's own name.
constexpr qsizetype kCacheNameByteLimit = 240;
constexpr qsizetype kCachePrefixHexDigits = 24;

bool isForbiddenFileNameChar(QChar c)
{
    // The slash and backslash are missing here because safeAttachmentFileName has already cut the
    // name after its last separator.
    switch (c.unicode()) {
    case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
        return true;
    default:
        return c.unicode() <= 0x1f;
    }
}

bool isWindowsDeviceName(QStringView name)
{
    // Windows maps a device name to the device whatever follows its first dot
    // ("nul.tar.gz") and ignores blanks before that dot.
    const qsizetype dot = name.indexOf(u'.');
    QStringView base = dot < 0 ? name : name.first(dot);
    while (base.endsWith(u' '))
        base.chop(1);
    static const QStringView plain[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (QStringView device : plain) {
        if (base.compare(device, Qt::CaseInsensitive) == 0)
            return true;
    }
    // Only a four-character base can be a numbered device: "COM1.txt" has the base "COM1" and
    // matches, "COM10" is too long and "COM0" fails the digit test. The size check also makes
    // reading base[3] valid.
    if (base.size() != 4)
        return false;
    const QStringView prefix = base.first(3);
    if (prefix.compare(u"COM", Qt::CaseInsensitive) != 0 && prefix.compare(u"LPT", Qt::CaseInsensitive) != 0)
        return false;
    const char16_t digit = base[3].unicode();
    // Windows also reserves the superscript digits one to three.
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2'
           || digit == u'\u00b3';
}

// The UTF-8 length of the code point at `i` and how many UTF-16 units it takes.
std::pair<int, int> codePointAt(QStringView text, qsizetype i)
{
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
        return {4, 2};
    if (c < 0x80)
        return {1, 1};
    if (c < 0x800)
        return {2, 1};
    return {3, 1}; // the rest of the BMP and a lone surrogate's replacement
}

qsizetype utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size();) {
        const auto [length, units] = codePointAt(text, i);
        bytes += length;
        i += units;
    }
    return bytes;
}

// The extension (with its dot) when the last dot is neither the first nor the
// last character.
qsizetype extensionStart(QStringView name)
{
    // "a.tar.gz" gives 5, so only ".gz" counts as the extension; ".profile" and "name." give -1.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1)
        return -1;
    return dot;
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// The length of the valid UTF-8 sequence at the start of `bytes` (shortest
// form, no surrogates, at most U+10FFFF), or 0 when there is none.
int validUtf8SequenceLength(const std::vector<unsigned char> &bytes, size_t start)
{
    const unsigned char b0 = bytes[start];
    int length;
    // The allowed range of the second byte. Some lead bytes narrow it below; later bytes always
    // use 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (b0 < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate.
        if (b0 == 0xe0)
            low = 0xa0;
        else if (b0 == 0xed)
            high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xf0)
            low = 0x90;
        else if (b0 == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the bytes counts as invalid, which also keeps the loop
    // below within bounds.
    if (start + size_t(length) > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char b = bytes[start + size_t(k)];
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf))
            return 0;
    }
    return length;
}

} // namespace

// Keeps what follows the last separator of either kind, so "../a\b.txt" becomes "b.txt". The
// result is never empty, but it has no length limit; callers cut it with
// truncateFileNameToUtf8Bytes.
QString safeAttachmentFileName(const QString &name)
{
    const QString trimmed = name.trimmed();
    qsizetype lastSeparator = -1;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == u'/' || trimmed[i] == u'\\')
            lastSeparator = i;
    }
    QString result = trimmed.mid(lastSeparator + 1);
    // Removing these characters can expose blanks that the first trim could not reach, hence the
    // second trim.
    result.removeIf(isBidiControl);
    result = result.trimmed();
    for (QChar &c : result) {
        if (isForbiddenFileNameChar(c))
            c = u'_';
    }
    // Dots and blanks are stripped in one loop because they can alternate: "a. ." ends as "a".
    while (result.endsWith(u'.') || result.endsWith(u' '))
        result.chop(1);
    // Reached by an empty name, by one ending in a separator such as "dir/", and by one made of
    // dots alone.
    if (result.isEmpty())
        return QStringLiteral("attachment.bin");
    // Must follow the stripping: "CON ." is reduced to "CON" first and then becomes "_CON".
    if (isWindowsDeviceName(result))
        result.prepend(u'_');
    return result;
}

// Cuts between code points, so a surrogate pair is kept or dropped whole. With a budget of 4,
// "aé€" (1 + 2 + 3 bytes) gives "aé", leaving one byte unused.
QString truncateUtf8(QStringView text, qsizetype budget)
{
    if (budget < 1)
        return {};
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const auto [length, units] = codePointAt(text, i);
        if (bytes + length > budget)
            break;
        bytes += length;
        i += units;
    }
    return text.first(i).toString();
}

// Shortens the stem and keeps the extension: "abcdefghij.pdf" with a budget of 10 has 6 bytes left
// for the stem and becomes "abcdef.pdf". A name that fits is returned untouched, trailing dots
// included. A cut may leave a device name, which is not checked here.
QString truncateFileNameToUtf8Bytes(const QString &name, qsizetype budget)
{
    if (utf8Length(name) <= budget)
        return name;
    // A cut may end in dots or blanks, which Windows drops from a file name:
    // they go, as they do from every safe name.
    const auto withoutTrailingDots = [](QString cut) {
        while (!cut.isEmpty() && (cut.back() == u'.' || cut.back() == u' '))
            cut.chop(1);
        return cut;
    };
    const qsizetype dot = extensionStart(name);
    if (dot < 0)
        return withoutTrailingDots(truncateUtf8(name, budget));
    const QStringView extension = QStringView(name).sliced(dot);
    const qsizetype extensionBytes = utf8Length(extension);
    // The extension leaves no byte for a stem, so the name is cut as plain text and may lose part
    // of its extension.
    if (extensionBytes >= budget)
        return withoutTrailingDots(truncateUtf8(name, budget));
    return truncateUtf8(QStringView(name).first(dot), budget - extensionBytes) + extension.toString();
}

// The digest tells apart equally named attachments of different messages, and the same inputs give
// the same name again. The file name is not hashed, since it follows the prefix in readable form.
// An absent UID validity or message id counts as an empty string.
QString mailAttachmentCacheFileName(const QString &accountAddress, const QString &folderName,
                                    std::optional<qint64> uidValidity,
                                    const std::optional<QString> &messageId, qint64 uid,
                                    const QString &fileName, const QString &fetchId)
{
    // A JSON array keeps the field borders in the hashed text: "ab", "c" and "a", "bc" would be
    // equal if simply joined.
    JsonWriter key;
    key.beginArray()
        .value(accountAddress.trimmed().toLower())
        .value(folderName.trimmed().toLower())
        .value(uidValidity ? QString::number(*uidValidity) : QString())
        .value(messageId ? messageId->trimmed() : QString())
        .value(QString::number(uid))
        .value(fetchId)
        .endArray();
    const QByteArray digest =
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    // The prefix is plain ASCII, so its size() is also its byte count in the budget below. It also
    // keeps a name that the cut turned into a device name from standing at the front.
    const QString prefix = QString::fromLatin1(digest.left(kCachePrefixHexDigits)) + u'_';
    return prefix
           + truncateFileNameToUtf8Bytes(safeAttachmentFileName(fileName),
                                         kCacheNameByteLimit - prefix.size());
}

// Decodes what is valid and leaves the rest as written: "%41%FF" gives "A%FF", and "100%" stays as
// it is. An escaped slash is decoded too, so the result must be cleaned before it serves as a file
// name.
QString decodeWellFormedPercentEscapes(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        // Collect the run of %XX escapes starting here.
        std::vector<unsigned char> bytes;
        // The whole run is collected first because one character can span several escapes, as
        // "%C3%A9" does for "é".
        qsizetype j = i;
        while (j + 2 < text.size() && text[j] == u'%' && hexValue(text[j + 1]) >= 0 && hexValue(text[j + 2]) >= 0) {
            bytes.push_back(static_cast<unsigned char>(hexValue(text[j + 1]) * 16 + hexValue(text[j + 2])));
            j += 3;
        }
        if (bytes.empty()) {
            out += text[i];
            ++i;
            continue;
        }
        size_t b = 0;
        while (b < bytes.size()) {
            const int length = validUtf8SequenceLength(bytes, b);
            if (length == 0) {
                // Not part of valid UTF-8: keep the escape as written.
                out += text.sliced(i + qsizetype(b) * 3, 3);
                ++b;
            } else {
                out += QString::fromUtf8(reinterpret_cast<const char *>(bytes.data() + b), length);
                b += size_t(length);
            }
        }
        // The inner loop has written out every byte of the run, so scanning resumes after its last
        // escape.
        i = j;
    }
    return out;
}

QString downloadedFileDisplayName(const QVariant &savedPath, const QString &fallbackName)
{
    const QString fallback = fallbackName.trimmed();
    // The saved path may be no string at all; then the caller's name is shown.
    if (savedPath.typeId() != QMetaType::QString)
        return fallback;
    const QString path = savedPath.toString().trimmed();
    if (path.isEmpty())
        return fallback;
    // The last segment of a content: URI is chosen by its provider and need not be a file name.
    if (QUrl(path).scheme().compare(QLatin1String("content"), Qt::CaseInsensitive) == 0)
        return fallback;
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    const QString last = slashed.mid(slashed.lastIndexOf(u'/') + 1).trimmed();
    if (last.isEmpty())
        return fallback;
    return decodeWellFormedPercentEscapes(last);
}

namespace {

// The parameters of a header value such as Content-Disposition, split at the
// semicolons outside quoted strings: (name in lower case, raw value) pairs.
QList<std::pair<QByteArray, QByteArray>> headerParameters(QByteArrayView header)
{
    QList<std::pair<QByteArray, QByteArray>> parameters;
    QByteArray piece;
    bool quoted = false;
    const auto flush = [&] {
        // Pieces without a name and "=" are dropped, which is how the leading "attachment"
        // disappears.
        const qsizetype equals = piece.indexOf('=');
        if (equals > 0)
            parameters.append({piece.left(equals).trimmed().toLower(), piece.mid(equals + 1).trimmed()});
        piece.clear();
    };
    for (qsizetype i = 0; i < header.size(); ++i) {
        const char c = header[i];
        // An escaped character is copied with its backslash, so an escaped quote does not end the
        // quoted string; unquoted() resolves the escape later.
        if (quoted && c == '\\' && i + 1 < header.size()) {
            piece += c;
            piece += header[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted) {
            flush();
            continue;
        }
        piece += c;
    }
    // The last parameter has no semicolon after it to trigger the flush.
    flush();
    return parameters;
}

// Outside text in bytes: UTF-8 when it is, else Latin-1 (what HTTP headers
// were defined in).
QString headerText(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily: the conversion to QString runs it, so hasError() means something
    // only after this line.
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

// An RFC 5987 value: charset "'" [language] "'" percent-encoded bytes.
std::optional<QString> extendedValue(const QByteArray &value)
{
    const qsizetype first = value.indexOf('\'');
    const qsizetype second = first < 0 ? -1 : value.indexOf('\'', first + 1);
    // Both apostrophes are required, though the language between them may be empty, as in
    // "UTF-8''a%20b.txt".
    if (second < 0)
        return std::nullopt;
    const QByteArray charset = value.left(first).trimmed().toLower();
    const QByteArray bytes = QByteArray::fromPercentEncoding(value.mid(second + 1));
    if (charset == "utf-8") {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(bytes);
        // The charset was stated, so bytes that break it are refused rather than read as Latin-1;
        // the caller then goes on to a plain filename.
        if (utf8.hasError())
            return std::nullopt;
        return text;
    }
    if (charset == "iso-8859-1")
        return QString::fromLatin1(bytes);
    return std::nullopt;
}

// Reads up to the first unescaped quote and ignores what follows; a missing closing quote takes
// the rest of the value. An unquoted value is returned unchanged, backslashes included.
QByteArray unquoted(const QByteArray &value)
{
    if (!value.startsWith('"'))
        return value;
    QByteArray out;
    for (qsizetype i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            break;
        if (c == '\\' && i + 1 < value.size())
            out += value[++i];
        else
            out += c;
    }
    return out;
}

// Such an extension names the program that produced the answer, not the kind of content it sent.
bool isServerScriptExtension(QStringView extension)
{
    static const QStringView scripts[] = {u"php", u"asp", u"aspx", u"jsp", u"cgi"};
    for (QStringView script : scripts) {
        if (extension.compare(script, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The extension a body's type calls for; empty when the type says nothing
// about the file (none, unknown, or a generic byte stream).
QString extensionForType(const QString &contentType)
{
    // Parameters go first: "application/pdf; charset=x" is looked up as "application/pdf".
    const QString type = contentType.section(u';', 0, 0).trimmed().toLower();
    static const QStringView generic[] = {u"application/octet-stream", u"binary/octet-stream",
                                          u"application/download", u"application/force-download",
                                          u"application/x-download", u"application/unknown"};
    if (type.isEmpty())
        return {};
    for (QStringView name : generic) {
        if (type == name)
            return {};
    }
    const QMimeType mime = QMimeDatabase().mimeTypeForName(type);
    return mime.isValid() ? mime.preferredSuffix() : QString();
}

} // namespace

// A readable "filename*" wins wherever it stands, so a plain "filename" is only remembered until
// the loop ends. The name is returned as sent, possibly with separators, and needs
// safeAttachmentFileName before use. Empty when the header names no file.
QString contentDispositionFileName(QByteArrayView header)
{
    QString plain;
    for (const auto &[name, value] : headerParameters(header)) {
        if (name == "filename*") {
            if (const std::optional<QString> decoded = extendedValue(value); decoded && !decoded->trimmed().isEmpty())
                return *decoded;
        } else if (name == "filename" && plain.isEmpty()) {
            plain = headerText(unquoted(value));
        }
    }
    return plain;
}

QString downloadFileNameFor(const QString &dispositionName, const QString &contentType, const QUrl &url,
                            const QString &fallback)
{
    QString name = dispositionName.trimmed();
    if (name.isEmpty()) {
        // The path is split while still encoded, so an escaped slash inside the last segment does
        // not count as a separator.
        const QString path = url.path(QUrl::FullyEncoded);
        name = decodeWellFormedPercentEscapes(path.mid(path.lastIndexOf(u'/') + 1)).trimmed();
    }
    if (name.isEmpty())
        name = fallback.trimmed();
    // Only a script extension is replaced: "get.php" sent as application/pdf becomes "get.pdf",
    // while "report.txt" keeps its name whatever the type says.
    const qsizetype dot = extensionStart(name);
    if (dot < 0 || !isServerScriptExtension(QStringView(name).mid(dot + 1)))
        return name;
    const QString extension = extensionForType(contentType);
    if (extension.isEmpty() || isServerScriptExtension(extension))
        return name;
    // The suffix from the MIME database has no dot, so dot + 1 keeps the one in the name.
    return name.left(dot + 1) + extension;
}

} // namespace velmira
