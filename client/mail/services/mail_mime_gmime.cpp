// The MIME reader's calls into GMime, part of the mail bridge
// (mail/services/mail_bridge.cpp).
#include "mail/services/mail_libraries.h"

// GLib names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace velmira::mail {

namespace {

// Drops one reference of a GMime object when it goes out of scope.
struct GObjectRef {
    void *object = nullptr;
    explicit GObjectRef(void *o) : object(o) {}
    GObjectRef(const GObjectRef &) = delete;
    GObjectRef &operator=(const GObjectRef &) = delete;
    ~GObjectRef()
    {
        if (object)
            g_object_unref(object);
    }
};

QByteArray bytesOf(const char *text)
{
    return text ? QByteArray(text) : QByteArray();
}

// Everything a stream still holds.
QByteArray readAll(GMimeStream *stream)
{
    QByteArray out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

// A stream over a copy of the bytes (GMime keeps no pointer into them).
GMimeStream *memoryStream(const QByteArray &bytes)
{
    return g_mime_stream_mem_new_with_buffer(bytes.isEmpty() ? "" : bytes.constData(), size_t(bytes.size()));
}

// A header value as one line: folds undone the way readers trim them.
QByteArray unfolded(const char *raw)
{
    QByteArray out;
    for (const QByteArray &line : QByteArray(raw ? raw : "").split('\n')) {
        const QByteArray piece = line.trimmed();
        if (piece.isEmpty())
            continue;
        if (!out.isEmpty())
            out += ' ';
        out += piece;
    }
    return out;
}

// The header fields of the objects, in the order they were sent (a
// message keeps its Content-* fields on its top part).
void copyHeaders(std::initializer_list<GMimeObject *> objects, MimePart &part)
{
    std::vector<std::pair<gint64, GMimeHeader *>> fields;
    for (GMimeObject *object : objects) {
        GMimeHeaderList *list = object ? g_mime_object_get_header_list(object) : nullptr;
        const int count = list ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < count; ++i) {
            GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
            fields.emplace_back(g_mime_header_get_offset(header), header);
        }
    }
    std::stable_sort(fields.begin(), fields.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[offset, header] : fields) {
        const char *name = g_mime_header_get_name(header);
        if (name && *name)
            part.headers.append({QByteArray(name), unfolded(g_mime_header_get_raw_value(header))});
    }
}

bool namesContentType(const MimePart &part)
{
    return std::any_of(part.headers.cbegin(), part.headers.cend(), [](const auto &header) {
        return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    });
}

bool isMessageType(GMimeObject *object)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    return type && bytesOf(g_mime_content_type_get_media_type(type)).compare("message", Qt::CaseInsensitive) == 0
        && bytesOf(g_mime_content_type_get_media_subtype(type)).compare("rfc822", Qt::CaseInsensitive) == 0;
}

// The earliest and the latest offset of the object's own header fields;
// none when it has no field.
std::optional<std::pair<gint64, gint64>> headerSpan(GMimeObject *object)
{
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    std::optional<std::pair<gint64, gint64>> span;
    for (int i = 0; i < count; ++i) {
        const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
        span = span ? std::make_pair(std::min(span->first, offset), std::max(span->second, offset))
                    : std::make_pair(offset, offset);
    }
    return span;
}

// How many parts (by their Content-Type fields) a mail is read into. Mail
// that people and mailers write has a few dozen; GMime takes some 13 µs for
// each part it builds and frees, so a sender's mail of ten thousand tiny
// parts would keep the reader busy for their sake alone. What lies past the
// bound is kept whole as one attachment: the mail still opens, and nothing
// in it is dropped.
constexpr int kMaxMimeParts = 1000;

struct PartBound {
    GMimeStream *stream = nullptr;
    int seen = 0;
    // Where the first field past the bound stands.
    std::optional<gint64> cut;
    // Where the parser stopped reading.
    gint64 readTo = 0;
};

void countPart(GMimeParser *, const char *, const char *, gint64 offset, gpointer data)
{
    auto *bound = static_cast<PartBound *>(data);
    if (++bound->seen != kMaxMimeParts + 1)
        return;
    bound->cut = offset;
    // The parser finishes what it has read and then meets the end of the
    // stream; the rest of the mail is read as one piece below.
    bound->readTo = g_mime_stream_tell(bound->stream);
    g_mime_stream_set_bounds(bound->stream, 0, bound->readTo);
}

// The part that holds what lies past the bound: the mail's own bytes from
// `offset` on, as they were sent.
MimePart remainderPart(const QByteArray &raw, gint64 offset)
{
    MimePart part;
    part.headers = {{"Content-Type", "application/octet-stream"},
                    {"Content-Disposition",
                     "attachment; filename*=UTF-8''" + QStringLiteral("邮件其余部分.eml").toUtf8().toPercentEncoding()}};
    part.body = raw.mid(qsizetype(offset));
    return part;
}

class GMimeCodec final : public MimeCodec {
public:
    GMimeCodec()
    {
        g_mime_init();
        m_options = g_mime_parser_options_new();
        // Raw header bytes that are not UTF-8: older Chinese mailers send GBK,
        // others Latin-1 (which reads any byte, so it comes last).
        static const char *fallbacks[] = {"UTF-8", "GB18030", "ISO-8859-1", nullptr};
        g_mime_parser_options_set_fallback_charsets(m_options, fallbacks);
        // Encoded words inside a word or a quoted name, as mailers send them.
        g_mime_parser_options_set_rfc2047_compliance_mode(m_options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(m_options, GMIME_RFC_COMPLIANCE_LOOSE);
        // Addresses as mailers write them: an unquoted "." or "@" in a name.
        g_mime_parser_options_set_address_compliance_mode(m_options, GMIME_RFC_COMPLIANCE_LOOSE);
        // An attached message is handed over as mail travels: CRLF line ends.
        m_format = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(m_format, GMIME_NEWLINE_FORMAT_DOS);
    }

    QByteArray decodeHeaderWords(const QByteArray &text) const override
    {
        char *decoded = g_mime_utils_header_decode_text(m_options, text.constData());
        const QByteArray out = bytesOf(decoded);
        g_free(decoded);
        return out;
    }

    std::optional<QByteArray> decodeTransfer(const QByteArray &body, const QByteArray &encoding) const override
    {
        const GMimeContentEncoding kind = g_mime_content_encoding_from_string(encoding.constData());
        if (kind != GMIME_CONTENT_ENCODING_BASE64 && kind != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
            && kind != GMIME_CONTENT_ENCODING_UUENCODE)
            return std::nullopt;
        GMimeStream *source = memoryStream(body);
        GObjectRef sourceOwner(source);
        GMimeStream *filtered = g_mime_stream_filter_new(source);
        GObjectRef filteredOwner(filtered);
        GMimeFilter *decoder = g_mime_filter_basic_new(kind, FALSE);
        GObjectRef decoderOwner(decoder);
        g_mime_stream_filter_add(reinterpret_cast<GMimeStreamFilter *>(filtered), decoder);
        return readAll(filtered);
    }

    QList<QPair<QByteArray, QByteArray>> parameters(const QByteArray &text) const override
    {
        QList<QPair<QByteArray, QByteArray>> result;
        GMimeParamList *list = g_mime_param_list_parse(m_options, text.constData());
        if (!list)
            return result;
        GObjectRef owner(list);
        const int count = g_mime_param_list_length(list);
        for (int i = 0; i < count; ++i) {
            GMimeParam *param = g_mime_param_list_get_parameter_at(list, i);
            result.append({bytesOf(g_mime_param_get_name(param)), bytesOf(g_mime_param_get_value(param))});
        }
        return result;
    }

    QList<QPair<QByteArray, QByteArray>> addresses(const QByteArray &text) const override
    {
        QList<QPair<QByteArray, QByteArray>> result;
        InternetAddressList *list = internet_address_list_parse(m_options, text.constData());
        if (!list)
            return result;
        GObjectRef owner(list);
        // RFC 5322 groups hold mailboxes only; a group GMime finds inside
        // one is not opened.
        const auto take = [&result](InternetAddressList *from, bool openGroups, const auto &self) -> void {
            const int count = internet_address_list_length(from);
            for (int i = 0; i < count; ++i) {
                InternetAddress *address = internet_address_list_get_address(from, i);
                if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
                    result.append({bytesOf(internet_address_get_name(address)),
                                   bytesOf(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))});
                } else if (openGroups && INTERNET_ADDRESS_IS_GROUP(address)) {
                    self(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), false, self);
                }
            }
        };
        take(list, true, take);
        return result;
    }

    MimePart parse(const QByteArray &raw) const override
    {
        if (std::optional<MimePart> bounded = parse(raw, true))
            return std::move(*bounded);
        return *parse(raw, false);
    }

private:
    std::optional<MimePart> parse(const QByteArray &raw, bool bounded) const
    {
        GMimeStream *stream = memoryStream(raw);
        GObjectRef streamOwner(stream);
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        GObjectRef parserOwner(parser);
        PartBound bound{.stream = stream};
        if (bounded)
            g_mime_parser_set_header_regex(parser, "(?i)^content-type$", &countPart, &bound);
        GMimeMessage *message = g_mime_parser_construct_message(parser, m_options);
        MimePart root;
        if (!message) {
            // No header at all: the whole text is the body.
            root.body = raw;
            return root;
        }
        GObjectRef messageOwner(message);
        GMimeObject *body = g_mime_message_get_mime_part(message);
        copyHeaders({reinterpret_cast<GMimeObject *>(message), body}, root);
        const std::optional<gint64> restFrom = body ? convertTree(body, root, bound.cut) : std::nullopt;
        if (!bound.cut || (!restFrom && bound.readTo >= raw.size()))
            return root;
        // Past the bound: the rest goes after the last part read, whole. A
        // bound that falls inside an attached message has no such place: the
        // mail is read without the bound.
        if (!restFrom || !GMIME_IS_MULTIPART(body))
            return std::nullopt;
        root.children.append(remainderPart(raw, *restFrom));
        return root;
    }

    // The GMime tree as MimeParts, walked with a stack of its own: GMime
    // bounds the nesting, this walk adds no recursion of its own. With `cut`
    // set, the first part (in document order) with a header field at or past
    // it ends the walk: that part and all after it are left out, and the
    // offset where the part begins is returned.
    std::optional<gint64> convertTree(GMimeObject *top, MimePart &root, std::optional<gint64> cut) const
    {
        struct Step {
            GMimeObject *object;
            MimePart *part;
            // The multipart holding the part, and its place there.
            MimePart *container;
            qsizetype index;
        };
        std::vector<Step> pending{{top, &root, nullptr, 0}};
        while (!pending.empty()) {
            const Step step = pending.back();
            pending.pop_back();
            if (cut && step.container) {
                const auto span = headerSpan(step.object);
                if (span && span->second >= *cut) {
                    // Every part not yet walked comes later in the mail: each
                    // is the last ones of its multipart.
                    pending.push_back(step);
                    for (const Step &later : pending)
                        later.container->children.resize(std::min(later.container->children.size(), later.index));
                    return span->first;
                }
            }
            MimePart &part = *step.part;
            if (!namesContentType(part) && isMessageType(step.object))
                part.defaultMediaType = QStringLiteral("message/rfc822");
            if (GMIME_IS_MULTIPART(step.object)) {
                auto *multipart = GMIME_MULTIPART(step.object);
                const int count = g_mime_multipart_get_count(multipart);
                part.children.resize(count);
                for (int i = count - 1; i >= 0; --i) {
                    GMimeObject *child = g_mime_multipart_get_part(multipart, i);
                    copyHeaders({child}, part.children[i]);
                    pending.push_back({child, &part.children[i], &part, i});
                }
            } else if (GMIME_IS_MESSAGE_PART(step.object)) {
                // The attached message whole, as it was sent.
                GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(step.object));
                if (message) {
                    GMimeStream *out = g_mime_stream_mem_new();
                    GObjectRef owner(out);
                    g_mime_object_write_to_stream(GMIME_OBJECT(message), m_format, out);
                    g_mime_stream_reset(out);
                    part.body = readAll(out);
                }
            } else if (GMIME_IS_PART(step.object)) {
                GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(step.object));
                if (GMimeStream *stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr) {
                    g_mime_stream_reset(stream);
                    part.body = readAll(stream);
                }
            }
        }
        return std::nullopt;
    }

    // Only read by GMime once set up, so shared by every thread.
    GMimeParserOptions *m_options = nullptr;
    GMimeFormatOptions *m_format = nullptr;
};

} // namespace

const MimeCodec &gmimeCodec()
{
    static const GMimeCodec codec;
    return codec;
}

} // namespace velmira::mail
