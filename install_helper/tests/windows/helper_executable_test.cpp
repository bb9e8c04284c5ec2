// The built helper read back from its file, as the loader, Explorer and an
// elevating caller see it: where its imports may come from, its subsystem,
// its version resource and manifest, its header checksum, and that it ships
// without debug sections.

#include <windows.h>
#include <imagehlp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// The Unix build path as Wine's Z: drive shows it.
std::wstring winePath(const char *unixPath)
{
    // "/build/h.exe" becomes "Z:\build\h.exe". The path must be ASCII, because each byte becomes
    // one wchar_t with no decoding; the cast through unsigned char keeps a high byte from being
    // sign-extended.
    std::wstring path = L"Z:";
    for (const char *p = unixPath; *p; ++p)
        path.push_back(*p == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(*p)));
    return path;
}

const std::wstring kHelper = winePath(VORNEL_HELPER_EXE);

// A file that cannot be opened gives an empty string, which PeFile then reports as not valid, so
// the tests stop at their first ASSERT. Binary mode keeps the bytes as they are on disk, which the
// header offsets rely on.
std::string bytesOf(const std::wstring &path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The headers of a 64-bit PE file, read from its bytes.
struct PeFile {
    std::string bytes;
    // Zeroed so that valid() is false whenever the constructor returns early.
    IMAGE_NT_HEADERS64 nt{};
    std::vector<IMAGE_SECTION_HEADER> sections;

    explicit PeFile(std::string content) : bytes(std::move(content))
    {
        IMAGE_DOS_HEADER dos{};
        if (bytes.size() < sizeof dos)
            return;
        std::memcpy(&dos, bytes.data(), sizeof dos);
        const std::size_t ntOffset = std::size_t(dos.e_lfanew);
        if (dos.e_magic != IMAGE_DOS_SIGNATURE || ntOffset + sizeof nt > bytes.size())
            return;
        std::memcpy(&nt, bytes.data() + ntOffset, sizeof nt);
        // The section table follows the optional header, whose length the file header states. With
        // e_lfanew 0x80 and an optional header of 0xF0 bytes, it starts at 0x80 + 24 + 0xF0 =
        // 0x188.
        const std::size_t first = ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
        for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section{};
            // A table cut short by the end of the file keeps the headers that fit whole, so
            // sections may hold fewer entries than NumberOfSections.
            if (first + (i + 1) * sizeof section > bytes.size())
                break;
            std::memcpy(&section, bytes.data() + first + i * sizeof section, sizeof section);
            sections.push_back(section);
        }
    }

    // The headers are copied in their 64-bit layout whatever the file holds, so the optional
    // header's magic must confirm that layout before other fields are used.
    bool valid() const { return nt.Signature == IMAGE_NT_SIGNATURE && nt.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC; }

    // Turns an address in the loaded image into a position in the file: with a section at 0x3000
    // stored at 0x1A00, 0x3040 gives 0x1A40. The range ends at SizeOfRawData, so an address in a
    // zero-filled tail has no offset. The result is not checked against the file's length; callers
    // do that.
    std::optional<std::size_t> fileOffsetOf(DWORD rva) const
    {
        for (const IMAGE_SECTION_HEADER &section : sections) {
            if (rva >= section.VirtualAddress && rva < section.VirtualAddress + section.SizeOfRawData)
                return std::size_t(section.PointerToRawData) + (rva - section.VirtualAddress);
        }
        return std::nullopt;
    }

    // Section names as stored: eight bytes, or "/n" into the string table.
    std::vector<std::string> sectionNames() const
    {
        std::vector<std::string> names;
        // A name that fills all eight bytes has no terminating zero, hence the bounded length.
        for (const IMAGE_SECTION_HEADER &section : sections)
            names.emplace_back(reinterpret_cast<const char *>(section.Name), strnlen(reinterpret_cast<const char *>(section.Name), 8));
        return names;
    }
};

} // namespace

TEST(HelperExecutable, ItsImportsAreLoadedFromSystem32Only)
{
    const PeFile pe(bytesOf(kHelper));
    ASSERT_TRUE(pe.valid());
    const IMAGE_DATA_DIRECTORY directory = pe.nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    ASSERT_NE(directory.VirtualAddress, 0u) << "the image has a load configuration";
    const auto offset = pe.fileOffsetOf(directory.VirtualAddress);
    ASSERT_TRUE(offset.has_value());
    // DependentLoadFlags: the 16 bits at 0x4E of the 64-bit load
    // configuration, read only when the stored size reaches them.
    constexpr std::size_t kDependentLoadFlags = 0x4E;
    // The field ends at 0x4E + 2 = 0x50, so at least 80 bytes from the offset must lie within the
    // file before either copy below.
    ASSERT_LE(*offset + kDependentLoadFlags + 2, pe.bytes.size());
    DWORD size = 0;
    WORD flags = 0;
    // The load configuration begins with its own size, which is compared below with the size in
    // the data directory.
    std::memcpy(&size, pe.bytes.data() + *offset, sizeof size);
    std::memcpy(&flags, pe.bytes.data() + *offset + kDependentLoadFlags, sizeof flags);
    EXPECT_GE(size, kDependentLoadFlags + 2);
    EXPECT_EQ(directory.Size, size);
    // With this flag the loader looks for the static imports in System32, so a DLL of the same
    // name beside the helper is not picked up. Equality also rules out further search flags.
    EXPECT_EQ(flags, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The checksum a signing tool and a driver-style loader check: the stored one
// must be that of the file as shipped, after its last change.
TEST(HelperExecutable, ItsHeaderChecksumIsThatOfTheShippedFile)
{
    const PeFile pe(bytesOf(kHelper));
    ASSERT_TRUE(pe.valid());
    DWORD stored = 0, computed = 0;
    // Reads the stored value and sums the file anew, leaving the checksum field itself out of the
    // sum.
    ASSERT_EQ(MapFileAndCheckSumW(kHelper.c_str(), &stored, &computed), DWORD(CHECKSUM_SUCCESS));
    // Checks PeFile's header parsing against the system library's reading of the same field.
    EXPECT_EQ(stored, pe.nt.OptionalHeader.CheckSum);
    EXPECT_NE(computed, 0u);
    EXPECT_EQ(stored, computed);
}

TEST(HelperExecutable, IsAWindowProgramThatWritesNothing)
{
    const PeFile pe(bytesOf(kHelper));
    ASSERT_TRUE(pe.valid());
    // Windows opens no console window for a program of this subsystem.
    EXPECT_EQ(pe.nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // The same entry still runs: "--version" exits 0, its output pipe empty.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    // The pipe's two ends were created inheritable; the child should receive just the writing one.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION process{};
    // Quoted because the path may hold spaces, and kept in a mutable string because CreateProcessW
    // may write to its command line buffer.
    std::wstring commandLine = L"\"" + kHelper + L"\" --version";
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    // The test's own writing end must be closed before the read below, or an empty pipe would
    // never report its end and ReadFile would block.
    CloseHandle(write);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed query cannot pass for exit code 0.
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
    char buffer[256];
    DWORD got = 0;
    // With the writers gone and nothing written, ReadFile fails and got stays 0. A single byte of
    // output is enough to fail the test, and is shown.
    const bool readSome = ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0;
    EXPECT_FALSE(readSome) << std::string(buffer, got);
    CloseHandle(read);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

TEST(HelperExecutable, CarriesItsVersionAndManifest)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(kHelper.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(kHelper.c_str(), 0, size, info.data()));
    // Points into info after the query, so info must stay alive and unchanged while it is used.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &fixedSize));
    // 0x00010002 and 0x00030000 give "1.2.3". The fourth part is dropped here; the FileVersion
    // string below expects it to be 0.
    const auto dotted = [](DWORD high, DWORD low) {
        return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low));
    };
    EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), VORNEL_HELPER_VERSION);
    EXPECT_EQ(dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), VORNEL_HELPER_VERSION);
    // The key names the string table by language 0x0804 and code page 0x04b0 (1200, UTF-16). A
    // missing entry gives an empty string, so the comparison fails instead of reading through a
    // null pointer.
    const auto text = [&](const wchar_t *name) {
        wchar_t *value = nullptr;
        UINT length = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
        if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) || !value)
            return std::wstring();
        return std::wstring(value);
    };
    EXPECT_EQ(text(L"FileDescription"), L"Velmira \u5b89\u88c5\u52a9\u624b");
    EXPECT_EQ(text(L"ProductName"), L"Velmira");
    // The empty wide literal widens the adjacent macro, which must therefore expand to a string
    // literal.
    EXPECT_EQ(text(L"FileVersion"), std::wstring(L"" VORNEL_HELPER_VERSION) + L".0");
    EXPECT_EQ(text(L"OriginalFilename"), L"vornel_install_helper.exe");

    // Maps the file for its resources without running its code or resolving its imports.
    HMODULE image = LoadLibraryExW(kHelper.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "the application manifest is resource 1 of type 24";
    const auto *data = static_cast<const char *>(LockResource(LoadResource(image, found)));
    // The resource has no terminating zero, so its size is passed. It is copied before FreeLibrary
    // unmaps the memory data points into.
    const std::string manifest(data, SizeofResource(image, found));
    FreeLibrary(image);
    // asInvoker starts the helper with its caller's rights and no elevation prompt.
    EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << "Windows 10 and 11";
    EXPECT_NE(manifest.find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"),
              std::string::npos);
}

TEST(HelperExecutable, ShipsStrippedWithItsDebugFileBeside)
{
    const PeFile pe(bytesOf(kHelper));
    ASSERT_TRUE(pe.valid());
    EXPECT_EQ(pe.nt.FileHeader.NumberOfSymbols, 0u);
    const std::vector<std::string> names = pe.sectionNames();
    std::optional<std::size_t> link;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // rfind with position 0 tests for a prefix: ".debug_info" gives 0, ".text" gives npos.
        EXPECT_NE(names[i].rfind(".debug", 0), 0u) << names[i];
        // Long names point into the string table; a stripped image keeps
        // one, for the debug link's own name.
        if (names[i].rfind("/", 0) == 0)
            link = i;
    }
    ASSERT_TRUE(link.has_value()) << "a .gnu_debuglink section names the debug file";
    const IMAGE_SECTION_HEADER &section = pe.sections[*link];
    ASSERT_LE(std::size_t(section.PointerToRawData) + section.SizeOfRawData, pe.bytes.size());
    // The section holds the file name, a terminating zero, padding and a CRC. Building the string
    // from a pointer stops at the zero and leaves the rest out.
    const std::string linked(pe.bytes.data() + section.PointerToRawData);
    EXPECT_EQ(linked, "vornel_install_helper.exe.debug");

    // Stripping moves the symbols and debug sections here while the file keeps valid PE headers,
    // so the same parser reads it.
    const PeFile debug(bytesOf(kHelper + L".debug"));
    ASSERT_TRUE(debug.valid()) << "the debug file lies beside the program";
    EXPECT_GT(debug.nt.FileHeader.NumberOfSymbols, 0u);
    EXPECT_GT(debug.sections.size(), pe.sections.size()) << "the debug sections went to the debug file";
}
