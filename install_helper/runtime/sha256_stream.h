#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

// One SHA-256 computation fed in pieces. Staged artifacts can be several GiB,
// so everything that digests files takes a way to start one of these instead
// of a function over a whole byte string: the stage inventory, the restage and
// the install authorizers all pass the same Sha256StreamFunction.
class Sha256Hasher {
public:
    virtual ~Sha256Hasher() = default;
    virtual void update(std::string_view bytes) = 0;
    // The 32-byte digest. A second call throws.
    virtual std::string finish() = 0;
};

// Starts a fresh computation. An empty function is refused by its users.
using Sha256StreamFunction = std::function<std::unique_ptr<Sha256Hasher>()>;

// The portable implementation, over libgcrypt. The Windows build passes its
// CNG stream (windows/staging/sha256_cng.h); both give identical digests.
Sha256StreamFunction gcryptSha256Stream();

// Two lower-case hexadecimal digits per byte, high half first.
std::string hexEncodeLower(std::string_view bytes);

// Lower-case hex digest of a byte string through the given stream.
std::string sha256HexWith(const Sha256StreamFunction &stream, std::string_view bytes);

} // namespace vornel::runtime::internal
