#include "core/bounded_zip_reader.h"

#include <algorithm>

#include <zip.h>

namespace velmira {

struct BoundedZipReader::Handle {
    zip_source_t *source = nullptr;
    zip_t *archive = nullptr;
    ~Handle()
    {
        if (archive)
            zip_discard(archive);
        else if (source)
            zip_source_free(source);
    }
};

BoundedZipReader::BoundedZipReader(QByteArray archive) : m_archive(std::move(archive))
{
    m_handle = std::make_unique<Handle>();
    zip_error_t error;
    zip_error_init(&error);
    m_handle->source =
        zip_source_buffer_create(m_archive.constData(), zip_uint64_t(m_archive.size()), 0, &error);
    if (!m_handle->source) {
        zip_error_fini(&error);
        throw std::runtime_error("cannot read the archive's bytes");
    }
    m_handle->archive = zip_open_from_source(m_handle->source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (!m_handle->archive)
        throw std::runtime_error("the bytes are no ZIP archive");
    const zip_int64_t count = zip_get_num_entries(m_handle->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_handle->archive, zip_uint64_t(i), 0, &stat) != 0)
            throw std::runtime_error("an entry of the archive cannot be read");
        Entry entry;
        entry.name = QString::fromUtf8(stat.name ? stat.name : "");
        entry.isDirectory = entry.name.endsWith(u'/');
        entry.declaredSize = (stat.valid & ZIP_STAT_SIZE) ? qint64(stat.size) : 0;
        entry.compressedSize = (stat.valid & ZIP_STAT_COMP_SIZE) ? qint64(stat.comp_size) : 0;
        m_entries.append(entry);
    }
}

BoundedZipReader::~BoundedZipReader() = default;

QByteArray BoundedZipReader::read(qsizetype index, qint64 totalLimit, const QString &limitMessage)
{
    const Entry &entry = m_entries.at(index);
    zip_file_t *file = zip_fopen_index(m_handle->archive, zip_uint64_t(index), 0);
    if (!file)
        throw std::runtime_error("an entry of the archive cannot be opened");
    QByteArray bytes;
    // An entry never grows past what it declares, nor past the limit: room
    // for that much up front, so a large part is not copied each time it
    // would double. Deflate inflates at most about a thousandfold, so a size
    // declared beyond that is a lie and gets no room of its own; room a
    // lying entry leaves unused is given back.
    const qint64 plausible = entry.compressedSize * 1032 + 65536;
    bytes.reserve(qsizetype(std::max<qint64>(0, std::min({entry.declaredSize, totalLimit - m_inflated, plausible}))));
    char chunk[65536];
    bool overflow = false;
    bool failed = false;
    for (;;) {
        const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        if (bytes.size() + n > entry.declaredSize || m_inflated + n > totalLimit) {
            overflow = true;
            break;
        }
        m_inflated += n;
        bytes.append(chunk, qsizetype(n));
    }
    zip_fclose(file);
    if (overflow)
        throw ZipLimitError(limitMessage.toStdString());
    if (failed)
        throw std::runtime_error("an entry of the archive cannot be inflated");
    if (bytes.capacity() > bytes.size())
        bytes.squeeze();
    return bytes;
}

} // namespace velmira
