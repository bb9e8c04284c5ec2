#pragma once

// SHA-256 through CNG, the Windows side of the streaming digest interface,
// and the file helpers the restage and the payload seal digest files with.

#include "runtime/sha256_stream.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::windows {

// One CNG hash; the hash and the provider are released on destruction.
// Failures raise WindowsArchiveRestageError.
class Sha256Stream final : public runtime::internal::Sha256Hasher {
public:
    Sha256Stream();
    ~Sha256Stream() override;
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;

    void update(std::string_view bytes) override;
    std::string finish() override; // 32 raw bytes
    std::string finishHex();

private:
    void *m_algorithm = nullptr;
    void *m_hash = nullptr;
    std::vector<unsigned char> m_object;
    bool m_finished = false;
};

// Starts a CNG stream; what the Windows build passes wherever a
// Sha256StreamFunction is taken.
runtime::internal::Sha256StreamFunction cngSha256Stream();

std::string sha256HexOfBytes(std::string_view bytes);
// Seeks the handle to 0 and digests it to its end in 64 KiB pieces.
std::string sha256HexOfFile(HANDLE file);
// End-of-file position from FileStandardInfo.
std::int64_t fileLengthOfHandle(HANDLE file);

} // namespace vornel::windows
