#pragma once

// The archive restage: takes the signed ZIP out of the caller's stage into a
// protected copy in the install target's parent, proves the copy is the
// signed artifact, checks the whole inventory, extracts it handle-relatively
// into a fresh hidden "vornel_stage_<nonce>" directory, and proves the tree
// equals the inventory by sealing it twice. The result pins the payload with
// open handles; destroying it while armed removes everything the restage
// created.

#include "runtime/payload_seal.h"
#include "runtime/stage_provenance.h"
#include "runtime/zip_inventory.h"
#include "windows/staging/restage_area.h"
#include "windows/files/transaction_journal.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornel::windows {

using runtime::internal::StageProvenance;

// Checkpoints of the restage after those of the control record writer.
namespace restage_checkpoint {
inline constexpr std::uint8_t kArchiveCopyCreated = 3;
inline constexpr std::uint8_t kArchiveChunkCopied = 4;
inline constexpr std::uint8_t kArchiveCopyProven = 5;
inline constexpr std::uint8_t kRootCreated = 6;
inline constexpr std::uint8_t kDirectoryCreated = 7;
inline constexpr std::uint8_t kFileCreated = 8;
inline constexpr std::uint8_t kFileExtracted = 9;
inline constexpr std::uint8_t kReaderEnded = 10;
inline constexpr std::uint8_t kBeforeReturn = 11;
inline constexpr std::uint8_t kReleased = 12;
} // namespace restage_checkpoint

struct ArchiveRestageRequest {
    std::wstring stagePath;        // absolute
    std::wstring targetParentPath; // absolute; the restage parent
    std::string transactionId;
    std::string packageId;
    std::string descriptorSha256;
    std::string artifactSha256;
    std::int64_t artifactLength = 0;
    std::string descriptorBytes;   // the release descriptor exactly as staged
    bool portable = false;
    HANDLE callerProcess = nullptr; // borrowed; its token user owns a portable restage
    ArchiveRestageLimits limits = ArchiveRestageLimits::installDefaults();
    WindowsTransactionFaultInjector *faultInjector = nullptr; // borrowed; none in production
    HelperEventReporter reportEvent = helper::systemHelperEventReporter(); // empty: events are dropped
    // Whether another transaction of the package is over (or unknown), so
    // that the restage areas it left may go; empty: nothing is swept.
    std::function<bool(const std::string &transactionId)> transactionEnded;
};

class ArchiveRestageResult {
public:
    ~ArchiveRestageResult();
    ArchiveRestageResult(const ArchiveRestageResult &) = delete;
    ArchiveRestageResult &operator=(const ArchiveRestageResult &) = delete;

    const std::wstring &payloadPath() const;
    const std::string &payloadSealSha256() const;
    const StageProvenance &stageProvenance() const;
    HANDLE parentDirectory() const;
    HANDLE rootDirectory() const;
    const std::wstring &rootName() const { return m_rootName; }
    bool armed() const noexcept { return m_armed; }

    // Hands the payload over for good: the control record goes and the
    // caller's consumed stage directory is deleted. Called once, by the
    // directory transaction, before the payload is moved into place.
    void release();

    // Once the transaction has ended without a commit and handed the payload
    // back under the root's name: removes that tree, still the object this
    // restage created, with the checks and bounds of an interrupted restage.
    // Nothing may hold a handle inside the tree any more.
    void removeReturnedPayload();

private:
    friend class ArchiveRestage;
    ArchiveRestageResult() = default;
    void discard() noexcept;
    void requireFilled() const;

    std::wstring m_payloadPath;
    std::wstring m_rootName;
    StageProvenance m_stageProvenance;
    std::string m_payloadSealSha256;
    UniqueHandle m_restageParent;
    UniqueHandle m_rootDirectory;
    UniqueHandle m_stageParent;
    std::wstring m_stageName;
    FileIdentity m_stageIdentity;
    UniqueHandle m_archiveCopy;
    UniqueHandle m_controlRecord;
    FileIdentity m_rootIdentity;
    std::vector<UniqueHandle> m_retainedHandles;
    WindowsTransactionFaultInjector *m_faultInjector = nullptr;
    RestageSeams m_seams;
    bool m_portable = false;
    HANDLE m_callerProcess = nullptr; // borrowed
    ArchiveRestageLimits m_limits;
    bool m_armed = true;
    bool m_filled = false;
};

std::unique_ptr<ArchiveRestageResult> restageSignedArchive(const ArchiveRestageRequest &request,
                                                           const RestageSeams &seams = {});

} // namespace vornel::windows
