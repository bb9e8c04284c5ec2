#pragma once

namespace velmira {

// The allocator keeps memory it was given back by freed objects for later
// use, per thread that allocated it. A study window's engine, scene graph
// and document pages are freed when it closes, but without these the
// process would stay at its largest size and grow with every window.

// At program start, before any thread exists: all threads share a few
// allocator arenas, so memory one window's worker threads freed serves the
// next window instead of staying in arenas of threads long gone.
void limitAllocatorArenas();

// Large blocks (page images, decoded pictures, snapshots of hundreds of
// kilobytes) get memory of their own that goes back to the system when
// freed. glibc otherwise raises its mmap threshold to the largest block freed
// so far, after which such blocks come from the threads' arenas and stay
// with the process. Idempotent; also called by whoever makes such blocks in
// bulk, so it holds where the program's start did not run.
void keepLargeBlocksMapped();

// Hands the allocator's unused memory back to the system; called after a
// window's content was destroyed.
void releaseFreedMemory();

} // namespace velmira
