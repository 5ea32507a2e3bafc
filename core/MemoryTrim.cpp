#include "core/MemoryTrim.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/app/Application.h"

namespace kv {

namespace {

// The trim runs on the main loop a while after the last reply: late enough
// for the requests to have freed their buffers, and once for a burst.
constexpr int64_t kTrimReplyBytes = int64_t{1} << 20;
constexpr int64_t kTrimDelayMs = 250;
std::atomic<bool> gTrimArmed{false};
std::atomic<int64_t> gLastReply{0};
std::atomic<int64_t> gSentSinceTrim{0};
std::atomic<int64_t> gTrims{0};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ArmTrim(int64_t aDelayMs);

void TrimWhenQuiet() {
  gTrimArmed.store(false);
  const int64_t quiet = NowMs() - gLastReply.load();
  if (quiet < kTrimDelayMs) {
    ArmTrim(kTrimDelayMs - quiet);
    return;
  }
  gSentSinceTrim.store(0);
  ::malloc_trim(0);
  gTrims.fetch_add(1);
}

void ArmTrim(int64_t aDelayMs) {
  if (gTrimArmed.exchange(true)) return;
  if (!Application().Running()) {
    gTrimArmed.store(false);
    return;
  }
  Application().SetTimer(static_cast<uint32_t>(std::max<int64_t>(aDelayMs, 1)), TrimWhenQuiet, false);
}

}  // namespace

void NoteReplySent(int64_t aBytes) {
  gLastReply.store(NowMs());
  if (gSentSinceTrim.fetch_add(aBytes) + aBytes >= kTrimReplyBytes) ArmTrim(kTrimDelayMs);
}

void NoteMemoryFreed() { ArmTrim(kTrimDelayMs); }

__attribute__((noinline)) int64_t GiveBackStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known || !low) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t bottom = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  // This call's frame on the machine stack (a local may live elsewhere under
  // the address sanitizer); what this call and madvise still use lies within
  // kRoom below it.
  constexpr uintptr_t kRoom = 2048;
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame < bottom + kRoom || frame >= reinterpret_cast<uintptr_t>(low) + size) return 0;
  const uintptr_t end = (frame - kRoom) & ~(page - 1);
  if (end <= bottom || ::madvise(reinterpret_cast<void*>(bottom), end - bottom, MADV_DONTNEED) != 0) return 0;
  return static_cast<int64_t>(end - bottom);
}

int64_t MemoryTrims() { return gTrims.load(); }

void LimitMemoryArenas() {
  static std::once_flag once;
  // Two arenas: the server's threads mostly wait on sockets and the database,
  // rarely on the allocator's lock.
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 2); });
}

}  // namespace kv
