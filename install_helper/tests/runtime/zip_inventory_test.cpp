// ZIP path canonicalisation and the inventory check over hand-made central
// directories. Native builds fold ASCII only, so the Unicode folding cases
// run in the Windows build (under Wine), where folding is the system's.

#include "runtime/archive_restage_error.h"
#include "runtime/zip_inventory.h"
#include "tests/support/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vornel::runtime::internal;
using vornel::test::readerOver;
using vornel::test::ZipEndSpec;
using vornel::test::ZipEntrySpec;
using vornel::test::ZipWriter;

namespace {

const std::string kAbsolute = "ZIP absolute, drive, UNC, ADS, or malformed path rejected";
const std::string kTraversal = "ZIP traversal or non-canonical segment rejected";
const std::string kSegment = "ZIP reserved, device, trailing, or invalid segment rejected";
const std::string kParentCollision = "ZIP case-insensitive parent collision rejected";
const std::string kCollision = "ZIP duplicate or case-insensitive collision rejected";
const std::string kType = "ZIP symlink, reparse, hardlink, or unsupported type rejected";
const std::string kMethod = "ZIP encrypted or unsupported method rejected";

std::string canonicalRefusal(const std::string &name, bool isDirectory = false, bool rejectControlPlane = true)
{
    try {
        canonicalizeZipPath(name, isDirectory, rejectControlPlane);
        return "accepted";
    } catch (const WindowsArchiveRestageError &error) {
        return error.what();
    }
}

std::string repeat(const std::string &piece, std::size_t times, const std::string &separator = "")
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += (i ? separator : "") + piece;
    return out;
}

struct InventoryRun {
    std::string refusal = "accepted";
    std::vector<ZipInventoryEntry> inventory;
    ZipDirectoryMap directories;
};

InventoryRun inventoryOf(const std::vector<ZipEntrySpec> &entries,
                         ArchiveRestageLimits limits = ArchiveRestageLimits::installDefaults(), bool zip64End = false)
{
    ZipWriter writer;
    for (const auto &e : entries)
        writer.add(e);
    writer.finish(ZipEndSpec{.zip64 = zip64End});
    const std::string bytes = writer.bytes();
    const ZipArchiveReader reader(readerOver(bytes), bytes.size());
    InventoryRun run;
    try {
        run.inventory = validateZipInventory(reader, limits, run.directories);
    } catch (const WindowsArchiveRestageError &error) {
        run.refusal = error.what();
    }
    return run;
}

ZipEntrySpec file(const std::string &name, const std::string &data = "x")
{
    return ZipEntrySpec{.name = name, .data = data};
}

ZipEntrySpec directory(const std::string &name)
{
    return ZipEntrySpec{.name = name, .externalAttributes = 0x41ED0010};
}

ZipEntrySpec declared(const std::string &name, std::uint64_t size)
{
    return ZipEntrySpec{.name = name, .method = 8, .zip64 = true, .declaredUncompressedSize = size, .rawCompressed = "x"};
}

} // namespace

TEST(ZipPath, CanonicalFormOfAcceptedNames)
{
    const CanonicalZipPath file = canonicalizeZipPath("Bin/App.EXE", false, true);
    EXPECT_EQ(file.utf8Path, "Bin/App.EXE");
    EXPECT_EQ(file.widePath, u"Bin\\App.EXE");
    EXPECT_EQ(file.components, (std::vector<std::u16string>{u"Bin", u"App.EXE"}));
    EXPECT_EQ(file.foldedKey, "bin\\app.exe");
    // 120 + 11 + 2 * 11 + 11 + (32 + 2 * 3) + (32 + 2 * 7)
    EXPECT_EQ(zipPathStorageCost(file), 248u);

    const CanonicalZipPath dir = canonicalizeZipPath("a/b/", true, true);
    EXPECT_EQ(dir.utf8Path, "a/b");
    const CanonicalZipPath prefix = zipPathPrefix(file, 1);
    EXPECT_EQ(prefix.utf8Path, "Bin");
    EXPECT_EQ(prefix.widePath, u"Bin");
    EXPECT_EQ(prefix.foldedKey, "bin");

    const CanonicalZipPath unicode = canonicalizeZipPath("\xE6\x96\x87\xE4\xBB\xB6/x", false, true);
    EXPECT_EQ(unicode.components.front(), u"\u6587\u4EF6");
}

TEST(ZipPath, RefusalsTable)
{
    const struct {
        std::string name;
        bool isDirectory;
        std::string expected;
    } cases[] = {
        {"", false, kAbsolute},
        {"/etc/passwd", false, kAbsolute},
        {"\\\\server\\share\\x", false, kAbsolute},
        {"a\\b", false, kAbsolute},
        {"C:x", false, kAbsolute},
        {"c:/windows/x", false, kAbsolute},
        {"file.txt:stream", false, kAbsolute},
        {std::string("a\0b", 3), false, kAbsolute},
        {std::string(32768, 'a'), false, kAbsolute},
        {"d//", true, "ZIP directory path is not canonical"},
        {"d", true, "ZIP directory path is not canonical"},
        {"f/", false, "ZIP file path has a directory suffix"},
        {"x/../y", false, kTraversal},
        {"x//y", false, kTraversal},
        {"./y", false, kTraversal},
        {"y/.", false, kTraversal},
        {"..", false, kTraversal},
        {"con.txt", false, kSegment},
        {"Lpt9", false, kSegment},
        {"clock$", false, kSegment},
        {"dir/aux.tar.gz", false, kSegment},
        {"NUL", true, "ZIP directory path is not canonical"},
        {"nul/", true, kSegment},
        {"trailing.", false, kSegment},
        {"trailing ", false, kSegment},
        {"a/b./c", false, kSegment},
        {"tab\there", false, kSegment},
        {"star*", false, kSegment},
        {"what?", false, kSegment},
        {"less<", false, kSegment},
        {"more>", false, kSegment},
        {"pipe|", false, kSegment},
        {"quote\"", false, kSegment},
        {std::string(256, 'n'), false, kSegment},
        {repeat("\xE4\xB8\xAD", 256), false, kSegment},
        {repeat("d", 257, "/"), false, "ZIP path depth rejected"},
        {"bad/\xff", false, "ZIP path is not valid UTF-8"},
        {"\xC0\xAF", false, "ZIP path is not valid UTF-8"},
        {"\xED\xA0\x80", false, "ZIP path is not valid UTF-8"},
        {".VORNEL_ARTIFACT.ZIP", false, "ZIP root control-plane name rejected"},
        {".vornel_release_manifest.json/", true, "ZIP root control-plane name rejected"},
        {".Vornel_Stage_Provenance.json", false, "ZIP root control-plane name rejected"},
        // Accepted names.
        {"COM0", false, "accepted"},
        {"com10", false, "accepted"},
        {"console", false, "accepted"},
        {"CONIN$", false, "accepted"},
        {"a.b/c d/.hidden", false, "accepted"},
        {std::string(255, 'n'), false, "accepted"},
        {repeat("\xE4\xB8\xAD", 255), false, "accepted"},
        {repeat("d", 256, "/"), false, "accepted"},
        {"sub/.vornel_artifact.zip", false, "accepted"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(canonicalRefusal(c.name, c.isDirectory), c.expected) << c.name.substr(0, 40);
    EXPECT_EQ(canonicalRefusal(".vornel_artifact.zip", false, false), "accepted");
}

#ifdef _WIN32
// Folding is the system's invariant lower-casing: only here do non-ASCII
// letters fold, and only here can the tables below be checked.
TEST(ZipPath, WindowsFoldingTable)
{
    const struct {
        std::u16string text;
        std::u16string folded;
    } cases[] = {
        {u"ABC", u"abc"},
        {u"\u00C4RGER", u"\u00E4rger"},
        {u"\u03A3\u039F\u03A6\u0399\u0391", u"\u03C3\u03BF\u03C6\u03B9\u03B1"},
        {u"\uFF21", u"\uFF41"},
        {u"\u0400", u"\u0450"},
        // The invariant table keeps these; glibc's towlower would map some of
        // them, which is why the native build does not pretend to fold.
        {u"\u0130", u"\u0130"},
        {u"\u212A", u"\u212A"},
        {u"\u00DF", u"\u00DF"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(foldWindowsCase(c.text), c.folded);
}

TEST(ZipInventory, WindowsFoldingCollisions)
{
    EXPECT_EQ(inventoryOf({file("\xC3\x84rger.txt"), file("\xC3\xA4rger.txt")}).refusal, kCollision);
    EXPECT_EQ(inventoryOf({file("\xCE\xA3/a"), file("\xCF\x83/b")}).refusal, kParentCollision);
    EXPECT_EQ(inventoryOf({file("\xEF\xBC\xA1"), file("\xEF\xBD\x81")}).refusal, kCollision);
    // U+0130 does not fold onto "i", so these are two different names.
    EXPECT_EQ(inventoryOf({file("\xC4\xB0.txt"), file("i.txt")}).refusal, "accepted");
    EXPECT_EQ(canonicalRefusal(".VORNEL_ARTIFACT.ZIP"), "ZIP root control-plane name rejected");
}
#endif

TEST(ZipInventory, AcceptsAndRecordsImpliedAndExplicitDirectories)
{
    const InventoryRun run = inventoryOf({file("a/b/c.txt", "abc"), directory("a/"), file("z")});
    ASSERT_EQ(run.refusal, "accepted");
    ASSERT_EQ(run.inventory.size(), 3u);
    EXPECT_EQ(run.inventory[0].fileIndex, 0u);
    EXPECT_EQ(run.inventory[0].uncompressedSize, 3u);
    EXPECT_TRUE(run.inventory[1].isDirectory);
    ASSERT_EQ(run.directories.size(), 4u);
    EXPECT_TRUE(run.directories.at("a").isDirectory);
    EXPECT_TRUE(run.directories.at("a").isExplicit);
    EXPECT_TRUE(run.directories.at("a\\b").isDirectory);
    EXPECT_FALSE(run.directories.at("a\\b").isExplicit);
    EXPECT_FALSE(run.directories.at("a\\b\\c.txt").isDirectory);
    EXPECT_EQ(run.directories.at("a\\b").path.utf8Path, "a/b");
}

TEST(ZipInventory, RefusalsTable)
{
    const std::uint64_t fourGiB = 4294967296ull;
    const struct {
        const char *what;
        std::vector<ZipEntrySpec> entries;
        std::string expected;
    } cases[] = {
        {"no entries", {}, "ZIP entry count limit exceeded"},
        {"parent case", {file("a/b.txt"), file("A/c.txt")}, kParentCollision},
        {"file as parent", {file("a"), file("a/b")}, kParentCollision},
        {"directory twice", {directory("a/"), directory("a/")}, kCollision},
        {"file over implied directory", {file("a/b"), file("a")}, kCollision},
        {"directory over file", {file("a"), directory("a/")}, kCollision},
        {"file twice", {file("a"), file("a")}, kCollision},
        {"names differing in case", {file("Readme.txt"), file("README.TXT")}, kCollision},
        {"encrypted", {ZipEntrySpec{.name = "e", .data = "x", .method = 8, .flags = 1}}, kMethod},
        {"method 12", {ZipEntrySpec{.name = "m", .data = "x", .method = 12}}, kMethod},
        {"directory with data", {ZipEntrySpec{.name = "d/", .data = "x"}}, kType},
        {"unix symlink", {ZipEntrySpec{.name = "l", .data = "target", .externalAttributes = 0xA1FF0000}}, kType},
        {"reparse point", {ZipEntrySpec{.name = "r", .data = "x", .externalAttributes = 0x400}}, kType},
        {"fifo", {ZipEntrySpec{.name = "p", .data = "", .externalAttributes = 0x11A40000}}, kType},
        {"file typed as directory", {ZipEntrySpec{.name = "f", .data = "", .externalAttributes = 0x41ED0000}}, kType},
        {"directory typed as file", {ZipEntrySpec{.name = "d/", .externalAttributes = 0x81A40010}}, kType},
        {"total expansion", {declared("a", fourGiB), declared("b", fourGiB), declared("c", 1)},
         "ZIP total expansion limit exceeded"},
        {"single entry", {declared("a", fourGiB + 1)}, "ZIP single-entry expansion limit exceeded"},
        {"empty name", {file("")}, "ZIP filename length rejected"},
        {"name with NUL", {file(std::string("a\0b", 3))}, "ZIP filename encoding rejected"},
        {"name too long", {file(std::string(32768, 'a'))}, "ZIP filename length rejected"},
        {"invalid UTF-8", {file("a\xff")}, "ZIP path is not valid UTF-8"},
        {"control-plane at root", {file("a/x"), file(".vornel_artifact.zip")}, "ZIP root control-plane name rejected"},
        {"traversal", {file("../evil")}, kTraversal},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inventoryOf(c.entries).refusal, c.expected) << c.what;

    EXPECT_EQ(inventoryOf({declared("a", fourGiB), declared("b", fourGiB)}).refusal, "accepted");
    EXPECT_EQ(inventoryOf({file("a/b.txt"), directory("a/"), file(".vornel_artifact.zip/x")}).refusal, "accepted");
}

TEST(ZipInventory, EntryCountAndPathBudgetLimits)
{
    std::vector<ZipEntrySpec> many;
    many.reserve(100001);
    for (int i = 0; i < 100001; ++i)
        many.push_back(ZipEntrySpec{.name = "f" + std::to_string(i)});
    EXPECT_EQ(inventoryOf(many, ArchiveRestageLimits::installDefaults(), true).refusal, "ZIP entry count limit exceeded");
    many.pop_back();
    EXPECT_EQ(inventoryOf(many, ArchiveRestageLimits::installDefaults(), true).refusal, "accepted");

    // "ab/c": its own cost is 206 and is counted at the path and again at its
    // node; the implied "ab" costs 120 + 2 + 4 + 2 + 36 = 164 plus its key.
    ArchiveRestageLimits limits = ArchiveRestageLimits::installDefaults();
    limits.maxCumulativePathBytes = 206 + 164 + 2 + 206 + 4;
    EXPECT_EQ(inventoryOf({file("ab/c")}, limits).refusal, "accepted");
    limits.maxCumulativePathBytes -= 1;
    EXPECT_EQ(inventoryOf({file("ab/c")}, limits).refusal, "ZIP cumulative path storage limit exceeded");
    limits.maxEntries = 1;
    EXPECT_EQ(inventoryOf({file("a"), file("b")}, limits).refusal, "ZIP entry count limit exceeded");
}

TEST(ZipInventory, DirectoriesTooLargeToIndexAreRefusedByTheirCount)
{
    // A ZIP64 end record declaring more entries than the reader indexes, over
    // a central directory large enough to hold them: the count alone refuses
    // it, with the inventory's text rather than as a broken container.
    const auto le = [](std::string &out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    const auto archive = [&](std::uint64_t entries, std::uint64_t directorySize) {
        std::string bytes(directorySize, '\0');
        const std::uint64_t zip64End = bytes.size();
        le(bytes, 0x06064b50, 4);
        le(bytes, 44, 8);
        le(bytes, 0x031E, 2);
        le(bytes, 45, 2);
        le(bytes, 0, 4);
        le(bytes, 0, 4);
        le(bytes, entries, 8);
        le(bytes, entries, 8);
        le(bytes, directorySize, 8);
        le(bytes, 0, 8);
        le(bytes, 0x07064b50, 4);
        le(bytes, 0, 4);
        le(bytes, zip64End, 8);
        le(bytes, 1, 4);
        le(bytes, 0x06054b50, 4);
        le(bytes, 0, 4);
        le(bytes, 0xFFFF, 2);
        le(bytes, 0xFFFF, 2);
        le(bytes, 0xFFFFFFFF, 4);
        le(bytes, 0xFFFFFFFF, 4);
        le(bytes, 0, 2);
        return bytes;
    };
    const auto refusal = [](const std::string &bytes) -> std::string {
        try {
            const ZipArchiveReader reader(readerOver(bytes), bytes.size());
            ZipDirectoryMap directories;
            validateZipInventory(reader, ArchiveRestageLimits::installDefaults(), directories);
            return "accepted";
        } catch (const ZipReaderError &) {
            return "container refused";
        } catch (const WindowsArchiveRestageError &error) {
            return error.what();
        }
    };
    const std::uint64_t entries = ZipArchiveReader::kMaxIndexedEntries + 1;
    EXPECT_EQ(refusal(archive(entries, entries * 46)), "ZIP entry count limit exceeded");
    // A directory too small for what it declares is still a broken container.
    EXPECT_EQ(refusal(archive(entries, entries * 46 - 1)), "container refused");
    EXPECT_EQ(refusal(archive(~std::uint64_t(0), 46)), "container refused");
}

TEST(ZipInventory, LimitsOutsideTheirHardBoundsAreRefused)
{
    const auto refused = [](ArchiveRestageLimits limits) {
        try {
            limits.validate();
            return false;
        } catch (const WindowsArchiveRestageError &error) {
            return std::string(error.what()) == "archive restage limits exceed immutable hard bounds";
        }
    };
    EXPECT_FALSE(refused(ArchiveRestageLimits::installDefaults()));
    std::uint64_t ArchiveRestageLimits::*members[] = {
        &ArchiveRestageLimits::maxEntries, &ArchiveRestageLimits::maxTotalUncompressedBytes,
        &ArchiveRestageLimits::maxEntryUncompressedBytes, &ArchiveRestageLimits::maxCumulativePathBytes,
        &ArchiveRestageLimits::maxPayloadSealBytes, &ArchiveRestageLimits::maxRecoveryDepth,
        &ArchiveRestageLimits::maxRecoveryWorkUnits};
    for (auto member : members) {
        ArchiveRestageLimits zero = ArchiveRestageLimits::installDefaults();
        zero.*member = 0;
        EXPECT_TRUE(refused(zero));
        ArchiveRestageLimits above = ArchiveRestageLimits::installDefaults();
        above.*member += 1;
        EXPECT_TRUE(refused(above));
    }
    ArchiveRestageLimits small{1, 1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(refused(small));
}
