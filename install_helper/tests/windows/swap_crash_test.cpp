// A crash at every durable step of the swap, and once half-way through the
// backup's removal: a child process runs the transaction and terminates itself
// at one occurrence of one checkpoint; one fresh process then runs the
// recovery executor, with the real liveness checker, over every crashed
// layout, twice. Each parent must end with exactly the old tree (the stage
// back under its name) or exactly the new one, and none of the transaction's
// names.

#include "tests/windows/swap_test_support.h"
#include "windows/transactions/recovery_executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace vornel::helper;
using namespace vornel::windows;
using namespace vornel::windows::test;

namespace {

constexpr UINT kCrashExitCode = 3;
constexpr int kBackupRemovalCrash = -1; // in place of a checkpoint

enum class Phase { prepare, acceptCommit, commit };

std::wstring environment(const wchar_t *name)
{
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return std::wstring(buffer, n < 32768 ? n : 0);
}

// Runs this test program again for one disabled test, with extra
// environment variables; returns its exit code.
DWORD runChild(const char *test, const std::vector<std::pair<std::wstring, std::wstring>> &variables)
{
    for (const auto &[name, value] : variables)
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests --gtest_filter=SwapCrash."
        + std::wstring(test, test + std::strlen(test));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                        &process);
    for (const auto &variable : variables)
        SetEnvironmentVariableW(variable.first.c_str(), nullptr);
    if (!started)
        return DWORD(-1);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, 120000);
    DWORD exitCode = DWORD(-1);
    GetExitCodeProcess(process.hProcess, &exitCode);
    // Closed before recovery runs: an ended process is not alive, but its
    // object lives on while anyone holds a handle to it.
    CloseHandle(process.hProcess);
    return exitCode;
}

// Counts every checkpoint the transaction passes and ends the process at the
// chosen occurrence of the chosen one.
class CrashingInjector final : public WindowsTransactionFaultInjector {
public:
    CrashingInjector(int checkpoint, int occurrence) : m_checkpoint(checkpoint), m_occurrence(occurrence) {}
    void inject(std::uint8_t checkpoint) override
    {
        if (checkpoint == journal_checkpoint::kAfterCompleted)
            completedDurable = true;
        if (checkpoint == m_checkpoint && m_seen++ == m_occurrence)
            TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    }
    bool completedDurable = false;

private:
    int m_checkpoint;
    int m_occurrence;
    int m_seen = 0;
};

// Records the checkpoints with the call they belong to.
class PhaseRecorder final : public WindowsTransactionFaultInjector {
public:
    void inject(std::uint8_t checkpoint) override { seen.emplace_back(checkpoint, phase); }
    Phase phase = Phase::prepare;
    std::vector<std::pair<int, Phase>> seen;
};

WindowsFileTransactionOptions quietOptions(WindowsTransactionFaultInjector *injector)
{
    WindowsFileTransactionOptions options;
    options.injector = injector;
    options.reportEvent = [](unsigned) {};
    return options;
}

std::wstring caseDirectory(const TempDirectory &base, std::size_t index)
{
    return base.path() + L"\\case" + std::to_wstring(index);
}

struct CrashCase {
    int checkpoint;
    int occurrence;
    Phase phase;
};

} // namespace

// Child: swaps the layout in VORNEL_SWAP_DIR and dies where it is told to.
TEST(SwapCrash, DISABLED_CrashChild)
{
    const int checkpoint = std::stoi(environment(L"VORNEL_SWAP_CHECKPOINT"));
    const int occurrence = std::stoi(environment(L"VORNEL_SWAP_OCCURRENCE"));
    const SwapLayout layout(environment(L"VORNEL_SWAP_DIR"));
    CrashingInjector injector(checkpoint, occurrence);
    WindowsFileTransactionOptions options = quietOptions(&injector);
    if (checkpoint == kBackupRemovalCrash) {
        // Ends the process after the first object of the backup is gone.
        options.seams.setFileInformationByHandle = [&injector](HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass,
                                                               void *buffer, DWORD size) {
            const BOOL ok = SetFileInformationByHandle(handle, infoClass, buffer, size);
            if (ok && injector.completedDurable)
                TerminateProcess(GetCurrentProcess(), kCrashExitCode);
            return ok;
        };
    }
    SwapRun run(layout, std::move(options));
    run.transaction->prepare();
    run.transaction->acceptCommit();
    run.transaction->commit();
    ExitProcess(1); // never crashed
}

// Child: recovers every layout listed in VORNEL_SWAP_LIST ("<dir> <rollbackOnly>"
// per line) twice and writes both results per line to VORNEL_SWAP_RESULTS.
TEST(SwapCrash, DISABLED_RecoveryChild)
{
    std::ifstream list(std::filesystem::path(environment(L"VORNEL_SWAP_LIST")));
    std::ofstream results(std::filesystem::path(environment(L"VORNEL_SWAP_RESULTS")));
    Win32ProcessLivenessChecker liveness;
    std::string directory;
    int rollbackOnly = 0;
    while (list >> directory >> rollbackOnly) {
        const std::wstring target = std::filesystem::path(directory).wstring() + L"\\App";
        for (int pass = 0; pass < 2; ++pass) {
            DigestPayloadVerifier verifier;
            PersistentRecoveryExecutor executor(target, kSwapTransactionId, swapExpectedIdentity(), verifier, liveness,
                                                rollbackOnly != 0, {}, false);
            results << int(executor.run()) << (pass ? "\n" : " ");
        }
    }
    results.flush();
    ExitProcess(results.good() ? 0 : 1);
}

TEST(SwapCrash, EveryDurableStepRecoversToOneWholeTree)
{
    // Where the checkpoints fall, learnt from one run that is not stopped.
    std::vector<CrashCase> cases;
    {
        Swap swap;
        PhaseRecorder recorder;
        SwapRun run(swap.layout, quietOptions(&recorder));
        run.transaction->prepare();
        recorder.phase = Phase::acceptCommit;
        run.transaction->acceptCommit();
        recorder.phase = Phase::commit;
        run.transaction->commit();
        std::map<int, int> occurrences;
        for (const auto &[checkpoint, phase] : recorder.seen)
            cases.push_back({checkpoint, occurrences[checkpoint]++, phase});
        for (int checkpoint = 0; checkpoint <= 21; ++checkpoint)
            EXPECT_TRUE(occurrences.count(checkpoint)) << checkpoint;
        EXPECT_EQ(occurrences[journal_checkpoint::kPersistStarted], 5) << "five persists";
    }
    cases.push_back({kBackupRemovalCrash, 0, Phase::commit});
    std::size_t firstJournalWritten = 0;
    while (cases[firstJournalWritten].checkpoint != journal_checkpoint::kNextWritten)
        ++firstJournalWritten;

    TempDirectory base;
    std::ostringstream list;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::wstring directory = caseDirectory(base, i);
        SwapLayout::populate(directory);
        const DWORD exitCode = runChild("DISABLED_CrashChild", {{L"VORNEL_SWAP_DIR", directory},
                                                               {L"VORNEL_SWAP_CHECKPOINT", std::to_wstring(cases[i].checkpoint)},
                                                               {L"VORNEL_SWAP_OCCURRENCE", std::to_wstring(cases[i].occurrence)}});
        ASSERT_EQ(exitCode, kCrashExitCode) << "case " << i << " did not crash";
        list << std::filesystem::path(directory).string() << ' ' << (cases[i].phase == Phase::prepare ? 1 : 0) << '\n';
    }
    base.write(u"list.txt", list.str());
    ASSERT_EQ(runChild("DISABLED_RecoveryChild", {{L"VORNEL_SWAP_LIST", base.pathOf(u"list.txt")},
                                                  {L"VORNEL_SWAP_RESULTS", base.pathOf(u"results.txt")}}),
              0u);

    std::istringstream results(base.read(u"results.txt"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int first = -1, second = -1;
        results >> first >> second;
        const CrashCase &c = cases[i];
        const std::wstring directory = caseDirectory(base, i);
        const std::string label = "checkpoint " + std::to_string(c.checkpoint) + " #" + std::to_string(c.occurrence);
        const auto names = namesIn(directory);
        if (c.phase == Phase::prepare) {
            // Until the first journal's bytes are written there is no journal:
            // an empty first ".next" is discarded, and the lock left with the
            // untouched target goes with it.
            const bool beforeFirstJournal = i < firstJournalWritten;
            EXPECT_EQ(first, int(beforeFirstJournal ? RecoveryExecutionResult::noJournal
                                                    : RecoveryExecutionResult::rolledBack))
                << label;
            EXPECT_EQ(names, (std::set<std::wstring>{L"App", L"Stage"})) << label;
            EXPECT_EQ(readTree(directory + L"\\App"), kOldTree) << label;
            EXPECT_EQ(readTree(directory + L"\\Stage"), kNewTree) << label;
        } else {
            EXPECT_EQ(first, int(RecoveryExecutionResult::completed)) << label;
            EXPECT_EQ(names, std::set<std::wstring>{L"App"}) << label;
            EXPECT_EQ(readTree(directory + L"\\App"), kNewTree) << label;
        }
        EXPECT_EQ(second, int(RecoveryExecutionResult::noJournal)) << label;
    }
}
