/*
 * Carries a relay's connect settings onto requests and ties each TServerRequest to the user it
 * serves. Settings go from one TkvRequestProp to another through Assign, or onto a request through
 * AssignToRequest. SetUser stores the pointer, the id and a weak reference together; User and
 * Serves read them to tell whether that user is still there.
 */
#include "relay/RelayRequest.h"

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "server/User.h"

namespace kv {

// ---- connect settings ------------------------------------------------------------------

void TkvRequestProp::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TkvRequestProp>(Source);
  TkvClientConnectProp::Assign(s);
  threadModel_ = s->threadModel_;
  threadCount_ = s->threadCount_;
  timeOut_ = s->timeOut_;
  options_ = s->options_;
}

void TkvRequestProp::AssignToRequest(TRequest* aRequest) {
  aRequest->ConnectProp()->Assign(this);
  // The request refuses a count below 1: an untouched setting keeps its own.
  if (threadCount_ != 0) aRequest->SetThreadCount(threadCount_);
  aRequest->SetThreadModel(threadModel_);
  aRequest->SetTimeOut(timeOut_);
  aRequest->SetOptions(options_);
}

// ---- the user's request --------------------------------------------------------------------

TkvUser* TServerRequest::User() const {
  // Expiry shows only for a user that a shared_ptr owns. For another user the stored pointer is
  // returned as it is, so SetUser(nullptr) has to come before that user is freed.
  if (shared_ && userRef_.expired()) return nullptr;
  return user_;
}

void TServerRequest::SetUser(TkvUser* aUser) {
  user_ = aUser;
  userId_ = aUser ? aUser->Id() : 0;
  userRef_.reset();
  shared_ = false;
  if (aUser) {
    userRef_ = aUser->weak_from_this();
    // weak_from_this gives an empty reference when no shared_ptr owns the user. Without this flag,
    // User() would take such a user for one that is gone.
    shared_ = !userRef_.expired();
  }
}

// The pointers are compared first, so the ids are read only when User() still answers this user.
bool TServerRequest::Serves(const TkvUser* aUser) const { return aUser && User() == aUser && userId_ == aUser->Id(); }

TServerRequest* RequestOfUser(TkvUser* aUser) {
  if (!aUser || !aUser->Database) return nullptr;
  return CheckedCast<TServerRequest>(aUser->Database.get());
}

TkvUser* UserOfRequest(TRequest* aRequest) {
  auto* request = dynamic_cast<TServerRequest*>(aRequest);
  return request ? request->User() : nullptr;
}

// ---- published properties ---------------------------------------------------------------------

namespace {
[[maybe_unused]] const bool relayRequestRegistered = [] {
  RegisterClass<TkvRequestProp>("TkvRequestProp", "TkvClientConnectProp")
      .Int("TimeOut", &TkvRequestProp::TimeOut, &TkvRequestProp::SetTimeOut, 0)
      .Int("ThreadCount", &TkvRequestProp::ThreadCount, &TkvRequestProp::SetThreadCount, 0)
      .Enum("ThreadModel", &TkvRequestProp::ThreadModel, &TkvRequestProp::SetThreadModel, tmSingleSession)
      .Set("Options", &TkvRequestProp::Options, &TkvRequestProp::SetOptions, TRequestOptions{});
  RegisterClass<TServerRequest>("TServerRequest", "TRequest");
  return true;
}();
}  // namespace

}  // namespace kv
