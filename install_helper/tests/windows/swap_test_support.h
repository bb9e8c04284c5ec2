#pragma once

// Directory swaps on real directories: a parent holding the application
// "App" (the old tree) and its stage "Stage" (the new tree), a payload proof
// that digests the tree's "app.exe", and a recorder for events and hooks.

#include "tests/windows/file_test_support.h"
#include "tests/windows/staging_test_support.h"
#include "runtime/crypto.h"
#include "windows/transactions/file_transaction.h"
#include "windows/front/payload_verifier.h"

#include <windows.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vornel::windows::test {

using Tree = std::map<std::string, std::string>;

inline const std::string kSwapTransactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const Tree kOldTree = {{"app.exe", "old application"}, {"readme.txt", "old readme"}};
inline const Tree kNewTree = {{"app.exe", "new application"},
                              {"data\\file.txt", "new data"},
                              {"data\\more\\deep.txt", "deep"},
                              {"notes.txt", "new notes"}};

inline void writeTree(const std::wstring &root, const Tree &tree)
{
    for (const auto &[relative, content] : tree) {
        const std::filesystem::path path = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    }
}

// Every file below root with its content, by relative path with "\". Opened
// with every sharing mode, since the swap holds its directories with DELETE
// access, which the ordinary directory listing does not share.
inline Tree readTree(const std::wstring &root, const std::string &prefix = {})
{
    Tree tree;
    UniqueHandle directory(CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory)
        return tree;
    alignas(8) unsigned char buffer[65536];
    FILE_INFO_BY_HANDLE_CLASS infoClass = FileFullDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(directory.get(), infoClass, buffer, sizeof buffer)) {
        infoClass = FileFullDirectoryInfo;
        for (auto *entry = reinterpret_cast<FILE_FULL_DIR_INFO *>(buffer);;
             entry = reinterpret_cast<FILE_FULL_DIR_INFO *>(reinterpret_cast<unsigned char *>(entry)
                                                            + entry->NextEntryOffset)) {
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                const std::string relative = prefix + std::filesystem::path(name).string();
                const std::wstring path = root + L"\\" + name;
                if (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    tree.merge(readTree(path, relative + "\\"));
                } else {
                    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0,
                                                  nullptr));
                    std::string content(std::size_t(entry->EndOfFile.QuadPart), '\0');
                    DWORD got = 0;
                    if (!file || !ReadFile(file.get(), content.data(), DWORD(content.size()), &got, nullptr))
                        content = "<unreadable>";
                    tree[relative] = content.substr(0, got);
                }
            }
            if (entry->NextEntryOffset == 0)
                break;
        }
    }
    return tree;
}

inline runtime::internal::ExpectedPayloadIdentity swapExpectedIdentity()
{
    runtime::internal::ExpectedPayloadIdentity expected;
    expected.packageId = "com.zuvi.velmira";
    expected.authenticodePublisher = "Vornel Test Publisher";
    expected.packageIdentitySha256 = std::string(64, 'a');
    expected.stageProvenanceSha256 = std::string(64, 'b');
    expected.artifactSha256 = std::string(64, 'c');
    expected.executableRelativePath = u"app.exe";
    expected.executableSha256 = runtime::internal::computeSha256Hex(kNewTree.at("app.exe"));
    expected.payloadSealSha256 = std::string(64, 'd');
    return expected;
}

// Proves a payload by the digest of its "app.exe" alone; everything else of
// the identity is taken as expected.
class DigestPayloadVerifier final : public helper::WindowsInstallPayloadVerifier {
public:
    runtime::internal::ExpectedPayloadIdentity verifyPayload(HANDLE parent, std::u16string_view name) override
    {
        ++proofs;
        const std::string content = readRelativeFileBounded(parent, std::u16string(name) + u"\\app.exe", 1 << 20);
        runtime::internal::ExpectedPayloadIdentity observed = identity;
        observed.executableSha256 = runtime::internal::computeSha256Hex(content);
        return observed;
    }
    void releaseRetainedHandles() noexcept override { ++releases; }

    // What the proof reports apart from the executable's digest.
    runtime::internal::ExpectedPayloadIdentity identity = swapExpectedIdentity();

    int proofs = 0;
    int releases = 0;
};

// A parent directory with "App" and "Stage", held open as the pinned parent.
class SwapLayout {
public:
    explicit SwapLayout(std::wstring parentPath) : m_parentPath(std::move(parentPath))
    {
        m_parent = openDirectoryForTest(m_parentPath);
    }
    static void populate(const std::wstring &parentPath)
    {
        std::filesystem::create_directories(parentPath);
        writeTree(parentPath + L"\\App", kOldTree);
        writeTree(parentPath + L"\\Stage", kNewTree);
    }

    HANDLE parent() const { return m_parent.get(); }
    const std::wstring &parentPath() const { return m_parentPath; }
    std::wstring targetPath() const { return m_parentPath + L"\\App"; }
    std::wstring stagePath() const { return m_parentPath + L"\\Stage"; }
    UniqueHandle openStageRoot() const
    {
        return openRelative(m_parent.get(), u"Stage", DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                            kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::set<std::wstring> names() const { return namesIn(m_parentPath); }
    Tree tree(const std::wstring &name) const { return readTree(m_parentPath + L"\\" + name); }

private:
    std::wstring m_parentPath;
    UniqueHandle m_parent;
};

// The transaction over a layout, with its own verifier and stage root handle.
struct SwapRun {
    SwapRun(const SwapLayout &layout, WindowsFileTransactionOptions options = {})
        : stageRoot(layout.openStageRoot())
    {
        transaction = std::make_unique<WindowsFileTransaction>(layout.targetPath(), layout.stagePath(),
                                                               kSwapTransactionId, GetCurrentProcessId(),
                                                               swapExpectedIdentity(), verifier, layout.parent(),
                                                               stageRoot.get(), std::move(options));
    }

    DigestPayloadVerifier verifier;
    UniqueHandle stageRoot;
    std::unique_ptr<WindowsFileTransaction> transaction;
};

// The names one transaction of the swap layout can leave in the parent.
inline std::set<std::wstring> swapTransactionNames()
{
    const auto names = TransactionArtifactNames::derive(u"App", kSwapTransactionId);
    std::set<std::wstring> result;
    for (const auto *name : {&names.preparedName, &names.backupName, &names.journalName, &names.journalNextName,
                             &names.lockNextName, &names.lockName})
        result.insert(std::wstring(name->begin(), name->end()));
    return result;
}

inline std::wstring wide(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

// A swap layout in a fresh temporary directory, with a log of the events,
// hooks and directory flushes one transaction reports.
struct Swap {
    Swap() : layout((SwapLayout::populate(base.pathOf(u"parent")), base.pathOf(u"parent"))) {}

    WindowsFileTransactionOptions options(WindowsTransactionFaultInjector *injector = nullptr)
    {
        WindowsFileTransactionOptions o;
        o.injector = injector;
        o.reportEvent = [this](unsigned index) { events.push_back(index); };
        o.commitJournalRemoved = [this] { hooks.push_back("commitJournalRemoved"); };
        o.commitLockReleased = [this] { hooks.push_back("commitLockReleased"); };
        o.cancelJournalRemoved = [this] { hooks.push_back("cancelJournalRemoved"); };
        o.cancelLockReleased = [this] { hooks.push_back("cancelLockReleased"); };
        o.stageVerified = [this] { hooks.push_back("stageVerified"); };
        o.directoryFlushed = [this](HANDLE) { ++flushes; };
        return o;
    }

    std::set<std::wstring> names() const { return layout.names(); }
    std::wstring name(std::u16string TransactionArtifactNames::*field) const
    {
        return wide(TransactionArtifactNames::derive(u"App", kSwapTransactionId).*field);
    }
    // The same name as a path under the temporary base.
    std::u16string underParent(std::u16string TransactionArtifactNames::*field) const
    {
        return u"parent\\" + TransactionArtifactNames::derive(u"App", kSwapTransactionId).*field;
    }

    TempDirectory base;
    SwapLayout layout;
    std::vector<unsigned> events;
    std::vector<std::string> hooks;
    int flushes = 0;
};

} // namespace vornel::windows::test
