/*
 * Builds the expected identity from fixed test values, the hash of the given executable bytes and
 * the seal computed for the payload directory. The directory must therefore be complete before the
 * call.
 */
#pragma once

// The identity the real payload proof expects of a payload directory that
// holds a test-signed executable at "bin\app.exe".

#include "runtime/transaction_journal_document.h"
#include "windows/front/helper_services.h"
#include "windows/staging/payload_tree.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace vornel::windows::test {

inline runtime::internal::ExpectedPayloadIdentity signedPayloadIdentity(HANDLE parent, std::u16string_view payloadName,
                                                                        const std::string &executableBytes)
{
    const std::string descriptor(64, 'd');
    const std::string artifact(64, 'a');
    runtime::internal::ExpectedPayloadIdentity expected;
    expected.packageId = "com.zuvi.velmira";
    expected.authenticodePublisher = "Vornel Test Publisher";
    expected.packageIdentitySha256 = descriptor;
    expected.stageProvenanceSha256 = std::string(64, 'b');
    expected.artifactSha256 = artifact;
    expected.executableRelativePath = u"bin\\app.exe";
    // Hashes the caller's bytes, not the file on disk, so executableBytes must equal what the
    // payload's executable holds.
    expected.executableSha256 = helper::cngSha256Hex(executableBytes);
    std::vector<UniqueHandle> handles;
    // The seal check gets the same packageId, descriptor and artifact that were stored in expected
    // above; they must stay the same or the identity would contradict its own seal.
    expected.payloadSealSha256 =
        checkPayloadSeal(parent, payloadName, expected.packageId, descriptor, artifact, &handles).sealSha256;
    return expected;
}

} // namespace vornel::windows::test
