/*
 * Computes SHA-256 digests through CNG for byte strings, for open files and for code that takes a
 * stream factory. A stream opens its provider and hash on construction, takes bytes through update
 * and gives the digest once through finish; the byte and file helpers run that same sequence on a
 * local stream. One stream digests one message: after finish, both update and finish throw.
 */
#include "windows/staging/sha256_cng.h"

#include "runtime/archive_restage_error.h"

#include <bcrypt.h>

#include <algorithm>

namespace vornel::windows {

using runtime::internal::WindowsArchiveRestageError;

namespace {

constexpr DWORD kFileBlock = 65536;

// An NTSTATUS is negative for warnings and errors, so informational codes count as success here.
bool succeeded(NTSTATUS status)
{
    return status >= 0;
}

} // namespace

Sha256Stream::Sha256Stream()
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    DWORD objectLength = 0;
    DWORD got = 0;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        throw WindowsArchiveRestageError("SHA-256 provider setup failed");
    m_algorithm = algorithm;
    if (!succeeded(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                     sizeof objectLength, &got, 0))
        || got != sizeof objectLength) {
        // The destructor does not run for an object whose constructor throws, so each later
        // failure in here must close the provider itself.
        BCryptCloseAlgorithmProvider(algorithm, 0);
        m_algorithm = nullptr;
        throw WindowsArchiveRestageError("SHA-256 provider setup failed");
    }
    // CNG keeps the hash state in this buffer, so it must not move or be freed while m_hash lives.
    // The minimum of 1 gives data() real storage even for a reported length of 0.
    m_object.resize(std::max<DWORD>(objectLength, 1));
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!succeeded(BCryptCreateHash(algorithm, &hash, m_object.data(), objectLength, nullptr, 0, 0))) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        m_algorithm = nullptr;
        throw WindowsArchiveRestageError("SHA-256 state creation failed");
    }
    m_hash = hash;
}

Sha256Stream::~Sha256Stream()
{
    // The hash goes before the provider it was created from; m_object is freed only after this
    // body has run.
    if (m_hash)
        BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(m_hash));
    if (m_algorithm)
        BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(m_algorithm), 0);
}

void Sha256Stream::update(std::string_view bytes)
{
    if (m_finished)
        throw WindowsArchiveRestageError("SHA-256 state was finalized twice");
    // BCryptHashData takes a non-const pointer but only reads the input, which is what makes the
    // const_cast acceptable.
    auto *p = reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data()));
    std::size_t left = bytes.size();
    while (left > 0) {
        // ULONG has 32 bits, so a longer view is fed in pieces: 5368709120 bytes go in as
        // 4294967295 and then 1073741825.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(left, 0xFFFFFFFFu));
        if (!succeeded(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(m_hash), p, piece, 0)))
            throw WindowsArchiveRestageError("SHA-256 update failed");
        p += piece;
        left -= piece;
    }
}

std::string Sha256Stream::finish()
{
    if (m_finished)
        throw WindowsArchiveRestageError("SHA-256 state was finalized twice");
    // Set before the call, so a failed finalization also leaves the stream closed to further use.
    m_finished = true;
    std::string digest(32, '\0');
    if (!succeeded(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(m_hash), reinterpret_cast<PUCHAR>(digest.data()),
                                    32, 0)))
        throw WindowsArchiveRestageError("SHA-256 finalization failed");
    return digest;
}

std::string Sha256Stream::finishHex()
{
    return runtime::internal::hexEncodeLower(finish());
}

runtime::internal::Sha256StreamFunction cngSha256Stream()
{
    return [] { return std::unique_ptr<runtime::internal::Sha256Hasher>(new Sha256Stream()); };
}

std::string sha256HexOfBytes(std::string_view bytes)
{
    Sha256Stream stream;
    stream.update(bytes);
    return stream.finishHex();
}

std::string sha256HexOfFile(HANDLE file)
{
    // Rewinding makes the digest cover the whole file wherever earlier reads left the pointer;
    // afterwards the pointer is at the end.
    LARGE_INTEGER origin{};
    if (!SetFilePointerEx(file, origin, nullptr, FILE_BEGIN))
        throw WindowsArchiveRestageError("SHA-256 file seek failed");
    Sha256Stream stream;
    std::vector<char> block(kFileBlock);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, block.data(), kFileBlock, &got, nullptr))
            throw WindowsArchiveRestageError("SHA-256 file read failed");
        // A successful read of 0 bytes is the end of the file; an empty file gives the digest of
        // empty input.
        if (got == 0)
            break;
        stream.update(std::string_view(block.data(), got));
    }
    return stream.finishHex();
}

std::int64_t fileLengthOfHandle(HANDLE file)
{
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) || info.EndOfFile.QuadPart < 0)
        throw WindowsArchiveRestageError("file length query failed");
    return info.EndOfFile.QuadPart;
}

} // namespace vornel::windows
