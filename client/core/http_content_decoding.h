#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmira {

// A compressed body that cannot be decoded: a broken stream, or codings the
// decoder does not know.
class HttpDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Undoes the content codings of a response body ("gzip", "x-gzip",
// "deflate", in any stack of at most kMaxLayers) piece by piece, on the
// caller's pull: feed() takes one piece of the body as it came off the wire,
// next() gives at most `most` decoded bytes at a time, so a small piece that
// inflates to gigabytes is never held whole. Memory stays at the fed piece,
// one step of input per layer and the inflaters' windows.
// The transfer codings of a Transfer-Encoding value (repeated fields joined
// by ", ") that the network stack does not undo: it takes off one final
// "chunked" and nothing else. None when that is all the value names; else
// the first coding left over, at most 64 bytes of it ("chunked" itself when
// it is not the last or comes twice; "" for a value that names nothing).
std::optional<QByteArray> undecodedTransferCoding(QByteArrayView transferEncoding);

class HttpContentDecoder {
public:
    static constexpr int kMaxLayers = 5;

    // The decoder for a Content-Encoding value, or none when the body is sent
    // as it is ("identity" or no value). Throws HttpDecodingError for a
    // coding it does not know or a stack deeper than kMaxLayers.
    static std::unique_ptr<HttpContentDecoder> forEncoding(QByteArrayView contentEncoding);

    ~HttpContentDecoder();

    // Takes the next piece of the body; the previous one must have been
    // decoded to its end first (next() gave an empty answer).
    void feed(QByteArrayView piece);
    // Up to `most` decoded bytes; empty when everything fed so far has been
    // decoded. Throws HttpDecodingError for a broken stream.
    QByteArray next(qsizetype most);
    // The body ended here: throws HttpDecodingError when a stream that
    // started was cut off before its end.
    void finish() const;

private:
    struct Layer;
    explicit HttpContentDecoder(std::vector<std::unique_ptr<Layer>> layers);
    QByteArray produce(size_t layer, qsizetype most);

    // From the wire side: the first layer undoes the last coding applied.
    std::vector<std::unique_ptr<Layer>> m_layers;
    QByteArray m_input;
    qsizetype m_inputOffset = 0;
};

} // namespace velmira
