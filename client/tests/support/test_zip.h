/*
 * Builds ZIP archives in memory and can falsify the sizes they declare. zipOf has libzip write
 * into a buffer source and copies the finished bytes out, while lyingAboutSizes overwrites header
 * fields in place and leaves the compressed data alone.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QtEndian>

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velmira::test {

// A ZIP archive of the entries (name, bytes) in order, made with libzip.
inline QByteArray zipOf(const QList<QPair<QString, QByteArray>> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to the target; this extra one keeps the buffer
    // readable afterwards.
    zip_source_keep(target);
    zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    for (const auto &[name, bytes] : entries) {
        // libzip reads the data at zip_close and releases it with free(), so it needs a malloc
        // copy. At least one byte is requested because malloc(0) may return null.
        char *copy = static_cast<char *>(malloc(size_t(std::max<qsizetype>(bytes.size(), 1))));
        memcpy(copy, bytes.constData(), size_t(bytes.size()));
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(bytes.size()), 1);
        zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    }
    zip_close(archive);
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    QByteArray out(size, Qt::Uninitialized);
    zip_source_read(target, out.data(), zip_uint64_t(size));
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

// The archive with every declared uncompressed size set to `declared`: the
// entries inflate to far more than they claim.
inline QByteArray lyingAboutSizes(QByteArray archive, quint32 declared)
{
    // The uncompressed size stands at a different offset in the local header (22) than in the
    // central directory (24).
    const auto patch = [&](const char *signature, int offset) {
        for (qsizetype at = archive.indexOf(signature); at >= 0; at = archive.indexOf(signature, at + 4))
            qToLittleEndian(declared, archive.data() + at + offset);
    };
    patch("PK\x03\x04", 22);
    patch("PK\x01\x02", 24);
    return archive;
}

} // namespace velmira::test
