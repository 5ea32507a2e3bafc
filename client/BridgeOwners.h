#pragma once
// The in-process call bridge: a request in one module (the program, or a
// shared object loaded into it) sends its message lists to a request of
// another module of the same process through a plain C function, without
// sharing class types.
//
// The hosting request hands out a handle: an id of the process-wide handle
// registry naming a record with the host owner and the address of the host
// module's own do_kavlon_dll_called. The calling request stores that handle;
// while it holds a live one it is in bridge mode.
#include <cstdint>
#include <memory>

#include "core/KvBase.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TRequestBase;

// Filled by the host for each call; owned by the caller.
struct TkvBridgeResult {
  uint8_t Success = 0;
  uint8_t Unused[3] = {0, 0, 0};
  int32_t Reserved = 0;
  const void* Data = nullptr;  // the reply bytes, valid until the release call
  int64_t Count = 0;
};

// Request codes of the callback.
constexpr int32_t kvBridgeSend = 998;     // no reply expected
constexpr int32_t kvBridgeRequest = 999;  // waits for the reply
constexpr int32_t kvBridgeRelease = 970;  // the host may drop the reply bytes

using TkvBridgeCallback = void (*)(TkvBridgeResult* Result, void* Owner, int32_t Code, int32_t Reserved,
                                   const void* Buffer, int64_t Count);

class TkvHostOwner;

// What a handle names.
struct TkvHandleRecord {
  TkvHostOwner* Owner = nullptr;
  TkvBridgeCallback Callback = nullptr;
};

// The host side: exposes one request under a handle.
class TkvHostOwner : public TObject {
public:
  explicit TkvHostOwner(TRequestBase* aRequest);
  ~TkvHostOwner() override;
  TkvHostOwner(const TkvHostOwner&) = delete;
  TkvHostOwner& operator=(const TkvHostOwner&) = delete;

  uint32_t Handle() const { return handle_; }
  TRequestBase* Request() const { return request_; }
  // One call of the callback (the host module's do_kavlon_dll_called).
  void Answer(TkvBridgeResult& Result, int32_t Code, const void* Buffer, int64_t Count);
  // Whether aOwner is a host owner that still lives.
  static bool Alive(const void* aOwner);

  std::string ClassName() const override { return "TkvHostOwner"; }

private:
  std::unique_ptr<TkvHandleRecord> record_;
  uint32_t handle_ = 0;
  TRequestBase* request_;
  TMemoryStream reply_;
};

// The caller side: the host owner and callback copied from a handle.
class TkvDllOwner : public TObject {
public:
  TkvDllOwner() = default;
  bool Assigned() const { return assigned_; }
  uint32_t Handle() const { return handle_; }
  // A handle of 0 or less (read as a signed number), or one that names no
  // live host, leaves the caller unassigned.
  void SetHandle(uint32_t aHandle);
  // Sends a request frame and, when aBusy, writes the reply frame to aOut.
  // False when the host did not answer with success.
  bool Request(TStream& aIn, TStream& aOut, bool aBusy);

  std::string ClassName() const override { return "TkvDllOwner"; }

private:
  uint32_t handle_ = 0;
  void* owner_ = nullptr;
  TkvBridgeCallback callback_ = nullptr;
  bool assigned_ = false;
};

}  // namespace kv

// Exported by name from every module that contains the library.
extern "C" __attribute__((visibility("default"))) void do_kavlon_dll_called(kv::TkvBridgeResult* Result, void* Owner,
                                                                            int32_t Code, int32_t Reserved,
                                                                            const void* Buffer, int64_t Count);
