#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>

namespace velmira {

// An archive's bytes inflated past what its entries declare, or past the
// reader's total: what a ZIP bomb does. The message is the caller's.
class ZipLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A ZIP archive held in memory, read entry by entry under limits counted on
// the bytes actually inflated: the sizes an entry declares are never trusted
// (an entry may declare 1,000 bytes and inflate to 50 MB).
class BoundedZipReader {
public:
    struct Entry {
        QString name;
        bool isDirectory = false;
        qint64 declaredSize = 0;
        // As stored in the archive; 0 when the archive does not say.
        qint64 compressedSize = 0;
    };

    // Throws std::runtime_error for bytes that are no ZIP archive, and when
    // the ZIP library (opened on the first archive) cannot be loaded.
    explicit BoundedZipReader(QByteArray archive);
    ~BoundedZipReader();
    BoundedZipReader(const BoundedZipReader &) = delete;
    BoundedZipReader &operator=(const BoundedZipReader &) = delete;

    const QList<Entry> &entries() const { return m_entries; }

    // The entry's bytes. Throws ZipLimitError(`limitMessage`) at the first
    // byte beyond its declared size or beyond `totalLimit` inflated bytes over
    // all reads of this reader; std::runtime_error when it cannot be inflated.
    QByteArray read(qsizetype index, qint64 totalLimit, const QString &limitMessage);
    qint64 inflatedSoFar() const { return m_inflated; }

private:
    QByteArray m_archive;
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    QList<Entry> m_entries;
    qint64 m_inflated = 0;
};

} // namespace velmira
