// Peak memory of restaging a large artifact, run under Wine by
// scripts/bench-helper.sh. Not a test.
//
//   restage_memory_benchmark make <dir> <mebibytes>   stage a ZIP of about that size
//   restage_memory_benchmark restage <dir>            restage it and report memory
//
// The restage copies, digests and extracts in fixed-size pieces, so its peak
// working set must not grow with the artifact.

#include "tests/support/zip_writer.h"
#include "windows/staging/protected_zip_extraction.h"
#include "windows/staging/sha256_cng.h"

#include <windows.h>
#include <psapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

using namespace vornel::windows;

namespace {

// Both modes build their paths from this name, so restage finds the ZIP that an earlier make left
// under the same <dir>.
const std::wstring kStageName = L"vornel_stage_0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDescriptor = R"({"artifact":"zip","schemaVersion":3})";

// Byte counts; both stay 0 when the process query fails, so a zero in the report means no reading.
struct Memory {
    std::uint64_t peakWorkingSet = 0;
    std::uint64_t peakPrivate = 0;
};

// Both counters are peaks over the life of the process and never fall. The difference between two
// readings therefore shows only growth beyond the earlier peak, not what was in use at that
// moment.
Memory memoryNow()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    Memory memory;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        memory.peakWorkingSet = counters.PeakWorkingSetSize;
        memory.peakPrivate = counters.PeakPagefileUsage;
    }
    return memory;
}

int make(const std::wstring &dir, std::uint64_t mebibytes)
{
    // The results are ignored so that directories left by an earlier run do no harm; a stage
    // directory that could not be made shows up as the failed _wfopen below.
    CreateDirectoryW(dir.c_str(), nullptr);
    CreateDirectoryW((dir + L"\\" + kStageName).c_str(), nullptr);
    CreateDirectoryW((dir + L"\\parent").c_str(), nullptr);
    std::FILE *out = _wfopen((dir + L"\\" + kStageName + L"\\.vornel_artifact.zip").c_str(), L"wb");
    if (!out)
        return 1;
    vornel::test::ZipWriter writer(out);
    // Mostly stored data, so the archive itself is as large as asked, plus a
    // deflated part and ZIP64 records.
    const std::uint64_t total = mebibytes << 20;
    // A sixteenth of the size is deflated, capped at 64 MiB. For 2048 MiB the sixteenth would be
    // 128, so 64 are deflated and 1984 stored.
    const std::uint64_t deflated = std::min<std::uint64_t>(total / 16, 64u << 20);
    const std::uint64_t stored = total - deflated;
    // Each generator fills the caller's buffer from its seed and offset alone, so no entry has to
    // be built in memory first.
    const auto pattern = [](std::uint64_t seed) {
        return [seed](std::uint64_t offset, char *buffer, std::size_t size) {
            vornel::test::fillPattern(seed, offset, buffer, size);
        };
    };
    writer.addGenerated("payload/part-a.bin", 0, stored / 2, pattern(1), true);
    writer.addGenerated("payload/part-b.bin", 0, stored - stored / 2, pattern(2));
    // Method 8 shrinks its input, so three times the share is generated: a 64 MiB share takes 192
    // MiB of content. This is an estimate, which is why the size written is printed at the end.
    writer.addGenerated("payload/deflated.bin", 8, deflated * 3, pattern(3));
    writer.finish(vornel::test::ZipEndSpec{.zip64 = true});
    std::fclose(out);
    std::cout << "artifact bytes " << writer.size() << "\n";
    return 0;
}

int restage(const std::wstring &dir)
{
    const std::wstring zipPath = dir + L"\\" + kStageName + L"\\.vornel_artifact.zip";
    UniqueHandle zip(CreateFileW(zipPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!zip)
        return 1;
    ArchiveRestageRequest request;
    request.stagePath = dir + L"\\" + kStageName;
    request.targetParentPath = dir + L"\\parent";
    request.transactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    request.packageId = "com.zuvi.velmira";
    request.descriptorBytes = kDescriptor;
    request.descriptorSha256 = sha256HexOfBytes(kDescriptor);
    // Digest and length come from the file itself, so the request fits whatever size make was
    // given. Hashing here also puts its memory use into the "before" reading instead of charging
    // it to the restage.
    request.artifactSha256 = sha256HexOfFile(zip.get());
    request.artifactLength = fileLengthOfHandle(zip.get());
    zip.close();

    // Wine keeps no security descriptor: answer with the one that was set.
    RestageSeams seams;
    // Converts the descriptor text to its binary form and copies it out, because the converted
    // block belongs to LocalFree. On failure the Windows error code is returned and the output is
    // left alone.
    seams.readSecurityDescriptor = [](HANDLE, std::vector<unsigned char> &out) -> DWORD {
        PSECURITY_DESCRIPTOR raw = nullptr;
        ULONG length = 0;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(restageSecurityDescriptorText(false, nullptr).c_str(),
                                                                  SDDL_REVISION_1, &raw, &length))
            return GetLastError();
        out.assign(static_cast<unsigned char *>(raw), static_cast<unsigned char *>(raw) + length);
        LocalFree(raw);
        return ERROR_SUCCESS;
    };

    const Memory before = memoryNow();
    const auto start = std::chrono::steady_clock::now();
    auto result = restageSignedArchive(request, seams);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read while the result is still held and before any report text is built, so the figures
    // cover the restage only.
    const Memory after = memoryNow();
    std::cout << "artifact bytes " << request.artifactLength << "\n"
              << "restage seconds " << seconds << "\n"
              << "entries " << result->stageProvenance().entries.size() << "\n"
              << "peak working set before MiB " << (before.peakWorkingSet >> 20) << "\n"
              << "peak working set after MiB " << (after.peakWorkingSet >> 20) << "\n"
              << "peak private bytes before MiB " << (before.peakPrivate >> 20) << "\n"
              << "peak private bytes after MiB " << (after.peakPrivate >> 20) << "\n";
    result.reset(); // still armed: removes the restaged copy
    return 0;
}

} // namespace

// Exit code 0 means done, 1 a failed step or an exception, 2 wrong arguments. A size that is not a
// number parses as 0 and gives an archive of empty entries.
int wmain(int argc, wchar_t **argv)
{
    try {
        const std::wstring mode = argc > 1 ? argv[1] : L"";
        if (mode == L"make" && argc == 4)
            return make(argv[2], std::wcstoull(argv[3], nullptr, 10));
        if (mode == L"restage" && argc == 3)
            return restage(argv[2]);
    } catch (const std::exception &error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: restage_memory_benchmark make <dir> <MiB> | restage <dir>\n";
    return 2;
}
