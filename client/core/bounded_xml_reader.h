#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace velmira {

// An XML part of an outside package read as strict UTF-8, token by token,
// under limits that do not grow with the part: how deep elements may nest
// and how many elements the caller's budget still allows (a budget may be
// shared by all parts of one package). The bytes are decoded and handed to
// the XML reader a slice at a time, so no decoded copy of the whole part is
// made, and the reader stops at the first element past a limit: what was read
// before it stands, the rest of the part is not read.
class BoundedXmlReader {
public:
    enum class Stop { none, depth, elements };

    // `elementBudget` is decremented for every element read; the reader
    // stops when it reaches zero. It must outlive the reader.
    BoundedXmlReader(const QByteArray &utf8, int maxDepth, qint64 &elementBudget);

    // The next token: StartElement, EndElement, Characters and the like;
    // EndDocument at the end, after an error or at a limit (see stop() and
    // hasError()). Character data may come in several tokens.
    QXmlStreamReader::TokenType readNext();
    const QXmlStreamReader &xml() const { return m_reader; }
    // Elements open around the current token.
    int depth() const { return m_depth; }
    Stop stop() const { return m_stop; }
    // Not UTF-8, or not well-formed; errorString() says which.
    bool hasError() const { return m_invalidUtf8 || m_reader.hasError(); }
    bool invalidUtf8() const { return m_invalidUtf8; }
    QString errorString() const;

private:
    bool feed();

    QByteArray m_bytes;
    qsizetype m_fed = 0;
    QStringDecoder m_decoder;
    QXmlStreamReader m_reader;
    int m_maxDepth;
    qint64 &m_budget;
    int m_depth = 0;
    Stop m_stop = Stop::none;
    bool m_invalidUtf8 = false;
    bool m_done = false;
};

} // namespace velmira
