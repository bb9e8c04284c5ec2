/*
 * Reads ZIP archives through a caller-supplied read function and unpacks single entries into a
 * caller-supplied sink. The constructor finds the end record, follows the ZIP64 records when
 * present, and walks the central directory once, keeping only the offset of each header. Later
 * calls use that offset to read and parse the header again. Extraction takes sizes, method and CRC
 * from the central header, checks the local header against it, and streams the data in blocks.
 * Failed checks throw ZipReaderError through fail.
 */
#include "runtime/zip_archive_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vornel::runtime::internal {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// This size and those below count the fixed part of each record; comments, names and extra fields
// come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndMinimumSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagPatched = 1u << 5;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kFlagMaskedDirectory = 1u << 13;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

[[noreturn]] void fail(const char *message)
{
    throw ZipReaderError(message);
}

// Assembling values byte by byte makes the result independent of the host's byte order and of the
// alignment of p.
std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint64_t le64(const unsigned char *p)
{
    return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32);
}

// a + b <= limit without overflow.
bool fitsWithin(std::uint64_t a, std::uint64_t b, std::uint64_t limit)
{
    // Testing a first keeps limit - a from wrapping. With a = 10, b = 5 and limit = 12, only 2
    // remain, so the answer is false.
    return a <= limit && b <= limit - a;
}

} // namespace

// Holds what one read of a central header yields, so that extract has the name at hand for its
// comparison with the local header.
struct ZipArchiveReader::Header {
    ZipEntryStat stat;
    std::string name;
};

namespace {

// Parses one central-directory header from the bytes at p (at least
// kCentralHeaderSize available, and the whole variable part when available
// says so). Returns the header's total length.
std::size_t parseCentralHeader(const unsigned char *p, std::size_t available, ZipEntryStat &stat, std::string *name)
{
    if (available < kCentralHeaderSize || le32(p) != kCentralHeaderSignature)
        fail("central directory header signature missing");
    stat.versionMadeBy = le16(p + 4);
    stat.versionNeeded = le16(p + 6);
    stat.flags = le16(p + 8);
    stat.method = le16(p + 10);
    stat.crc32 = le32(p + 16);
    const std::uint32_t compressed32 = le32(p + 20);
    const std::uint32_t uncompressed32 = le32(p + 24);
    const std::size_t nameLength = le16(p + 28);
    const std::size_t extraLength = le16(p + 30);
    const std::size_t commentLength = le16(p + 32);
    const std::uint16_t diskStart16 = le16(p + 34);
    stat.internalAttributes = le16(p + 36);
    stat.externalAttributes = le32(p + 38);
    const std::uint32_t offset32 = le32(p + 42);
    const std::size_t total = kCentralHeaderSize + nameLength + extraLength + commentLength;
    // Must come before the name and extra field are touched, since their lengths come from the
    // archive itself.
    if (available < total)
        fail("central directory header overruns the directory");

    // Start from the 32-bit values; those holding all ones are placeholders that the ZIP64 extra
    // field replaces below.
    stat.compressedSize = compressed32;
    stat.uncompressedSize = uncompressed32;
    stat.localHeaderOffset = offset32;
    std::uint32_t diskStart = diskStart16;

    const bool needUncompressed = uncompressed32 == 0xFFFFFFFFu;
    const bool needCompressed = compressed32 == 0xFFFFFFFFu;
    const bool needOffset = offset32 == 0xFFFFFFFFu;
    const bool needDisk = diskStart16 == 0xFFFFu;
    bool sawZip64 = false;
    const unsigned char *extra = p + kCentralHeaderSize + nameLength;
    std::size_t remaining = extraLength;
    // Each block is a two-byte id, a two-byte size and that many bytes of data. Blocks with other
    // ids are stepped over, but their sizes must still add up to the extra field exactly.
    while (remaining > 0) {
        if (remaining < 4)
            fail("extra field is truncated");
        const std::uint16_t id = le16(extra);
        const std::size_t size = le16(extra + 2);
        if (size > remaining - 4)
            fail("extra field overruns its block");
        if (id == kZip64ExtraId) {
            if (sawZip64)
                fail("ZIP64 extra field repeated");
            sawZip64 = true;
            // The ZIP64 block carries values just for the saturated fields, in the fixed order
            // used below. If the uncompressed size and the offset are saturated, 16 bytes are
            // needed and the offset is at byte 8. A longer block is accepted and its rest ignored.
            const std::size_t needed = (needUncompressed ? 8 : 0) + (needCompressed ? 8 : 0) + (needOffset ? 8 : 0)
                + (needDisk ? 4 : 0);
            if (size < needed)
                fail("ZIP64 extra field is too short");
            const unsigned char *q = extra + 4;
            if (needUncompressed) {
                stat.uncompressedSize = le64(q);
                q += 8;
            }
            if (needCompressed) {
                stat.compressedSize = le64(q);
                q += 8;
            }
            if (needOffset) {
                stat.localHeaderOffset = le64(q);
                q += 8;
            }
            if (needDisk)
                diskStart = le32(q);
        }
        extra += 4 + size;
        remaining -= 4 + size;
    }
    if ((needUncompressed || needCompressed || needOffset || needDisk) && !sawZip64)
        fail("ZIP64 extra field missing");
    // Tested after the loop because a saturated disk number gets its real value from the ZIP64
    // block.
    if (diskStart != 0)
        fail("multi-disk archive");

    const std::string_view rawName(reinterpret_cast<const char *>(p + kCentralHeaderSize), nameLength);
    // Either sign is enough: a trailing slash in the name or the MS-DOS directory attribute.
    stat.isDirectory = (!rawName.empty() && rawName.back() == '/')
        || (stat.externalAttributes & kDosDirectoryAttribute) != 0;
    stat.isEncrypted = (stat.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0;
    // Methods 0 (stored) and 8 (deflate) are the ones extract can handle. The plain encryption
    // flag does not clear isSupported, which is why extract tests isEncrypted as well.
    stat.isSupported = (stat.flags & (kFlagPatched | kFlagStrongEncryption | kFlagMaskedDirectory)) == 0
        && (stat.method == 0 || stat.method == 8);
    // The constructor passes null here, as indexing has no use for the names.
    if (name)
        name->assign(rawName);
    return total;
}

} // namespace

// Continues a running checksum: pass 0 for the first piece and the previous result for each one
// after it.
std::uint32_t zipCrc32(std::uint32_t crc, const void *data, std::size_t size) noexcept
{
    const auto *p = static_cast<const Bytef *>(data);
    uLong value = crc;
    while (size > 0) {
        // zlib takes the length as uInt, which may be narrower than size_t, so large buffers go in
        // pieces of at most 1 GiB; 3 GiB takes three calls.
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        value = ::crc32(value, p, piece);
        p += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(value);
}

// Fills the whole buffer or throws. The range is checked before the read function is called, and a
// size of zero within the archive returns without calling it.
void ZipArchiveReader::readExactly(std::uint64_t offset, void *buffer, std::size_t size) const
{
    if (!fitsWithin(offset, size, m_archiveSize))
        fail("read beyond the archive");
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const std::size_t got = m_read(offset, out, size);
        // Short reads are continued, but zero counts as failure, or the loop would not end. A
        // count above the request would make size wrap in the subtraction below.
        if (got == 0 || got > size)
            fail("archive read failed");
        offset += got;
        out += got;
        size -= got;
    }
}

// Throws on the first inconsistency, so no reader exists for an archive that fails these checks.
// When the entry count exceeds kMaxIndexedEntries, the end records are checked but the directory
// headers are not.
ZipArchiveReader::ZipArchiveReader(ZipReadFunction read, std::uint64_t archiveSize)
    : m_read(std::move(read)), m_archiveSize(archiveSize)
{
    if (!m_read)
        fail("no archive read function");
    if (archiveSize < kEndSize)
        fail("archive is too short");

    // The end record is the last thing in the archive: search back over the
    // largest possible comment for a signature whose comment ends exactly at
    // the end of the archive.
    const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(archiveSize, kEndSize + kMaxCommentSize));
    const std::uint64_t tailStart = archiveSize - tailSize;
    std::vector<unsigned char> tail(tailSize);
    readExactly(tailStart, tail.data(), tailSize);
    std::size_t endPosition = std::numeric_limits<std::size_t>::max();
    // Starts at the last position where a whole end record fits and works back to 0. For a
    // 100-byte tail the first i tested is 78. Decrementing inside the condition lets the unsigned
    // index reach 0 without wrapping.
    for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) == tailSize) {
            endPosition = i;
            break;
        }
    }
    if (endPosition == std::numeric_limits<std::size_t>::max())
        fail("end of central directory not found");
    const unsigned char *end = &tail[endPosition];
    const std::uint64_t endOffset = tailStart + endPosition;
    const std::uint16_t disk16 = le16(end + 4);
    const std::uint16_t directoryDisk16 = le16(end + 6);
    const std::uint16_t entriesOnDisk16 = le16(end + 8);
    const std::uint16_t entries16 = le16(end + 10);
    const std::uint32_t directorySize32 = le32(end + 12);
    const std::uint32_t directoryOffset32 = le32(end + 16);

    std::uint64_t entries = entries16;
    std::uint64_t directorySize = directorySize32;
    std::uint64_t directoryOffset = directoryOffset32;
    std::uint64_t endRecordsStart = endOffset;

    // A field with all bits set means that the real value is in the ZIP64 end record, so a locator
    // is then required.
    const bool saturated = disk16 == 0xFFFF || directoryDisk16 == 0xFFFF || entriesOnDisk16 == 0xFFFF
        || entries16 == 0xFFFF || directorySize32 == 0xFFFFFFFFu || directoryOffset32 == 0xFFFFFFFFu;
    bool hasLocator = false;
    unsigned char locator[kZip64LocatorSize];
    // The locator sits directly before the end record. The test keeps the subtraction from going
    // below zero in a small archive. A locator found here is followed even if no field is
    // saturated.
    if (endOffset >= kZip64LocatorSize) {
        readExactly(endOffset - kZip64LocatorSize, locator, kZip64LocatorSize);
        hasLocator = le32(locator) == kZip64LocatorSignature;
    }
    if (saturated && !hasLocator)
        fail("ZIP64 end locator missing");
    if (hasLocator) {
        const std::uint32_t zip64Disk = le32(locator + 4);
        const std::uint64_t zip64Offset = le64(locator + 8);
        const std::uint32_t totalDisks = le32(locator + 16);
        if (zip64Disk != 0 || totalDisks > 1)
            fail("multi-disk archive");
        const std::uint64_t locatorOffset = endOffset - kZip64LocatorSize;
        // The record has to end no later than the locator begins, which also keeps the size
        // subtraction below from wrapping.
        if (!fitsWithin(zip64Offset, kZip64EndMinimumSize, locatorOffset))
            fail("ZIP64 end record outside the archive");
        unsigned char record[kZip64EndMinimumSize];
        readExactly(zip64Offset, record, sizeof record);
        if (le32(record) != kZip64EndSignature)
            fail("ZIP64 end record signature missing");
        // This size leaves out the signature and the size field itself, 12 bytes together. A
        // record at 1000 with its locator at 1056 must therefore say 44, the smallest value
        // accepted.
        const std::uint64_t recordSize = le64(record + 4);
        // The record, its locator and the end record are contiguous.
        if (recordSize < kZip64EndMinimumSize - 12 || locatorOffset - zip64Offset - 12 != recordSize)
            fail("ZIP64 end record size is inconsistent");
        const std::uint32_t disk = le32(record + 16);
        const std::uint32_t directoryDisk = le32(record + 20);
        const std::uint64_t entriesOnDisk = le64(record + 24);
        entries = le64(record + 32);
        directorySize = le64(record + 40);
        directoryOffset = le64(record + 48);
        if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entries)
            fail("multi-disk archive");
        // Each classic field is either saturated or says the same.
        if ((entries16 != 0xFFFF && entries16 != entries) || (entriesOnDisk16 != 0xFFFF && entriesOnDisk16 != entries)
            || (directorySize32 != 0xFFFFFFFFu && directorySize32 != directorySize)
            || (directoryOffset32 != 0xFFFFFFFFu && directoryOffset32 != directoryOffset)
            || (disk16 != 0xFFFF && disk16 != 0) || (directoryDisk16 != 0xFFFF && directoryDisk16 != 0))
            fail("ZIP64 end record disagrees with the end record");
        // The ZIP64 record now marks the upper limit for the directory, in place of the classic
        // end record.
        endRecordsStart = zip64Offset;
    } else if (disk16 != 0 || directoryDisk16 != 0 || entriesOnDisk16 != entries16) {
        fail("multi-disk archive");
    }

    if (!fitsWithin(directoryOffset, directorySize, endRecordsStart))
        fail("central directory outside the archive");
    // Every header takes at least 46 bytes, so a 1000-byte directory can hold 21 entries at most.
    // Dividing avoids the overflow that multiplying a 64-bit count could cause, and the test
    // bounds the reserve below.
    if (entries > directorySize / kCentralHeaderSize)
        fail("central directory is too small for its entries");
    m_centralDirectoryOffset = directoryOffset;
    m_centralDirectoryEnd = directoryOffset + directorySize;
    // Stored before the early return so that the count is known even without an index. In that
    // case m_headerOffsets stays empty and readHeader refuses every index.
    m_entryCount = entries;
    // Indexing costs memory in proportion to the count, which a hostile
    // archive chooses. No restage accepts this many entries, and the
    // inventory refuses the archive by its count before it asks for one.
    if (entries > kMaxIndexedEntries)
        return;

    // One sequential pass through the directory with a sliding window.
    m_headerOffsets.reserve(static_cast<std::size_t>(entries));
    std::vector<unsigned char> window;
    std::uint64_t windowStart = 0;
    std::uint64_t position = directoryOffset;
    // 46 fixed bytes plus name, extra field and comment at 65535 each make 196651 bytes.
    constexpr std::size_t kLargestHeader = kCentralHeaderSize + 3 * 0xFFFF;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t left = m_centralDirectoryEnd - position;
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kLargestHeader));
        // The length of the next header is not known yet, so the window must cover the largest
        // possible one, or all that is left of the directory. Otherwise it is refilled starting at
        // this header, which keeps each header in one piece.
        if (position < windowStart || position + wanted > windowStart + window.size()) {
            const std::size_t fill =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max<std::size_t>(kLargestHeader, 4 * kIoBlock)));
            window.resize(fill);
            readExactly(position, window.data(), fill);
            windowStart = position;
        }
        const unsigned char *p = window.data() + (position - windowStart);
        ZipEntryStat stat;
        // Passing wanted as the limit stops a header from running past the directory's end, so
        // position cannot overtake it and left cannot wrap.
        const std::size_t length = parseCentralHeader(p, wanted, stat, nullptr);
        // The local header and the compressed data lie before the directory.
        if (!fitsWithin(stat.localHeaderOffset, kLocalHeaderSize, m_centralDirectoryOffset)
            || !fitsWithin(stat.localHeaderOffset + kLocalHeaderSize, stat.compressedSize, m_centralDirectoryOffset))
            fail("entry data outside the archive");
        // Stored data is a plain copy, so both sizes must agree. Encrypted entries are exempt
        // because encryption can add bytes of its own.
        if (stat.method == 0 && !stat.isEncrypted && stat.compressedSize != stat.uncompressedSize)
            fail("stored entry sizes differ");
        m_headerOffsets.push_back(position);
        position += length;
    }
    // Catches surplus bytes after the last counted header.
    if (position != m_centralDirectoryEnd)
        fail("central directory size disagrees with its entries");
}

// Reads the fixed part first to learn the full length, then the whole header into one buffer, as
// parseCentralHeader expects. The index is filled in afterwards because the parser does not know
// it.
ZipArchiveReader::Header ZipArchiveReader::readHeader(std::uint32_t index) const
{
    if (index >= m_headerOffsets.size())
        fail("entry index out of range");
    const std::uint64_t offset = m_headerOffsets[index];
    unsigned char fixed[kCentralHeaderSize];
    readExactly(offset, fixed, sizeof fixed);
    const std::size_t total = kCentralHeaderSize + le16(fixed + 28) + le16(fixed + 30) + le16(fixed + 32);
    std::vector<unsigned char> bytes(total);
    readExactly(offset, bytes.data(), total);
    Header header;
    parseCentralHeader(bytes.data(), total, header.stat, &header.name);
    header.stat.index = index;
    return header;
}

// Reads the header from the archive on each call, as filename does, so callers that need the
// result repeatedly should keep it.
ZipEntryStat ZipArchiveReader::stat(std::uint32_t index) const
{
    return readHeader(index).stat;
}

std::string ZipArchiveReader::filename(std::uint32_t index) const
{
    return readHeader(index).name;
}

// The sink receives consecutive blocks with their offset in the unpacked entry. Total length and
// CRC can be judged only after the last block, so the output must not be relied on until this
// method returns without throwing.
void ZipArchiveReader::extract(std::uint32_t index, const ZipWriteFunction &sink) const
{
    const Header header = readHeader(index);
    const ZipEntryStat &stat = header.stat;
    if (!stat.isSupported || stat.isEncrypted)
        fail("entry is encrypted or uses an unsupported method");
    if (!sink)
        fail("no extraction sink");

    unsigned char local[kLocalHeaderSize];
    readExactly(stat.localHeaderOffset, local, sizeof local);
    if (le32(local) != kLocalHeaderSignature)
        fail("local header signature missing");
    if (le16(local + 8) != stat.method)
        fail("local header method differs from the central directory");
    const std::size_t localNameLength = le16(local + 26);
    const std::size_t localExtraLength = le16(local + 28);
    // A local name that differs from the central one is how some archives
    // show one file to one tool and another to the next.
    if (localNameLength != header.name.size())
        fail("local header name differs from the central directory");
    std::string localName(localNameLength, '\0');
    readExactly(stat.localHeaderOffset + kLocalHeaderSize, localName.data(), localNameLength);
    if (localName != header.name)
        fail("local header name differs from the central directory");
    // Uses the local extra length, which may differ from the central one. A header at 100 with an
    // 8-byte name and 20 extra bytes puts the data at 158.
    const std::uint64_t dataStart = stat.localHeaderOffset + kLocalHeaderSize + localNameLength + localExtraLength;
    if (!fitsWithin(dataStart, stat.compressedSize, m_centralDirectoryOffset))
        fail("entry data overlaps the central directory");

    std::vector<unsigned char> input(kIoBlock);
    std::uint64_t written = 0;
    std::uint32_t crc = 0;
    const auto deliver = [&](const unsigned char *data, std::size_t size) {
        // Checked before the sink is called, so it is not handed bytes beyond the declared size.
        // It also keeps written at or below that size, so the subtraction cannot wrap.
        if (size > stat.uncompressedSize - written)
            fail("entry is longer than declared");
        crc = zipCrc32(crc, data, size);
        // Any count other than the full block ends the extraction; a partial write is not resumed.
        if (sink(written, data, size) != size)
            fail("extraction sink refused the data");
        written += size;
    };

    // An empty stored entry skips the loop: the sink is not called, and the CRC stays 0 for the
    // final check.
    if (stat.method == 0) {
        std::uint64_t position = dataStart;
        std::uint64_t left = stat.compressedSize;
        while (left > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kIoBlock));
            readExactly(position, input.data(), piece);
            deliver(input.data(), piece);
            position += piece;
            left -= piece;
        }
    } else {
        z_stream stream{};
        // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            fail("inflate initialisation failed");
        // Releases zlib's state on every way out, including exceptions from reading, from the sink
        // or from fail. It is set up only once initialisation has succeeded.
        struct InflateEnd {
            z_stream *stream;
            ~InflateEnd() { inflateEnd(stream); }
        } ender{&stream};
        std::vector<unsigned char> output(kIoBlock);
        std::uint64_t position = dataStart;
        std::uint64_t left = stat.compressedSize;
        for (;;) {
            // Refills only when zlib has used up the block, because the read overwrites the same
            // buffer that next_in points into.
            if (stream.avail_in == 0 && left > 0) {
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kIoBlock));
                readExactly(position, input.data(), piece);
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(piece);
                position += piece;
                left -= piece;
            }
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR means no progress was possible in this call, which is not corruption in
            // itself. It can occur when the previous call used the last input and exactly filled
            // the output.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                fail("deflate data is corrupt");
            // Output is delivered before the status is acted on, since the call that ends the
            // stream can also produce the last bytes.
            const std::size_t produced = output.size() - stream.avail_out;
            if (produced > 0)
                deliver(output.data(), produced);
            if (status == Z_STREAM_END)
                break;
            // No progress, no input waiting and nothing left to read: the stream needs bytes that
            // the entry does not have. Without this exit the loop would run forever.
            if (status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0)
                fail("deflate data is truncated");
        }
        // The stream must use up exactly the compressed size; bytes after its end are refused.
        if (stream.avail_in != 0 || left != 0)
            fail("deflate data ends before its compressed size");
    }
    // An excess was already refused in deliver, so a difference here means that too little came
    // out. This and the CRC check cover both methods.
    if (written != stat.uncompressedSize)
        fail("entry is shorter than declared");
    if (crc != stat.crc32)
        fail("entry CRC-32 mismatch");
}

} // namespace vornel::runtime::internal
