// The archive restage end to end on real directories: archives made by the
// test writer are copied out of a stage, checked, extracted and sealed in a
// temporary target parent; tampering, hostile archives and stops at every
// durable step leave nothing behind that the next run does not remove.

#include "tests/windows/staging_test_support.h"
#include "tests/support/zip_writer.h"
#include "runtime/crypto.h"
#include "runtime/payload_seal.h"
#include "windows/staging/protected_zip_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

using namespace vornel::windows;
using namespace vornel::windows::test;
using vornel::test::ZipEndSpec;
using vornel::test::ZipEntrySpec;
using vornel::test::ZipWriter;
namespace rt = vornel::runtime::internal;

namespace {

const std::string kTransactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kDescriptorBytes = R"({"artifact":"zip","schemaVersion":3})";

HANDLE selfProcess()
{
    static const UniqueHandle self(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    return self.get();
}

std::string zipOf(const std::vector<ZipEntrySpec> &entries, const ZipEndSpec &end = {})
{
    ZipWriter writer;
    for (const auto &entry : entries)
        writer.add(entry);
    writer.finish(end);
    return writer.bytes();
}

ZipEntrySpec file(const std::string &name, const std::string &data, std::uint16_t method = 0)
{
    return ZipEntrySpec{.name = name, .data = data, .method = method};
}

std::string text(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    vornel::test::fillPattern(seed, 0, bytes.data(), size);
    return bytes;
}

// A stage "vornel_stage_<nonce>" holding the artifact, beside a target parent
// directory and an unrelated sibling that must never change.
class Restage {
public:
    Restage()
    {
        m_base.makeDirectory(u"outside");
        m_base.write(u"outside\\keep.txt", "keep");
        m_base.makeDirectory(kStageName);
        m_base.makeDirectory(u"parent");
        m_base.makeDirectory(u"parent\\App");
        security.install(seams);
        request.stagePath = m_base.pathOf(kStageName);
        request.targetParentPath = m_base.pathOf(u"parent");
        request.transactionId = kTransactionId;
        request.packageId = "com.zuvi.velmira";
        request.descriptorBytes = kDescriptorBytes;
        request.descriptorSha256 = rt::computeSha256Hex(kDescriptorBytes);
        request.callerProcess = selfProcess();
        request.reportEvent = [this](unsigned index) { events.push_back(index); };
    }

    void stageArtifact(const std::string &zip)
    {
        m_base.write(std::u16string(kStageName) + u"\\.vornel_artifact.zip", zip);
        request.artifactLength = std::int64_t(zip.size());
        request.artifactSha256 = rt::computeSha256Hex(zip);
    }

    std::unique_ptr<ArchiveRestageResult> run() { return restageSignedArchive(request, seams); }

    std::string refusal()
    {
        return errorText([&] { run(); });
    }

    std::set<std::wstring> parentNames() const { return namesIn(m_base.pathOf(u"parent")); }
    std::set<std::wstring> restageNames() const
    {
        std::set<std::wstring> names = parentNames();
        names.erase(L"App");
        return names;
    }
    bool untouchedOutside() const
    {
        return namesIn(m_base.pathOf(u"outside")) == std::set<std::wstring>{L"keep.txt"}
            && namesIn(m_base.path()) == std::set<std::wstring>{L"outside", std::wstring(kStageName.begin(), kStageName.end()), L"parent"};
    }
    bool stageExists() const { return m_base.exists(kStageName); }
    std::string readPayload(const ArchiveRestageResult &result, const std::wstring &relative) const
    {
        return readPath(result.payloadPath() + L"\\" + relative);
    }
    static std::string readPath(const std::wstring &path)
    {
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        std::string bytes(1 << 20, '\0');
        DWORD got = 0;
        if (!file || !ReadFile(file.get(), bytes.data(), DWORD(bytes.size()), &got, nullptr))
            return "<unreadable>";
        bytes.resize(got);
        return bytes;
    }
    std::wstring parentPath(const std::wstring &name) const { return m_base.pathOf(u"parent") + L"\\" + name; }

    inline static const std::u16string kStageName = u"vornel_stage_0f8fad5b-d9cb-469f-a165-70867728950e";
    FakeSecurity security;
    RestageSeams seams;
    ArchiveRestageRequest request;
    std::vector<unsigned> events;

private:
    TempDirectory m_base;
};

std::wstring rootOf(const std::set<std::wstring> &names)
{
    for (const auto &name : names) {
        if (name.rfind(L"vornel_stage_", 0) == 0)
            return name;
    }
    return {};
}

} // namespace

TEST(ProtectedZipExtraction, RestagesStoredDeflatedAndZip64Archives)
{
    const std::string big = text(700000, 3);
    const struct {
        const char *what;
        std::vector<ZipEntrySpec> entries;
        ZipEndSpec end;
    } cases[] = {
        {"stored", {file("app.exe", "MZ stored"), file("lib/core.dll", "core")}, {}},
        {"deflated", {file("app.exe", big, 8), ZipEntrySpec{.name = "lib/", .externalAttributes = 0x10},
                      file("lib/core.dll", big.substr(0, 1000), 8), file("empty.txt", "", 8)}, {}},
        {"ZIP64", {ZipEntrySpec{.name = "app.exe", .data = big, .method = 8, .zip64 = true},
                   ZipEntrySpec{.name = "lib/core.dll", .data = "core", .zip64 = true}}, {.zip64 = true}},
    };
    for (const auto &c : cases) {
        Restage restage;
        restage.stageArtifact(zipOf(c.entries, c.end));
        std::unique_ptr<ArchiveRestageResult> result = restage.run();
        ASSERT_TRUE(result) << c.what;

        std::vector<rt::StageInventoryEntry> expected;
        for (const auto &entry : c.entries) {
            if (entry.name.back() == '/')
                continue;
            std::wstring relative(entry.name.begin(), entry.name.end());
            std::replace(relative.begin(), relative.end(), L'/', L'\\');
            EXPECT_EQ(restage.readPayload(*result, relative), entry.data) << c.what << " " << entry.name;
            expected.push_back({entry.name, "file", std::int64_t(entry.data.size()), rt::computeSha256Hex(entry.data), ""});
        }
        expected.push_back({"lib", "directory", 0, "", ""});
        const rt::PayloadSeal seal = rt::buildPayloadSeal(restage.request.packageId, restage.request.descriptorSha256,
                                                          restage.request.artifactSha256, expected, 67108864,
                                                          rt::gcryptSha256Stream());
        EXPECT_EQ(result->payloadSealSha256(), seal.sealSha256) << c.what;
        EXPECT_EQ(result->stageProvenance().entries, seal.entries) << c.what;
        EXPECT_EQ(result->stageProvenance().artifactSha256, restage.request.artifactSha256);
        EXPECT_EQ(L"vornel_stage_" + std::wstring(result->stageProvenance().nonce.begin(),
                                                  result->stageProvenance().nonce.end()),
                  result->rootName());
        EXPECT_EQ(result->payloadPath(), restage.parentPath(result->rootName()));
        EXPECT_TRUE(GetFileAttributesW(result->payloadPath().c_str()) & FILE_ATTRIBUTE_HIDDEN);
        EXPECT_TRUE(restage.events.empty());
        EXPECT_TRUE(restage.untouchedOutside());
    }
}

TEST(ProtectedZipExtraction, ImpliedDirectoriesAreCreatedBeforeTheirFiles)
{
    Restage restage;
    restage.stageArtifact(zipOf({file("a/b/c.txt", "deep")}));
    ScriptedInjector injector;
    restage.request.faultInjector = &injector;
    const auto result = restage.run();
    ASSERT_EQ(result->stageProvenance().entries.size(), 3u);
    EXPECT_EQ(result->stageProvenance().entries[0], (rt::StageInventoryEntry{"a", "directory", 0, "", ""}));
    EXPECT_EQ(result->stageProvenance().entries[1], (rt::StageInventoryEntry{"a/b", "directory", 0, "", ""}));
    EXPECT_EQ(restage.readPayload(*result, L"a\\b\\c.txt"), "deep");
    // Two directories, then the file; every durable step in order.
    EXPECT_EQ(injector.seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 9, 10, 11}));
}

TEST(ProtectedZipExtraction, ReleaseConsumesTheStageAndDiscardRemovesTheRestage)
{
    {
        Restage restage;
        restage.stageArtifact(zipOf({file("app.exe", "MZ")}));
        auto result = restage.run();
        const std::wstring root = result->rootName();
        result->release();
        EXPECT_FALSE(result->armed());
        EXPECT_FALSE(restage.stageExists());
        result.reset();
        EXPECT_EQ(restage.restageNames(), std::set<std::wstring>{root});
        EXPECT_EQ(Restage::readPath(restage.parentPath(root) + L"\\app.exe"), "MZ");
    }
    {
        Restage restage;
        restage.stageArtifact(zipOf({file("app.exe", "MZ")}));
        restage.run().reset();
        EXPECT_TRUE(restage.restageNames().empty());
        EXPECT_TRUE(restage.stageExists());
        EXPECT_TRUE(restage.untouchedOutside());
    }
}

TEST(ProtectedZipExtraction, BindingAndArtifactRefusals)
{
    const std::string zip = zipOf({file("app.exe", "MZ")});
    const std::string binding = "signed archive restage binding is invalid";
    const struct {
        const char *what;
        std::function<void(Restage &)> change;
        std::string expected;
        std::vector<unsigned> events;
    } cases[] = {
        {"artifact length 0", [](Restage &r) { r.request.artifactLength = 0; }, binding, {44}},
        {"empty package", [](Restage &r) { r.request.packageId.clear(); }, binding, {44}},
        {"descriptor members out of order",
         [](Restage &r) {
             r.request.descriptorBytes = R"({"schemaVersion":3,"artifact":"zip"})";
             r.request.descriptorSha256 = rt::computeSha256Hex(r.request.descriptorBytes);
         },
         binding, {44}},
        {"descriptor digest", [](Restage &r) { r.request.descriptorSha256 = std::string(64, 'e'); }, binding, {44}},
        {"transaction id", [](Restage &r) { r.request.transactionId = "not-a-uuid"; }, binding, {44}},
        {"limits", [](Restage &r) { r.request.limits.maxRecoveryDepth = 257; },
         "archive restage limits exceed immutable hard bounds", {44}},
        {"one byte shorter", [](Restage &r) { r.request.artifactLength -= 1; }, "retained signed ZIP length changed", {44}},
        {"one byte longer", [](Restage &r) { r.request.artifactLength += 1; }, "retained signed ZIP length changed", {44}},
        {"changed byte",
         [&](Restage &r) {
             std::string tampered = zip;
             tampered[40] ^= 1;
             r.stageArtifact(tampered);
             r.request.artifactSha256 = rt::computeSha256Hex(zip);
         },
         "protected signed ZIP digest or retained identity mismatch", {}},
        {"stage missing", [](Restage &r) { r.request.stagePath += L"-gone"; }, "absolute directory open failed", {42}},
        {"target parent missing", [](Restage &r) { r.request.targetParentPath += L"-gone"; },
         "absolute directory open failed", {36}},
    };
    for (const auto &c : cases) {
        Restage restage;
        restage.stageArtifact(zip);
        c.change(restage);
        EXPECT_EQ(restage.refusal(), c.expected) << c.what;
        EXPECT_EQ(restage.events, c.events) << c.what;
        EXPECT_TRUE(restage.restageNames().empty()) << c.what;
        EXPECT_TRUE(restage.stageExists()) << c.what;
    }

    // An object created with a descriptor that reads back differently.
    Restage restage;
    restage.stageArtifact(zip);
    restage.security.overrides[L"app.exe"] = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)(A;;FA;;;WD)";
    EXPECT_EQ(restage.refusal(), "restage owner, group, or exact DACL changed");
    EXPECT_EQ(restage.events, std::vector<unsigned>{37});
    EXPECT_TRUE(restage.restageNames().empty());
}

TEST(ProtectedZipExtraction, FaultsInsideTheArchiveRemoveThePartialTree)
{
    const std::string big = text(300000, 5);
    const std::string extraction = "protected ZIP extraction failed";
    const struct {
        const char *what;
        std::vector<ZipEntrySpec> entries;
        std::string expected;
    } cases[] = {
        {"CRC mismatch", {file("ok.txt", "fine"), ZipEntrySpec{.name = "bad.bin", .data = big, .method = 8, .declaredCrc = 7}},
         extraction},
        {"declared one byte short", {ZipEntrySpec{.name = "f", .data = big, .method = 8,
                                                  .declaredUncompressedSize = big.size() - 1}}, extraction},
        {"declared one byte long", {ZipEntrySpec{.name = "f", .data = big, .method = 8,
                                                 .declaredUncompressedSize = big.size() + 1}}, extraction},
        {"local name differs", {ZipEntrySpec{.name = "f", .data = "x", .localName = "g"}}, extraction},
        {"truncated central directory", {}, "protected signed ZIP reader initialization failed"},
    };
    for (const auto &c : cases) {
        Restage restage;
        std::string zip = zipOf(c.entries);
        if (c.entries.empty())
            zip = zipOf({file("a", "b")}).substr(0, 60);
        restage.stageArtifact(zip);
        EXPECT_EQ(restage.refusal(), c.expected) << c.what;
        EXPECT_TRUE(restage.restageNames().empty()) << c.what;
        EXPECT_TRUE(restage.untouchedOutside()) << c.what;
    }
}

TEST(ProtectedZipExtraction, HostileArchivesWriteNothingOutsideTheRestageArea)
{
    const struct {
        const char *what;
        std::vector<ZipEntrySpec> entries;
        std::string expected;
    } cases[] = {
        {"parent traversal", {file("../outside/evil.txt", "x")}, "ZIP traversal or non-canonical segment rejected"},
        {"deep traversal", {file("a/../../evil.txt", "x")}, "ZIP traversal or non-canonical segment rejected"},
        {"absolute", {file("/evil.txt", "x")}, "ZIP absolute, drive, UNC, ADS, or malformed path rejected"},
        {"drive", {file("C:/evil.txt", "x")}, "ZIP absolute, drive, UNC, ADS, or malformed path rejected"},
        {"UNC", {file("\\\\server\\share\\evil.txt", "x")}, "ZIP absolute, drive, UNC, ADS, or malformed path rejected"},
        {"backslash traversal", {file("..\\evil.txt", "x")}, "ZIP absolute, drive, UNC, ADS, or malformed path rejected"},
        {"alternate stream", {file("app.exe:hidden", "x")}, "ZIP absolute, drive, UNC, ADS, or malformed path rejected"},
        {"device name", {file("lib/CON.txt", "x")}, "ZIP reserved, device, trailing, or invalid segment rejected"},
        {"trailing dot", {file("evil.", "x")}, "ZIP reserved, device, trailing, or invalid segment rejected"},
        {"control-plane name", {file(".vornel_release_manifest.json", "{}")}, "ZIP root control-plane name rejected"},
        {"case collision", {file("App.exe", "1"), file("APP.EXE", "2")}, "ZIP duplicate or case-insensitive collision rejected"},
        {"parent collision", {file("lib/a", "1"), file("LIB/b", "2")}, "ZIP case-insensitive parent collision rejected"},
        {"symlink", {ZipEntrySpec{.name = "link", .data = "../outside", .externalAttributes = 0xA1FF0000}},
         "ZIP symlink, reparse, hardlink, or unsupported type rejected"},
        {"encrypted", {ZipEntrySpec{.name = "e", .data = "x", .method = 8, .flags = 1}}, "ZIP encrypted or unsupported method rejected"},
        {"expansion", {ZipEntrySpec{.name = "bomb", .method = 8, .zip64 = true,
                                    .declaredUncompressedSize = 4294967297ull, .rawCompressed = "x"}},
         "ZIP single-entry expansion limit exceeded"},
        {"bomb under its declared size",
         {ZipEntrySpec{.name = "bomb", .data = std::string(5 << 20, '\0'), .method = 8, .declaredUncompressedSize = 1000}},
         "protected ZIP extraction failed"},
        {"empty", {}, "ZIP entry count limit exceeded"},
    };
    for (const auto &c : cases) {
        Restage restage;
        restage.stageArtifact(zipOf(c.entries));
        EXPECT_EQ(restage.refusal(), c.expected) << c.what;
        EXPECT_TRUE(restage.restageNames().empty()) << c.what;
        EXPECT_TRUE(restage.untouchedOutside()) << c.what;
        EXPECT_EQ(namesIn(restage.parentPath(L"App")), std::set<std::wstring>{}) << c.what;
    }
}

TEST(ProtectedZipExtraction, ObjectsAddedBeforeTheTreeWalkAreRefused)
{
    const struct {
        const char *what;
        std::function<void(const std::wstring &root)> add;
    } cases[] = {
        {"a directory", [](const std::wstring &root) { CreateDirectoryW((root + L"\\intruder").c_str(), nullptr); }},
        {"a file",
         [](const std::wstring &root) {
             UniqueHandle f(CreateFileW((root + L"\\lib\\intruder.dll").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
         }},
    };
    for (const auto &c : cases) {
        Restage restage;
        restage.stageArtifact(zipOf({file("app.exe", "MZ"), file("lib/core.dll", "core")}));
        ScriptedInjector injector;
        injector.actions[10] = [&] { c.add(restage.parentPath(rootOf(restage.restageNames()))); };
        restage.request.faultInjector = &injector;
        EXPECT_EQ(restage.refusal(), "extracted payload differs from signed ZIP inventory") << c.what;
        EXPECT_TRUE(restage.restageNames().empty()) << c.what;
    }
}

// A failed restage whose tree cannot all be removed (a second link to one of
// its files) keeps its control record, through which the next restage of
// the transaction finds the tree and removes it once it can.
TEST(ProtectedZipExtraction, AFailedRestageKeepsItsRecordWhileItsTreeStays)
{
    Restage restage;
    restage.stageArtifact(zipOf({file("app.exe", "MZ"), file("lib/core.dll", "core")}));
    const std::wstring link = restage.parentPath(L"..\\core-link.dll");
    ScriptedInjector injector;
    std::wstring firstRoot;
    injector.actions[10] = [&] {
        firstRoot = rootOf(restage.restageNames());
        ASSERT_TRUE(CreateHardLinkW(link.c_str(), (restage.parentPath(firstRoot) + L"\\lib\\core.dll").c_str(), nullptr));
    };
    restage.request.faultInjector = &injector;
    EXPECT_NE(restage.refusal(), "");
    const std::set<std::wstring> left = restage.restageNames();
    EXPECT_EQ(left.count(firstRoot), 1u) << "the linked file keeps part of the tree";
    const std::u16string control = rt::restageControlName(kTransactionId);
    EXPECT_EQ(left.count(std::wstring(control.begin(), control.end())), 1u) << "its record stays with it";

    DeleteFileW(link.c_str());
    restage.request.faultInjector = nullptr;
    auto result = restage.run();
    ASSERT_TRUE(result);
    const std::wstring root = result->rootName();
    result->release();
    result.reset();
    EXPECT_EQ(restage.restageNames(), std::set<std::wstring>{root}) << "nothing of the first restage is left";
}

TEST(ProtectedZipExtraction, AStopAtEachDurableStepIsCleanedUpByTheNextRun)
{
    const std::string zip = zipOf({file("app.exe", text(200000, 9), 8), file("lib/a/b.dll", "b"), file("lib/c.dll", "c")});
    for (const int stop : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        Restage restage;
        restage.stageArtifact(zip);
        ScriptedInjector injector;
        injector.stopAt = {stop};
        restage.request.faultInjector = &injector;
        EXPECT_THROW(restage.run(), ScriptedInjector::Stop) << stop;
        const std::set<std::wstring> left = restage.restageNames();
        EXPECT_FALSE(left.empty()) << stop;

        restage.request.faultInjector = nullptr;
        auto result = restage.run();
        ASSERT_TRUE(result) << stop;
        const std::wstring root = result->rootName();
        EXPECT_EQ(left.count(root), 0u) << stop;
        result->release();
        result.reset();
        // Only the new payload is left, and the stage has been consumed.
        EXPECT_EQ(restage.restageNames(), std::set<std::wstring>{root}) << stop;
        EXPECT_FALSE(restage.stageExists()) << stop;
    }
}

TEST(ProtectedZipExtraction, PortableRestageIsBoundToItsAuthority)
{
    Restage restage;
    restage.request.portable = true;
    restage.security.portable = true;
    restage.security.caller = selfProcess();
    restage.stageArtifact(zipOf({file("app.exe", "MZ")}));
    ScriptedInjector injector;
    injector.stopAt = {9};
    restage.request.faultInjector = &injector;
    EXPECT_THROW(restage.run(), ScriptedInjector::Stop);

    // The same transaction restaged as a protected installation must not
    // take over what the portable run left.
    restage.request.faultInjector = nullptr;
    restage.request.portable = false;
    restage.security.portable = false;
    EXPECT_EQ(restage.refusal(), "existing restage control record binding changed");
    EXPECT_EQ(restage.events, std::vector<unsigned>{35});
    EXPECT_FALSE(restage.restageNames().empty());

    restage.request.portable = true;
    restage.security.portable = true;
    auto result = restage.run();
    EXPECT_EQ(Restage::readPath(result->payloadPath() + L"\\app.exe"), "MZ");
}

// Other transactions of the package left their restage areas when their
// helpers died. The restage of a new transaction removes those whose
// transaction is over, and leaves the area of one that is not, one beside its
// transaction's lock, another package's, and one a live restage still holds.
TEST(ProtectedZipExtraction, ARestageRemovesTheAreasOfEndedTransactionsOnly)
{
    Restage restage;
    restage.stageArtifact(zipOf({file("app.exe", "MZ"), file("lib/a.dll", "a")}));
    std::map<std::string, std::set<std::wstring>> areas;
    // Runs one restage of id up to the stop and keeps the names it left.
    const auto leave = [&](const std::string &id, const std::string &packageId, int stop) {
        const std::set<std::wstring> before = restage.parentNames();
        restage.request.transactionId = id;
        restage.request.packageId = packageId;
        ScriptedInjector injector;
        injector.stopAt = {stop};
        restage.request.faultInjector = &injector;
        EXPECT_THROW(restage.run(), ScriptedInjector::Stop) << id;
        restage.request.faultInjector = nullptr;
        for (const std::wstring &name : restage.parentNames()) {
            if (!before.count(name))
                areas[id].insert(name);
        }
        EXPECT_FALSE(areas[id].empty()) << id;
    };
    const std::string partial = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    const std::string unnamed = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
    const std::string running = "16fd2706-8baf-433b-82eb-8c7fada847da";
    const std::string locked = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
    const std::string foreign = "a8098c1a-f86e-41d2-a5ce-0b8d9a8e6f3a";
    const std::string held = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
    leave(partial, "com.zuvi.velmira", restage_checkpoint::kFileExtracted);
    leave(unnamed, "com.zuvi.velmira", restage_checkpoint::kControlNextFlushed);
    leave(running, "com.zuvi.velmira", restage_checkpoint::kBeforeReturn);
    leave(locked, "com.zuvi.velmira", restage_checkpoint::kBeforeReturn);
    leave(foreign, "com.other.app", restage_checkpoint::kBeforeReturn);
    leave(held, "com.zuvi.velmira", restage_checkpoint::kBeforeReturn);
    const std::wstring lockName = L".App.vornel-" + std::wstring(locked.begin(), locked.end()) + L".lock";
    std::ofstream(std::filesystem::path(restage.parentPath(lockName)), std::ios::binary) << locked;
    const std::u16string heldControl = rt::restageControlName(held);
    const UniqueHandle holder(CreateFileW(restage.parentPath(std::wstring(heldControl.begin(), heldControl.end())).c_str(),
                                          GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);

    std::vector<std::string> asked;
    restage.request.transactionId = kTransactionId;
    restage.request.packageId = "com.zuvi.velmira";
    restage.request.transactionEnded = [&](const std::string &id) {
        asked.push_back(id);
        return id != running;
    };
    auto result = restage.run();
    ASSERT_TRUE(result);
    const std::set<std::wstring> names = restage.parentNames();
    for (const auto &[id, left] : areas) {
        for (const std::wstring &name : left)
            EXPECT_EQ(names.count(name), (id == partial || id == unnamed) ? 0u : 1u) << id;
    }
    EXPECT_TRUE(names.count(lockName));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), locked), 0) << "a transaction with a lock is not over";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kTransactionId), 0);
}
