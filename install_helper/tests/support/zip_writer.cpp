/*
 * Builds ZIP archives byte by byte, in memory or in a file, along with the raw deflate, checksum
 * and test data they need. An entry's local header and data go out at once, and a Central record
 * is kept; finish turns those records into the directory and end records, so it comes after the
 * last entry. m_offset ties this together: it counts the bytes written, supplies the offsets the
 * directory stores, and tells patch where to return after rewriting a header. Overrides in the
 * specs change what the headers claim, while the data written stays as it is.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vornel::test {

namespace {

// Keeps the low 16 bits, lowest byte first, as ZIP stores its numbers. The wider writers build on
// this one, so put32 of 0x04034b50 gives the bytes 50 4B 03 04.
void put16(std::string &out, std::uint32_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

void put32(std::string &out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void put64(std::string &out, std::uint64_t v)
{
    put32(out, std::uint32_t(v));
    put32(out, std::uint32_t(v >> 32));
}

// In a classic 32-bit field 0xFFFFFFFF means that the value is in the ZIP64 extra field. A value
// of exactly 0xFFFFFFFF therefore needs ZIP64 too, hence >= and not >.
std::uint32_t saturate32(std::uint64_t v, bool zip64)
{
    return (zip64 || v >= 0xFFFFFFFFull) ? 0xFFFFFFFFu : std::uint32_t(v);
}

// Sizes and CRC come in as arguments, with the overrides already applied by the caller. localName
// and localMethod are applied here alone, so they make the local header disagree with the central
// directory. Without ZIP64 the result is 30 bytes plus the name.
std::string localHeader(const ZipEntrySpec &spec, std::uint32_t crc, std::uint64_t compressed, std::uint64_t uncompressed)
{
    const std::string &name = spec.localName ? *spec.localName : spec.name;
    const bool zip64 = spec.zip64 || compressed >= 0xFFFFFFFFull || uncompressed >= 0xFFFFFFFFull;
    std::string out;
    put32(out, 0x04034b50);
    // Version needed to extract: 4.5 for ZIP64, 2.0 otherwise.
    put16(out, zip64 ? 45 : 20);
    put16(out, spec.flags);
    put16(out, spec.localMethod ? *spec.localMethod : spec.method);
    put16(out, 0);      // time
    // Time and date are constants, so equal input gives equal bytes on every run.
    put16(out, 0x5A21); // date
    put32(out, crc);
    put32(out, saturate32(compressed, zip64));
    put32(out, saturate32(uncompressed, zip64));
    put16(out, std::uint32_t(name.size()));
    // Extra field length: a 2-byte id, a 2-byte length and two 8-byte sizes make 20.
    put16(out, zip64 ? 20 : 0);
    out += name;
    if (zip64) {
        put16(out, 1);
        put16(out, 16);
        // The ZIP64 field puts the uncompressed size first, the reverse of the classic fields
        // above.
        put64(out, uncompressed);
        put64(out, compressed);
    }
    return out;
}

} // namespace

std::uint32_t crc32Of(std::string_view data)
{
    return std::uint32_t(::crc32(0, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size())));
}

std::string deflateRaw(std::string_view data, int level)
{
    z_stream stream{};
    // Negative window bits make zlib leave out its own header and trailer, since ZIP stores the
    // bare deflate stream.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound needs the initialised stream. A buffer of that size lets the single Z_FINISH
    // call below complete, so no output loop is needed.
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // Frees zlib's state before the status check, so the throw does not leak it. total_out lives
    // in the local struct and can still be read afterwards.
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    return out;
}

// Each byte depends on the seed and its absolute position alone, so a range gives the same bytes
// however it is split into calls.
void fillPattern(std::uint64_t seed, std::uint64_t offset, char *buffer, std::size_t size)
{
    // Runs of words from a small vocabulary chosen by a cheap generator, so
    // that deflate finds matches but not trivially long ones.
    static const char *const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "theta "};
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t position = offset + i;
        // Seven neighbouring positions share one x and so one word. If positions 14 to 20 draw
        // "beta " (length 5), the indexes 4, 0, 1, 2, 3, 4, 0 give " beta b".
        std::uint64_t x = (position / 7) * 0x9E3779B97F4A7C15ull + seed;
        x ^= x >> 29;
        const char *word = kWords[(x >> 7) & 7];
        std::size_t length = 0;
        while (word[length])
            ++length;
        // About one block in 64 becomes seven copies of a single byte taken from x, which breaks
        // up the words.
        buffer[i] = (x & 0x3F) == 0 ? char(x >> 11) : word[position % length];
    }
}

ZipWriter::ZipWriter() = default;

ZipWriter::ZipWriter(std::FILE *file) : m_file(file) {}

void ZipWriter::write(std::string_view bytes)
{
    if (m_file) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size())
            throw std::runtime_error("ZIP fixture write failed");
    } else {
        m_memory.append(bytes);
    }
    // Advanced after the write has succeeded. Later header offsets and patch's return seek both
    // rely on this count.
    m_offset += bytes.size();
}

// Overwrites bytes already written, with the same number of bytes, and leaves m_offset alone.
// Offsets count from the start of the file, so the writer has to begin at position 0 of a seekable
// file.
void ZipWriter::patch(std::uint64_t offset, std::string_view bytes)
{
    if (!m_file) {
        m_memory.replace(std::size_t(offset), bytes.size(), bytes);
        return;
    }
#ifdef _WIN32
    const auto seek = [&](std::uint64_t to) { return _fseeki64(m_file, static_cast<__int64>(to), SEEK_SET); };
#else
    const auto seek = [&](std::uint64_t to) { return fseeko(m_file, static_cast<off_t>(to), SEEK_SET); };
#endif
    // The last seek goes back to the end of the archive; without it the next write would land just
    // after the patched header.
    if (seek(offset) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size() || seek(m_offset) != 0)
        throw std::runtime_error("ZIP fixture patch failed");
}

void ZipWriter::add(const ZipEntrySpec &spec)
{
    Central central;
    central.spec = spec;
    central.localOffset = m_offset;
    // rawCompressed wins over the method. Without it, method 8 is deflated and other methods store
    // the data unchanged.
    std::string compressed = spec.rawCompressed ? *spec.rawCompressed
        : spec.method == 8                      ? deflateRaw(spec.data)
                                                : spec.data;
    // The CRC covers spec.data even when rawCompressed replaces the bytes written. Declared values
    // reach both the local header and the directory.
    central.crc = spec.declaredCrc ? *spec.declaredCrc : crc32Of(spec.data);
    central.compressedSize = spec.declaredCompressedSize ? *spec.declaredCompressedSize : compressed.size();
    central.uncompressedSize = spec.declaredUncompressedSize ? *spec.declaredUncompressedSize : spec.data.size();
    write(localHeader(spec, central.crc, central.compressedSize, central.uncompressedSize));
    write(compressed);
    m_central.push_back(std::move(central));
}

void ZipWriter::addGenerated(const std::string &name, std::uint16_t method, std::uint64_t size,
                             const std::function<void(std::uint64_t, char *, std::size_t)> &fill, bool zip64)
{
    Central central;
    central.spec.name = name;
    central.spec.method = method;
    // Settled before anything is written, because ZIP64 makes the local header 20 bytes longer and
    // patch cannot change a length. With a 5-byte name the header is 35 bytes, or 55.
    central.spec.zip64 = zip64 || size >= 0xFFFFFFFFull;
    central.localOffset = m_offset;
    central.uncompressedSize = size;
    // CRC and compressed size are unknown until the data has passed through, so zeros hold their
    // place until the patch below.
    const std::string placeholder = localHeader(central.spec, 0, 0, 0);
    write(placeholder);

    constexpr std::size_t kPiece = 1 << 20;
    std::string input(kPiece, '\0');
    std::string output(kPiece + 1024, '\0');
    z_stream stream{};
    if (method == 8 && deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::uint32_t crc = 0;
    std::uint64_t done = 0;
    std::uint64_t compressed = 0;
    for (;;) {
        // With size 0 the first piece is empty and the loop still runs once, so deflate can write
        // its end marker. A size of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB.
        const std::size_t piece = std::size_t(std::min<std::uint64_t>(kPiece, size - done));
        if (piece > 0) {
            fill(done, input.data(), piece);
            crc = std::uint32_t(::crc32(crc, reinterpret_cast<const Bytef *>(input.data()), uInt(piece)));
        }
        done += piece;
        if (method != 8) {
            write(std::string_view(input.data(), piece));
            compressed += piece;
            if (done == size)
                break;
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = uInt(piece);
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        int status;
        // A full output buffer may mean that zlib holds more, so it is drained until space is left
        // over. By then the input is used up and can be overwritten; the last piece goes on until
        // Z_STREAM_END.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(output.data());
            stream.avail_out = uInt(output.size());
            status = deflate(&stream, flush);
            const std::size_t produced = output.size() - stream.avail_out;
            write(std::string_view(output.data(), produced));
            compressed += produced;
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (done == size)
            break;
    }
    if (method == 8)
        deflateEnd(&stream);
    central.crc = crc;
    central.compressedSize = compressed;
    patch(central.localOffset, localHeader(central.spec, crc, compressed, size));
    m_central.push_back(std::move(central));
}

void ZipWriter::finish(const ZipEndSpec &end)
{
    const std::uint64_t directoryOffset = m_offset;
    for (const Central &c : m_central) {
        const ZipEntrySpec &spec = c.spec;
        // The offset counts here but not in the local header, so a small entry beyond 4 GiB gets
        // ZIP64 in the directory alone.
        const bool zip64 = spec.zip64 || c.compressedSize >= 0xFFFFFFFFull || c.uncompressedSize >= 0xFFFFFFFFull
            || c.localOffset >= 0xFFFFFFFFull;
        std::string extra;
        if (zip64) {
            put16(extra, 1);
            // Three 8-byte values make 24. All three are needed, because saturate32 with zip64 set
            // fills all three classic fields with the marker, even for small values.
            put16(extra, 24);
            put64(extra, c.uncompressedSize);
            put64(extra, c.compressedSize);
            put64(extra, c.localOffset);
        }
        extra += spec.extraCentral;
        std::string out;
        put32(out, 0x02014b50);
        put16(out, spec.versionMadeBy);
        put16(out, zip64 ? 45 : 20);
        put16(out, spec.flags);
        put16(out, spec.method);
        put16(out, 0);
        put16(out, 0x5A21);
        put32(out, c.crc);
        put32(out, saturate32(c.compressedSize, zip64));
        put32(out, saturate32(c.uncompressedSize, zip64));
        put16(out, std::uint32_t(spec.name.size()));
        put16(out, std::uint32_t(extra.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, spec.externalAttributes);
        put32(out, saturate32(c.localOffset, zip64));
        out += spec.name;
        out += extra;
        write(out);
    }
    const std::uint64_t directorySize = m_offset - directoryOffset;
    const std::uint64_t count = m_central.size();
    // ZIP64 end records are written when the caller asks for them, not because of the archive's
    // size or entry count.
    if (end.zip64) {
        const std::uint64_t recordOffset = m_offset;
        std::string record;
        put32(record, 0x06064b50);
        // The record's length without its signature and this field: 56 - 12 = 44.
        put64(record, 44);
        put16(record, 45);
        put16(record, 45);
        put32(record, end.diskNumber);
        put32(record, end.directoryDisk);
        put64(record, end.entriesOnDisk ? *end.entriesOnDisk : count);
        put64(record, count);
        put64(record, directorySize);
        put64(record, directoryOffset);
        // The locator follows the record directly. It gives the record's offset, taken before the
        // write, so a reader coming from the end of the archive can find it.
        put32(record, 0x07064b50);
        put32(record, 0);
        put64(record, recordOffset);
        put32(record, 1);
        write(record);
    }
    std::string out;
    put32(out, 0x06054b50);
    put16(out, end.zip64 ? 0xFFFF : end.diskNumber);
    put16(out, end.zip64 ? 0xFFFF : end.directoryDisk);
    put16(out, end.zip64 ? 0xFFFF : (end.entriesOnDisk ? *end.entriesOnDisk : std::uint32_t(count)));
    put16(out, end.zip64 ? 0xFFFF : std::uint32_t(count));
    put32(out, end.zip64 ? 0xFFFFFFFFu : std::uint32_t(directorySize));
    put32(out, end.zip64 ? 0xFFFFFFFFu : std::uint32_t(directoryOffset));
    put16(out, std::uint32_t(end.comment.size()));
    out += end.comment;
    write(out);
}

std::function<std::size_t(std::uint64_t, void *, std::size_t)> readerOver(std::string_view bytes)
{
    return [bytes](std::uint64_t offset, void *buffer, std::size_t size) -> std::size_t {
        // Checked first, because the unsigned subtraction below would wrap. With 10 bytes held, a
        // read of 5 at offset 8 returns 2.
        if (offset >= bytes.size())
            return 0;
        const std::size_t n = std::min<std::size_t>(size, bytes.size() - std::size_t(offset));
        std::memcpy(buffer, bytes.data() + offset, n);
        return n;
    };
}

} // namespace vornel::test
