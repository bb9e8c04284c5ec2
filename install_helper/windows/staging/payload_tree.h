#pragma once

// The payload seal of a tree on disk: a bounded walk that opens every object
// handle-relatively, refuses reparse points, hard links and named streams,
// applies the ZIP path rules to every name, digests every file and keeps
// every handle open for the caller.

#include "runtime/payload_seal.h"
#include "windows/staging/restage_area.h"
#include "windows/staging/stage_inventory.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::windows {

using runtime::internal::PayloadSeal;

void walkPayloadTree(HANDLE directory, const std::string &pathPrefix, std::vector<StageInventoryEntry> &entries,
                     std::vector<UniqueHandle> &retainedHandles, unsigned depth, std::uint64_t &totalBytes,
                     std::uint64_t &cumulativePathBytes, std::uint64_t cumulativeLimit, ULONG shareMode,
                     const RestageSeams &seams = {});

PayloadSeal computePayloadSeal(HANDLE root, std::string_view packageId, std::string_view descriptorSha256,
                               std::string_view artifactSha256, std::vector<UniqueHandle> *retainedHandles,
                               std::uint64_t cumulativeLimit, std::uint64_t byteLimit, ULONG shareMode,
                               const RestageSeams &seams = {});

// The payload verifier's entry point: opens payloadName under parent and
// seals it with every object held open without write sharing.
PayloadSeal checkPayloadSeal(HANDLE parent, std::u16string_view payloadName, std::string_view packageId,
                             std::string_view descriptorSha256, std::string_view artifactSha256,
                             std::vector<UniqueHandle> *retainedHandles, const RestageSeams &seams = {});

} // namespace vornel::windows
