// Hostile archives through the container reader, the inventory check and the
// extraction of every entry the inventory accepts. Extraction must stay
// sequential and never deliver more than the size the inventory accepted.

#include "runtime/archive_restage_error.h"
#include "runtime/zip_inventory.h"
#include "tests/support/zip_writer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace vornel::runtime::internal;

namespace {

// From an empty corpus, raw bytes rarely form a central directory in a short
// run. Inputs that start with 0xFF therefore describe entries instead, and a
// correct writer turns them into an archive whose fields the rest of the
// input steers: names, flags, methods, attributes, declared sizes and CRCs.
std::string synthesize(const std::uint8_t *data, std::size_t size)
{
    std::size_t at = 1;
    const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    vornel::test::ZipWriter writer;
    while (at < size) {
        vornel::test::ZipEntrySpec spec;
        const std::uint8_t shape = next();
        const std::size_t nameLength = next() % 24;
        for (std::size_t i = 0; i < nameLength; ++i)
            spec.name.push_back(char(next()));
        const std::size_t dataLength = next() % 64;
        for (std::size_t i = 0; i < dataLength; ++i)
            spec.data.push_back(char(next()));
        spec.method = (shape & 1) ? 8 : (shape & 0x80) ? next() : 0;
        spec.flags = (shape & 2) ? std::uint16_t(next() | (next() << 8)) : 0;
        spec.externalAttributes = (shape & 4) ? std::uint32_t(next()) << 24 | std::uint32_t(next()) << 16 | next() : 0;
        spec.zip64 = (shape & 8) != 0;
        if (shape & 16)
            spec.declaredUncompressedSize = std::uint64_t(next()) << (next() % 40);
        if (shape & 32)
            spec.declaredCrc = next();
        if (shape & 64)
            spec.localName = spec.name + "x";
        writer.add(spec);
    }
    writer.finish(vornel::test::ZipEndSpec{.zip64 = (size > 1 && (data[size - 1] & 1))});
    return writer.bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t inputSize)
{
    std::string synthesized;
    const std::uint8_t *data = input;
    std::size_t size = inputSize;
    if (inputSize > 0 && input[0] == 0xFF) {
        synthesized = synthesize(input, inputSize);
        data = reinterpret_cast<const std::uint8_t *>(synthesized.data());
        size = synthesized.size();
    }
    const ZipReadFunction read = vornel::test::readerOver(std::string_view(reinterpret_cast<const char *>(data), size));
    try {
        const ZipArchiveReader reader(read, size);
        // Small limits keep a single run fast; the rules are the same.
        const ArchiveRestageLimits limits{1000, 1 << 22, 1 << 20, 1 << 20, 1 << 20, 16, 1000};
        ZipDirectoryMap directories;
        const auto inventory = validateZipInventory(reader, limits, directories);
        for (const ZipInventoryEntry &entry : inventory) {
            if (entry.isDirectory)
                continue;
            std::uint64_t written = 0;
            try {
                reader.extract(entry.fileIndex, [&](std::uint64_t offset, const void *, std::size_t count) {
                    if (offset != written || count > entry.uncompressedSize - written)
                        std::abort();
                    written += count;
                    return count;
                });
                if (written != entry.uncompressedSize)
                    std::abort();
            } catch (const ZipReaderError &) {
            }
        }
    } catch (const ZipReaderError &) {
    } catch (const WindowsArchiveRestageError &) {
    }
    return 0;
}
