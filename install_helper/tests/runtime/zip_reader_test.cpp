// The strict ZIP container reader over archives written by the test writer,
// including ones no correct writer would produce.

#include "runtime/zip_archive_reader.h"
#include "tests/support/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace vornel::runtime::internal;
using vornel::test::ZipEndSpec;
using vornel::test::ZipEntrySpec;
using vornel::test::readerOver;
using vornel::test::ZipWriter;

namespace {

std::string archive(const std::vector<ZipEntrySpec> &entries, const ZipEndSpec &end = {})
{
    ZipWriter writer;
    for (const auto &e : entries)
        writer.add(e);
    writer.finish(end);
    return writer.bytes();
}

struct Extracted {
    std::string bytes;
    bool ok = false;
    std::string error;
};

Extracted extract(const ZipArchiveReader &reader, std::uint32_t index)
{
    Extracted out;
    try {
        reader.extract(index, [&](std::uint64_t offset, const void *data, std::size_t size) -> std::size_t {
            EXPECT_EQ(offset, out.bytes.size()) << "writes are sequential";
            out.bytes.append(static_cast<const char *>(data), size);
            return size;
        });
        out.ok = true;
    } catch (const ZipReaderError &error) {
        out.error = error.what();
    }
    return out;
}

std::string largeText()
{
    std::string text(300000, '\0');
    vornel::test::fillPattern(7, 0, text.data(), text.size());
    return text;
}

} // namespace

TEST(ZipReader, ReadsStoredDeflatedAndZip64Entries)
{
    const std::string big = largeText();
    for (const bool zip64End : {false, true}) {
        const std::string bytes = archive(
            {
                {.name = "dir/", .externalAttributes = 0x41ED0010},
                {.name = "dir/stored.txt", .data = "hello"},
                {.name = "dir/deflated.bin", .data = big, .method = 8},
                {.name = "zip64.bin", .data = big, .method = 8, .zip64 = true},
                {.name = "empty", .data = ""},
            },
            {.zip64 = zip64End, .comment = "PK\x05\x06 looks like an end record"});
        const ZipArchiveReader reader(readerOver(bytes), bytes.size());
        ASSERT_EQ(reader.entryCount(), 5u);
        EXPECT_TRUE(reader.stat(0).isDirectory);
        EXPECT_EQ(reader.filename(2), "dir/deflated.bin");
        const ZipEntrySpec expected[] = {{}, {.data = "hello"}, {.data = big}, {.data = big}, {.data = ""}};
        for (std::uint32_t i = 0; i < 5; ++i) {
            const ZipEntryStat stat = reader.stat(i);
            EXPECT_EQ(stat.index, i);
            EXPECT_TRUE(stat.isSupported);
            EXPECT_FALSE(stat.isEncrypted);
            EXPECT_EQ(stat.uncompressedSize, expected[i].data.size());
            const Extracted out = extract(reader, i);
            EXPECT_TRUE(out.ok) << i << ": " << out.error;
            EXPECT_EQ(out.bytes, expected[i].data) << i;
        }
        EXPECT_EQ(reader.stat(3).compressedSize, reader.stat(2).compressedSize);
    }
}

TEST(ZipReader, Zip64EntriesOfFourGibibytesNeedNoDataToBeIndexed)
{
    // Two entries that declare exactly 4 GiB through the ZIP64 extra field,
    // with a few bytes of (invalid) deflate data behind them.
    const std::uint64_t fourGiB = 4294967296ull;
    const std::string bytes = archive({
        {.name = "a.bin", .method = 8, .zip64 = true, .declaredUncompressedSize = fourGiB, .rawCompressed = "xyz"},
        {.name = "b.bin", .method = 8, .zip64 = true, .declaredUncompressedSize = fourGiB, .rawCompressed = "xyz"},
    }, {.zip64 = true});
    const ZipArchiveReader reader(readerOver(bytes), bytes.size());
    EXPECT_EQ(reader.stat(0).uncompressedSize, fourGiB);
    EXPECT_EQ(reader.stat(1).compressedSize, 3u);
    std::uint64_t delivered = 0;
    EXPECT_THROW(reader.extract(0, [&](std::uint64_t, const void *, std::size_t size) {
        delivered += size;
        return size;
    }), ZipReaderError);
    EXPECT_LT(delivered, 65536u * 4);
}

TEST(ZipReader, StatReportsEncryptionAndUnsupportedMethods)
{
    const std::string bytes = archive({
        {.name = "enc", .data = "x", .method = 8, .flags = 1},
        {.name = "strong", .data = "x", .method = 8, .flags = 0x41},
        {.name = "lzma", .data = "x", .method = 14},
        {.name = "patched", .data = "x", .method = 8, .flags = 0x20},
        {.name = "dosdir", .externalAttributes = 0x10},
    });
    const ZipArchiveReader reader(readerOver(bytes), bytes.size());
    EXPECT_TRUE(reader.stat(0).isEncrypted);
    EXPECT_TRUE(reader.stat(0).isSupported);
    EXPECT_TRUE(reader.stat(1).isEncrypted);
    EXPECT_FALSE(reader.stat(1).isSupported);
    EXPECT_FALSE(reader.stat(2).isSupported);
    EXPECT_FALSE(reader.stat(3).isSupported);
    EXPECT_TRUE(reader.stat(4).isDirectory);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_FALSE(extract(reader, i).ok) << i;
}

TEST(ZipReader, RefusesMalformedContainers)
{
    const std::string good = archive({{.name = "a", .data = "abc"}});
    const std::size_t endOffset = good.size() - 22;
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string s = good;
        s.replace(offset, bytes.size(), bytes);
        return s;
    };
    const std::size_t centralOffset = 30 + 1 + 3;
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"too short", good.substr(0, 21)},
        {"no end record", good.substr(0, good.size() - 1)},
        {"trailing bytes after the end record", good + "x"},
        {"disk number", patched(endOffset + 4, std::string("\x01\x00", 2))},
        {"directory disk", patched(endOffset + 6, std::string("\x01\x00", 2))},
        {"entries on disk differ", archive({{.name = "a", .data = "abc"}}, {.entriesOnDisk = 2})},
        {"directory beyond the end record", patched(endOffset + 12, std::string("\xff\x00\x00\x00", 4))},
        {"more entries than the directory holds", patched(endOffset + 8, std::string("\x02\x00\x02\x00", 4))},
        {"directory header signature", patched(centralOffset, "PK\x01\x03")},
        {"entry disk start", patched(centralOffset + 34, std::string("\x01\x00", 2))},
        {"local header past the directory", patched(centralOffset + 42, std::string("\x40\x00\x00\x00", 4))},
        {"stored sizes differ", archive({{.name = "a", .data = "abc", .declaredUncompressedSize = 4}})},
        {"saturated size without ZIP64 extra", patched(centralOffset + 24, "\xff\xff\xff\xff")},
        {"truncated extra field", archive({{.name = "a", .data = "abc", .extraCentral = std::string("\x09\x00\x05", 3)}})},
        {"extra field overruns", archive({{.name = "a", .data = "abc", .extraCentral = std::string("\x09\x00\x05\x00xx", 6)}})},
        {"repeated ZIP64 extra",
         archive({{.name = "a", .data = "abc", .zip64 = true,
                   .extraCentral = std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0')}})},
        {"ZIP64 end record disk", archive({{.name = "a", .data = "abc"}}, {.zip64 = true, .diskNumber = 1})},
        {"saturated end record without locator",
         patched(endOffset + 10, std::string("\xff\xff", 2))},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(ZipArchiveReader(readerOver(c.bytes), c.bytes.size()), ZipReaderError) << c.what;
    }
    // An archive with no entries is a valid container; the inventory refuses it.
    const std::string empty = archive({});
    EXPECT_EQ(ZipArchiveReader(readerOver(empty), empty.size()).entryCount(), 0u);
}

TEST(ZipReader, ExtractionNeverPassesTheDeclaredSizeAndChecksEverything)
{
    const std::string text = largeText();
    const std::string deflated = vornel::test::deflateRaw(text);
    const struct {
        const char *what;
        ZipEntrySpec spec;
    } cases[] = {
        {"CRC mismatch", {.name = "f", .data = text, .method = 8, .declaredCrc = 0x12345678}},
        {"stored CRC mismatch", {.name = "f", .data = "abc", .declaredCrc = 1}},
        {"declared one byte short", {.name = "f", .data = text, .method = 8, .declaredUncompressedSize = text.size() - 1}},
        {"declared one byte long", {.name = "f", .data = text, .method = 8, .declaredUncompressedSize = text.size() + 1}},
        {"declared much shorter", {.name = "f", .data = text, .method = 8, .declaredUncompressedSize = 10}},
        {"compressed data cut", {.name = "f", .data = text, .method = 8, .rawCompressed = deflated.substr(0, deflated.size() - 1)}},
        {"compressed data with a trailing byte", {.name = "f", .data = text, .method = 8, .rawCompressed = deflated + "x"}},
        {"corrupt deflate data", {.name = "f", .data = text, .method = 8, .rawCompressed = std::string(100, '\xff')}},
        {"local name differs", {.name = "f", .data = "abc", .localName = "g"}},
        {"local name longer", {.name = "f", .data = "abc", .localName = "ff"}},
        {"local method differs", {.name = "f", .data = "abc", .localMethod = 8}},
    };
    for (const auto &c : cases) {
        const std::string bytes = archive({c.spec});
        const ZipArchiveReader reader(readerOver(bytes), bytes.size());
        const std::uint64_t declared = reader.stat(0).uncompressedSize;
        const Extracted out = extract(reader, 0);
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_LE(out.bytes.size(), declared) << c.what;
    }

    // A sink that refuses stops the extraction.
    const std::string bytes = archive({{.name = "f", .data = text, .method = 8}});
    const ZipArchiveReader reader(readerOver(bytes), bytes.size());
    EXPECT_THROW(reader.extract(0, [](std::uint64_t, const void *, std::size_t size) { return size - 1; }),
                 ZipReaderError);
    // A failed read of the archive is a failure, not an early end.
    const ZipArchiveReader failing(
        [&bytes](std::uint64_t offset, void *buffer, std::size_t size) -> std::size_t {
            if (offset > 30 && offset < 40) // the start of the compressed data
                return 0;
            std::memcpy(buffer, bytes.data() + offset, size);
            return size;
        },
        bytes.size());
    EXPECT_FALSE(extract(failing, 0).ok);
}
