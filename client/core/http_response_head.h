#pragma once

#include "core/http_transport.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

namespace velmira {

// Reads a response head line by line as the network stack hands it over.
// The stack frames the body itself (a final chunked coding, or a length)
// from each framing field's first line alone, so the transport's reading of
// the head must be the stack's: a folded Transfer-Encoding or Content-Length
// ("Transfer-Encoding:" CRLF SP "chunked"), a folded line with no field
// before it, and a field name that is no token ("Transfer-Encoding :") are
// refused, as the stack and the transport would each take such a head for a
// different body. Other folded lines are unfolded into their field, as a
// user agent must. Repeated fields are joined by ", " at the place of the
// first, but Set-Cookie, whose lines stay apart.
class HttpHeadReader {
public:
    enum class Step {
        More,    // the head goes on
        Head,    // a final (non-1xx) head ended: head() holds it
        Refused, // the head is malformed: refusal() says how
    };

    // One line, with or without its line end. A status line starts the head
    // afresh (after an interim 1xx head).
    Step read(QByteArrayView line);

    HttpResponse &head() { return m_head; }
    const QString &refusal() const { return m_refusal; }

private:
    Step refuse(QString why);

    HttpResponse m_head;
    QHash<QByteArray, qsizetype> m_index;
    // The field that the last field line went into; -1 when there is none a
    // folded line could continue.
    qsizetype m_last = -1;
    bool m_lastFrames = false;
    QString m_refusal;
};

} // namespace velmira
