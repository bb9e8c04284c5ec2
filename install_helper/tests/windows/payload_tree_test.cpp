// The payload seal of trees on disk: entry order, the path rules, the fixed
// bounds of the walk, and the handles it keeps.

#include "tests/windows/staging_test_support.h"
#include "runtime/crypto.h"
#include "windows/staging/payload_tree.h"
#include "windows/staging/sha256_cng.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;

namespace {

const std::string kPackage = "com.zuvi.velmira";
const std::string kDescriptor(64, 'd');
const std::string kArtifact(64, 'a');

// Holds an empty "payload" directory inside a temporary parent. The seal is opened by name from
// the parent's handle, so the paths built by at() are relative to that parent.
struct Tree {
    TempDirectory parent;
    Tree() { parent.makeDirectory(u"payload"); }
    std::u16string at(std::u16string_view relative) const { return u"payload\\" + std::u16string(relative); }

    // The caller owns the handles put into the vector. As long as it keeps them the tree stays
    // pinned, so they must be cleared before a file is rewritten.
    rt::PayloadSeal check(std::vector<UniqueHandle> &handles, const RestageSeams &seams = {}) const
    {
        return checkPayloadSeal(parent.handle(), u"payload", kPackage, kDescriptor, kArtifact, &handles, seams);
    }
    // The handles live in a local vector and are closed on return, so the tree can be changed
    // between two calls. A success is reported as "no error".
    std::string refusal(const RestageSeams &seams = {}) const
    {
        std::vector<UniqueHandle> handles;
        return errorText([&] { check(handles, seams); });
    }
};

// A chain of count nested directories below the payload root, made through
// extended-length paths.
void nest(const Tree &tree, int count)
{
    // The prefix lifts the usual path limit of 260 characters. At two characters a level, 257
    // levels add 514 to the path.
    std::wstring path = L"\\\\?\\" + tree.parent.pathOf(u"payload");
    for (int i = 0; i < count; ++i) {
        path += L"\\n";
        // A failed assertion returns from this function alone, not from the test that called it.
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << i;
    }
}

} // namespace

TEST(PayloadTree, SealListsEveryObjectInByteOrder)
{
    Tree tree;
    tree.parent.makeDirectory(tree.at(u"d"));
    tree.parent.write(tree.at(u"d\\x"), "xx");
    tree.parent.write(tree.at(u"a"), "");
    tree.parent.write(tree.at(u"a-b"), "1");
    // In UTF-8 this name is the byte 61 followed by C3 A9, which places it behind "a-b" in the
    // expected order.
    tree.parent.makeDirectory(tree.at(u"a\u00e9"));
    tree.parent.write(tree.at(u"B"), "b");
    std::vector<UniqueHandle> handles;
    const rt::PayloadSeal seal = tree.check(handles);

    std::vector<std::string> paths;
    for (const auto &entry : seal.entries)
        paths.push_back(entry.path);
    // The order is by bytes of the UTF-8 path: "B" (42) precedes "a" (61), a prefix precedes its
    // extensions, and "-" (2D) precedes C3. Paths in the seal use "/" although the disk uses a
    // backslash.
    EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a-b", "a\xC3\xA9", "d", "d/x"}));
    // A directory is listed with length 0 and an empty digest.
    EXPECT_EQ(seal.entries[4], (rt::StageInventoryEntry{"d", "directory", 0, "", ""}));
    EXPECT_EQ(seal.entries[5], (rt::StageInventoryEntry{"d/x", "file", 2, rt::computeSha256Hex("xx"), ""}));
    // One handle per object and the root's.
    EXPECT_EQ(handles.size(), 7u);

    // The objects stay pinned: no writer gets in while the handles are held.
    UniqueHandle writer(CreateFileW(tree.parent.pathOf(tree.at(u"d\\x")).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.valid());
    handles.clear();

    // Same tree, same digest; one changed byte, another.
    std::vector<UniqueHandle> again;
    EXPECT_EQ(tree.check(again).sealSha256, seal.sealSha256);
    // The second check pinned the tree again, and the write below would fail while its handles are
    // open.
    again.clear();
    tree.parent.write(tree.at(u"d\\x"), "xy");
    EXPECT_NE(tree.check(again).sealSha256, seal.sealSha256);
}

TEST(PayloadTree, NamesAndObjectsTheRulesRefuse)
{
    {
        Tree tree;
        // The upper-case spelling is refused too, so the comparison of reserved root names ignores
        // case.
        tree.parent.write(tree.at(u".VORNEL_ARTIFACT.ZIP"), "x");
        EXPECT_EQ(tree.refusal(), "ZIP root control-plane name rejected");
    }
    {
        Tree tree;
        tree.parent.makeDirectory(tree.at(u"sub"));
        // The same name one level down is accepted; the reservation applies to the payload root.
        tree.parent.write(tree.at(u"sub\\.vornel_artifact.zip"), "x");
        EXPECT_EQ(tree.refusal(), "no error");
    }
    {
        Tree tree;
        tree.parent.write(tree.at(u"f"), "x");
        RestageSeams seams;
        // Reports an alternate stream for the file "f" and, for other objects, the end-of-data
        // error with which Windows says that there are no streams.
        seams.queryStreamInformation = [](HANDLE handle, void *buffer, DWORD) -> BOOL {
            if (finalName(handle) != L"f") {
                SetLastError(ERROR_HANDLE_EOF);
                return FALSE;
            }
            auto *info = static_cast<FILE_STREAM_INFO *>(buffer);
            *info = FILE_STREAM_INFO{};
            // Zero marks the last record in the list.
            info->NextEntryOffset = 0;
            // The length counts bytes without a terminator: seven characters give 14. The buffer
            // handed in must have room for the name behind the fixed part of the structure.
            info->StreamNameLength = 7 * sizeof(wchar_t);
            std::memcpy(info->StreamName, L":ads:$D", info->StreamNameLength);
            return TRUE;
        };
        EXPECT_EQ(tree.refusal(seams), "alternate data stream rejected");
    }
    {
        Tree tree;
        tree.parent.write(tree.at(u"f"), "x");
        // The second name lies beside the payload and not in it, so the refusal must come from the
        // file's link count and not from meeting the file twice.
        ASSERT_TRUE(CreateHardLinkW(tree.parent.pathOf(u"linked").c_str(), tree.parent.pathOf(tree.at(u"f")).c_str(),
                                    nullptr));
        EXPECT_EQ(tree.refusal(), "hard-linked mutation object rejected");
    }
    {
        // Sizes are checked before anything is read: a sparse file one byte
        // over 4 GiB costs nothing to make.
        Tree tree;
        UniqueHandle file(CreateFileW(tree.parent.pathOf(tree.at(u"big")).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, 0, nullptr));
        LARGE_INTEGER size;
        // 4294967297 is 4 GiB (2 to the power of 32) plus one byte.
        size.QuadPart = 4294967297ll;
        ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.get()));
        // The file was opened without sharing, so the walk could not open it before this handle is
        // closed.
        file.close();
        EXPECT_EQ(tree.refusal(), "activated payload size limit exceeded");
    }
    Tree tree;
    std::vector<UniqueHandle> handles;
    EXPECT_EQ(errorText([&] { checkPayloadSeal(tree.parent.handle(), u"", kPackage, kDescriptor, kArtifact, &handles); }),
              "payload seal input is invalid");
    EXPECT_EQ(errorText([&] { checkPayloadSeal(tree.parent.handle(), u"payload", "", kDescriptor, kArtifact, &handles); }),
              "payload seal input is invalid");
    UniqueHandle root = openRelative(tree.parent.handle(), u"payload", GENERIC_READ, kShareAll, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The payload directory is empty here, so no file content plays a part in reaching the limit
    // of 511.
    EXPECT_EQ(errorText([&] {
                  computePayloadSeal(root.get(), kPackage, kDescriptor, kArtifact, &handles, 67108864, 511, kShareAll);
              }),
              "payload seal byte limit exceeded");
    // 67108865 is one above 64 MiB. A path bound this large is refused as invalid input and not
    // reduced to a permitted value.
    EXPECT_EQ(errorText([&] {
                  computePayloadSeal(root.get(), kPackage, kDescriptor, kArtifact, &handles, 67108865, 67108864, kShareAll);
              }),
              "payload seal input is invalid");
}

TEST(PayloadTree, DepthAndCumulativePathBounds)
{
    {
        Tree tree;
        // 256 nested directories are the deepest tree accepted; the block below adds one more and
        // is refused.
        nest(tree, 256);
        EXPECT_EQ(tree.refusal(), "no error");
    }
    {
        Tree tree;
        nest(tree, 257);
        EXPECT_EQ(tree.refusal(), "activated payload traversal limit exceeded");
    }
    Tree tree;
    tree.parent.makeDirectory(tree.at(u"abc"));
    tree.parent.write(tree.at(u"abc\\de"), "x");
    UniqueHandle root = openRelative(tree.parent.handle(), u"payload", GENERIC_READ, kShareAll, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<UniqueHandle> handles;
    // "abc" and "abc/de": 3 + 6 path bytes.
    EXPECT_EQ(errorText([&] { computePayloadSeal(root.get(), kPackage, kDescriptor, kArtifact, &handles, 9, 65536, kShareAll); }),
              "no error");
    handles.clear();
    // With 8, "abc" still fits with its 3 bytes, and adding the 6 of "abc/de" brings the sum to 9.
    EXPECT_EQ(errorText([&] { computePayloadSeal(root.get(), kPackage, kDescriptor, kArtifact, &handles, 8, 65536, kShareAll); }),
              "activated payload cumulative path limit exceeded");
}
