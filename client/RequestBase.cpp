/*
 * Holds the state that concrete requests share and the steps that lead up to a send. A sending
 * method fixes an id, makes it the current one and hands it to the virtual SendAndWait, which a
 * derived class supplies. Open and Close both work through the virtual SetConnected, so overriding
 * that one method changes how a connection starts and ends. Nothing here locks the request list; a
 * derived class that shares it between threads must guard it around these calls.
 */
#include "client/RequestBase.h"

#include <algorithm>

#include "client/DatasetMan.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

std::function<std::unique_ptr<TkvHostOwner>(TRequestBase*)> TRequestBase::HostOwnerFactory =
    [](TRequestBase* aRequest) { return std::make_unique<TkvHostOwner>(aRequest); };

TRequestBase::TRequestBase(TComponent* AOwner)
    : TKVStreamBase(AOwner), requestList_(std::make_unique<TmList>(this)), replyList_(std::make_unique<TmList>(this)) {}

TRequestBase::~TRequestBase() = default;

void TRequestBase::SetConnected(bool Value) {
  // Setting the value it already has keeps the counter, so ids go on rising; after a real change
  // the next NewID gives 1.
  if (Value != GetConnected()) idCounter_ = 0;
}

bool TRequestBase::Open(bool ARaise) {
  try {
    SetConnected(true);
    return GetConnected();
  } catch (...) {
    // The half-made connection is closed before the outcome is reported, whether or not the
    // exception travels on.
    Quietly([&] { Close(); });
    if (ARaise) throw;
    return false;
  }
}

void TRequestBase::Close() { SetConnected(false); }

int32_t TRequestBase::NewID() {
  // fetch_add returns the old value, so two threads starting from 0 get 1 and 2. currentID_ is
  // stored separately and may already hold the other thread's id; use the returned one.
  const int32_t id = idCounter_.fetch_add(1) + 1;
  currentID_ = id;
  return id;
}

bool TRequestBase::Request(TmList* Reply, TDatasetMan* Dataset) {
  const int32_t id = Dataset ? Dataset->RequestID() : 0;
  currentID_ = id;
  return SendAndWait(Reply, id, 0);
}

bool TRequestBase::RequestByID(TmList* Reply, int32_t ID) {
  currentID_ = ID;
  return SendAndWait(Reply, ID, 0);
}

void TRequestBase::AddDataset(TObject* Dataset) {
  if (Designing()) return;
  auto* ds = dynamic_cast<TDatasetMan*>(Dataset);
  if (!ds) throw KvException("Kavlon: Cannot assign Object(AddDataset)");
  if (std::find(datasets_.begin(), datasets_.end(), ds) == datasets_.end()) datasets_.push_back(ds);
}

void TRequestBase::RemoveDataset(TObject* Dataset) {
  if (Designing()) return;
  // An object of another type casts to null, which AddDataset never stores, so it is ignored here.
  auto it = std::find(datasets_.begin(), datasets_.end(), dynamic_cast<TDatasetMan*>(Dataset));
  if (it != datasets_.end()) datasets_.erase(it);
}

TDatasetMan* TRequestBase::GetDatasets(int32_t Index) const {
  if (Index < 0 || Index >= GetDatasetCount()) throw EListError(Format("List index out of bounds (%d)", Index));
  return datasets_[static_cast<size_t>(Index)];
}

void TRequestBase::InPostChange(TDatasetMan* Dataset) {
  // Listed once, so that a commit applies a dataset's local updates once.
  if (std::find(postList_.begin(), postList_.end(), Dataset) == postList_.end()) postList_.push_back(Dataset);
}

uint32_t TRequestBase::GetHandle() {
  if (!hostOwner_ && HostOwnerFactory) hostOwner_ = HostOwnerFactory(this);
  return hostOwner_ ? hostOwner_->Handle() : 0;
}

void TRequestBase::SetHandle(uint32_t Value) {
  if (!bridgeCaller_) bridgeCaller_ = std::make_unique<TkvDllOwner>();
  bridgeCaller_->SetHandle(Value);
}

void TRequestBase::RefuseHostAsCaller() const {
  if (BridgeMode()) throw KvException("Cannot use RawSend on RawClient mode");
}

bool TRequestBase::UpdateServerFromDeltaStream(TStream& Stream) {
  Stream.SetPosition(0);
  if (!requestList_->LoadFromStream(Stream)) return false;
  const int32_t id = NewID();
  requestList_->WriteInteger("ID", id);
  return SendAndWait(nullptr, id, 0);
}

bool TRequestBase::ExecuteBO(const std::string& BOName, TkvParams* Params, TkvParams* ResultParams) {
  TmList& list = *requestList_;
  list.Clear();
  const int32_t id = NewID();
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", "BOEXEC");
  list.WriteString("BONAME", BOName);
  if (Params && Params->Count() > 0) Params->AddToTmList("PARAMS", list);
  TmList reply(this);
  if (!SendAndWait(&reply, id, GetDefaultTimeOut())) return false;
  if (ResultParams) ResultParams->ReadFromTmList("BORESULT", reply);
  return true;
}

std::unique_ptr<TmList> TRequestBase::SwapRequestList(std::unique_ptr<TmList> aList) {
  // After the swap aList owns the previous list, and the caller must keep it to put it back.
  std::swap(requestList_, aList);
  return aList;
}

namespace {
[[maybe_unused]] const bool requestBaseRegistered = [] {
  RegisterClass<TRequestBase>("TRequestBase", "TKVStreamBase");
  RegisterClass<TCustomRequest>("TCustomRequest", "TRequestBase");
  return true;
}();
}  // namespace

}  // namespace kv
