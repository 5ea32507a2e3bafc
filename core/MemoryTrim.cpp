#include "core/MemoryTrim.h"

#include <malloc.h>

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

void NoteWorkerEnded() { ArmTrim(kTrimDelayMs); }

int64_t MemoryTrims() { return gTrims.load(); }

void LimitMemoryArenas() {
  static std::once_flag once;
  // Two arenas: the server's threads mostly wait on sockets and the database,
  // rarely on the allocator's lock.
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 2); });
}

}  // namespace kv
