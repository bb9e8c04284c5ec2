/*
 * Fills a journal, a transaction record, a resolver claim and a portable policy with values that
 * fit together. The record embeds the journal text along with its SHA-256, and repeats the owner
 * process that was written into the journal. The claim names the record's executor as its resolver
 * and has the same caller. A test that needs a mismatch builds the samples first and then changes
 * one field.
 */
#pragma once

// A valid transaction record and resolver claim, bound to a small journal,
// for the document tests and the store tests.

#include "runtime/crypto.h"
#include "runtime/helper_policy.h"
#include "runtime/persistent_transaction_record.h"
#include "runtime/transaction_journal_document.h"

#include <string>

namespace vornel::helper::test {

inline const std::string kPersistentTransactionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// As long as the nonce in sampleClaim but made of another letter, so the two cannot be confused.
inline const std::string kReadyNonce(43, 'N');

inline std::string journalFor(const std::string &transactionId, std::uint32_t ownerProcessId,
                              std::int64_t ownerStart, const std::u16string &targetName)
{
    using namespace runtime::internal;
    TransactionJournal j;
    j.transactionId = transactionId;
    j.ownerProcessId = ownerProcessId;
    j.ownerProcessStartIdentity = ownerStart;
    j.targetName = targetName;
    j.originalStageParentPath = u"C:\\Stage";
    j.originalStageName = u"stage-1";
    // The artifact names are derived from the target name and the transaction id, so both must be
    // set by now. Changing either one later would leave the three names out of step.
    const auto names = TransactionArtifactNames::derive(j.targetName, j.transactionId);
    j.preparedName = names.preparedName;
    j.backupName = names.backupName;
    j.lockName = names.lockName;
    // All four directories get the same identity values. A test that has to tell parent, stage and
    // target apart must change them itself.
    for (FileIdentity *id : {&j.parentIdentity, &j.stageParentIdentity, &j.targetIdentity, &j.stageIdentity}) {
        id->volumeSerial = 7;
        id->fileId[0] = 1;
        id->attributes = 0x10;
        id->numberOfLinks = 1;
        id->directory = true;
    }
    // Each digest repeats a different letter, so two swapped fields change the serialised journal.
    auto &p = j.expectedPayloadIdentity;
    p.packageId = "com.zuvi.velmira";
    p.authenticodePublisher = "Zuvi Software";
    p.packageIdentitySha256 = std::string(64, 'a');
    p.stageProvenanceSha256 = std::string(64, 'b');
    p.artifactSha256 = std::string(64, 'c');
    p.executableRelativePath = u"velmira.exe";
    p.executableSha256 = std::string(64, 'd');
    p.payloadSealSha256 = std::string(64, 'e');
    return TransactionJournal::serialize(j);
}

// The default policy and package ids are those of samplePortablePolicy. Another packageId reaches
// only the record, because journalFor writes a fixed one into the payload identity.
inline PersistentTransactionRecord sampleRecord(const std::string &transactionId = kPersistentTransactionId,
                                                const std::string &policyId = "policy.main",
                                                const std::string &packageId = "com.zuvi.velmira")
{
    PersistentTransactionRecord r;
    r.transactionId = transactionId;
    r.policyId = policyId;
    r.packageId = packageId;
    r.helperEndpointIdentitySha256 = std::string(64, 'a');
    r.executorProcessId = 4242;
    r.executorProcessStartIdentity = 133500000000000000;
    r.callerProcessId = 77;
    // One higher than the executor's start identity, so a mix-up of the two processes shows.
    r.callerProcessStartIdentity = 133500000000000001;
    r.recoveryReadyNonce = kReadyNonce;
    r.targetPathHint = u"C:\\Program Files\\App";
    r.recordState = "preparing";
    r.verifiedOutcome = "none";
    r.relaunchState = "notRequested";
    // Process id and start identity repeat the executor fields above, and u"App" is the last part
    // of targetPathHint. Change them together.
    r.journalCanonical = journalFor(transactionId, 4242, 133500000000000000, u"App");
    // Taken over the final journal text; a test that edits journalCanonical must compute this
    // again to keep the record consistent.
    r.journalSha256 = runtime::internal::computeSha256Hex(r.journalCanonical);
    return r;
}

inline ResolverClaimRecord sampleClaim(const std::string &transactionId = kPersistentTransactionId)
{
    ResolverClaimRecord c;
    c.transactionId = transactionId;
    // The same process id and start identity as the executor in sampleRecord.
    c.resolverProcessId = 4242;
    c.resolverProcessStartIdentity = 133500000000000000;
    c.callerProcessId = 77;
    c.callerProcessStartIdentity = 133500000000000001;
    c.claimNonce = std::string(43, 'C');
    c.state = "claimed";
    return c;
}

// A portable policy the sample record is bound to (its helper digest is the
// record's endpoint digest).
inline runtime::internal::HelperPolicy samplePortablePolicy()
{
    runtime::internal::HelperPolicy p;
    p.policyId = "policy.main";
    p.applicationPackageId = "com.zuvi.velmira";
    p.helperServiceId = "helper.svc";
    p.allowedApplicationSigner = {"sha256", std::string(64, 'a')};
    p.allowedHelperSigner = {"sha256", std::string(64, 'b')};
    p.helperSha256 = std::string(64, 'a');
    p.portable = true;
    // Contains a non-ASCII character, so the path does not survive handling that assumes one byte
    // per character.
    p.allowedInstallRoots = {u"C:\\Users\\\u00e9"};
    p.allowedTargetClasses = {"perUser", "portable"};
    p.releaseRootPublicKeys = {{"k1", "ed25519", "AAAA"}};
    p.allowedStrategies = {{"directorySwap", "zip"}};
    p.minimumHelperProtocolVersion = -1;
    return p;
}

} // namespace vornel::helper::test
