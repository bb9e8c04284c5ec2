#pragma once

// The helper's own strict ZIP container reader, over a random-access read
// function so that it reads the protected copy through its handle. It reads
// the end-of-central-directory record (and its ZIP64 form), indexes the
// central directory once, and extracts stored and deflated entries through
// zlib's raw inflate into a sequential sink. It writes no byte beyond an
// entry's declared uncompressed size, and an entry whose CRC-32, compressed
// length or uncompressed length disagrees with the central directory fails.
// It decides nothing about names, kinds or limits: that is the inventory's job.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel::runtime::internal {

// A structural fault of the container. The message is for diagnosis only;
// the restage reports its own texts.
class ZipReaderError : public std::runtime_error {
public:
    explicit ZipReaderError(const std::string &message) : std::runtime_error(message) {}
};

// Reads up to size bytes at offset into buffer; returns the count read, 0 on
// failure.
using ZipReadFunction = std::function<std::size_t(std::uint64_t offset, void *buffer, std::size_t size)>;
// Receives the next size bytes of an entry at offset (always the count
// written so far); returns size to accept them, anything else to stop.
using ZipWriteFunction = std::function<std::size_t(std::uint64_t offset, const void *data, std::size_t size)>;

struct ZipEntryStat {
    std::uint32_t index = 0;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    // A name ending in "/" or the DOS directory attribute (0x10).
    bool isDirectory = false;
    // Traditional (bit 0) or strong (bit 6) encryption.
    bool isEncrypted = false;
    // Stored or deflated, and none of the patch, strong-encryption or masked
    // central-directory flags.
    bool isSupported = false;
};

class ZipArchiveReader {
public:
    // The reader indexes at most this many entries. Of an archive that
    // declares more it checks only the end records and reports the count, so
    // that the inventory refuses it by that count; its entries cannot be read.
    static constexpr std::uint64_t kMaxIndexedEntries = 1u << 20;
    static constexpr std::size_t kIoBlock = 65536;

    // Reads and checks the end records and (up to kMaxIndexedEntries) every
    // central-directory header.
    // Throws ZipReaderError: no end record, a multi-disk archive, a central
    // directory outside the archive or overlapping its end records,
    // inconsistent ZIP64 values, malformed extra fields, an entry whose data
    // cannot lie inside the archive, or a stored entry whose two sizes differ.
    ZipArchiveReader(ZipReadFunction read, std::uint64_t archiveSize);

    std::uint64_t entryCount() const noexcept { return m_entryCount; }
    ZipEntryStat stat(std::uint32_t index) const;
    // The raw name bytes of the central directory.
    std::string filename(std::uint32_t index) const;
    // Streams the entry's uncompressed bytes into sink, in order, in pieces of
    // at most kIoBlock bytes. Throws ZipReaderError on any mismatch or when the
    // sink refuses; by then the bytes before the fault may have been written.
    void extract(std::uint32_t index, const ZipWriteFunction &sink) const;

    std::uint64_t centralDirectoryOffset() const noexcept { return m_centralDirectoryOffset; }

private:
    struct Header;
    Header readHeader(std::uint32_t index) const;
    void readExactly(std::uint64_t offset, void *buffer, std::size_t size) const;

    ZipReadFunction m_read;
    std::uint64_t m_archiveSize = 0;
    std::uint64_t m_centralDirectoryOffset = 0;
    std::uint64_t m_centralDirectoryEnd = 0;
    std::uint64_t m_entryCount = 0;
    std::vector<std::uint64_t> m_headerOffsets;
};

// CRC-32 (ISO-HDLC, as ZIP uses it) of a block, continuing from crc.
std::uint32_t zipCrc32(std::uint32_t crc, const void *data, std::size_t size) noexcept;

} // namespace vornel::runtime::internal
