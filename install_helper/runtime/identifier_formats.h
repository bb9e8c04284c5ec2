#pragma once

#include <string_view>

namespace vornel::runtime::internal {

// Whole-string byte tests for the identifiers, digests, transaction ids and
// nonces the helper reads. They are written as direct scans rather than
// regular expressions: each is equivalent to the pattern noted beside it, costs
// no compilation and cannot recurse on a long hostile input. Bytes outside
// ASCII never match.

// ^[a-z0-9](?:[a-z0-9._-]{0,126}[a-z0-9])?$
bool isPackageIdentifier(std::string_view text) noexcept;
// ^[a-z0-9](?:[a-z0-9._-]{1,126}[a-z0-9])?$  (two bytes are refused)
bool isPolicyIdentifier(std::string_view text) noexcept;
// 3 to 128 bytes of [a-z0-9._-], first and last byte [a-z0-9]
bool isRequestIdentifier(std::string_view text) noexcept;
// ^[0-9a-f]{64}$
bool isSha256Hex(std::string_view text) noexcept;
// ^[0-9A-Fa-f]{64}$
bool isThumbprintHex(std::string_view text) noexcept;
// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool isLowercaseUuidV4(std::string_view text) noexcept;
// 36 bytes, "-" at 8, 13, 18 and 23, lower-case hex elsewhere
bool isTransactionIdShape(std::string_view text) noexcept;
// ^[A-Za-z0-9._-]{1,128}$
bool isKeyIdentifier(std::string_view text) noexcept;
// 43 bytes of [A-Za-z0-9_-]: unpadded base64url of 32 bytes
bool isNonceToken(std::string_view text) noexcept;

} // namespace vornel::runtime::internal
