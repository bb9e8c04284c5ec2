// Handing a library's file pages back: what only mirrors the file leaves the
// resident set and reads back the same; what the process wrote stays.
#include "platform/process_memory.h"
#include "support/process_status.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>

using namespace velmira;

namespace {

constexpr qsizetype kSize = 4 * 1024 * 1024;

// The resident KiB of the mapping that starts at `address`.
qint64 residentKib(const void *address)
{
    return test::mappedKib([address](quintptr start, const QByteArray &) {
        return start == reinterpret_cast<quintptr>(address);
    }).resident;
}

// Reads every page of the mapping; returns a sum over its bytes.
quint64 touch(const volatile unsigned char *bytes)
{
    quint64 sum = 0;
    for (qsizetype i = 0; i < kSize; i += 512)
        sum += bytes[i];
    return sum;
}

} // namespace

class TstProcessMemory : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A file of kSize bytes in a pattern, mapped read-only and privately.
    std::pair<QString, unsigned char *> mapFile(const QString &name, int prot = PROT_READ)
    {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        QByteArray bytes(kSize, Qt::Uninitialized);
        for (qsizetype i = 0; i < kSize; ++i)
            bytes[i] = char(i * 7 % 251);
        file.write(bytes);
        file.close();
        if (!file.open(QIODevice::ReadOnly))
            return {};
        void *address = mmap(nullptr, kSize, prot, MAP_PRIVATE, file.handle(), 0);
        return {file.fileName(), address == MAP_FAILED ? nullptr : static_cast<unsigned char *>(address)};
    }

private Q_SLOTS:
    void cleanPagesLeaveAndReadBackTheSame()
    {
        const auto [path, bytes] = mapFile(QStringLiteral("libclean.so.1"));
        const auto [otherPath, other] = mapFile(QStringLiteral("libother.so.1"));
        QVERIFY(bytes && other);
        const quint64 sum = touch(bytes);
        touch(other);
        QVERIFY(residentKib(bytes) > 0);

        releaseFilePages({path.toStdString()});
        QCOMPARE(residentKib(bytes), 0);
        // A file not named keeps its pages.
        QVERIFY(residentKib(other) > 0);
        QCOMPARE(touch(bytes), sum);
        munmap(bytes, kSize);
        munmap(other, kSize);
    }

    // A library's relocated data is written once and then made read-only:
    // dropping those pages would bring back the file's unrelocated bytes.
    // (How much of the rest stays resident is the kernel's choice: a write
    // into a mapped huge page splits it.)
    void writtenPagesStay()
    {
        const auto [path, bytes] = mapFile(QStringLiteral("libwritten.so.1"), PROT_READ | PROT_WRITE);
        QVERIFY(bytes);
        touch(bytes);
        bytes[kSize / 2] = 0xAB;
        QCOMPARE(mprotect(bytes, kSize, PROT_READ), 0);

        releaseFilePages({path.toStdString()});
        QCOMPARE(bytes[kSize / 2], 0xAB);
        munmap(bytes, kSize);
    }

    // The browser engine's pages are told apart by coming with it or after it.
    void aLibraryLoadedLaterComesLast()
    {
        const auto named = [](const std::vector<std::string> &libraries) {
            return std::count_if(libraries.begin(), libraries.end(), [](const std::string &path) {
                return path.find("/libqrencode.so") != std::string::npos;
            });
        };
        const std::vector<std::string> before = loadedLibraries();
        QCOMPARE(named(before), 0);
        void *library = dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(library, dlerror());
        const std::vector<std::string> libraries = loadedLibraries();
        QCOMPARE(named(libraries), 1);
        QVERIFY(std::equal(before.begin(), before.end(), libraries.begin()));
        QVERIFY(libraries[before.size()].find("/libqrencode.so") != std::string::npos);
        dlclose(library);
    }
};

QTEST_GUILESS_MAIN(TstProcessMemory)
#include "tst_process_memory.moc"
