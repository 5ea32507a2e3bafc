/*
 * Links two modules through handles and a plain C callback. A host owner registers its record and
 * gets a handle; a caller resolves that handle to an owner and callback, then sends frames through
 * it. The exported function checks the owner against the live set and passes the call to Answer,
 * which runs the request and keeps the reply until a release. One lock guards the sets that both
 * sides check.
 */
#include "client/BridgeOwners.h"

#include <dlfcn.h>

#include <mutex>
#include <unordered_set>

#include "client/RequestBase.h"
#include "core/BufferStream.h"
#include "platform/rtl/HandleRegistry.h"

namespace kv {

namespace {

// The live host owners and their records: a handle or owner address that
// names anything else is refused instead of being used as one.
struct TLiveHosts {
  std::mutex lock;
  std::unordered_set<const void*> owners;
  std::unordered_set<const void*> records;
};

TLiveHosts& LiveHosts() {
  static TLiveHosts* hosts = new TLiveHosts;  // outlives every static owner
  return *hosts;
}

// This module's own do_kavlon_dll_called, as the dynamic linker names it in
// the module that holds this code.
TkvBridgeCallback ModuleCallback() {
  static const TkvBridgeCallback callback = [] {
    TkvBridgeCallback own = &do_kavlon_dll_called;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(own), &info) == 0 || !info.dli_fname) return own;
    // RTLD_NOLOAD only takes another reference to a module already loaded, and dlclose gives that
    // one back, so the module and the address found in it stay in place.
    void* module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!module) return own;
    void* found = dlsym(module, "do_kavlon_dll_called");
    dlclose(module);
    return found ? reinterpret_cast<TkvBridgeCallback>(found) : own;
  }();
  return callback;
}

}  // namespace

TkvHostOwner::TkvHostOwner(TRequestBase* aRequest) : record_(std::make_unique<TkvHandleRecord>()), request_(aRequest) {
  record_->Owner = this;
  record_->Callback = ModuleCallback();
  {
    TLiveHosts& live = LiveHosts();
    std::lock_guard lock(live.lock);
    live.owners.insert(this);
    live.records.insert(record_.get());
  }
  handle_ = HandleOf(static_cast<const void*>(record_.get()));
}

TkvHostOwner::~TkvHostOwner() {
  // The record's memory is freed only after this body, so its address cannot be reused while the
  // sets still list it.
  ForgetHandle(record_.get());
  TLiveHosts& live = LiveHosts();
  std::lock_guard lock(live.lock);
  live.owners.erase(this);
  live.records.erase(record_.get());
}

bool TkvHostOwner::Alive(const void* aOwner) {
  TLiveHosts& live = LiveHosts();
  std::lock_guard lock(live.lock);
  return live.owners.count(aOwner) != 0;
}

void TkvHostOwner::Answer(TkvBridgeResult& Result, int32_t Code, const void* Buffer, int64_t Count) {
  // A release leaves Result untouched, as does a code that is not known here.
  if (Code == kvBridgeRelease) {
    reply_.Clear();
    return;
  }
  if (Code != kvBridgeSend && Code != kvBridgeRequest) return;
  Result.Success = 0;
  // An empty frame may come with a null buffer; a positive count may not.
  if (Count < 0 || (Count > 0 && !Buffer)) return;
  TBufferStream in(const_cast<void*>(Buffer), Count, false, false);
  reply_.Clear();
  if (!request_->RawSend(in, &reply_, Code == kvBridgeRequest)) return;
  Result.Success = 1;
  // Points into reply_ without copying, so the next send, request or release on this owner ends
  // its validity.
  Result.Data = reply_.Memory();
  Result.Count = reply_.Size();
}

void TkvDllOwner::SetHandle(uint32_t aHandle) {
  handle_ = aHandle;
  assigned_ = false;
  owner_ = nullptr;
  callback_ = nullptr;
  // Handles from 0x80000000 up read as negative; 0xFFFFFFFF, for example, is -1. The number is
  // still kept in handle_.
  if (static_cast<int32_t>(aHandle) <= 0) return;
  const void* record = PointerOf(aHandle);
  TLiveHosts& live = LiveHosts();
  // Held from the lookup through the copying of both fields: the host's destructor needs the same
  // lock before its record is freed. The set is checked before the cast because a registry id may
  // name some other kind of object.
  std::lock_guard lock(live.lock);
  if (!record || !live.records.count(record)) return;
  const auto* r = static_cast<const TkvHandleRecord*>(record);
  owner_ = r->Owner;
  callback_ = r->Callback;
  assigned_ = owner_ && callback_;
}

bool TkvDllOwner::Request(TStream& aIn, TStream& aOut, bool aBusy) {
  if (!assigned_) return false;
  // The request frame as one block.
  TMemoryStream copy;
  // The callback takes one contiguous block, so a memory stream is passed as it is, whole and
  // whatever its position, and any other stream is copied first.
  TCustomMemoryStream* block = dynamic_cast<TCustomMemoryStream*>(&aIn);
  if (!block) {
    aIn.SetPosition(0);
    copy.CopyFrom(aIn, 0);
    block = &copy;
  }
  TkvBridgeResult result;
  callback_(&result, owner_, aBusy ? kvBridgeRequest : kvBridgeSend, 0, block->Memory(), block->Size());
  const bool ok = result.Success != 0;
  // The bytes belong to the host and must be copied out before the release call below.
  if (ok && result.Data && result.Count > 0) aOut.WriteBuffer(result.Data, result.Count);
  TkvBridgeResult release;
  // Sent after a failure too, with a result record of its own so that the outcome saved in ok
  // stands.
  callback_(&release, owner_, kvBridgeRelease, 0, nullptr, 0);
  return ok;
}

}  // namespace kv

extern "C" void do_kavlon_dll_called(kv::TkvBridgeResult* Result, void* Owner, int32_t Code, int32_t /*Reserved*/,
                                     const void* Buffer, int64_t Count) {
  if (!Result) return;
  // Cleared before the owner is checked, so a call to an owner that is gone reads as a failure and
  // not as a leftover success.
  if (Code == kv::kvBridgeSend || Code == kv::kvBridgeRequest) Result->Success = 0;
  // Nothing may cross back into the calling module but the result record.
  try {
    if (!kv::TkvHostOwner::Alive(Owner)) return;
    static_cast<kv::TkvHostOwner*>(Owner)->Answer(*Result, Code, Buffer, Count);
  } catch (...) {
    Result->Success = 0;
    Result->Data = nullptr;
    Result->Count = 0;
  }
}
