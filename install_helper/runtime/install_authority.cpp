/*
 * Checks the path texts of an install and assembles the identity that its payload must prove.
 * checkExecutableRelativePath and isSameOrInside work on UTF-16 paths, while
 * buildExpectedPayloadIdentity joins the request, the policy and the restaged inventory into one
 * record. Failed checks leave through refuse as NativeInstallAuthorizationError, except that
 * isSameOrInside answers with a bool. buildExpectedPayloadIdentity does not call the path check
 * itself.
 */
#include "runtime/install_authority.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/install_contracts.h"
#include "runtime/utf16.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vornel::helper {

namespace rt = runtime::internal;

namespace {

[[noreturn]] void refuse(const std::string &message)
{
    throw rt::NativeInstallAuthorizationError(message);
}

} // namespace

std::u16string utf8ToUtf16Labelled(std::string_view utf8, const std::string &label)
{
    // Empty input gets the same message as malformed input, so callers cannot tell the two apart
    // by the text.
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        refuse(label + " is invalid UTF-8");
    auto wide = utf8ToUtf16(utf8);
    if (!wide)
        refuse(label + " is invalid UTF-8");
    return std::move(*wide);
}

bool isSameOrInside(std::u16string_view a, std::u16string_view b)
{
    const std::u16string inner = normalizePathForComparison(a);
    const std::u16string outer = normalizePathForComparison(b);
    if (outer.empty())
        return false;
    if (inner == outer)
        return true;
    // The separator test keeps siblings apart: with c:\app as the outer path, c:\apple shares the
    // prefix but has "l" at index 6, so it is not inside. The size test comes first so that this
    // index exists.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == u'\\';
}

void checkExecutableRelativePath(std::u16string_view relativePath)
{
    // A leading separator roots the path on the target's drive; a drive
    // letter names another directory altogether.
    const bool rooted = !relativePath.empty() && isPathSeparator(relativePath.front());
    const bool drive = relativePath.size() >= 2 && relativePath[1] == u':';
    if (relativePath.empty() || rooted || drive || isAbsoluteWindowsPath(relativePath)
        || !isLexicallyNormalPath(relativePath))
        refuse("target executable path is not canonical relative");
    std::size_t start = 0;
    // Walks the components, the last one included. A trailing separator leaves an empty final
    // component, so "bin\" would yield "bin" and then "", which is refused.
    for (;;) {
        std::size_t end = start;
        while (end < relativePath.size() && !isPathSeparator(relativePath[end]))
            ++end;
        const std::u16string_view component = relativePath.substr(start, end - start);
        if (component.empty() || component == u"." || component == u"..")
            refuse("target executable path escapes target");
        if (end == relativePath.size())
            break;
        start = end + 1;
    }
}

rt::ExpectedPayloadIdentity buildExpectedPayloadIdentity(const rt::NativeInstallRequest &request,
                                                         const rt::StageProvenance &restagedProvenance,
                                                         const std::string &payloadSealSha256,
                                                         const rt::HelperPolicy &policy)
{
    // The seal is checked for form alone and copied into the result; it is not compared with the
    // inventory.
    if (!rt::isSha256Hex(payloadSealSha256))
        refuse("helper payload seal is invalid");
    // The lookup is an exact, case-sensitive match on "/"-separated paths, so "bin\app.exe" is
    // sought as "bin/app.exe". A local copy is changed and the request stays as it was.
    std::string entryPath = request.target.executableRelativePath;
    std::replace(entryPath.begin(), entryPath.end(), '\\', '/');
    const auto entry = std::find_if(restagedProvenance.entries.begin(), restagedProvenance.entries.end(),
                                    [&](const rt::StageInventoryEntry &candidate) { return candidate.path == entryPath; });
    // The end() test must stay first, since the other conditions read through the iterator. An
    // entry that is not a file, has no bytes or lacks a well-formed digest is refused just like an
    // absent one.
    if (entry == restagedProvenance.entries.end() || entry->kind != "file" || entry->length <= 0
        || !rt::isSha256Hex(entry->sha256))
        refuse("staged executable is missing from frozen inventory");

    rt::ExpectedPayloadIdentity expected;
    expected.packageId = request.packageId;
    expected.authenticodePublisher = policy.portable ? request.caller.signerIdentity : policy.allowedApplicationSigner.value;
    expected.packageIdentitySha256 = request.signedDescriptor.canonicalSha256;
    expected.stageProvenanceSha256 = request.stage.provenanceSha256;
    expected.artifactSha256 = request.stage.artifactSha256;
    // The request separates components with "/"; the payload is opened
    // handle-relative, where only "\" separates.
    expected.executableRelativePath = utf8ToUtf16Labelled(request.target.executableRelativePath, "target executable");
    std::replace(expected.executableRelativePath.begin(), expected.executableRelativePath.end(), u'/', u'\\');
    // The digest comes from the restaged inventory, not from the request, so the expected
    // executable is tied to the files that were listed there.
    expected.executableSha256 = entry->sha256;
    expected.payloadSealSha256 = payloadSealSha256;
    return expected;
}

} // namespace vornel::helper
