/*
 * Runs the transaction journal against real temporary directories, where a state is persisted
 * through a second "next" file and recovery has to decide what a leftover pair of files means. The
 * journals built here differ in little but their state, so the bytes on disk can be compared
 * exactly with a fresh serialization. A crash is an exception thrown from a numbered checkpoint,
 * after which a separate journal object with its own directory handle recovers the state. Other
 * tests write the two files by hand, or replace the flush call through seams, to reach situations
 * that an undisturbed persist does not leave behind.
 */
#include "tests/windows/file_test_support.h"
#include "windows/files/transaction_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace vornel::windows;
using vornel::runtime::internal::FileIdentity;
using vornel::runtime::internal::kJournalBusy;
using vornel::runtime::internal::kJournalInvalidInput;
using vornel::runtime::internal::kJournalWin32Failure;
using vornel::windows::test::TempDirectory;
using S = TransactionJournalState;

namespace {

// Used both for the journal contents and for names(), so the artifact names stored in a journal
// agree with those the journal object is opened with.
const std::string kTransactionId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The seed fills every byte of the file id and the volume stays the same, so identities made from
// different seeds differ in the file id alone.
FileIdentity directoryIdentity(std::uint8_t seed)
{
    FileIdentity id;
    id.volumeSerial = 0x1234abcd;
    id.fileId.fill(seed);
    id.attributes = FILE_ATTRIBUTE_DIRECTORY;
    id.numberOfLinks = 1;
    id.directory = true;
    return id;
}

// Everything except the state is constant. When a test varies only the state, a refusal can
// therefore come only from the state, and two calls with the same state describe the same
// transaction.
TransactionJournal journalIn(S state)
{
    TransactionJournal j;
    j.transactionId = kTransactionId;
    j.ownerProcessId = 4242;
    j.ownerProcessStartIdentity = 133500000000000000;
    j.targetName = u"App";
    j.originalStageParentPath = u"C:\\Stage";
    j.originalStageName = u"stage";
    // Derived instead of spelled out, from the same target name and id as names(); the two must be
    // changed together.
    const auto names = TransactionArtifactNames::derive(j.targetName, j.transactionId);
    j.preparedName = names.preparedName;
    j.backupName = names.backupName;
    j.lockName = names.lockName;
    j.parentIdentity = directoryIdentity(1);
    j.stageParentIdentity = directoryIdentity(2);
    j.targetIdentity = directoryIdentity(3);
    j.stageIdentity = directoryIdentity(4);
    auto &p = j.expectedPayloadIdentity;
    p.packageId = "com.zuvi.velmira";
    p.authenticodePublisher = "Zuvi";
    p.packageIdentitySha256 = p.stageProvenanceSha256 = p.artifactSha256 = std::string(64, 'a');
    p.executableSha256 = p.payloadSealSha256 = std::string(64, 'b');
    p.executableRelativePath = u"velmira.exe";
    j.state = state;
    return j;
}

// The exact file content expected for a state. Comparing bytes rather than the parsed state also
// catches a journal that was only partly replaced.
std::string bytesOf(S state)
{
    return TransactionJournal::serialize(journalIn(state));
}

const TransactionArtifactNames &names()
{
    static const TransactionArtifactNames n = TransactionArtifactNames::derive(u"App", kTransactionId);
    return n;
}

struct SimulatedCrash {};

// Records every checkpoint and stops the transaction at one of them, the way
// a crash would: the exception unwinds, and every handle is closed as the
// system closes them when a process dies.
class CrashAt final : public WindowsTransactionFaultInjector {
public:
    // The default of -1 equals no checkpoint, because a std::uint8_t compares as 0 to 255; such an
    // object records and never throws.
    explicit CrashAt(int checkpoint = -1) : m_checkpoint(checkpoint) {}
    void inject(std::uint8_t checkpoint) override
    {
        // Recording and the callback come before the throw, so the checkpoint that crashes is in
        // the list as well.
        seen.push_back(checkpoint);
        if (onCheckpoint)
            onCheckpoint(checkpoint);
        if (checkpoint == m_checkpoint)
            throw SimulatedCrash{};
    }
    std::vector<int> seen;
    std::function<void(std::uint8_t)> onCheckpoint;

private:
    int m_checkpoint;
};

// What a new process would find: its own handle on the parent directory and
// a journal object of its own.
std::optional<S> recoverFresh(const TempDirectory &dir)
{
    // The journal is given the raw handle, so the owner is declared first and closes only after
    // the journal is gone.
    UniqueHandle parent = vornel::windows::test::openDirectoryForTest(dir.path());
    WindowsTransactionJournal journal(parent.get(), names());
    const auto recovered = journal.recoverAuthoritative();
    if (!recovered)
        return std::nullopt;
    return recovered->state;
}

// A category of -1 means that no journal error was caught.
struct Refusal {
    std::string message;
    std::int32_t category = -1;
};

// Catches journal errors only; any other exception passes through and fails the test. The message
// is copied into a string, so it outlives the exception.
Refusal refusalOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const WindowsTransactionJournalError &e) {
        return {e.what(), e.category()};
    }
    return {"<no error>"};
}

// Text makes failures readable and lets an absent state, a state name and an error message share
// one expected column in the recovery table.
std::string stateName(std::optional<S> state)
{
    return state ? std::string(vornel::runtime::internal::journalStateName(*state)) : "none";
}

constexpr S kChain[] = {S::prepared, S::backupCreated, S::targetActivated, S::completed};
// Parallel to kChain: the checkpoint reached before persisting that state. The one after it is
// this number plus one, so backupCreated has 8 and 9, completed 15 and 16.
constexpr std::uint8_t kBefore[] = {0, 8, 13, 15};

} // namespace

TEST(TransactionJournal, PersistsTheChainWithItsCheckpoints)
{
    TempDirectory dir;
    CrashAt recorder;
    WindowsTransactionJournal journal(dir.handle(), names(), &recorder);
    EXPECT_FALSE(journal.recoverAuthoritative());
    std::vector<int> expected;
    for (int i = 0; i < 4; ++i) {
        journal.persist(journalIn(kChain[i]));
        // Each persist passes its own first checkpoint, the five common ones, then its own last
        // one. For prepared that is 0, 17, 18, 19, 20, 21, 1.
        expected.insert(expected.end(), {kBefore[i], 17, 18, 19, 20, 21, kBefore[i] + 1});
        EXPECT_EQ(dir.read(names().journalName), bytesOf(kChain[i]));
        EXPECT_FALSE(dir.exists(names().journalNextName));
        EXPECT_EQ(recoverFresh(dir), kChain[i]);
    }
    // The whole list is compared, which also shows that the recovery in the empty directory
    // reached no checkpoint. It comes before the repeated persist, which could add more.
    EXPECT_EQ(recorder.seen, expected);

    // The same state again is allowed and rewrites the file.
    journal.persist(journalIn(S::completed));
    EXPECT_EQ(dir.read(names().journalName), bytesOf(S::completed));

    journal.removeJournal();
    EXPECT_FALSE(dir.exists(names().journalName));
    EXPECT_FALSE(journal.recoverAuthoritative());
    journal.removeJournal(); // nothing left: does nothing
}

TEST(TransactionJournal, ACrashAtAnyCheckpointLeavesTheOldOrTheNewState)
{
    for (int step = 0; step < 4; ++step) {
        const std::optional<S> oldState = step == 0 ? std::nullopt : std::optional<S>(kChain[step - 1]);
        const std::uint8_t before = kBefore[step];
        // The outcome turns between checkpoints 18 and 19: with backupCreated being persisted, a
        // crash at 18 recovers prepared and one at 19 recovers backupCreated. The cast in the last
        // row is needed because before + 1 is an int, which braces do not narrow.
        const struct {
            std::uint8_t checkpoint;
            bool newState;
        } crashes[] = {{before, false}, {17, false}, {18, false}, {19, true},
                       {20, true},      {21, true},  {std::uint8_t(before + 1), true}};
        for (const auto &crash : crashes) {
            SCOPED_TRACE("persist " + stateName(kChain[step]) + ", crash at checkpoint "
                         + std::to_string(crash.checkpoint));
            TempDirectory dir;
            {
                // The earlier states are persisted without an injector. Checkpoints 17 to 21 occur
                // in every persist, so an injector present from the start would stop the first one
                // instead of the one under test.
                WindowsTransactionJournal journal(dir.handle(), names());
                for (int i = 0; i < step; ++i)
                    journal.persist(journalIn(kChain[i]));
            }
            {
                CrashAt crashAt(crash.checkpoint);
                // This object took no part in the earlier persists, so the state it moves forward
                // from has to come from the directory.
                WindowsTransactionJournal journal(dir.handle(), names(), &crashAt);
                EXPECT_THROW(journal.persist(journalIn(kChain[step])), SimulatedCrash);
            }
            const std::optional<S> expected = crash.newState ? std::optional<S>(kChain[step]) : oldState;
            // Recovery must run before the file checks below, which describe the directory once a
            // leftover next has been promoted or discarded.
            EXPECT_EQ(stateName(recoverFresh(dir)), stateName(expected));
            EXPECT_FALSE(dir.exists(names().journalNextName));
            EXPECT_EQ(dir.exists(names().journalName), expected.has_value());
            if (expected) {
                EXPECT_EQ(dir.read(names().journalName), bytesOf(*expected));
            }

            // The transaction goes on from what recovery found.
            UniqueHandle parent = vornel::windows::test::openDirectoryForTest(dir.path());
            WindowsTransactionJournal resumed(parent.get(), names());
            // Repeats the interrupted step if the old state survived, otherwise starts one later.
            // With step 2, a crash at 18 persists targetActivated again, while one at 19 goes
            // straight to completed.
            for (int i = crash.newState ? step + 1 : step; i < 4; ++i)
                resumed.persist(journalIn(kChain[i]));
            EXPECT_EQ(resumed.recoverAuthoritative()->state, S::completed);
        }
    }
}

TEST(TransactionJournal, RecoveryResolvesEveryPairOfFilesOnDisk)
{
    const std::string prepared = bytesOf(S::prepared);
    const std::string backup = bytesOf(S::backupCreated);
    const std::string activated = bytesOf(S::targetActivated);
    // One state ahead of prepared, so the step itself would be accepted; only the different owner
    // process makes recovery refuse it.
    TransactionJournal otherOwner = journalIn(S::backupCreated);
    otherOwner.ownerProcessId = 7;
    // The first applies to a bad next beside a sound journal, the second to a bad next with no
    // journal, the third to a journal that is itself unreadable, whatever next holds.
    constexpr const char *kNotForward = "journal candidate is not a strict forward transition";
    constexpr const char *kNotInitial = "initial journal candidate is not authoritative";
    constexpr const char *kDamaged = "durable journal is empty or corrupt";

    // An absent file (nullopt) and an empty one ("") are different cases throughout. In every row
    // that ends in an error, the journal keeps its bytes and a next that was there stays.
    const struct {
        const char *label;
        std::optional<std::string> journal; // none: no file
        std::optional<std::string> next;
        std::string result;                 // a state name, "none", or the error text
        std::int32_t category;              // of the error
        std::optional<std::string> journalAfter;
        // A cut-off next is discarded when a sound journal stands beside it, but refused when
        // there is none; without a journal only an empty next is dropped. The size limit is
        // inclusive: 65536 bytes get as far as parsing, 65537 do not.
        bool nextAfter;
    } rows[] = {
        {"nothing", std::nullopt, std::nullopt, "none", -1, std::nullopt, false},
        {"journal only", backup, std::nullopt, "backupCreated", -1, backup, false},
        {"empty next is discarded", backup, "", "backupCreated", -1, backup, false},
        {"torn next in the next state", backup, activated.substr(0, activated.size() - 1), "backupCreated", -1, backup,
         false},
        {"torn next in the same state", backup, backup.substr(0, 40), "backupCreated", -1, backup, false},
        {"corrupt next that is no torn write", backup, "{\"x\":1}", kNotForward, kJournalInvalidInput, backup, true},
        {"whole next one state ahead is promoted", backup, activated, "targetActivated", -1, activated, false},
        {"whole next in the same state is promoted", backup, backup, "backupCreated", -1, backup, false},
        {"next that skips a state", prepared, activated, kNotForward, kJournalInvalidInput, prepared, true},
        {"next that goes back", activated, backup, kNotForward, kJournalInvalidInput, activated, true},
        {"next of another owner", prepared, TransactionJournal::serialize(otherOwner), kNotForward,
         kJournalInvalidInput, prepared, true},
        {"first persist: empty next", std::nullopt, "", "none", -1, std::nullopt, false},
        {"first persist: whole prepared next", std::nullopt, prepared, "prepared", -1, prepared, false},
        {"first persist: next in a later state", std::nullopt, backup, kNotInitial, kJournalInvalidInput, std::nullopt,
         true},
        {"first persist: torn next", std::nullopt, prepared.substr(0, 100), kNotInitial, kJournalInvalidInput,
         std::nullopt, true},
        {"corrupt journal with a valid next", prepared.substr(0, 100), backup, kDamaged, kJournalInvalidInput,
         prepared.substr(0, 100), true},
        {"empty journal", "", std::nullopt, kDamaged, kJournalInvalidInput, "", false},
        {"oversized journal", std::string(65537, ' '), std::nullopt, "journal candidate exceeds size limit",
         kJournalInvalidInput, std::string(65537, ' '), false},
        {"journal of exactly the limit is read and refused as corrupt", std::string(65536, ' '), std::nullopt,
         kDamaged, kJournalInvalidInput, std::string(65536, ' '), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDirectory dir;
        if (row.journal)
            dir.write(names().journalName, *row.journal);
        if (row.next)
            dir.write(names().journalNextName, *row.next);
        std::string result;
        // Stays at -1 when recovery succeeds, which is what the rows without an error expect.
        std::int32_t category = -1;
        try {
            result = stateName(recoverFresh(dir));
        } catch (const WindowsTransactionJournalError &e) {
            result = e.what();
            category = e.category();
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(category, row.category);
        EXPECT_EQ(dir.exists(names().journalName), row.journalAfter.has_value());
        // A missing file was already reported by the check above, which does not end the test, so
        // the read is skipped.
        if (row.journalAfter && dir.exists(names().journalName)) {
            EXPECT_EQ(dir.read(names().journalName), *row.journalAfter);
        }
        EXPECT_EQ(dir.exists(names().journalNextName), row.nextAfter);
    }
}

TEST(TransactionJournal, PersistAcceptsOnlyStrictForwardStates)
{
    TempDirectory dir;
    WindowsTransactionJournal journal(dir.handle(), names());
    // With no journal on disk only prepared may come first; even its direct successor
    // backupCreated is refused.
    for (const S state : {S::completed, S::backupCreated, S::manualActionRequired}) {
        const Refusal r = refusalOf([&] { journal.persist(journalIn(state)); });
        EXPECT_EQ(r.message, "journal persistence is not a strict forward transition");
        EXPECT_EQ(r.category, kJournalInvalidInput);
    }
    EXPECT_FALSE(dir.exists(names().journalName));

    journal.persist(journalIn(S::prepared));
    journal.persist(journalIn(S::backupCreated));
    journal.persist(journalIn(S::targetActivated));
    TransactionJournal changed = journalIn(S::completed);
    // completed would be the right next state here. Flipping one byte of the stage identity, 0x04
    // to 0xFB, is the sole reason for the refusal.
    changed.stageIdentity.fileId[0] ^= 0xFF;
    for (const TransactionJournal &refused :
         {journalIn(S::backupCreated), journalIn(S::manualActionRequired), changed}) {
        EXPECT_EQ(refusalOf([&] { journal.persist(refused); }).message,
                  "journal persistence is not a strict forward transition");
    }
    EXPECT_EQ(dir.read(names().journalName), bytesOf(S::targetActivated));
    EXPECT_FALSE(dir.exists(names().journalNextName));
}

TEST(TransactionJournal, AReaderNeverReadsANextThatAWriterHolds)
{
    TempDirectory dir;
    CrashAt writerHook;
    Refusal seenByReader;
    // Runs inside persist, while the writer still has next open. refusalOf catches the reader's
    // error, so it does not unwind through the writer and the persist finishes normally.
    writerHook.onCheckpoint = [&](std::uint8_t checkpoint) {
        if (checkpoint == 19)
            seenByReader = refusalOf([&] { recoverFresh(dir); });
    };
    WindowsTransactionJournal journal(dir.handle(), names(), &writerHook);
    journal.persist(journalIn(S::prepared));
    // The reader fails on the open itself and reads nothing. Had it got through, the message would
    // be "<no error>"; had checkpoint 19 not been reached, it would be empty.
    EXPECT_EQ(seenByReader.message, "NtCreateFile relative open failed");
    EXPECT_EQ(seenByReader.category, kJournalBusy);
    EXPECT_EQ(recoverFresh(dir), S::prepared);
}

TEST(TransactionJournal, RemoveJournalLeavesANextAlone)
{
    TempDirectory dir;
    WindowsTransactionJournal journal(dir.handle(), names());
    journal.persist(journalIn(S::prepared));
    // Has to be written after persist, which leaves no next of its own.
    dir.write(names().journalNextName, "");
    journal.removeJournal();
    EXPECT_FALSE(dir.exists(names().journalName));
    EXPECT_TRUE(dir.exists(names().journalNextName));
}

TEST(TransactionJournal, PromotionIsReadBack)
{
    TempDirectory dir;
    // The next is exactly one state ahead, so recovery promotes it and gets as far as the
    // read-back.
    dir.write(names().journalName, bytesOf(S::prepared));
    dir.write(names().journalNextName, bytesOf(S::backupCreated));

    // Something changes the journal between the promoting rename and the
    // read-back (the directory flush comes in between).
    FileSystemSeams seams;
    // The handle comparison picks out the directory flush. The replacement is a well-formed
    // journal, so recovery can notice it only by comparing it with what was promoted, not by
    // failing to parse it.
    seams.flushFileBuffers = [&](HANDLE handle) {
        if (handle == dir.handle())
            dir.write(names().journalName, bytesOf(S::targetActivated));
        return TRUE;
    };
    WindowsTransactionJournal journal(dir.handle(), names(), nullptr, seams);
    const Refusal r = refusalOf([&] { journal.recoverAuthoritative(); });
    EXPECT_EQ(r.message, "promoted journal readback changed");
    EXPECT_EQ(r.category, kJournalWin32Failure);
}

TEST(TransactionJournal, AFailedFlushLeavesAPairTheNextReaderResolves)
{
    TempDirectory dir;
    WindowsTransactionJournal plain(dir.handle(), names());
    plain.persist(journalIn(S::prepared));

    FileSystemSeams seams;
    // Directory flushes succeed and only those of other handles fail, which places the error on
    // the file being written.
    seams.flushFileBuffers = [&](HANDLE handle) {
        if (handle == dir.handle())
            return TRUE;
        // A flush reports its reason through the last error, so the seam has to set one along with
        // FALSE.
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    };
    WindowsTransactionJournal failing(dir.handle(), names(), nullptr, seams);
    const Refusal r = refusalOf([&] { failing.persist(journalIn(S::backupCreated)); });
    EXPECT_EQ(r.message, "FlushFileBuffers journal failure");
    EXPECT_EQ(r.category, kJournalWin32Failure);
    // The failure comes before the rename: the old journal is untouched and the new state exists
    // only in next.
    EXPECT_EQ(dir.read(names().journalName), bytesOf(S::prepared));
    EXPECT_TRUE(dir.exists(names().journalNextName));
    // The bytes are whole, so the pair resolves to the new state.
    EXPECT_EQ(recoverFresh(dir), S::backupCreated);
}
