#pragma once
// The server half of a plug-in: serves the PLUGIN requests of one service name.
#include <cstdint>
#include <string>

#include "core/Plugin.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TKvServerPlugin : public TKvPlugin {
public:
  explicit TKvServerPlugin(TComponent* AOwner = nullptr);
  std::string ClassName() const override { return "TKvServerPlugin"; }

  const std::string& ServiceName() const { return serviceName_; }
  virtual void SetServicename(const std::string& Value) { serviceName_ = Value; }
  // Reads the request the client half wrote.
  virtual void LoadFromStream(TStream* aStream) = 0;
  // Does the work for aUser (a TkvUser) and fills aResult.
  virtual bool DoResponse(TObject* aUser, TpiList* aResult) = 0;
  virtual void BeforeResponse(TObject* /*aUser*/) {}
  virtual void AfterResponse(TObject* /*aUser*/) {}

  // One call at a time per plug-in, from BeforeResponse to AfterResponse.
  void Lock() { lock_.Enter(); }
  void UnLock() { lock_.Leave(); }
  // A key that no other plug-in of the process has, for state kept per user.
  uint64_t StateKey() const { return stateKey_; }

private:
  TCriticalSection lock_;
  std::string serviceName_;
  const uint64_t stateKey_;
};

// The first server plug-in owned by aOwner (component order) whose service
// name equals aName, ASCII case ignored; nullptr when there is none.
TKvServerPlugin* FindService(TComponent* aOwner, const std::string& aName);

}  // namespace kv
