#include "core/http_content_decoding.h"

#include <QList>

#include <zlib.h>

#include <new>

namespace velmira {

namespace {

// What a layer asks of the layer below it at a time.
constexpr qsizetype kLayerStep = 64 * 1024;

enum class Coding { Gzip, Deflate };

bool startsLikeZlib(QByteArrayView bytes)
{
    const auto cmf = static_cast<unsigned char>(bytes[0]);
    const auto flg = static_cast<unsigned char>(bytes[1]);
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

bool startsLikeGzip(QByteArrayView bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f
           && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

} // namespace

struct HttpContentDecoder::Layer {
    explicit Layer(Coding c) : coding(c) {}
    ~Layer()
    {
        if (initialised)
            inflateEnd(&stream);
    }
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    void initialise(QByteArrayView first)
    {
        // "deflate" means the zlib format, but servers long sent the bare
        // deflate stream under that name.
        const int bits = coding == Coding::Gzip ? 16 + MAX_WBITS : (startsLikeZlib(first) ? MAX_WBITS : -MAX_WBITS);
        const int rc = inflateInit2(&stream, bits);
        if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (rc != Z_OK)
            throw HttpDecodingError("the inflater could not be set up");
        initialised = true;
    }

    Coding coding;
    z_stream stream{};
    bool initialised = false;
    bool started = false;
    bool ended = false;
    // What follows the end is not another gzip member: the rest is ignored.
    bool done = false;
    // The last inflate filled all the room it had: more may come out without
    // more input.
    bool moreOut = false;
    QByteArray input;
    qsizetype offset = 0;
};

std::optional<QByteArray> undecodedTransferCoding(QByteArrayView transferEncoding)
{
    qsizetype codings = 0;
    bool chunkedLast = false;
    std::optional<QByteArray> refused;
    // One pass over the value, never a list of its pieces: a header of many
    // commas costs no more than its length.
    qsizetype start = 0;
    while (start <= transferEncoding.size()) {
        qsizetype end = transferEncoding.indexOf(',', start);
        if (end < 0)
            end = transferEncoding.size();
        const QByteArrayView name = transferEncoding.sliced(start, end - start).trimmed();
        start = end + 1;
        if (name.isEmpty())
            continue;
        ++codings;
        // Parameters (";q=…") belong to the coding they follow.
        const qsizetype semicolon = name.indexOf(';');
        const QByteArrayView bare = (semicolon < 0 ? name : name.first(semicolon)).trimmed();
        const bool chunked = bare.compare("chunked", Qt::CaseInsensitive) == 0 && semicolon < 0;
        if (!refused && (!chunked || chunkedLast))
            refused = chunked ? QByteArray("chunked") : bare.first(std::min<qsizetype>(bare.size(), 64)).toByteArray().toLower();
        chunkedLast = chunked;
    }
    if (refused)
        return refused;
    if (codings == 0)
        return QByteArray();
    return std::nullopt;
}

std::unique_ptr<HttpContentDecoder> HttpContentDecoder::forEncoding(QByteArrayView contentEncoding)
{
    std::vector<Coding> codings;
    for (const QByteArray &piece : contentEncoding.toByteArray().split(',')) {
        const QByteArray name = piece.trimmed().toLower();
        if (name.isEmpty() || name == "identity")
            continue;
        if (name == "gzip" || name == "x-gzip")
            codings.push_back(Coding::Gzip);
        else if (name == "deflate")
            codings.push_back(Coding::Deflate);
        else
            throw HttpDecodingError("unsupported content coding: " + name.left(64).toStdString());
        if (codings.size() > size_t(kMaxLayers))
            throw HttpDecodingError("too many stacked content codings");
    }
    if (codings.empty())
        return nullptr;
    std::vector<std::unique_ptr<Layer>> layers;
    // The coding applied last is undone first.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it)
        layers.push_back(std::make_unique<Layer>(*it));
    return std::unique_ptr<HttpContentDecoder>(new HttpContentDecoder(std::move(layers)));
}

HttpContentDecoder::HttpContentDecoder(std::vector<std::unique_ptr<Layer>> layers) : m_layers(std::move(layers)) {}

HttpContentDecoder::~HttpContentDecoder() = default;

void HttpContentDecoder::feed(QByteArrayView piece)
{
    m_input = piece.toByteArray();
    m_inputOffset = 0;
}

QByteArray HttpContentDecoder::next(qsizetype most)
{
    return produce(m_layers.size() - 1, most);
}

// Layer by layer from the output side, each pulling no more than a step from
// the one below: the depth is that of the coding stack, at most kMaxLayers.
QByteArray HttpContentDecoder::produce(size_t index, qsizetype most)
{
    Layer &layer = *m_layers[index];
    if (layer.done)
        return {};
    // Appends the next input behind what is left; false when none came.
    const auto refill = [&]() -> bool {
        QByteArray more;
        if (index > 0) {
            more = produce(index - 1, kLayerStep);
        } else {
            more = m_inputOffset == 0 ? std::exchange(m_input, {}) : m_input.mid(m_inputOffset);
            m_input.clear();
            m_inputOffset = 0;
        }
        if (more.isEmpty())
            return false;
        layer.input = layer.offset >= layer.input.size() ? std::move(more) : layer.input.mid(layer.offset) + more;
        layer.offset = 0;
        return true;
    };
    QByteArray out(most, Qt::Uninitialized);
    qsizetype produced = 0;
    while (produced == 0) {
        if (layer.offset >= layer.input.size() && !layer.moreOut && !refill())
            break;
        QByteArrayView rest = QByteArrayView(layer.input).sliced(layer.offset);
        if (layer.ended) {
            // A gzip body may be several members one after another; anything
            // else after the end of the stream is not part of the body, and
            // nothing below is decoded for it any more.
            if (rest.size() < 2) {
                if (!refill())
                    break;
                continue;
            }
            if (layer.coding != Coding::Gzip || !startsLikeGzip(rest)) {
                layer.done = true;
                layer.input.clear();
                layer.offset = 0;
                break;
            }
            inflateReset(&layer.stream);
            layer.ended = false;
        }
        if (!layer.initialised) {
            // The deflate format is told by its first two bytes.
            if (layer.coding == Coding::Deflate && rest.size() < 2) {
                layer.started = true;
                if (!refill())
                    break;
                continue;
            }
            layer.initialise(rest);
        }
        layer.started = true;
        layer.stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(rest.data()));
        layer.stream.avail_in = uInt(rest.size());
        layer.stream.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        layer.stream.avail_out = uInt(most - produced);
        const int rc = inflate(&layer.stream, Z_NO_FLUSH);
        layer.offset += rest.size() - qsizetype(layer.stream.avail_in);
        produced = most - qsizetype(layer.stream.avail_out);
        layer.moreOut = layer.stream.avail_out == 0;
        if (rc == Z_STREAM_END) {
            layer.ended = true;
            layer.moreOut = false;
        } else if (rc == Z_BUF_ERROR) {
            // Nothing could move: the layer waits for input.
            layer.moreOut = false;
        } else if (rc == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (rc != Z_OK) {
            throw HttpDecodingError(std::string("the compressed body is broken: ")
                                    + (layer.stream.msg ? layer.stream.msg : "inflate failed"));
        }
    }
    out.truncate(produced);
    return out;
}

void HttpContentDecoder::finish() const
{
    for (const std::unique_ptr<Layer> &layer : m_layers) {
        if (layer->started && !layer->ended)
            throw HttpDecodingError("the compressed body ended before its stream did");
    }
}

} // namespace velmira
