#pragma once
// A server plug-in that serves PLUGIN requests for one service name.
#include <string>

#include "core/NamedValueList.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"

namespace kv {

// The result items of a plug-in.
class TpiList : public TNamedValueList {
public:
  TpiList() : TNamedValueList(false) {}
};

class TKvServerPlugin : public TObject {
public:
  ~TKvServerPlugin() override = default;

  const std::string& ServiceName() const { return serviceName_; }
  virtual void SetServicename(const std::string& Value) { serviceName_ = Value; }
  // Reads the request the client half wrote.
  virtual void LoadFromStream(TStream* aStream) = 0;
  // Does the work for aUser and fills aResult.
  virtual bool DoResponse(TObject* aUser, TpiList* aResult) = 0;
  virtual void BeforeResponse(TObject* aUser) {}
  virtual void AfterResponse(TObject* aUser) {}

  // One call at a time per plug-in, from BeforeResponse to AfterResponse.
  void Lock() { lock_.Enter(); }
  void UnLock() { lock_.Leave(); }

private:
  TCriticalSection lock_;
  std::string serviceName_;
};

}  // namespace kv
