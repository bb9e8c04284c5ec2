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
    // Page images and decoded pictures (hundreds of kilobytes and more) get
    // memory of their own that goes back to the system when freed; otherwise
    // the allocator raises this threshold after the first such image is
    // freed and keeps the later ones in its arenas.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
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
