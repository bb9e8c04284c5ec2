// The stage inventory on real stage directories: the provenance binding, the
// walk, and the comparison with what is on disk.

#include "tests/windows/staging_test_support.h"
#include "runtime/crypto.h"
#include "runtime/stage_provenance_document.h"
#include "windows/staging/sha256_cng.h"
#include "windows/staging/stage_inventory.h"

#include <gtest/gtest.h>

using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;

namespace {

const std::string kNonce = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A stage root "vornel_stage_<nonce>" inside a temporary directory, with a
// provenance written for exactly what the test put there.
class Stage {
public:
    // Only the directory name follows the argument, while the provenance carries kNonce in either
    // case. Passing another value therefore gives a stage whose name and provenance disagree.
    explicit Stage(const std::string &nonce = kNonce)
        : m_rootName(u"vornel_stage_" + std::u16string(nonce.begin(), nonce.end()))
    {
        m_base.makeDirectory(m_rootName);
        m_provenance.nonce = kNonce;
        m_provenance.packageId = "com.zuvi.velmira";
        m_provenance.descriptorSha256 = std::string(64, 'd');
        m_provenance.artifactSha256 = std::string(64, 'a');
    }

    std::wstring root() const { return m_base.pathOf(m_rootName); }
    std::u16string at(std::u16string_view relative) const { return m_rootName + u"\\" + std::u16string(relative); }

    // Size and digest are taken from the same bytes that go to disk, so the two sides agree until
    // a test changes one of them.
    void file(std::u16string_view relative, const std::string &bytes, bool listed = true)
    {
        m_base.write(at(relative), bytes);
        if (listed)
            m_provenance.entries.push_back({utf8(relative), "file", std::int64_t(bytes.size()), rt::computeSha256Hex(bytes), ""});
    }
    // A directory is listed with length 0 and an empty digest. With listed false it exists on disk
    // alone, which leaves its path free for a different entry.
    void directory(std::u16string_view relative, bool listed = true)
    {
        m_base.makeDirectory(at(relative));
        if (listed)
            m_provenance.entries.push_back({utf8(relative), "directory", 0, "", ""});
    }
    // Adds an entry without touching the disk, for an inventory that describes something other
    // than what is there.
    void list(const rt::StageInventoryEntry &entry) { m_provenance.entries.push_back(entry); }

    // Writes the provenance file and returns its digest.
    std::string seal()
    {
        // Sorted in place, so that provenance().entries can later be compared directly with a
        // collected inventory. Call seal after the last entry has been added; later ones would not
        // be in the written file.
        rt::sortInventoryEntries(m_provenance.entries);
        m_bytes = rt::JsonValue::serialize(rt::serializeStageProvenance(m_provenance));
        m_base.write(at(u".vornel_stage_provenance.json"), m_bytes);
        return rt::computeSha256Hex(m_bytes);
    }
    const rt::StageProvenance &provenance() const { return m_provenance; }
    const TempDirectory &base() const { return m_base; }

    // Gives the refusal as its message, or "no error" when the stage is accepted.
    std::string verify(const std::string &digest, const StageInventorySeams &seams = {},
                       rt::Sha256StreamFunction sha = cngSha256Stream())
    {
        return errorText([&] { verifyStagedInventory(root(), digest, sha, seams); });
    }

private:
    // Narrows unit by unit, which is exact for the ASCII names used here, and changes the
    // separator: "bin\app.exe" is listed as "bin/app.exe".
    static std::string utf8(std::u16string_view text)
    {
        std::string out;
        for (const char16_t c : text)
            out.push_back(c == u'\\' ? '/' : char(c));
        return out;
    }

    TempDirectory m_base;
    std::u16string m_rootName;
    rt::StageProvenance m_provenance;
    std::string m_bytes;
};

// In plain byte order "bin-x" falls between "bin" and "bin/app.exe", because '-' is 0x2D and '/'
// is 0x2F. A depth-first walk meets them in another order, so the sample also depends on the
// sorting. The empty file covers length 0.
void fillSample(Stage &stage)
{
    stage.directory(u"bin");
    stage.file(u"bin\\app.exe", "MZ application");
    stage.file(u"bin-x", "");
    stage.file(u".vornel_artifact.zip", "PK...");
    stage.directory(u"nested");
    // Only the top-level provenance file is left out of the inventory.
    stage.file(u"nested\\.vornel_stage_provenance.json", "{}");
}

// Counts what a digest is fed, to show files go through it in pieces.
struct PieceCounter {
    std::size_t largestPiece = 0;
    std::uint64_t total = 0;

    // Each call of the returned function makes a new hasher, but they share this counter, so total
    // adds up over the files digested. The function holds a pointer to the counter, which must
    // outlive it.
    rt::Sha256StreamFunction stream()
    {
        return [this] {
            struct Counting final : rt::Sha256Hasher {
                PieceCounter *counter;
                std::unique_ptr<rt::Sha256Hasher> inner = cngSha256Stream()();
                explicit Counting(PieceCounter *c) : counter(c) {}
                void update(std::string_view bytes) override
                {
                    counter->largestPiece = std::max(counter->largestPiece, bytes.size());
                    counter->total += bytes.size();
                    inner->update(bytes);
                }
                std::string finish() override { return inner->finish(); }
            };
            return std::unique_ptr<rt::Sha256Hasher>(new Counting(this));
        };
    }
};

} // namespace

TEST(StageInventory, MatchingStageIsAcceptedAndItsProvenanceReturned)
{
    Stage stage;
    fillSample(stage);
    const std::string digest = stage.seal();
    // Called directly rather than through Stage::verify, because the returned provenance is
    // examined too.
    const LoadedStageProvenance loaded = verifyStagedInventory(stage.root(), digest, cngSha256Stream());
    EXPECT_EQ(loaded.provenanceSha256, digest);
    // The cast compares the provenance part alone; the digest that the loaded form adds was
    // checked just above.
    EXPECT_EQ(static_cast<const rt::StageProvenance &>(loaded), stage.provenance());

    // Collecting with the other digest implementation must give the same entries in the same
    // order. The provenance file at the root is on disk but not among them.
    const auto collected = collectStagedInventory(stage.root(), rt::gcryptSha256Stream());
    EXPECT_EQ(collected, stage.provenance().entries);

    // With no entries at all, the root holds nothing but its provenance file, and that is still a
    // valid stage.
    Stage empty;
    EXPECT_EQ(empty.verify(empty.seal()), "no error");
}

TEST(StageInventory, AnyDifferenceOnDiskIsRefused)
{
    const std::string changed = "Staged update inventory changed.";
    // The changed byte leaves app.exe at 14 bytes, so its digest alone gives it away, while the
    // appended one also takes bin-x from 0 bytes to 1.
    const struct {
        const char *what;
        std::function<void(Stage &)> tamper;
    } cases[] = {
        {"a file added", [](Stage &s) { s.base().write(s.at(u"bin\\extra.dll"), "x"); }},
        {"a byte changed", [](Stage &s) { s.base().write(s.at(u"bin\\app.exe"), "MZ applicatioN"); }},
        {"a byte appended", [](Stage &s) { s.base().write(s.at(u"bin-x"), "\n"); }},
        {"an unlisted empty directory", [](Stage &s) { s.base().makeDirectory(s.at(u"bin\\empty")); }},
        {"a file removed", [](Stage &s) { DeleteFileW(s.base().pathOf(s.at(u"bin-x")).c_str()); }},
    };
    for (const auto &c : cases) {
        // A fresh stage for each case keeps one change from hiding another.
        Stage stage;
        fillSample(stage);
        // Taken before the change, so the provenance still matches its digest and the refusal has
        // to come from the inventory comparison.
        const std::string digest = stage.seal();
        c.tamper(stage);
        EXPECT_EQ(stage.verify(digest), changed) << c.what;
    }
}

TEST(StageInventory, ProvenanceBindingRefusals)
{
    Stage stage;
    fillSample(stage);
    const std::string digest = stage.seal();
    // A well-formed digest that does not match and a malformed one are refused with different
    // messages.
    EXPECT_EQ(stage.verify(std::string(64, '0')), "Stage provenance marker digest changed.");
    EXPECT_EQ(stage.verify("ABC"), "Expected stage provenance SHA-256 is invalid.");
    EXPECT_EQ(stage.verify(digest, {}, nullptr), "Stage SHA-256 is required.");
    // Outside errorText the type of the exception can be checked as well as the fact that one is
    // thrown.
    EXPECT_THROW(collectStagedInventory(stage.root(), nullptr), std::invalid_argument);

    // The same provenance under a root named for another nonce.
    Stage other("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    // The digest passed is the right one for this file, so what is refused is the nonce against
    // the directory name.
    EXPECT_EQ(other.verify(other.seal()), "Stage provenance marker is not canonical or nonce-bound.");
    // The same stage reads without error when the second argument is false, which shows that its
    // document is sound in itself.
    EXPECT_EQ(errorText([&] { readStageProvenance(other.root(), false); }), "no error");

    // A provenance file with one extra byte of white space.
    Stage spaced;
    spaced.seal();
    spaced.base().write(spaced.at(u".vornel_stage_provenance.json"),
                        spaced.base().read(spaced.at(u".vornel_stage_provenance.json")) + " ");
    // The digest is wrong here too, yet the canonical form is what gets reported, so that check
    // comes before the digest comparison.
    EXPECT_EQ(spaced.verify(std::string(64, '0')), "Stage provenance marker is not canonical or nonce-bound.");

    Stage missing;
    // Never sealed, so the root exists but has no provenance file to read.
    EXPECT_EQ(missing.verify(std::string(64, '0')), "Unable to read staged file.");
    EXPECT_EQ(errorText([&] { canonicalRealDirectory(missing.root() + L"\\nothing", "Stage root"); }),
              "Stage root must be a real non-reparse directory.");
    // Trailing separators are removed, so both spellings give the same root.
    EXPECT_EQ(canonicalRealDirectory(missing.root() + L"\\\\", "Stage root"), missing.root());
}

TEST(StageInventory, ReparsePointsAreRefusedAnywhere)
{
    // Wine cannot create reparse points; the seam marks one as the system
    // would report it.
    const auto markAsReparse = [](const std::wstring &suffix) {
        StageInventorySeams seams;
        // The suffix is captured by value because the seams outlive the call that made them.
        seams.attributes = [suffix](const std::wstring &path, DWORD reported) {
            const bool match = path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
            // The flag is added to the reported attributes, so a directory still looks like a
            // directory.
            return match ? (reported | FILE_ATTRIBUTE_REPARSE_POINT) : reported;
        };
        return seams;
    };
    Stage stage;
    fillSample(stage);
    // Left unlisted so that the symbolic link entry added next is the only one for this path.
    stage.directory(u"link", false);
    // Even listed as a symbolic link, it is never accepted.
    stage.list({"link", "symlink", 0, "", "bin"});
    const std::string digest = stage.seal();
    // Without the seam "link" is an ordinary directory, which does not match its entry.
    EXPECT_EQ(stage.verify(digest), "Staged update inventory changed.");
    // With the seam the walk itself refuses, before any comparison could report a change.
    EXPECT_EQ(stage.verify(digest, markAsReparse(L"\\link")), "Staged reparse points are unsafe.");
    EXPECT_EQ(stage.verify(digest, markAsReparse(L"\\bin\\app.exe")), "Staged reparse points are unsafe.");
    // The digest is checked before the stage is walked.
    EXPECT_EQ(stage.verify(std::string(64, '0'), markAsReparse(L"\\link")), "Stage provenance marker digest changed.");
    // The suffix is the name of the root, so the refusal comes from the check of the root
    // directory.
    EXPECT_EQ(stage.verify(digest, markAsReparse(L"vornel_stage_" + std::wstring(kNonce.begin(), kNonce.end()))),
              "Stage root must be a real non-reparse directory.");
}

TEST(StageInventory, LargeFilesAreDigestedInPieces)
{
    Stage stage;
    // 24 MiB is 24 times the largest piece allowed below, so digesting the file in one update
    // would fail the test.
    std::string big(24u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 13);
    stage.file(u"payload.bin", big);
    const std::string digest = stage.seal();
    PieceCounter counter;
    EXPECT_EQ(stage.verify(digest, {}, counter.stream()), "no error");
    // The sum is exact: the payload and the provenance file each go through the stream once.
    EXPECT_EQ(counter.total, big.size() + stage.base().read(stage.at(u".vornel_stage_provenance.json")).size());
    EXPECT_LE(counter.largestPiece, std::size_t(1) << 20);
    // The CNG stream and the portable one agree.
    EXPECT_EQ(sha256HexOfBytes(big), rt::computeSha256Hex(big));
}
