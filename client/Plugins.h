#pragma once
// The client half of a plug-in: writes its request for the server half of
// the same service name and runs it through a request; and the manager
// that keeps client plug-ins by class name.
#include <memory>
#include <string>
#include <vector>

#include "core/Plugin.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TRequestBase;

class TKvClientPlugin : public TKvPlugin {
public:
  explicit TKvClientPlugin(TComponent* AOwner = nullptr);
  std::string ClassName() const override { return "TKvClientPlugin"; }

  const std::string& ServiceName() const { return serviceName_; }
  void SetServiceName(const std::string& Value) { serviceName_ = Value; }
  TRequestBase* Request() const { return request_; }
  void SetRequest(TRequestBase* Value);
  // The server half's result items of the last call.
  TpiList* Result() { return &result_; }

  // Writes the request data.
  virtual void SaveToStream(TStream& aStream) = 0;
  // Runs the service through the request (which must be set and be a
  // socket request); aNoWait sends without waiting and returns true.
  virtual bool Execute(bool aNoWait);

  void Lock() { lock_.Enter(); }
  void UnLock() { lock_.Leave(); }
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  std::string serviceName_;
  TRequestBase* request_ = nullptr;
  TpiList result_;
  TCriticalSection lock_;
};

// Client plug-ins by class name, one of each class; owns them.
class TKvPluginMgr : public TObject {
public:
  TKvPluginMgr() = default;
  ~TKvPluginMgr() override { Clear(); }
  TKvPluginMgr(const TKvPluginMgr&) = delete;
  TKvPluginMgr& operator=(const TKvPluginMgr&) = delete;

  // Takes aPlugin unless one of its class is registered (it is then freed).
  void Add(std::unique_ptr<TKvClientPlugin> aPlugin);
  void Delete(const std::string& aClassName);
  void Clear();
  // -1 when unknown; ASCII case ignored.
  int32_t IndexOf(const std::string& aClassName) const;
  int32_t GetCount() const { return static_cast<int32_t>(plugins_.size()); }
  // EListError when out of range.
  TKvClientPlugin* GetItems(int32_t Index) const;
  void CreateAdd(const std::string&) {}

private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<TKvClientPlugin>> plugins_;
};

}  // namespace kv
