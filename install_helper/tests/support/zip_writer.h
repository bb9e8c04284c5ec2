#pragma once

// A ZIP writer for tests and benchmarks that can also write what a correct
// writer never would: overridden sizes, CRCs, flags, names and end records.
// It is not the helper's code and never read by it; it makes the archives the
// reader and the restage are tested against.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::test {

struct ZipEntrySpec {
    std::string name;
    std::string data;             // uncompressed content
    std::uint16_t method = 0;     // 0 stored, 8 deflated; others write data as is
    std::uint16_t flags = 0;
    std::uint16_t versionMadeBy = 0x031E; // Unix, 3.0
    std::uint32_t externalAttributes = 0;
    bool zip64 = false;           // sizes and offset through the ZIP64 extra field
    std::optional<std::uint64_t> declaredUncompressedSize;
    std::optional<std::uint64_t> declaredCompressedSize;
    std::optional<std::uint32_t> declaredCrc;
    std::optional<std::string> localName;
    std::optional<std::uint16_t> localMethod;
    std::string extraCentral;     // appended raw to the central extra field
    std::optional<std::string> rawCompressed; // written in place of the compressed data
};

struct ZipEndSpec {
    bool zip64 = false;           // ZIP64 end record and locator, saturated classic fields
    std::uint16_t diskNumber = 0;
    std::uint16_t directoryDisk = 0;
    std::optional<std::uint16_t> entriesOnDisk;
    std::string comment;
};

class ZipWriter {
public:
    // Writes to a memory buffer.
    ZipWriter();
    // Writes to a file opened for writing (binary); the file is not closed.
    explicit ZipWriter(std::FILE *file);

    void add(const ZipEntrySpec &spec);
    // A large entry produced piece by piece: fill(offset, buffer, size) writes
    // the uncompressed bytes at offset. Deflated at level 1.
    void addGenerated(const std::string &name, std::uint16_t method, std::uint64_t size,
                      const std::function<void(std::uint64_t, char *, std::size_t)> &fill, bool zip64 = false);
    void finish(const ZipEndSpec &end = {});

    const std::string &bytes() const { return m_memory; }
    std::uint64_t size() const { return m_offset; }

private:
    struct Central {
        ZipEntrySpec spec;
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint64_t localOffset = 0;
    };
    void write(std::string_view bytes);
    void patch(std::uint64_t offset, std::string_view bytes);

    std::FILE *m_file = nullptr;
    std::string m_memory;
    std::uint64_t m_offset = 0;
    std::vector<Central> m_central;
};

// Reads an archive held in memory, as the reader's read callback; `bytes`
// must outlive the callback. Reads past the end give no bytes.
std::function<std::size_t(std::uint64_t offset, void *buffer, std::size_t size)> readerOver(std::string_view bytes);

std::string deflateRaw(std::string_view data, int level = 6);
std::uint32_t crc32Of(std::string_view data);

// A deterministic, moderately compressible byte pattern (about 3:1 with
// deflate), the same for every run.
void fillPattern(std::uint64_t seed, std::uint64_t offset, char *buffer, std::size_t size);

} // namespace vornel::test
