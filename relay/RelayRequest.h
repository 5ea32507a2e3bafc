#pragma once
// The client side of a relaying server: where and how each user's request
// reaches the second server (TkvRequestProp), the request itself
// (TServerRequest, which knows the user it serves) and the two look-ups
// between a user and its request.
#include <atomic>
#include <cstdint>
#include <memory>

#include "client/ConnectProps.h"
#include "client/Request.h"
#include "core/KvType.h"

namespace kv {

class TkvUser;

// Connect and login data of the users' requests plus how they wait. The
// password is a secret: it is set in code or read from a settings form,
// never written to a form, logged or shown (inherited registration).
class TkvRequestProp : public TkvClientConnectProp {
public:
  using TkvClientConnectProp::TkvClientConnectProp;
  std::string ClassName() const override { return "TkvRequestProp"; }

  // The connect data (not Banner), then ThreadModel, ThreadCount, TimeOut
  // and Options; EInvalidCast for another class.
  void Assign(TPersistent* Source) override;
  // The request's connect data, then its ThreadCount (a count of 0 keeps
  // the request's own), ThreadModel, TimeOut and Options.
  void AssignToRequest(TRequest* aRequest);

  // Seconds a relayed request waits; 0 without limit.
  int32_t TimeOut() const { return timeOut_; }
  void SetTimeOut(int32_t Value) { timeOut_ = Value; }
  int32_t ThreadCount() const { return threadCount_; }
  void SetThreadCount(int32_t Value) { threadCount_ = Value; }
  TkvThreadModel ThreadModel() const { return threadModel_; }
  void SetThreadModel(TkvThreadModel Value) { threadModel_ = Value; }
  TRequestOptions Options() const { return options_; }
  void SetOptions(TRequestOptions Value) { options_ = Value; }

private:
  int32_t timeOut_ = 0;
  int32_t threadCount_ = 0;
  // The worker that waits for a reply also reads and handles it: handing it
  // to another thread would cost the waiter a polling step, and a reply
  // followed at once by a close (a refused login) could go unseen.
  TkvThreadModel threadModel_ = tmSingleSession;
  TRequestOptions options_;
};

// A user's request to the second server. It refers to the user it serves
// without owning it; once that user is gone, User() answers nullptr.
class TServerRequest : public TRequest {
public:
  using TRequest::TRequest;
  std::string ClassName() const override { return "TServerRequest"; }

  TkvUser* User() const;
  void SetUser(TkvUser* aUser);
  // This request serves aUser (users are told apart by their ids, which
  // never repeat, so a new user at a freed user's address is another one).
  bool Serves(const TkvUser* aUser) const;
  // The provider connected this request and has not closed it: a connection
  // that the second server dropped is made again before the next request.
  bool StayConnected() const { return stayConnected_; }
  void SetStayConnected(bool Value) { stayConnected_ = Value; }

private:
  std::atomic<bool> stayConnected_{false};
  TkvUser* user_ = nullptr;
  uint32_t userId_ = 0;
  std::weak_ptr<TkvUser> userRef_;
  bool shared_ = false;  // the user is reference-counted (userRef_ is meaningful)
};

// The user's database object as its request: nullptr when it has none,
// EInvalidCast when it holds something else.
TServerRequest* RequestOfUser(TkvUser* aUser);
// The user a request serves (nullptr for none, or one that is gone).
TkvUser* UserOfRequest(TRequest* aRequest);

}  // namespace kv
