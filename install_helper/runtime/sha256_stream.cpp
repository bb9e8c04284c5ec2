/*
 * Computes SHA-256 incrementally over libgcrypt and turns digests into hex. Callers receive a
 * factory, and each call to it gives a separate hasher that takes any number of updates and then
 * one finish. sha256HexWith runs that whole sequence for a single byte string.
 */
#include "runtime/sha256_stream.h"

#include "runtime/crypto.h"

#include <gcrypt.h>

#include <stdexcept>

namespace vornel::runtime::internal {

namespace {

class GcryptSha256Hasher final : public Sha256Hasher {
public:
    GcryptSha256Hasher()
    {
        ensureCryptoReady();
        if (gcry_md_open(&m_handle, GCRY_MD_SHA256, 0) != 0)
            throw std::runtime_error("SHA-256 state creation failed");
    }
    ~GcryptSha256Hasher() override { gcry_md_close(m_handle); }
    // The handle has one owner; a copy would close it a second time.
    GcryptSha256Hasher(const GcryptSha256Hasher &) = delete;
    GcryptSha256Hasher &operator=(const GcryptSha256Hasher &) = delete;

    void update(std::string_view bytes) override
    {
        if (m_finished)
            throw std::runtime_error("SHA-256 state was finalized twice");
        // An empty view may carry a null data pointer, so it is not passed on.
        if (!bytes.empty())
            gcry_md_write(m_handle, bytes.data(), bytes.size());
    }

    std::string finish() override
    {
        if (m_finished)
            throw std::runtime_error("SHA-256 state was finalized twice");
        // Set before the read, so the hasher stays closed even if reading fails.
        m_finished = true;
        const unsigned char *digest = gcry_md_read(m_handle, GCRY_MD_SHA256);
        if (!digest)
            throw std::runtime_error("SHA-256 finalization failed");
        // libgcrypt owns the digest buffer, so it is copied out. The explicit length keeps zero
        // bytes.
        return std::string(reinterpret_cast<const char *>(digest), 32);
    }

private:
    gcry_md_hd_t m_handle = nullptr;
    bool m_finished = false;
};

} // namespace

Sha256StreamFunction gcryptSha256Stream()
{
    return [] { return std::unique_ptr<Sha256Hasher>(new GcryptSha256Hasher()); };
}

std::string hexEncodeLower(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Byte 0xAF gives indexes 10 and 15, hence "af".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string sha256HexWith(const Sha256StreamFunction &stream, std::string_view bytes)
{
    if (!stream)
        throw std::invalid_argument("SHA-256 stream is required");
    auto hasher = stream();
    // A factory that is set can still return null.
    if (!hasher)
        throw std::invalid_argument("SHA-256 stream is required");
    hasher->update(bytes);
    return hexEncodeLower(hasher->finish());
}

} // namespace vornel::runtime::internal
