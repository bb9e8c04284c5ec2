/*
 * Keeps a form body as an ordered list of pieces, bytes or a device, and serves them as one
 * stream. The append() calls add parts, and read() walks the list once, with its place in
 * m_current and m_offset. The first read() closes the list, so parts must be added before it.
 * size() must be asked before it too: read() drops each device it finishes, and that device's
 * bytes then leave the total.
 */
#include "core/http_multipart.h"

#include <QIODevice>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

namespace velmira {

HttpMultipartBody::HttpMultipartBody()
{
    // Random enough that no part's content contains it by chance; the
    // characters need no quoting in the header.
    quint32 words[6];
    QRandomGenerator::system()->fillRange(words);
    m_boundary = "velmira-"
        + QByteArray(reinterpret_cast<const char *>(words), sizeof words).toBase64(QByteArray::Base64UrlEncoding
                                                                                    | QByteArray::OmitTrailingEquals);
}

HttpMultipartBody::~HttpMultipartBody() = default;

void HttpMultipartBody::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_pieces.push_back(Piece{"--" + m_boundary + "--\r\n", nullptr, 0});
}

namespace {

QByteArray partHead(const QByteArray &boundary, const HttpMultipartBody::Headers &headers)
{
    QByteArray head = "--" + boundary + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

} // namespace

void HttpMultipartBody::append(Headers headers, QByteArray body)
{
    Q_ASSERT(!m_closed);
    // The line break after the content belongs to the delimiter that follows, not to the part.
    m_pieces.push_back(Piece{partHead(m_boundary, headers) + body + "\r\n", nullptr, 0});
}

void HttpMultipartBody::append(Headers headers, std::unique_ptr<QIODevice> device)
{
    Q_ASSERT(!m_closed);
    m_pieces.push_back(Piece{partHead(m_boundary, headers), nullptr, 0});
    // Taken before the device is moved away. A device standing at 10 of 100 bytes sends the other
    // 90.
    const qint64 size = device->size() - device->pos();
    m_pieces.push_back(Piece{{}, std::move(device), std::max<qint64>(size, 0)});
    m_pieces.push_back(Piece{"\r\n", nullptr, 0});
}

QByteArray HttpMultipartBody::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary;
}

qint64 HttpMultipartBody::size() const
{
    // An open body still lacks its closing line, here 2 + 40 + 4 = 46 bytes; counting it keeps the
    // total the same across close().
    qint64 total = m_closed ? 0 : qint64(m_boundary.size()) + 6;
    for (const Piece &piece : m_pieces)
        total += piece.device ? piece.deviceSize : piece.bytes.size();
    return total;
}

qint64 HttpMultipartBody::read(char *data, qint64 maxSize)
{
    close();
    qint64 done = 0;
    while (done < maxSize && m_current < m_pieces.size()) {
        Piece &piece = m_pieces[m_current];
        const qint64 length = piece.device ? piece.deviceSize : piece.bytes.size();
        const qint64 wanted = std::min(maxSize - done, length - m_offset);
        if (wanted > 0) {
            qint64 got = 0;
            if (piece.device) {
                // A short read is fine, as the loop asks again, but a device that runs dry before
                // its counted size fails the body.
                got = piece.device->read(data + done, wanted);
                if (got <= 0)
                    return -1;
            } else {
                std::memcpy(data + done, piece.bytes.constData() + m_offset, size_t(wanted));
                got = wanted;
            }
            done += got;
            m_offset += got;
        }
        // Also steps over pieces of no length, such as an empty file; without that the loop would
        // never end.
        if (m_offset >= length) {
            piece.device.reset();
            ++m_current;
            m_offset = 0;
        }
    }
    return done;
}

} // namespace velmira
