// The restage area: descriptor comparison on hand-built descriptors, the
// single-stream rule, absolute opens, the durable control record and the
// recovery of an interrupted restage, on real directories under Wine.

#include "tests/windows/staging_test_support.h"
#include "runtime/identifier_formats.h"
#include "windows/staging/restage_area.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;

namespace {

// Each test drives the restage functions against a real temporary directory and compares the
// outcome as text, where errorText yields the exception's message or "no error". Injected seams
// replace the system's answers about security, streams and deletion, so a case can script one odd
// reply and leave the rest of the path real. Area joins these parts: it writes a control record,
// builds a tree under the nonce that record names, then runs recovery with the same constants. A
// record must be written and its handle closed before recovery can read it, because the handle is
// held without sharing.
const std::string kTransactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kNonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPackage = "com.zuvi.velmira";
const std::string kDescriptor(64, 'd');
const std::string kArtifact(64, 'a');
// The DACL stands last in the text, so a case can append one more ACE simply by adding to the
// string. ACE order matters too: the comparison goes entry by entry and does not treat the list as
// a set.
const std::wstring kProtected = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";

std::string compare(const std::wstring &expected, const std::wstring &actual)
{
    // An empty result is passed on as a null descriptor. Both byte arrays are locals that outlive
    // the call, since the descriptor pointers point straight into them.
    const auto e = descriptorBytes(expected);
    const auto a = descriptorBytes(actual);
    return errorText([&] {
        compareRestageSecurity(e.empty() ? nullptr : PSECURITY_DESCRIPTOR(e.data()),
                               a.empty() ? nullptr : PSECURITY_DESCRIPTOR(a.data()));
    });
}

// The caller is this process, through a real handle as the pipe runner
// retains one (the pseudo-handle reads as "no handle").
HANDLE selfProcess()
{
    // Opened once and shared by all callers through the static, which keeps ownership. A caller
    // must not close the returned handle.
    static const UniqueHandle self(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    return self.get();
}

std::wstring widen(std::u16string_view text)
{
    // Copies one code unit at a time, which loses nothing because wchar_t is 16 bits wide on
    // Windows.
    return std::wstring(text.begin(), text.end());
}

// Only the nonce and the authority can vary. The other fields are the constants that Area::recover
// passes as well, so a default record matches a default recovery, and a test breaks the binding by
// changing one argument.
RestageControlRecord record(const std::string &nonce = kNonce, std::string_view authority = rt::kAuthorityInstallerProtected)
{
    return RestageControlRecord{kTransactionId, nonce, kPackage, kDescriptor, kArtifact, std::string(authority)};
}

// The temporary directory is the first member and therefore destroyed last, after the descriptor
// and the seams that are used on its contents.
struct Area {
    TempDirectory parent;
    FakeSecurity security;
    RestageSeams seams;
    LocalSecurityDescriptor descriptor = createRestageSecurityDescriptor(false, nullptr);
    ArchiveRestageLimits limits = ArchiveRestageLimits::installDefaults();

    Area() { security.install(seams); }

    std::wstring controlName() const { return widen(rt::restageControlName(kTransactionId)); }

    UniqueHandle writeRecord(const RestageControlRecord &r, WindowsTransactionFaultInjector *injector = nullptr)
    {
        // The returned handle owns the record file without sharing. Callers that go on to recover
        // close it first; a call that ignores the result closes it at the end of the statement.
        return writeRestageControlRecord(parent.handle(), r, false, nullptr, descriptor.get(), injector, seams);
    }

    std::string recover(bool portable = false, std::string_view artifact = kArtifact)
    {
        // The fake security has to be told the same mode and caller as the recovery call, so that
        // its answers fit the mode being tested. Changing only one side would test a mismatch
        // instead.
        security.portable = portable;
        security.caller = selfProcess();
        return errorText([&] {
            recoverPartialRestage(parent.handle(), kTransactionId, kPackage, kDescriptor, artifact, portable,
                                  selfProcess(), limits, seams);
        });
    }

    // A restage root of the given nonce holding a small tree.
    void makeTree(const std::string &nonce, int depth = 2)
    {
        // With depth 2 the root holds top.txt, d0\f.txt and d0\d1\f.txt: every level adds one
        // directory inside the last and one file. Directory names use a single digit, so depth
        // must stay at 10 or below; the next character after '9' is a colon, which is not valid in
        // a file name.
        std::u16string path = rt::restageRootName(nonce);
        parent.makeDirectory(path);
        parent.write(path + u"\\top.txt", "t");
        for (int i = 0; i < depth; ++i) {
            path += u"\\d" + std::u16string(1, char16_t(u'0' + i));
            parent.makeDirectory(path);
            parent.write(path + u"\\f.txt", "f");
        }
    }
};

} // namespace

TEST(RestageSecurity, ExactComparisonOfHandBuiltDescriptors)
{
    // The portable form names one user SID as owner, group and second ACE, and has no entry for
    // the Users group.
    const std::wstring portable = L"O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1000)";
    // The expected messages also fix the order of the checks. SYSTEM's SID has one subauthority
    // and makes a 20-byte ACE, while the Administrators and Users SIDs have two and make 24 bytes.
    // Swapping SYSTEM with Administrators therefore already fails on size, but swapping
    // Administrators with Users passes type, flags and size and fails only on mask or SID. An
    // added ACE is caught before any single entry is compared.
    const struct {
        const char *what;
        std::wstring actual;
        std::string expected;
    } cases[] = {
        {"identical", kProtected, "no error"},
        {"unprotected DACL", L"O:BAG:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)", "restage DACL is not protected"},
        {"extra ACE", kProtected + L"(A;OICI;FA;;;WD)", "restage owner, group, or exact DACL changed"},
        {"wrong owner", L"O:SYG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
         "restage owner, group, or exact DACL changed"},
        {"reordered ACEs of different sizes", L"O:BAG:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;GRGX;;;BU)",
         "restage DACL ACE type, flags, or size changed"},
        {"wrong group", L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
         "restage owner, group, or exact DACL changed"},
        {"reordered ACEs", L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;GRGX;;;BU)(A;OICI;FA;;;BA)",
         "restage DACL ACE mask or SID changed"},
        {"inherited flag", L"O:BAG:BAD:P(A;OICIID;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
         "restage DACL ACE type, flags, or size changed"},
        {"deny in place of allow", L"O:BAG:BAD:P(D;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
         "restage DACL ACE type, flags, or size changed"},
        {"wider mask", L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GA;;;BU)",
         "restage DACL ACE mask or SID changed"},
        {"no DACL", L"O:BAG:BA", "restage security descriptor readback failed"},
        {"no owner", L"G:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
         "restage security descriptor readback failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compare(kProtected, c.actual), c.expected) << c.what;
    EXPECT_EQ(compare(portable, portable), "no error");
    // An incomplete expected descriptor has its own message, so a mistake on the caller's side is
    // not reported as a failed readback of the object.
    EXPECT_EQ(compare(L"O:BAG:BA", kProtected), "expected restage security descriptor is incomplete");
}

TEST(RestageSecurity, TextsOfBothModesAndTheCallerSid)
{
    // The protected text does not depend on the caller, so a null process is accepted here, while
    // asking for the caller's SID with a null process throws.
    EXPECT_EQ(restageSecurityDescriptorText(false, nullptr), kProtected);
    const std::wstring sid = callerUserSidString(selfProcess());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sid.rfind(L"S-1-", 0), 0u);
    EXPECT_EQ(restageSecurityDescriptorText(true, selfProcess()),
              L"O:" + sid + L"G:" + sid + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + L")");
    EXPECT_EQ(errorText([] { callerUserSidString(nullptr); }), "portable restage caller process is unavailable");
    EXPECT_NE(createRestageSecurityDescriptor(true, selfProcess()).get(), nullptr);

    const std::string nonce = newRestageNonce();
    EXPECT_TRUE(rt::isLowercaseUuidV4(nonce)) << nonce;
    // Two calls must differ, because the nonce names the restage root and the archive copy; a
    // repeated one would make two restages share objects.
    EXPECT_NE(newRestageNonce(), nonce);
}

TEST(RestageStreams, SingleStreamRuleAndTheUnsupportedQuery)
{
    TempDirectory dir;
    dir.write(u"f", "x");
    // This one handle serves the scripted cases below as well. Their stubs ignore it, so the
    // verdict there comes from the script and not from the file.
    UniqueHandle file = openRelative(dir.handle(), u"f", GENERIC_READ, kShareAll, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    // Whatever the stream query answers here, a plain file passes.
    EXPECT_NO_THROW(rejectAlternateStreams(file.get()));

    // A lister that reports streams the way Windows does.
    const auto lister = [](std::vector<std::wstring> names) {
        return [names](HANDLE, void *buffer, DWORD size) -> BOOL {
            // Clearing the buffer first leaves the size fields and the padding between entries at
            // zero. The names are not checked against the buffer size, so a case must keep its
            // list short.
            std::memset(buffer, 0, size);
            auto *p = static_cast<unsigned char *>(buffer);
            std::size_t offset = 0;
            for (std::size_t i = 0; i < names.size(); ++i) {
                auto *info = reinterpret_cast<FILE_STREAM_INFO *>(p + offset);
                // The length is in bytes and leaves out any terminator: "::$DATA" has 7 characters
                // and gives 14.
                info->StreamNameLength = DWORD(names[i].size() * sizeof(wchar_t));
                std::memcpy(info->StreamName, names[i].data(), info->StreamNameLength);
                // Rounds each entry up to a multiple of 8, since the next header holds 64-bit
                // fields. For "::$DATA" that is 32 + 14 + 7 = 53, cut down to 48, so a second
                // entry starts at offset 48.
                const std::size_t length = (sizeof(FILE_STREAM_INFO) + info->StreamNameLength + 7) & ~std::size_t(7);
                // An offset of zero ends the chain. A reader that walks the list stops there, so
                // only the last entry may carry it.
                info->NextEntryOffset = i + 1 < names.size() ? DWORD(length) : 0;
                offset += length;
            }
            return TRUE;
        };
    };
    const auto failing = [](DWORD code) {
        return [code](HANDLE, void *, DWORD) -> BOOL {
            // The rule tells harmless failures from real ones by the last error alone, so the stub
            // has to set it before it returns FALSE.
            SetLastError(code);
            return FALSE;
        };
    };
    const auto volume = [](DWORD flags) {
        return [flags](HANDLE, DWORD &out) -> BOOL {
            out = flags;
            return TRUE;
        };
    };
    // End-of-file and no-more-files mean that there are no streams to list. An unsupported query
    // is excused only if the volume itself reports no named streams; if it reports them, or cannot
    // be asked, the check fails closed. The case-sensitive flag shows that the one stream bit is
    // tested and not whether the flags are zero. Access denied is refused even on a volume without
    // streams.
    const struct {
        const char *what;
        std::function<BOOL(HANDLE, void *, DWORD)> streams;
        std::function<BOOL(HANDLE, DWORD &)> volumeFlags;
        std::string expected;
    } cases[] = {
        {"only the data stream", lister({L"::$DATA"}), nullptr, "no error"},
        {"a named stream too", lister({L"::$DATA", L":secret:$DATA"}), nullptr, "alternate data stream rejected"},
        {"only a named stream", lister({L":secret:$DATA"}), nullptr, "alternate data stream rejected"},
        {"directory without streams", failing(ERROR_HANDLE_EOF), nullptr, "no error"},
        {"no more files", failing(ERROR_NO_MORE_FILES), nullptr, "no error"},
        {"not implemented, no stream support", failing(ERROR_INVALID_FUNCTION), volume(0), "no error"},
        {"not supported, no stream support", failing(ERROR_NOT_SUPPORTED), volume(FILE_CASE_SENSITIVE_SEARCH), "no error"},
        {"not implemented on a volume with streams", failing(ERROR_INVALID_FUNCTION), volume(FILE_NAMED_STREAMS),
         "filesystem stream enumeration failed"},
        {"volume query fails", failing(ERROR_NOT_SUPPORTED),
         [](HANDLE, DWORD &) -> BOOL { return FALSE; }, "filesystem stream enumeration failed"},
        {"access denied", failing(ERROR_ACCESS_DENIED), volume(0), "filesystem stream enumeration failed"},
    };
    for (const auto &c : cases) {
        // Fresh seams for each case keep one script from reaching the next.
        RestageSeams seams;
        seams.queryStreamInformation = c.streams;
        seams.queryVolumeFlags = c.volumeFlags;
        EXPECT_EQ(errorText([&] { rejectAlternateStreams(file.get(), seams); }), c.expected) << c.what;
    }
}

TEST(RestageAbsoluteOpens, DirectoriesAndTheirParents)
{
    // Trailing and doubled separators do not count as components. A volume or share root keeps its
    // final backslash, because "C:" alone would mean the current directory on that drive.
    EXPECT_EQ(absoluteParentPath(L"C:\\a\\b"), L"C:\\a");
    EXPECT_EQ(absoluteParentPath(L"C:\\a\\\\b\\"), L"C:\\a");
    EXPECT_EQ(absoluteParentPath(L"C:\\a"), L"C:\\");
    EXPECT_EQ(absoluteParentPath(L"\\\\?\\C:\\a"), L"\\\\?\\C:\\");
    EXPECT_EQ(absoluteParentPath(L"\\\\server\\share\\x\\y"), L"\\\\server\\share\\x");
    EXPECT_EQ(absoluteParentPath(L"\\\\server\\share\\x"), L"\\\\server\\share\\");

    TempDirectory dir;
    dir.makeDirectory(u"sub");
    dir.write(u"file", "x");
    EXPECT_TRUE(openAbsoluteDirectory(dir.pathOf(u"sub"), GENERIC_READ).valid());
    UniqueHandle parent = openAbsoluteParentDirectory(dir.pathOf(u"sub"));
    // Compares the last path component of both handles, which shows that the parent was opened and
    // not the directory itself.
    EXPECT_EQ(finalName(parent.get()), finalName(dir.handle()));
    // A file in place of the directory and a missing name give different messages, so a caller can
    // tell the wrong kind of object from a failed open.
    EXPECT_EQ(errorText([&] { openAbsoluteDirectory(dir.pathOf(u"file"), GENERIC_READ); }),
              "absolute path is not a directory");
    EXPECT_EQ(errorText([&] { openAbsoluteDirectory(dir.pathOf(u"missing"), GENERIC_READ); }),
              "absolute directory open failed");
}

TEST(RestageControl, DurableWriteAndItsCheckpoints)
{
    Area area;
    // The injector notes every checkpoint it passes, and throws Stop at those listed in stopAt.
    // With an empty list it only observes.
    ScriptedInjector seen;
    {
        UniqueHandle handle = area.writeRecord(record(), &seen);
        EXPECT_TRUE(handle.valid());
        EXPECT_EQ(seen.seen, (std::vector<int>{0, 1, 2}));
        // The record is built under the ".next" name and then takes its final name, so a finished
        // write leaves no staging name behind.
        EXPECT_FALSE(area.parent.exists(rt::restageControlName(kTransactionId) + u".next"));
        // Held without sharing: nobody else opens it while the restage runs.
        UniqueHandle other(CreateFileW(area.parent.pathOf(rt::restageControlName(kTransactionId)).c_str(), GENERIC_READ,
                                       kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_FALSE(other.valid());
    }
    // Read only after the block has closed the exclusive handle; an open before that would be
    // refused, as the check above shows.
    EXPECT_EQ(area.parent.read(rt::restageControlName(kTransactionId)), record().serialize());
    EXPECT_TRUE(GetFileAttributesW(area.parent.pathOf(rt::restageControlName(kTransactionId)).c_str())
                & FILE_ATTRIBUTE_HIDDEN);
    // A second record for the same transaction cannot be created over it,
    // and the refused attempt leaves no ".next".
    EXPECT_NE(errorText([&] { area.writeRecord(record()); }), "no error");
    EXPECT_FALSE(area.parent.exists(rt::restageControlName(kTransactionId) + u".next"));

    // A read-back that does not match removes the staging copy.
    Area refused;
    // Overrides are looked up by the object's final name, so this one affects the staging copy and
    // not the finished record. The extra ACE makes the readback differ from the descriptor that
    // was asked for.
    refused.security.overrides[refused.controlName() + L".next"] = kProtected + L"(A;;FA;;;WD)";
    EXPECT_EQ(errorText([&] { refused.writeRecord(record()); }), "restage owner, group, or exact DACL changed");
    EXPECT_TRUE(namesIn(refused.parent.path()).empty());

    // Stops at each checkpoint leave exactly what a crash would.
    const struct {
        // The table places the change of name between checkpoints 1 and 2: up to 1 only ".next"
        // exists, at 2 only the final record. At no stop are both present.
        int checkpoint;
        bool nextLeft;
        bool recordLeft;
    } stops[] = {{0, true, false}, {1, true, false}, {2, false, true}};
    for (const auto &stop : stops) {
        Area stopped;
        ScriptedInjector injector;
        injector.stopAt = {stop.checkpoint};
        // Unwinding closes the handle but keeps the file, unlike the failed readback above, which
        // deletes it. Without that close the recovery below could not open the leftover.
        EXPECT_THROW(stopped.writeRecord(record(), &injector), ScriptedInjector::Stop);
        EXPECT_EQ(stopped.parent.exists(rt::restageControlName(kTransactionId) + u".next"), stop.nextLeft);
        EXPECT_EQ(stopped.parent.exists(rt::restageControlName(kTransactionId)), stop.recordLeft);
        // The next run's recovery removes it and leaves the parent empty.
        EXPECT_EQ(stopped.recover(), "no error") << stop.checkpoint;
        EXPECT_TRUE(namesIn(stopped.parent.path()).empty()) << stop.checkpoint;
    }
}

TEST(RestageRecovery, RemovesTheObjectsOfTheRecordedNonceOnly)
{
    Area area;
    // Closed at once, since recovery must open the record to learn which nonce to clean up.
    area.writeRecord(record()).close();
    area.makeTree(kNonce);
    area.parent.write(rt::restageArchiveCopyName(kNonce), "zip");
    // A well-formed version 4 nonce, so its root looks just like a genuine restage and is spared
    // only because the record does not name it.
    const std::string otherNonce = "11111111-2222-4333-8444-555555555555";
    area.makeTree(otherNonce, 1);
    area.parent.write(u"target.txt", "untouched");

    EXPECT_EQ(area.recover(), "no error");
    // The record, its tree and the archive copy are gone. A root of another nonce may belong to
    // another restage and must survive.
    EXPECT_EQ(namesIn(area.parent.path()),
              (std::set<std::wstring>{widen(rt::restageRootName(otherNonce)), L"target.txt"}));
    // Nothing left: a second recovery has nothing to do.
    EXPECT_EQ(area.recover(), "no error");
}

TEST(RestageRecovery, RefusalsLeaveEverythingInPlace)
{
    const std::string bindingChanged = "existing restage control record binding changed";
    {
        Area area;
        area.writeRecord(record()).close();
        area.makeTree(kNonce);
        // The record holds a digest of 64 'a' characters and the run offers 64 'b'. Transaction,
        // package and descriptor still agree, so one differing field is enough to refuse.
        EXPECT_EQ(area.recover(false, std::string(64, 'b')), bindingChanged);
        // Two names remain: the control record and the root of the tree.
        EXPECT_EQ(namesIn(area.parent.path()).size(), 2u);
    }
    {
        // A protected record found by a portable run of the same transaction.
        Area area;
        area.writeRecord(record()).close();
        // The authority is part of the binding, so a record written for the protected mode is
        // refused by a portable run even though all its digests match.
        EXPECT_EQ(area.recover(true), bindingChanged);
        EXPECT_TRUE(area.parent.exists(rt::restageControlName(kTransactionId)));
    }
    {
        Area area;
        // No record exists here: the staging name is checked by itself, and a directory under it
        // is refused and not removed.
        area.parent.makeDirectory(rt::restageControlName(kTransactionId) + u".next");
        EXPECT_EQ(area.recover(), "restage control artifact is not a file");
    }
    {
        // A record whose objects carry an explicit extra ACE is not ours.
        Area area;
        area.writeRecord(record()).close();
        area.security.overrides[area.controlName()] = kProtected + L"(A;;FA;;;WD)";
        EXPECT_EQ(area.recover(), "restage owner, group, or exact DACL changed");
    }
    // Size bound of the record: 65,536 bytes are read (and then refused as
    // not canonical), one more byte is not read at all.
    for (const std::size_t size : {std::size_t(65536), std::size_t(65537)}) {
        Area area;
        std::string bytes = record().serialize();
        // Trailing spaces bring the record to the exact size. The content in front of them is
        // valid, so at 65,536 bytes it is the padding that makes it non-canonical.
        bytes.append(size - bytes.size(), ' ');
        area.parent.write(rt::restageControlName(kTransactionId), bytes);
        EXPECT_EQ(area.recover(), size == 65536 ? "restage control record is not canonical schema v1"
                                                : "restage control exceeds size limit");
    }
}

TEST(RestageRecovery, BoundedTreeRemoval)
{
    // Builds a fresh area with three nested directories, lets the case change it after the tree
    // exists, then returns the message and whether the root survived. The second value matters as
    // much as the first: a refused removal must leave the root in place.
    const auto run = [](auto &&prepare, ArchiveRestageLimits limits) {
        Area area;
        area.limits = limits;
        area.writeRecord(record()).close();
        area.makeTree(kNonce, 3);
        prepare(area);
        const std::string outcome = area.recover();
        const bool rootLeft = area.parent.exists(rt::restageRootName(kNonce));
        return std::make_pair(outcome, rootLeft);
    };
    const auto nothing = [](Area &) {};
    ArchiveRestageLimits limits = ArchiveRestageLimits::installDefaults();

    // The deepest file lies four components below the root, so a bound of 2 stops the walk and 4
    // just admits it.
    limits.maxRecoveryDepth = 2;
    EXPECT_EQ(run(nothing, limits), std::make_pair(std::string("restage recovery depth limit exceeded"), true));
    limits.maxRecoveryDepth = 4; // d0/d1/d2/f.txt
    EXPECT_EQ(run(nothing, limits), std::make_pair(std::string("no error"), false));

    // The defaults are restored before each new bound, so only one limit can be the cause of a
    // refusal.
    limits = ArchiveRestageLimits::installDefaults();
    limits.maxRecoveryWorkUnits = 1;
    EXPECT_EQ(run(nothing, limits), std::make_pair(std::string("restage recovery work limit exceeded"), true));
    limits.maxRecoveryWorkUnits = 20;
    // Checks only that the root survives, not which message is given, so the cost of single steps
    // may change without breaking this line.
    EXPECT_EQ(run(nothing, limits).second, true);

    limits = ArchiveRestageLimits::installDefaults();
    // The tree has seven entries below its root: top.txt, three directories and three copies of
    // f.txt.
    limits.maxEntries = 3;
    EXPECT_EQ(run(nothing, limits), std::make_pair(std::string("restage recovery entry limit exceeded"), true));
    limits = ArchiveRestageLimits::installDefaults();
    // Even the bare names come to 28 characters (7 for top.txt, 15 for the three f.txt, 6 for the
    // directories), which is above 20 however the parent paths are counted.
    limits.maxCumulativePathBytes = 20;
    EXPECT_EQ(run(nothing, limits), std::make_pair(std::string("restage recovery cumulative path limit exceeded"), true));

    // A file with a named stream, or with an extra explicit ACE, stops the
    // removal before anything is deleted.
    EXPECT_EQ(run(
                  [](Area &area) {
                      area.seams.queryStreamInformation = [](HANDLE handle, void *buffer, DWORD) -> BOOL {
                          // Only top.txt reports a stream. Everything else answers end-of-file,
                          // which the stream rule takes as having none, so the refusal can come
                          // from this one file alone.
                          if (finalName(handle) != L"top.txt") {
                              SetLastError(ERROR_HANDLE_EOF);
                              return FALSE;
                          }
                          auto *info = static_cast<FILE_STREAM_INFO *>(buffer);
                          *info = FILE_STREAM_INFO{};
                          // Two characters take 4 bytes. The structure declares one, but its tail
                          // padding leaves room for the second.
                          info->StreamNameLength = 2 * sizeof(wchar_t);
                          std::memcpy(info->StreamName, L":x", info->StreamNameLength);
                          return TRUE;
                      };
                  },
                  ArchiveRestageLimits::installDefaults()),
              std::make_pair(std::string("alternate data stream rejected"), true));
    // The name matches f.txt at every level, so whichever copy is inspected first triggers the
    // refusal.
    EXPECT_EQ(run([](Area &area) { area.security.overrides[L"f.txt"] = kProtected + L"(A;;FA;;;WD)"; },
                  ArchiveRestageLimits::installDefaults()),
              std::make_pair(std::string("restage owner, group, or exact DACL changed"), true));
}

TEST(RestageRecovery, DeletesChildrenBeforeParentsAndTheRootLast)
{
    Area area;
    area.writeRecord(record()).close();
    area.makeTree(kNonce, 2);
    std::vector<std::wstring> order;
    // The wrapper records the name and then makes the real call, so the files do disappear and
    // recovery runs to its end.
    area.seams.files.setFileInformationByHandle = [&](HANDLE handle, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                                      void *buffer, DWORD size) -> BOOL {
        // Taken before the call, because a deleted object may no longer have a name to ask for.
        order.push_back(finalName(handle));
        return SetFileInformationByHandle(handle, informationClass, buffer, size);
    };
    EXPECT_EQ(area.recover(), "no error");
    // Each deletion is tried once with the extended form and, where that is
    // refused, once with the classic one: keep the first of each pair.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    const std::wstring root = widen(rt::restageRootName(kNonce));
    // Gives the first position of a name, or the length of the list if it never occurs. A missing
    // name on the left of a comparison below therefore makes that comparison fail.
    const auto at = [&](const std::wstring &name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    EXPECT_LT(at(L"f.txt"), at(L"d1"));
    EXPECT_LT(at(L"d1"), at(L"d0"));
    EXPECT_LT(at(L"d0"), at(root));
    EXPECT_LT(at(L"top.txt"), at(root));
    // The record goes last because it alone tells which nonce to clean up. If recovery stops
    // earlier, the next run can still find the remaining objects.
    EXPECT_LT(at(root), at(area.controlName()));
    EXPECT_TRUE(namesIn(area.parent.path()).empty());
}
