// Stand-ins until the install side and the persistent recovery are built:
// the authorizers name the helper by its sealed digest and refuse every
// request.

#include "runtime/install_contracts.h"
#include "windows/helper_context.h"
#include "windows/install_authorizers.h"
#include "windows/portable_recovery_host.h"

#include <stdexcept>

namespace vornel::helper {

namespace rt = runtime::internal;

namespace {

// Answers the identity query normally, so a caller can still learn which helper it reached, and
// fails only when a request is to be authorized.
class RefusingAuthorizer final : public rt::NativeInstallRequestAuthorizerV1 {
public:
    // The digest is copied or moved in, but the refusal text is kept as a bare pointer; it must
    // outlive the object, which the string literals passed below do.
    RefusingAuthorizer(std::string helperSha256, const char *refusal) : m_sha(std::move(helperSha256)), m_refusal(refusal)
    {
    }
    std::string helperEndpointIdentitySha256() const override { return m_sha; }
    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> authorize(const rt::NativeInstallRequest &) override
    {
        throw rt::NativeInstallAuthorizationError(m_refusal);
    }

private:
    std::string m_sha;
    const char *m_refusal;
};

} // namespace

// Only the policy's digest is used; the endpoint record and the caller handle are accepted to fit
// the signature and are not kept.
std::unique_ptr<rt::NativeInstallRequestAuthorizerV1>
makeWindowsNativeInstallAuthorizer(const rt::HelperPolicy &policy, const ProtectedHelperEndpointRecord &, HANDLE)
{
    return std::make_unique<RefusingAuthorizer>(policy.helperSha256, "protected install authorization is not built yet");
}

// Differs from the protected variant only in the endpoint type it accepts and in the refusal text.
std::unique_ptr<rt::NativeInstallRequestAuthorizerV1>
makeWindowsPortableInstallAuthorizer(const rt::HelperPolicy &policy, const PortableRecoveryHostEndpoint &, HANDLE)
{
    return std::make_unique<RefusingAuthorizer>(policy.helperSha256, "portable install authorization is not built yet");
}


} // namespace vornel::helper
