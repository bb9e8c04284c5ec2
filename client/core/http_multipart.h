#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <memory>
#include <vector>

class QIODevice;

namespace velmira {

// A multipart/form-data request body, read out piece by piece as the request
// goes out, so a part backed by a file is never held in memory whole.
class HttpMultipartBody {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    HttpMultipartBody();
    ~HttpMultipartBody();
    HttpMultipartBody(const HttpMultipartBody &) = delete;
    HttpMultipartBody &operator=(const HttpMultipartBody &) = delete;

    void append(Headers headers, QByteArray body);
    // `device` is open for reading; its size at this moment is what is sent.
    void append(Headers headers, std::unique_ptr<QIODevice> device);

    // The Content-Type header value, with the boundary.
    QByteArray contentType() const;
    QByteArray boundary() const { return m_boundary; }
    qint64 size() const;

    // The next bytes of the body into `data`; 0 at the end, -1 when a part's
    // device fails or ends before its size.
    qint64 read(char *data, qint64 maxSize);

private:
    struct Piece {
        QByteArray bytes;
        std::unique_ptr<QIODevice> device;
        qint64 deviceSize = 0;
    };
    std::vector<Piece> m_pieces;
    QByteArray m_boundary;
    std::size_t m_current = 0;
    qint64 m_offset = 0;
    bool m_closed = false;

    void close();
};

} // namespace velmira
