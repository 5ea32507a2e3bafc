/*
 * Runs a client plug-in through the socket request it is linked to, and keeps a set of plug-ins
 * found by class name. Execute empties the last result and hands the plug-in to ExecPlugIn while
 * holding the plug-in's own lock. The manager keeps names and plug-ins in two parallel vectors.
 */
#include "client/Plugins.h"

#include "client/Request.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

TKvClientPlugin::TKvClientPlugin(TComponent* AOwner) : TKvPlugin(AOwner) {}

void TKvClientPlugin::SetRequest(TRequestBase* Value) { SetComponentRef(this, request_, Value); }

void TKvClientPlugin::Notification(TComponent* AComponent, TOperation Operation) {
  TKvPlugin::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == request_) request_ = nullptr;
}

bool TKvClientPlugin::Execute(bool aNoWait) {
  TLock guard(lock_);
  result_.Clear();
  // The cast gives null both for an unset request and for one that is no socket request, so both
  // end in the same exception.
  auto* request = dynamic_cast<TSocketRequest*>(request_);
  if (!request) throw KvException("Request is not assigned");
  return request->ExecPlugIn(this, aNoWait);
}

void TKvPluginMgr::Add(std::unique_ptr<TKvClientPlugin> aPlugin) {
  if (!aPlugin || IndexOf(aPlugin->ClassName()) >= 0) return;
  names_.push_back(aPlugin->ClassName());
  plugins_.push_back(std::move(aPlugin));
}

void TKvPluginMgr::Delete(const std::string& aClassName) {
  const int32_t i = IndexOf(aClassName);
  if (i < 0) return;
  // Both vectors lose the same index, or later names would point at the wrong plug-in.
  names_.erase(names_.begin() + i);
  plugins_.erase(plugins_.begin() + i);
}

void TKvPluginMgr::Clear() {
  names_.clear();
  plugins_.clear();
}

int32_t TKvPluginMgr::IndexOf(const std::string& aClassName) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (SameText(names_[i], aClassName)) return static_cast<int32_t>(i);
  return -1;
}

TKvClientPlugin* TKvPluginMgr::GetItems(int32_t Index) const {
  if (Index < 0 || Index >= GetCount()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return plugins_[static_cast<size_t>(Index)].get();
}

}  // namespace kv
