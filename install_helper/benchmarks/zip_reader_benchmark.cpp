// The portable ZIP reader and inflate core against unzip, on the same
// archive. Not a test: scripts/bench-helper.sh builds and runs it.
//
//   zip_reader_benchmark make <zip> <files> <archive-bytes>
//   zip_reader_benchmark test <zip>            inventory, inflate and CRC, nothing written
//   zip_reader_benchmark extract <zip> <dir>   inventory and extraction to files
// Each run prints its wall time in seconds on one line.

#include "runtime/archive_restage_error.h"
#include "runtime/zip_inventory.h"
#include "tests/support/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

using namespace vornel::runtime::internal;

namespace {

// Content deflate cannot squeeze much: three of every four 64-byte blocks are
// noise, the fourth is text. Archive size then follows content size closely.
void fillMixed(std::uint64_t seed, std::uint64_t offset, char *buffer, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t position = offset + i;
        std::uint64_t block = (position / 64 + seed * 0x100000001B3ull) * 0x9E3779B97F4A7C15ull;
        block ^= block >> 31;
        if ((block & 3) == 0) {
            vornel::test::fillPattern(seed, position, buffer + i, 1);
            continue;
        }
        std::uint64_t x = (position + seed * 0x51ED27Full) * 0xD6E8FEB86659FD93ull;
        x ^= x >> 32;
        x *= 0xD6E8FEB86659FD93ull;
        buffer[i] = char(x >> 40);
    }
}

// Writes an archive of about archiveBytes holding files entries: every tenth
// stored, the rest deflated, spread over 20 directories. The deflated size is
// estimated from a sample so that the archive itself has the asked size.
int make(const char *path, std::uint64_t files, std::uint64_t archiveBytes)
{
    std::string sample(1 << 20, '\0');
    fillMixed(0, 0, sample.data(), sample.size());
    const double ratio = double(vornel::test::deflateRaw(sample, 1).size()) / double(sample.size());
    std::FILE *out = std::fopen(path, "wb");
    if (!out)
        return 1;
    vornel::test::ZipWriter writer(out);
    const std::uint64_t each = archiveBytes / files;
    for (std::uint64_t i = 0; i < files; ++i) {
        const bool stored = i % 10 == 0;
        const std::string name = "d" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
        const std::uint64_t size = stored ? each : std::uint64_t(double(each) / ratio);
        writer.addGenerated(name, stored ? 0 : 8, size, [i](std::uint64_t offset, char *buffer, std::size_t n) {
            fillMixed(i, offset, buffer, n);
        });
    }
    writer.finish();
    std::fclose(out);
    return 0;
}

int run(const char *zipPath, const char *outputDirectory)
{
    const int fd = ::open(zipPath, O_RDONLY);
    if (fd < 0)
        return 1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const auto start = std::chrono::steady_clock::now();
    const ZipArchiveReader reader(
        [fd](std::uint64_t offset, void *buffer, std::size_t count) -> std::size_t {
            const ssize_t n = ::pread(fd, buffer, count, off_t(offset));
            return n > 0 ? std::size_t(n) : 0;
        },
        std::uint64_t(size));
    ZipDirectoryMap directories;
    const auto inventory = validateZipInventory(reader, ArchiveRestageLimits::installDefaults(), directories);
    std::uint64_t bytes = 0;
    for (const ZipInventoryEntry &entry : inventory) {
        if (entry.isDirectory)
            continue;
        std::FILE *file = nullptr;
        if (outputDirectory) {
            const std::filesystem::path target = std::filesystem::path(outputDirectory) / entry.path.utf8Path;
            std::filesystem::create_directories(target.parent_path());
            file = std::fopen(target.c_str(), "wb");
            if (!file)
                return 1;
        }
        reader.extract(entry.fileIndex, [&](std::uint64_t, const void *data, std::size_t count) -> std::size_t {
            bytes += count;
            return file ? std::fwrite(data, 1, count, file) : count;
        });
        if (file)
            std::fclose(file);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    std::cout << seconds << " " << inventory.size() << " entries " << bytes << " bytes\n";
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "make" && argc == 5)
            return make(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
        if (mode == "test" && argc == 3)
            return run(argv[2], nullptr);
        if (mode == "extract" && argc == 4)
            return run(argv[2], argv[3]);
    } catch (const std::exception &error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: zip_reader_benchmark make <zip> <files> <bytes> | test <zip> | extract <zip> <dir>\n";
    return 2;
}
