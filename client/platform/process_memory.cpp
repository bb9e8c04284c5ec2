#include "platform/process_memory.h"

// Any C library header tells which C library this is.
#include <cstdlib>

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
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

} // namespace velmira
