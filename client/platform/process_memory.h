#pragma once

#include <set>
#include <string>
#include <vector>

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

// The libraries of the process, by the path of their file, in the order
// they were loaded (a library comes after the one whose loading brought it).
std::vector<std::string> loadedLibraries();

// Takes the pages of the mapped `files` that only mirror the file out of the
// process's resident set. A large library that ran once, such as the browser
// engine after its last page closed, otherwise keeps every page it touched
// counted against the process; the pages come back from the file (mostly
// from the system's cache) when next used. Pages the process wrote to are
// kept.
void releaseFilePages(const std::set<std::string> &files);

} // namespace velmira
