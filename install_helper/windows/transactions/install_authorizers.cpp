/*
 * Decides whether a request to replace an application directory may go ahead, and turns an
 * accepted one into a prepared transaction. Two authorizers, one for portable policies and one for
 * the others, share the helpers that canonicalise the paths, check the stage and its manifest, and
 * restage the archive. Each call carries its proofs forward in an AuthorizedStage, so a step
 * depends on those before it. A refusal is an exception, and the transaction is created only once
 * the earlier steps have returned normally.
 */
#include "windows/transactions/install_authorizers.h"

#include "runtime/install_authority.h"
#include "runtime/release_authorization.h"
#include "windows/transactions/caller_target_authority.h"
#include "windows/transactions/failure_event.h"
#include "windows/persistence/persistent_transaction_store.h"
#include "windows/staging/protected_zip_extraction.h"
#include "windows/staging/sha256_cng.h"

namespace vornel::helper {

namespace rt = runtime::internal;

namespace {

// 16 * 1024 * 1024. The manifest is held in memory as one string, so its read needs a ceiling.
constexpr std::uint64_t kReleaseManifestLimit = 16777216;
// Starts with the separator because it is appended directly to the stage path: C:\s becomes
// C:\s\.vornel_release_manifest.json.
constexpr wchar_t kReleaseManifestName[] = L"\\.vornel_release_manifest.json";

[[noreturn]] void refuse(const std::string &message)
{
    throw rt::NativeInstallAuthorizationError(message);
}

// Both fields must match: "directoryReplace" with any provider other than "platformDirectory" is
// refused by both authorizers.
bool isDirectoryReplacement(const rt::NativeInstallRequest &request)
{
    return request.strategy == "directoryReplace" && request.provider == "platformDirectory";
}

// Rules out both values that Windows calls use for "no handle". INVALID_HANDLE_VALUE is also the
// value of the current-process pseudo handle, so the caller process has to be given as a real
// handle.
bool isValidHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The request's target and stage as canonical directories, neither inside
// the other.
struct RequestPaths {
    std::wstring target;
    std::wstring stage;
};

// Overlap is judged on the canonical forms, since two different spellings in the request can name
// one directory. Later steps must use the returned paths, not the request's hints.
RequestPaths canonicalRequestPaths(const rt::NativeInstallRequest &request)
{
    RequestPaths paths{canonicalDirectoryPath(request.target.pathHint, "target path"),
                       canonicalDirectoryPath(request.stage.pathHint, "stage path")};
    // Asked in both directions, so equality and either nesting are refused: target C:\Apps\X with
    // stage C:\Apps\X\new, and the reverse. The swap renames the target, which would carry a
    // nested stage along with it.
    if (isSameOrInside(paths.stage, paths.target) || isSameOrInside(paths.target, paths.stage))
        refuse("stage and target paths overlap");
    checkTargetLeavesHelperAlone(paths.target);
    return paths;
}

// The verified release manifest of the stage, and the stage's provenance.
struct AuthorizedStage {
    rt::LoadedStageProvenance provenance;
    std::string manifestBytes;
    rt::ReleaseManifest manifest;
};

// Ties the stage to the provenance digest named in the request. The result feeds the descriptor
// check and, in the portable case, the identity adoption, so it has to be obtained before either.
rt::LoadedStageProvenance verifyStage(const std::wstring &stage, const rt::NativeInstallRequest &request,
                                      const InstallAuthorizerSeams &seams)
{
    return windows::verifyStagedInventory(stage, request.stage.provenanceSha256, windows::cngSha256Stream(),
                                          seams.stage);
}

std::string readReleaseManifest(const std::wstring &stage, const InstallAuthorizerSeams &seams)
{
    return readHelperMetadataFile(stage + kReleaseManifestName, kReleaseManifestLimit, seams.metadata);
}

// Reads stage.provenance and stage.manifestBytes, which must be filled by now; stage.manifest is
// still empty and receives the result. The provenance digest is the one verifyStage was given, so
// both checks speak of the same stage.
rt::ReleaseManifest verifyReleaseDescriptor(const rt::NativeInstallRequest &request, const rt::HelperPolicy &policy,
                                            const AuthorizedStage &stage)
{
    return rt::ReleaseDescriptorVerifier::authorize(request, rt::ReleaseAuthorizationPolicy::from(policy), "windows",
                                                    stage.manifestBytes, stage.provenance,
                                                    request.stage.provenanceSha256, sha256Hex);
}

// A transaction of the package is over when the store records it completed
// or rolled back, or knows nothing of it (its helper died before preparing).
// Read failures answer "not over", so its area stays.
std::function<bool(const std::string &)> transactionEndedInStore(const rt::HelperPolicy &policy, HANDLE callerProcess,
                                                                 const InstallAuthorizerSeams &seams)
{
    // The shared pointer makes the lambda copyable, which std::function requires and a captured
    // unique_ptr would prevent. Copies of the function thus share one store, and the slot can be
    // filled although the lambda is not mutable.
    auto store = std::make_shared<std::unique_ptr<WindowsPersistentTransactionStore>>();
    // Copied out so that the function holds no reference to the seams, which may be gone when it
    // is called. The caller process is captured as a bare handle and must stay open for as long as
    // the function can be called.
    const PortableStoreSeams portableSeams = seams.transaction.portableStore;
    return [policy, callerProcess, portableSeams, store](const std::string &transactionId) {
        // Opened at the first question, so a restage that asks nothing opens no store. If the
        // constructor throws, the slot stays empty and the next question tries again.
        if (!*store) {
            *store = policy.portable
                ? std::make_unique<WindowsPersistentTransactionStore>(
                      policy, callerProcess,
                      std::make_unique<WindowsPortableTransactionStore>(policy, callerProcess, false, nullptr,
                                                                        portableSeams))
                : std::make_unique<WindowsPersistentTransactionStore>(policy, callerProcess, false);
        }
        const auto record = (*store)->read(transactionId);
        // A missing record is tested first, which also guards the dereferences after it. No record
        // gives true, "completed" gives true, and a record in a state other than the two named
        // gives false.
        return !record || record->recordState == "completed" || record->recordState == "rolledBack";
    };
}

// Gathers the restage request from values already checked by the caller; to be called only after
// verifyReleaseDescriptor has accepted manifestBytes.
std::unique_ptr<windows::ArchiveRestageResult> restage(const std::wstring &stage, const std::wstring &target,
                                                       const rt::NativeInstallRequest &request,
                                                       const std::string &manifestBytes, const rt::HelperPolicy &policy,
                                                       HANDLE callerProcess, const InstallAuthorizerSeams &seams)
{
    const bool portable = policy.portable;
    windows::ArchiveRestageRequest restageRequest;
    restageRequest.stagePath = stage;
    // The swap consists of renames within the target's parent, so the restage is given that
    // directory: for target C:\Apps\X it is C:\Apps.
    restageRequest.targetParentPath = windows::absoluteParentPath(target);
    restageRequest.transactionId = request.transactionId;
    restageRequest.packageId = request.packageId;
    restageRequest.descriptorSha256 = request.signedDescriptor.canonicalSha256;
    restageRequest.artifactSha256 = request.stage.artifactSha256;
    restageRequest.artifactLength = request.stage.artifactLength;
    // The bytes the descriptor check accepted, not a second read of the file, so a manifest
    // changed on disk in between cannot make the two steps disagree.
    restageRequest.descriptorBytes = manifestBytes;
    restageRequest.portable = portable;
    restageRequest.callerProcess = callerProcess;
    restageRequest.limits = rt::ArchiveRestageLimits::installDefaults();
    restageRequest.reportEvent = seams.transaction.report;
    restageRequest.faultInjector = seams.transaction.restageFaultInjector;
    restageRequest.transactionEnded = transactionEndedInStore(policy, callerProcess, seams);
    return windows::restageSignedArchive(restageRequest, seams.transaction.files);
}

CallerTargetSeams authoritySeams(const InstallAuthorizerSeams &seams)
{
    return {seams.transaction.files, seams.transaction.report};
}

// Serves policies that are not portable. The installed target's identity is verified before the
// stage is looked at, because nothing here depends on the stage to establish it.
class WindowsNativeInstallAuthorizer final : public rt::NativeInstallRequestAuthorizerV1 {
public:
    WindowsNativeInstallAuthorizer(rt::HelperPolicy policy, const ProtectedHelperEndpointRecord &endpoint,
                                   HANDLE callerProcess, InstallAuthorizerSeams seams)
        : m_policy(std::move(policy)), m_endpoint(endpoint), m_callerProcess(callerProcess), m_seams(std::move(seams))
    {
        // Tests the members, since the policy parameter has already been moved from. Throwing here
        // means that an authorizer with a portable policy or without a usable caller handle never
        // exists.
        if (m_policy.portable || !isValidHandle(m_callerProcess))
            refuse("named-pipe caller process is invalid");
    }

    std::string helperEndpointIdentitySha256() const override { return m_policy.helperSha256; }

    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> authorize(const rt::NativeInstallRequest &request) override
    {
        if (!isDirectoryReplacement(request))
            refuse("Windows provider transaction is not directory replacement");
        if (m_seams.transaction.report)
            m_seams.transaction.report(helper_event::kStagingPathValidation);
        const RequestPaths paths = canonicalRequestPaths(request);
        // Caller and target are settled before any stage content is read, so a request refused on
        // those grounds costs no inventory or manifest work.
        authorizeCaller(paths.target, request, m_policy, m_callerProcess);
        authorizeTarget(paths.target, request, m_policy, m_callerProcess, nullptr, authoritySeams(m_seams));
        verifyInstalledTargetIdentity(paths.target, request, m_policy, m_callerProcess, nullptr, m_seams.metadata);
        AuthorizedStage stage;
        stage.provenance = verifyStage(paths.stage, request, m_seams);
        stage.manifestBytes = readReleaseManifest(paths.stage, m_seams);
        stage.manifest = verifyReleaseDescriptor(request, m_policy, stage);
        // The kind is taken from the manifest only after the descriptor check returned it.
        // Restaging works from an archive, so a kind other than "zip" ends here.
        if (stage.manifest.artifact.kind != "zip")
            refuse("directory replacement requires a signed Windows ZIP descriptor");
        auto restaged = restage(paths.stage, paths.target, request, stage.manifestBytes, m_policy, m_callerProcess, m_seams);
        // Must come before the transaction is created: that call moves restaged away, and the
        // provenance and payload seal are read from it here. They describe the restaged copy
        // rather than the caller's stage.
        const rt::ExpectedPayloadIdentity expected = buildExpectedPayloadIdentity(
            request, restaged->stageProvenance(), restaged->payloadSealSha256(), m_policy);
        return createDirectoryPreparedTransaction(paths.target, std::move(restaged), request.transactionId, expected,
                                                  m_policy, m_endpoint, m_callerProcess, m_seams.transaction);
    }

private:
    rt::HelperPolicy m_policy;
    ProtectedHelperEndpointRecord m_endpoint;
    HANDLE m_callerProcess; // borrowed from the pipe runner
    InstallAuthorizerSeams m_seams;
};

// Serves portable policies. The work alternates between target and stage, because adopting the
// target's identity needs the stage's provenance and so has to wait until the stage is authorized.
class WindowsPortableInstallAuthorizer final : public rt::NativeInstallRequestAuthorizerV1 {
public:
    WindowsPortableInstallAuthorizer(rt::HelperPolicy policy, PortableRecoveryHostEndpoint endpoint,
                                     HANDLE callerProcess, InstallAuthorizerSeams seams)
        : m_policy(std::move(policy)), m_endpoint(std::move(endpoint)), m_callerProcess(callerProcess),
          m_seams(std::move(seams))
    {
        // The endpoint must belong to this very policy: a matching policy and package with a
        // different helper hash is still refused.
        if (!m_policy.portable || !isValidHandle(m_callerProcess) || m_endpoint.policyId != m_policy.policyId
            || m_endpoint.applicationPackageId != m_policy.applicationPackageId
            || m_endpoint.helperSha256 != m_policy.helperSha256)
            refuse("portable named-pipe caller or policy is invalid");
    }

    std::string helperEndpointIdentitySha256() const override { return m_policy.helperSha256; }

    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> authorize(const rt::NativeInstallRequest &request) override
    {
        const HelperEventReporter &report = m_seams.transaction.report;
        // Three levels of failure events: the whole authorization, the current phase, and a step
        // that lives only within its block. Destruction runs in reverse order of declaration, so a
        // throw unwinds step, then phase, then authorization. Keep the declarations in this order.
        FailureEvent authorization(helper_event::kPortableAuthorizationFailure, report);
        FailureEvent phase(helper_event::kPortableRequestValidationFailure, report);
        // The target class is fixed here as well as asked of the policy, so a policy that permits
        // another class does not widen what this authorizer accepts.
        if (request.target.targetClass != "sameUserWritable" || !isDirectoryReplacement(request)
            || !m_policy.permits(request.protocolVersion, request.target.targetClass, request.strategy,
                                 request.provider))
            refuse("portable Windows provider exceeds same-user directory authority");
        if (report)
            report(helper_event::kStagingPathValidation);
        const RequestPaths paths = canonicalRequestPaths(request);
        m_endpoint.checkNoOverlap(windows::asUtf16(paths.target), windows::asUtf16(paths.stage), sha256Hex);

        // The phase is changed before the work it names, so that a throw from the next call finds
        // the right event set.
        phase.set(helper_event::kPortableCallerIdentityFailure);
        authorizeCaller(paths.target, request, m_policy, m_callerProcess);

        phase.set(helper_event::kPortableTargetAuthorityFailure);
        {
            FailureEvent step(helper_event::kPortableTargetRequestFailure, report);
            authorizeTarget(paths.target, request, m_policy, m_callerProcess, step.slot(), authoritySeams(m_seams));
        }

        phase.set(helper_event::kPortableStageAuthorizationFailure);
        // Declared outside the step blocks because the adoption and the restage still need its
        // contents after those steps have ended.
        AuthorizedStage stage;
        {
            FailureEvent step(helper_event::kPortableStageProvenanceFailure, report);
            stage.provenance = verifyStage(paths.stage, request, m_seams);
        }
        {
            FailureEvent step(helper_event::kPortableStageManifestFailure, report);
            stage.manifestBytes = readReleaseManifest(paths.stage, m_seams);
        }
        {
            FailureEvent step(helper_event::kPortableStageRequestBindingFailure, report);
            stage.manifest = verifyReleaseDescriptor(request, m_policy, stage);
        }
        // No step is alive here, so the phase alone names this refusal.
        if (stage.manifest.artifact.kind != "zip")
            refuse("portable directory replacement requires a signed Windows ZIP");

        // Back to the target, now that stage.provenance has been checked against the signed
        // manifest's descriptor.
        phase.set(helper_event::kPortableTargetAuthorityFailure);
        {
            FailureEvent step(helper_event::kPortableTargetMarkerFailure, report);
            IdentityAdoptionOptions adoption;
            adoption.metadata = m_seams.metadata;
            adoption.files = m_seams.adoptionFiles;
            // Adoption comes before verification, so that the identity check sees the target as
            // adoption leaves it. Swapping the two would test the target too early.
            adoptPortableInstallIdentity(paths.target, paths.stage, request.packageId,
                                         request.target.identityProofSha256, request.transactionId, stage.provenance,
                                         adoption);
            verifyInstalledTargetIdentity(paths.target, request, m_policy, m_callerProcess, step.slot(),
                                          m_seams.metadata);
        }

        phase.set(helper_event::kPortableStageAuthorizationFailure);
        std::unique_ptr<windows::ArchiveRestageResult> restaged;
        {
            FailureEvent step(helper_event::kPortableStageRestageFailure, report);
            restaged = restage(paths.stage, paths.target, request, stage.manifestBytes, m_policy, m_callerProcess, m_seams);
        }
        // Filled in its own step while restaged is still owned here; the creation below takes
        // restaged over.
        rt::ExpectedPayloadIdentity expected;
        {
            FailureEvent step(helper_event::kPortableStagePayloadIdentityFailure, report);
            expected = buildExpectedPayloadIdentity(request, restaged->stageProvenance(), restaged->payloadSealSha256(),
                                                    m_policy);
        }
        // The preparation failure is reported by hand, not through a step. The bare throw passes
        // on the original exception with its type intact. By then restaged may have been moved
        // from, so the handler must not use it.
        try {
            return createPortableDirectoryPreparedTransaction(paths.target, std::move(restaged), request.transactionId,
                                                              expected, m_policy, m_endpoint, m_callerProcess,
                                                              m_seams.transaction);
        } catch (...) {
            if (report)
                report(helper_event::kPortablePreparationFailure);
            throw;
        }
    }

private:
    rt::HelperPolicy m_policy;
    PortableRecoveryHostEndpoint m_endpoint;
    HANDLE m_callerProcess; // borrowed from the pipe runner
    InstallAuthorizerSeams m_seams;
};

} // namespace

// Policy, endpoint and seams are copied into the authorizer, but the process handle is not
// duplicated: the caller keeps it open while the authorizer is in use. A portable policy makes
// this throw instead of returning null.
std::unique_ptr<rt::NativeInstallRequestAuthorizerV1>
makeWindowsNativeInstallAuthorizer(const rt::HelperPolicy &policy, const ProtectedHelperEndpointRecord &endpoint,
                                   HANDLE callerProcess, const InstallAuthorizerSeams &seams)
{
    return std::make_unique<WindowsNativeInstallAuthorizer>(policy, endpoint, callerProcess, seams);
}

// The counterpart for portable policies, with the same ownership of the handle. It throws when the
// policy is not portable or the endpoint does not match it.
std::unique_ptr<rt::NativeInstallRequestAuthorizerV1>
makeWindowsPortableInstallAuthorizer(const rt::HelperPolicy &policy, const PortableRecoveryHostEndpoint &endpoint,
                                     HANDLE callerProcess, const InstallAuthorizerSeams &seams)
{
    return std::make_unique<WindowsPortableInstallAuthorizer>(policy, endpoint, callerProcess, seams);
}

} // namespace vornel::helper
