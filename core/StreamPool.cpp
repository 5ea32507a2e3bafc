#include "core/StreamPool.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/SharedMemStream.h"

namespace kv {
namespace {

// Plain process-wide switch, set at start-up.
std::atomic<bool> gPoolOn{false};
// Set once the holder below is gone (process end); later calls bypass the pool.
std::atomic<bool> gPoolFinalized{false};

// Owns the pool; creation and freeing are guarded so that the pool made on
// first use is made once. Its destructor frees the pool at process end.
struct PoolHolder {
  std::mutex lock;
  std::unique_ptr<TKvStreamPool> pool;
  ~PoolHolder() {
    gPoolFinalized = true;
    pool.reset();
  }
};

PoolHolder& Holder() {
  static PoolHolder holder;
  return holder;
}

}  // namespace

TMemoryStream* TKvStreamPool::Get() {
  if (TObject* obj = list_.TakeFromPool()) return static_cast<TMemoryStream*>(obj);
  return new TMemStream;
}

void TKvStreamPool::Put(TMemoryStream* stream) { list_.PutinPool(stream); }

void CreateStreamPool(bool on) {
  if (gPoolFinalized) return;
  PoolHolder& h = Holder();
  std::lock_guard<std::mutex> guard(h.lock);
  if (gPoolOn == on) return;
  gPoolOn = on;
  if (on) {
    if (!h.pool) h.pool = std::make_unique<TKvStreamPool>();
  } else {
    h.pool.reset();
  }
}

bool StreamPoolOn() { return gPoolOn; }

TKvStreamPool* StreamPool() {
  if (gPoolFinalized) return nullptr;
  PoolHolder& h = Holder();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.pool.get();
}

// The pool while the switch is on (made on first use), else nullptr. The
// switch is checked again under the holder's lock so that a pool is never
// made after it was switched off.
static TKvStreamPool* PoolIfOn(PoolHolder& h) {
  if (!gPoolOn) return nullptr;
  if (!h.pool) h.pool = std::make_unique<TKvStreamPool>();
  return h.pool.get();
}

TMemoryStream* GetMemoryStream(int32_t) {
  TMemoryStream* stream = nullptr;
  if (gPoolOn && !gPoolFinalized) {
    PoolHolder& h = Holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (TKvStreamPool* pool = PoolIfOn(h)) stream = pool->Get();
  }
  if (!stream) stream = new TMemStream;
  stream->SetSize(0);
  stream->SetPosition(0);
  return stream;
}

void PutMemoryStreamEx(TMemoryStream* stream, bool keepMemory) {
  if (!stream) return;
  if (!keepMemory) stream->Clear();
  auto* shareable = dynamic_cast<TgStream*>(stream);
  if (gPoolOn && !gPoolFinalized && shareable && !shareable->Attached()) {
    PoolHolder& h = Holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (TKvStreamPool* pool = PoolIfOn(h)) {
      pool->Put(stream);
      return;
    }
  }
  delete stream;
}

void PutMemoryStream(TMemoryStream*& stream, bool keepMemory) {
  TMemoryStream* s = stream;
  stream = nullptr;
  PutMemoryStreamEx(s, keepMemory);
}

}  // namespace kv
