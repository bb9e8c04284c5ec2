// Time of a directory swap with the real payload proof, run under Wine by
// scripts/bench-helper.sh. Not a test.
//
//   swap_benchmark <dir> <files> <signed executable>
//
// Lays out <dir>\parent\App with <files> files and <dir>\parent\Stage with as
// many (the signed executable among them), then times construction, prepare
// and commit of one transaction and prints the wall time and the time per
// file. The swap proves the payload six times and deletes the old tree, so
// its time must grow linearly with the file count.
//
// Wine keeps one descriptor per open handle and this container allows a
// process 20,000: a re-proof that opens the new pins before it lets the old
// ones go cannot hold a tree of 10,000 files twice. The benchmark therefore
// lets each proof's pins go before the next proof walks the tree; the walks,
// digests and signature checks it times are the same.

#include "tests/windows/support/signed_payload.h"
#include "windows/transactions/file_transaction.h"
#include "windows/front/payload_verifier.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace vornel::helper;
using namespace vornel::windows;

namespace {

const std::string kTransactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class SinglePinVerifier final : public WindowsInstallPayloadVerifier {
public:
    explicit SinglePinVerifier(ExpectedPayloadIdentity expected) : m_inner(std::move(expected)) {}
    ExpectedPayloadIdentity verifyPayload(HANDLE parent, std::u16string_view name) override
    {
        m_inner.releaseRetainedHandles();
        return m_inner.verifyPayload(parent, name);
    }
    void releaseRetainedHandles() noexcept override { m_inner.releaseRetainedHandles(); }

private:
    AuthenticodeWindowsPayloadVerifier m_inner;
};

void writeFile(const std::wstring &path, const std::string &bytes)
{
    std::ofstream(std::filesystem::path(path), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// <files> files of 512 bytes in directories of 100.
void layTree(const std::wstring &root, unsigned files, char fill)
{
    CreateDirectoryW(root.c_str(), nullptr);
    for (unsigned i = 0; i < files; ++i) {
        const std::wstring directory = root + L"\\d" + std::to_wstring(i / 100);
        if (i % 100 == 0)
            CreateDirectoryW(directory.c_str(), nullptr);
        writeFile(directory + L"\\f" + std::to_wstring(i) + L".bin", std::string(512, char(fill + i % 7)));
    }
}

int run(const std::wstring &dir, unsigned files, const std::wstring &signedExecutable)
{
    const std::wstring parentPath = dir + L"\\parent";
    CreateDirectoryW(dir.c_str(), nullptr);
    CreateDirectoryW(parentPath.c_str(), nullptr);
    layTree(parentPath + L"\\App", files, 'a');
    layTree(parentPath + L"\\Stage", files - 1, 'n');
    CreateDirectoryW((parentPath + L"\\Stage\\bin").c_str(), nullptr);
    if (!CopyFileW(signedExecutable.c_str(), (parentPath + L"\\Stage\\bin\\app.exe").c_str(), FALSE))
        return 1;
    std::ifstream in(std::filesystem::path(signedExecutable), std::ios::binary);
    const std::string executable((std::istreambuf_iterator<char>(in)), {});

    UniqueHandle parent(CreateFileW(parentPath.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const ExpectedPayloadIdentity expected =
        vornel::windows::test::signedPayloadIdentity(parent.get(), u"Stage", executable);
    UniqueHandle stageRoot = openRelative(parent.get(), u"Stage", DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES
                                              | FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN,
                                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                                          nullptr);

    const auto start = std::chrono::steady_clock::now();
    {
        SinglePinVerifier verifier(expected);
        WindowsFileTransactionOptions options;
        options.reportEvent = [](unsigned) {};
        WindowsFileTransaction transaction(parentPath + L"\\App", parentPath + L"\\Stage", kTransactionId,
                                           GetCurrentProcessId(), expected, verifier, parent.get(), stageRoot.get(),
                                           std::move(options));
        transaction.prepare();
        transaction.commit();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files %u seconds %.2f per-file-ms %.3f\n", files, seconds, seconds * 1000.0 / files);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    try {
        if (argc == 4)
            return run(argv[1], unsigned(std::wcstoul(argv[2], nullptr, 10)), argv[3]);
    } catch (const std::exception &error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: swap_benchmark <dir> <files> <signed executable>\n";
    return 2;
}
