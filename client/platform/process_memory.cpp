#include "platform/process_memory.h"

// Any C library header tells which C library this is.
#include <cstdlib>
#include <new>

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>

#include <cstdio>
#elif defined(_WIN32)
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#endif

namespace velmira {

void limitAllocatorArenas()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
    keepLargeBlocksMapped();
}

void keepLargeBlocksMapped()
{
#if defined(__GLIBC__)
    static const bool fixed = [] {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
        return true;
    }();
    (void)fixed;
#endif
}

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#elif defined(_WIN32)
    _heapmin();
#endif
}

#if defined(__linux__)
namespace {

// One mapping of /proc/self/smaps: its range, whether it is writable, and
// the file behind it (empty for none).
struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    bool writable = false;
    std::string path;
};

bool readMappingLine(const char *line, Mapping &mapping)
{
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[5] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, permissions, &pathAt) < 3)
        return false;
    mapping.start = start;
    mapping.end = end;
    mapping.writable = permissions[1] == 'w';
    mapping.path.clear();
    if (pathAt > 0 && line[pathAt] == '/') {
        mapping.path = line + pathAt;
        while (!mapping.path.empty() && mapping.path.back() == '\n')
            mapping.path.pop_back();
    }
    return true;
}

} // namespace
#elif defined(_WIN32)
namespace {

// Calls `visit(module, path)` for each module of the process, in load order.
template <typename Visit>
void forEachModule(Visit &&visit)
{
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed))
        return;
    for (DWORD i = 0; i < std::min<DWORD>(needed / sizeof(HMODULE), 1024); ++i) {
        char path[MAX_PATH];
        if (GetModuleFileNameA(modules[i], path, MAX_PATH))
            visit(modules[i], std::string(path));
    }
}

} // namespace
#endif

std::vector<std::string> loadedLibraries()
{
    std::vector<std::string> libraries;
#if defined(__linux__)
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            // The mappings name the file itself, not the link it was found by.
            if (info->dlpi_name && info->dlpi_name[0] == '/') {
                if (char *path = ::realpath(info->dlpi_name, nullptr)) {
                    static_cast<std::vector<std::string> *>(data)->push_back(path);
                    std::free(path);
                }
            }
            return 0;
        },
        &libraries);
#elif defined(_WIN32)
    forEachModule([&](HMODULE, const std::string &path) { libraries.push_back(path); });
#endif
    return libraries;
}

void releaseFilePages(const std::set<std::string> &files)
{
    if (files.empty())
        return;
#if defined(__linux__)
    // A range read from smaps is dropped a moment later. Were its library
    // unloaded meanwhile (another thread closing a plug-in), the range could
    // already hold another thread's fresh memory, which dropping would zero.
    // The loader's lock, held while dl_iterate_phdr calls back, keeps every
    // library where it is until the walk is done.
    struct Walk {
        const std::set<std::string> *files;
        bool done = false;
        bool outOfMemory = false;
    } walk{&files};
    dl_iterate_phdr(
        [](dl_phdr_info *, size_t, void *data) {
            auto *walk = static_cast<Walk *>(data);
            if (walk->done)
                return 1;
            walk->done = true;
            // smaps tells, for each mapping, whether the process wrote to
            // any of its pages (they count as anonymous): only a mapping
            // without such pages can let go of all of them, since each comes
            // back from the file as it was.
            FILE *maps = std::fopen("/proc/self/smaps", "re");
            if (!maps)
                return 1;
            // Nothing may unwind through the loader, which would keep its lock.
            try {
                char line[4096];
                Mapping current;
                bool wanted = false;
                while (std::fgets(line, sizeof line, maps)) {
                    if (readMappingLine(line, current)) {
                        wanted = !current.writable && walk->files->contains(current.path);
                        continue;
                    }
                    unsigned long anonymousKib = 0;
                    if (wanted && std::sscanf(line, "Anonymous: %lu kB", &anonymousKib) == 1) {
                        if (anonymousKib == 0)
                            ::madvise(reinterpret_cast<void *>(current.start), current.end - current.start,
                                      MADV_DONTNEED);
                        wanted = false;
                    }
                }
            } catch (const std::bad_alloc &) {
                walk->outOfMemory = true;
            }
            std::fclose(maps);
            return 1;
        },
        &walk);
    // The pages stay; the caller's worker reports it.
    if (walk.outOfMemory)
        throw std::bad_alloc();
#elif defined(_WIN32)
    forEachModule([&](HMODULE module, const std::string &path) {
        MODULEINFO info = {};
        if (!files.contains(path) || !GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info))
            return;
        // Unlocking pages that were never locked takes them out of the
        // working set; written pages stay the process's.
        VirtualUnlock(info.lpBaseOfDll, info.SizeOfImage);
    });
#endif
}

} // namespace velmira
