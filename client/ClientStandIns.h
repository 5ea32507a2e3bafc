#pragma once
// Declarations of the client parts that the request refers to and that are
// built elsewhere: the in-process bridge owners. Each holds only the members
// the request calls.
#include <cstdint>
#include <memory>
#include <string>

#include "core/KvBase.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TSocketRequest;
class TNamedValueList;

// The caller side of the in-process bridge: holds the handle of a hosting
// module; while it holds one, requests go there instead of to an engine.
class TkvDllOwner : public TObject {
public:
  virtual bool Assigned() const = 0;
  virtual uint32_t Handle() const = 0;
  virtual void SetHandle(uint32_t aHandle) = 0;
  // Sends a request frame and, when aBusy, fills aOut with the reply frame.
  virtual bool Request(TStream& aIn, TStream& aOut, bool aBusy) = 0;
};

// The host side of the bridge: exposes this request under a handle.
class TkvHostOwner : public TObject {
public:
  virtual uint32_t Handle() const = 0;
};

}  // namespace kv
