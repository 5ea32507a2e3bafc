#pragma once
// Giving memory back to the system after work. Freed blocks stay in the
// allocator's arenas (and in the caches of the threads that freed them), so
// a process would keep the high mark of its largest reply or of a burst for
// good. After replies, or after kept things were let go, the main loop hands
// the free pages of every arena back once the process has been quiet a while.
#include <cstdint>

namespace kv {

// aBytes of a reply went out. Once a MiB has gone out since the last trim, in
// one reply or in many small ones, a trim follows when quiet.
void NoteReplySent(int64_t aBytes);
// Much went back to the arenas at once (a worker thread ended and its own
// cache with it, kept connections were closed). A trim follows when quiet.
void NoteMemoryFreed();
// Called on a thread that is about to wait long: the pages of its stack below
// the current frame go back to the system. A thread's stack may be one an
// ended thread left (the C library keeps their deep pages), and a thread
// that ran deep calls keeps those pages; both would stay resident while it
// waits. Returns the bytes given back.
int64_t GiveBackStack();
// How often the free pages were given back since the process started.
int64_t MemoryTrims();
// Once per process, when a server first opens: the allocator keeps few
// arenas, so that the workers of a burst do not each keep one of their own
// (with its pages) after it.
void LimitMemoryArenas();

}  // namespace kv
