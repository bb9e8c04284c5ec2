/*
 * Checks that a table of functions taken from a shared library comes out either complete or null,
 * with an error text that names what was absent. A test builds its own RuntimeTable from a list of
 * library names and a bind function, and get() then gives the outcome. The bind functions resolve
 * symbols into the table and report whether all of them were found. bindGood() also counts its
 * runs in a shared atomic, so a test that reads the counter sets it to zero first.
 */
#include "core/runtime_library.h"

#include <QtTest>

#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

using velmira::RuntimeLibrary;
using velmira::RuntimeTable;

namespace {

// zlib: a small library that is on every machine the program runs on.
struct ZlibFunctions {
    VELMIRA_RUNTIME_FUNCTION(zlibVersion);
    VELMIRA_RUNTIME_FUNCTION(crc32);
    // Stays apart from the real zlib entries: it gives the lookup that must fail a slot of its
    // own.
    void (*missing)() = nullptr;
};

std::atomic<int> binds{0};

bool bindGood(RuntimeLibrary &library, ZlibFunctions &table)
{
    ++binds;
    // Both lookups are stored before the &&, so a failed first one does not skip the second.
    const bool version = VELMIRA_RESOLVE(library, table, zlibVersion);
    const bool crc = VELMIRA_RESOLVE(library, table, crc32);
    return version && crc;
}

bool bindWithAMissingSymbol(RuntimeLibrary &library, ZlibFunctions &table)
{
    const bool version = VELMIRA_RESOLVE(library, table, zlibVersion);
    const bool missing = library.resolve(table.missing, "velmira_no_such_function");
    return version && missing;
}

} // namespace

class TstRuntimeLibrary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aMissingLibraryAnswersNullAndNamesIt()
    {
        binds = 0;
        RuntimeTable<ZlibFunctions> table({"libvelmira-absent.so.7"}, &bindGood);
        QCOMPARE(table.get(), nullptr);
        QCOMPARE(table.get(), nullptr); // the outcome stays
        QVERIFY2(table.errorString().contains(QLatin1String("libvelmira-absent.so.7")),
                 qPrintable(table.errorString()));
        // With no library loaded there is nothing to resolve from, so the bind function must not
        // have run.
        QCOMPARE(binds.load(), 0);
    }

    void aMissingSymbolAnswersNullAndNamesIt()
    {
        // The first name cannot be loaded and the second can: an error about the symbol shows that
        // the list was tried past its first entry.
        RuntimeTable<ZlibFunctions> table({"libvelmira-absent.so.7", "libz.so.1"}, &bindWithAMissingSymbol);
        QCOMPARE(table.get(), nullptr);
        QVERIFY2(table.errorString().contains(QLatin1String("velmira_no_such_function")),
                 qPrintable(table.errorString()));
    }

    // Many first users at once: one bind, and every one of them gets the
    // same complete table.
    void aGoodTableIsBoundOnceForEveryThread()
    {
        binds = 0;
        RuntimeTable<ZlibFunctions> table({"libz.so.1"}, &bindGood);
        constexpr int kThreads = 16;
        std::vector<const ZlibFunctions *> seen(kThreads, nullptr);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Holds the threads until all have been started, so that their calls to get()
                // overlap; otherwise the first could finish before the last begins.
                while (!go)
                    std::this_thread::yield();
                // A thread writes its own element of a vector that no longer grows, so no lock is
                // needed, and join() makes the writes visible below.
                seen[i] = table.get();
            });
        }
        go = true;
        for (std::thread &thread : threads)
            thread.join();

        QCOMPARE(binds.load(), 1);
        QVERIFY(seen.front() != nullptr);
        for (const ZlibFunctions *each : seen)
            QCOMPARE(each, seen.front());
        QCOMPARE(table.get(), seen.front());
        QVERIFY(table.errorString().isEmpty());
        QCOMPARE(QByteArray(seen.front()->zlibVersion()), QByteArray(ZLIB_VERSION));
        // Calls through the resolved pointer; the value is the CRC-32 of the three bytes "abc".
        QCOMPARE(seen.front()->crc32(0, reinterpret_cast<const Bytef *>("abc"), 3), 0x352441c2UL);
    }
};

QTEST_GUILESS_MAIN(TstRuntimeLibrary)
#include "tst_runtime_library.moc"
