/*
 * Proves that a staged payload is the expected one before its executable is used. verifyPayload
 * checks the seal of the whole tree, finds the executable's entry in it, opens that file relative
 * to the parent directory, and then requires the handle, the seal and a second look through the
 * final path to agree on digest and file identity. After success the verifier keeps the handles
 * until its next successful check, an explicit release or its destruction. Failures found here are
 * thrown as WindowsRelaunchError.
 */
#include "windows/front/payload_verifier.h"

#include "runtime/utf16.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_trust.h"
#include "windows/staging/payload_tree.h"

#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>

namespace vornel::helper {

using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(const char *message)
{
    throw WindowsRelaunchError(message);
}

// Releases the provider and the hash on every path.
struct CngHash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Working memory of the hash object. CNG uses it until BCryptDestroyHash, which the destructor
    // body calls before this member is freed.
    std::vector<unsigned char> object;
    ~CngHash()
    {
        // The hash goes before the provider it was created from.
        if (hash)
            BCryptDestroyHash(hash);
        if (algorithm)
            BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

} // namespace

std::string sha256OfHandleHex(HANDLE file)
{
    CngHash cng;
    DWORD objectLength = 0, got = 0;
    if (BCryptOpenAlgorithmProvider(&cng.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0
        || BCryptGetProperty(cng.algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                             sizeof objectLength, &got, 0)
            < 0)
        fail("payload SHA-256 setup failed");
    // At least one byte, so that data() has real storage behind it even if the reported length is
    // 0.
    cng.object.resize(std::max<DWORD>(objectLength, 1));
    if (BCryptCreateHash(cng.algorithm, &cng.hash, cng.object.data(), objectLength, nullptr, 0, 0) < 0)
        fail("payload SHA-256 creation failed");
    // Rewinds first, so the digest covers the whole file wherever the handle stood. The handle is
    // left at the end of the file.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN))
        fail("payload SHA-256 seek failed");
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, chunk.data(), DWORD(chunk.size()), &read, nullptr))
            fail("payload SHA-256 read failed");
        if (read == 0)
            break;
        if (BCryptHashData(cng.hash, chunk.data(), read, 0) < 0)
            fail("payload SHA-256 update failed");
    }
    unsigned char digest[32];
    if (BCryptFinishHash(cng.hash, digest, 32, 0) < 0)
        fail("payload SHA-256 finalization failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

std::string payloadUtf16ToUtf8(std::u16string_view text)
{
    // Empty text counts as a failure here, so a missing path or publisher cannot pass as a valid
    // value.
    auto converted = text.empty() ? std::nullopt : utf16ToUtf8(text);
    if (!converted)
        fail("invalid payload UTF-16");
    return *converted;
}

std::u16string payloadUtf8ToUtf16(std::string_view text)
{
    auto converted = text.empty() ? std::nullopt : utf8ToUtf16(text);
    if (!converted)
        fail("invalid payload UTF-8");
    return *converted;
}

// Accepts only plain relative paths with forward slashes, so that a path joined to the payload
// directory stays beneath it.
void validatePayloadRelativePath(std::string_view path)
{
    const auto reject = [] { fail("stage provenance path rejected"); };
    // The explicit length 3 keeps the NUL in the search set, as a view built from the literal
    // alone would end before it. The colon covers drive letters and alternate data streams.
    if (path.empty() || path.front() == '/' || path.back() == '/'
        || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        reject();
    std::size_t start = 0;
    // For "bin/app.exe", 11 characters long, the segments are "bin" and "app.exe"; the second ends
    // at 11, start becomes 12 and the loop stops. "a//b" yields an empty segment and is refused.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        // Win32 path handling drops trailing dots and spaces, so such a name could denote a
        // different file from the one written.
        if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ')
            reject();
        start = end + 1;
    }
}

AuthenticodeWindowsPayloadVerifier::AuthenticodeWindowsPayloadVerifier(ExpectedPayloadIdentity expected,
                                                                       windows::RestageSeams seams)
    : m_expected(std::move(expected)), m_seams(std::move(seams))
{
}

AuthenticodeWindowsPayloadVerifier::~AuthenticodeWindowsPayloadVerifier()
{
    releaseRetainedHandles();
}

void AuthenticodeWindowsPayloadVerifier::releaseRetainedHandles() noexcept
{
    for (auto &handle : m_retainedHandles)
        handle.close();
    m_retainedHandles.clear();
}

ExpectedPayloadIdentity AuthenticodeWindowsPayloadVerifier::verifyPayload(HANDLE parentDirectory,
                                                                          std::u16string_view payloadDirectoryName)
{
    std::string relativePath = payloadUtf16ToUtf8(m_expected.executableRelativePath);
    // Slashes are needed both by the validation and for the comparison with the entry paths of the
    // seal. Only separators change, so the segment checks also hold for the original spelling used
    // in the open below.
    std::replace(relativePath.begin(), relativePath.end(), '\\', '/');
    validatePayloadRelativePath(relativePath);

    // New handles gather here first. If a later step throws, the handles kept from an earlier
    // success remain untouched.
    std::vector<UniqueHandle> local;
    const auto seal = windows::checkPayloadSeal(parentDirectory, payloadDirectoryName, m_expected.packageId,
                                                m_expected.packageIdentitySha256, m_expected.artifactSha256, &local,
                                                m_seams);
    if (seal.sealSha256 != m_expected.payloadSealSha256)
        fail("helper payload seal mismatch");
    const auto entry = std::find_if(seal.entries.begin(), seal.entries.end(), [&](const auto &candidate) {
        return candidate.path == relativePath && candidate.kind == "file";
    });
    if (entry == seal.entries.end())
        fail("signed executable missing from payload seal");

    std::u16string executablePath(payloadDirectoryName);
    executablePath.push_back(u'\\');
    executablePath += m_expected.executableRelativePath;
    // Write sharing is left out, so nobody can open the executable for writing while this handle
    // lives. The synchronous option, which needs SYNCHRONIZE, suits the plain ReadFile calls in
    // sha256OfHandleHex.
    UniqueHandle executable = windows::openRelative(
        parentDirectory, executablePath, GENERIC_READ | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
        m_seams.files);
    const auto fileIdentity = windows::queryFileIdentity(executable.get(), m_seams.files);
    const std::string digest = sha256OfHandleHex(executable.get());
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetFinalPathNameByHandleW(executable.get(), buffer.data(), 32768, 0);
    // On success the length excludes the terminator; a value of at least the buffer size means the
    // path did not fit.
    if (length == 0 || length >= 32768)
        fail("payload final path unavailable");
    const std::wstring finalPath(buffer.data(), length);
    const HelperExecutableIdentity captured = captureHelperExecutableIdentity(finalPath);

    const std::u16string expectedPublisher = payloadUtf8ToUtf16(m_expected.authenticodePublisher);
    // The capture went through the path and the digest through the handle. Equal volume, file id
    // and digest show that both reached the same file, and the seal entry must carry that digest
    // too. The last term opens the path once more, after the other evidence is in.
    const bool proven = captured.isSigned && windows::asUtf16(captured.publisher) == expectedPublisher
        && captured.sha256 == digest && entry->sha256 == digest
        && captured.volumeSerialNumber == fileIdentity.volumeSerial && captured.fileId == fileIdentity.fileId
        && isSameRetainedFile(finalPath, captured);
    if (!proven)
        fail("payload Authenticode identity mismatch");

    // Only the two measured digests replace expected values, and the seal was compared above, so a
    // difference here comes from the executable's digest.
    ExpectedPayloadIdentity observed = m_expected;
    observed.executableSha256 = digest;
    observed.payloadSealSha256 = seal.sealSha256;
    if (!(observed == m_expected))
        fail("payload package/provenance identity mismatch");

    local.push_back(std::move(executable));
    // Runs only after all checks, and after the new handles are open, so the old set is given up
    // once its replacement is complete.
    releaseRetainedHandles();
    m_retainedHandles = std::move(local);
    return observed;
}

} // namespace vornel::helper
