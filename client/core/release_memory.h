#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmira {

// Hands memory that was freed back to the system. The C library keeps
// freed blocks of a worker's arena, and large blocks freed once raise the
// size below which it keeps them: after a mail of megabytes was shown and
// left, hundreds of megabytes would stay with the process otherwise. Does
// nothing where the C library returns such memory by itself.
inline void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace velmira
