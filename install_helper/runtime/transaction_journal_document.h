#pragma once

// The transaction journal: the one small document, kept next to the target
// directory, that says after a crash what a directory replacement touched
// (by name and by file identity), which payload it expected and how far it
// got. Read strictly and only in canonical form; never repaired.

#include "runtime/file_identity.h"
#include "runtime/json_value.h"
#include "runtime/transaction_journal_error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

enum class TransactionJournalState : std::uint8_t {
    prepared = 0,        // stage verified and moved to the prepared name; target untouched
    backupCreated = 1,   // the previous target has the backup name
    targetActivated = 2, // the prepared directory has the target name
    completed = 3,       // the new target is verified; only clean-up remains
    manualActionRequired = 4, // can be held, but no journal transition leads into it
};

// The document name of a state; values outside prepared..completed are
// "manualActionRequired".
std::string_view journalStateName(TransactionJournalState state) noexcept;

// The eight transaction phase names that a transaction status may carry; the
// journal uses five of them as its states.
inline constexpr std::array<std::string_view, 8> kTransactionPhaseNames = {
    "prepared", "backupCreated", "targetActivated", "managerStarted",
    "verificationPending", "completed", "rolledBack", "manualActionRequired",
};
bool isTransactionPhaseName(std::string_view name) noexcept;

// What a verified payload must prove.
struct ExpectedPayloadIdentity {
    std::string packageId;
    std::string authenticodePublisher;
    std::string packageIdentitySha256;
    std::string stageProvenanceSha256;
    std::string artifactSha256;
    std::u16string executableRelativePath;
    std::string executableSha256;
    std::string payloadSealSha256;

    // Reads the object of eight strings, with the journal's error texts.
    static ExpectedPayloadIdentity fromJson(const JsonValue &value);
    JsonValue toJson() const;

    friend bool operator==(const ExpectedPayloadIdentity &, const ExpectedPayloadIdentity &) = default;
};

struct TransactionJournal {
    std::int64_t schemaVersion = 2;
    std::string transactionId;
    std::uint32_t ownerProcessId = 0;
    std::int64_t ownerProcessStartIdentity = 0; // FILETIME of the owner's creation
    std::u16string targetName;
    std::u16string originalStageParentPath;
    std::u16string originalStageName;
    std::u16string preparedName;
    std::u16string backupName;
    std::u16string lockName;
    FileIdentity parentIdentity;
    FileIdentity stageParentIdentity;
    FileIdentity targetIdentity;
    FileIdentity stageIdentity; // later the prepared, then the active directory
    ExpectedPayloadIdentity expectedPayloadIdentity;
    TransactionJournalState state = TransactionJournalState::prepared;

    // Strict canonical reader; every refusal is a category 0
    // WindowsTransactionJournalError.
    static TransactionJournal parse(std::string_view bytes);
    static std::string serialize(const TransactionJournal &journal);
};

inline constexpr std::size_t kMaxJournalBytes = 65536;

// True when a and b serialise to the same bytes once b has a's state.
bool equalsApartFromState(const TransactionJournal &a, const TransactionJournal &b);

// True when next may replace current: equal apart from state, and next's
// state is current's or its immediate successor in
// prepared -> backupCreated -> targetActivated -> completed.
bool isStrictForwardOf(const TransactionJournal &current, const TransactionJournal &next);

// True when bytes can only be an interrupted write of journal in its own
// state or its successor: empty, or a proper prefix of one of those
// serialisations.
bool isTornWriteOf(const TransactionJournal &journal, std::string_view bytes);

// The names of every artifact of one transaction, all inside the target's
// parent directory.
struct TransactionArtifactNames {
    std::u16string targetName;
    std::string transactionId;
    std::u16string preparedName;
    std::u16string backupName;
    std::u16string journalName;
    std::u16string journalNextName;
    std::u16string lockNextName;
    std::u16string lockName; // one lock per target, without the transaction id

    static TransactionArtifactNames derive(std::u16string_view targetName, std::string_view transactionId);
};

// Strict conversions of path fields; an empty path is refused both ways.
std::u16string utf8ToWidePath(std::string_view bytes);
std::string wideToUtf8Path(std::u16string_view path);

} // namespace vornel::runtime::internal
