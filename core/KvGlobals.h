#pragma once
// Process-wide settings. They hold their defaults from start-up; a program
// that changes them does so once, before it opens a server or connects a
// request, and never while messages flow: every thread reads them unlocked.
#include <cstdint>
#include <functional>

#include "core/KvType.h"
#include "platform/rtl/Object.h"

namespace kv {

// Magic number that starts every message frame; both ends must agree.
extern uint32_t PacketHeaderID;  // 0x00FF9ED6
// Adds and checks the end-of-body word of message frames.
extern bool EnableEOFCheck;  // false
// zlib level of compressed message bodies.
extern TCompressionLevel CompressionLevel;  // zFastest
// A body is compressed only when longer than this; 0 compresses every body
// of a list whose compression switch is on.
extern int32_t MinCompressSize;  // 20480
// The one-thread-per-user model reuses finished worker threads ...
extern bool ReuseSingleThread;  // true
// ... and keeps this many of them.
extern int32_t MaxSingleThreadBuffer;  // 32
// A kept worker idle for this many milliseconds leaves the free list and
// ends (0: never): the allocator's per-thread cache and its stack's pages go
// back only with the thread that used them.
extern uint32_t SingleThreadIdleTimeout;  // 1000
// Dataset packets give a wide-string field its declared size, not twice it.
extern bool KeepWideStringFieldSize;  // true
// BCD values travel as Currency.
extern bool BCDAsCurrency;  // true
// Called with every thread the library creates, right after creation.
extern std::function<void(TObject* thread)> OnCreateKvThread;

// Switches the memory-stream pool and the message-list pool on or off
// together; both are off until it is called with true.
void UsePooledObject(bool On);

}  // namespace kv
