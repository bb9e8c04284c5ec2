#include "core/bounded_xml_reader.h"

#include <algorithm>

namespace velmira {

namespace {

// What is decoded and handed to the XML reader at a time.
constexpr qsizetype kSlice = 64 * 1024;

// Whether the last UTF-8 sequence lacks bytes: the decoder keeps such a
// start for the next slice and so reports nothing at the very end.
bool endsInsideASequence(const QByteArray &bytes)
{
    for (qsizetype back = 1; back <= std::min<qsizetype>(4, bytes.size()); ++back) {
        const uchar byte = uchar(bytes.at(bytes.size() - back));
        if ((byte & 0xC0) == 0x80)
            continue;
        const qsizetype needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return back < needed;
    }
    return false;
}

} // namespace

BoundedXmlReader::BoundedXmlReader(const QByteArray &utf8, int maxDepth, qint64 &elementBudget)
    : m_bytes(utf8), m_decoder(QStringDecoder::Utf8), m_maxDepth(maxDepth), m_budget(elementBudget)
{
    feed();
}

bool BoundedXmlReader::feed()
{
    if (m_fed >= m_bytes.size())
        return false;
    const qsizetype length = std::min(kSlice, m_bytes.size() - m_fed);
    const QString slice = m_decoder.decode(QByteArrayView(m_bytes).sliced(m_fed, length));
    m_fed += length;
    if (m_decoder.hasError() || (m_fed >= m_bytes.size() && endsInsideASequence(m_bytes))) {
        m_invalidUtf8 = true;
        return false;
    }
    // Handed over as text, the reader takes it as UTF-8 whatever the part's
    // declaration claims.
    m_reader.addData(slice);
    return true;
}

QXmlStreamReader::TokenType BoundedXmlReader::readNext()
{
    while (!m_done) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        if (token == QXmlStreamReader::Invalid) {
            if (m_reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && feed())
                continue;
            // Either malformed, or the bytes ended inside the document (or
            // inside a UTF-8 sequence), which is malformed as well.
            m_done = true;
            break;
        }
        if (token == QXmlStreamReader::StartElement) {
            if (m_depth >= m_maxDepth) {
                m_stop = Stop::depth;
                m_done = true;
                break;
            }
            if (m_budget <= 0) {
                m_stop = Stop::elements;
                m_done = true;
                break;
            }
            --m_budget;
            ++m_depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --m_depth;
        } else if (token == QXmlStreamReader::EndDocument) {
            m_done = true;
        }
        return token;
    }
    return QXmlStreamReader::EndDocument;
}

QString BoundedXmlReader::errorString() const
{
    if (m_invalidUtf8)
        return QStringLiteral("not UTF-8");
    return m_reader.errorString();
}

} // namespace velmira
