#pragma once
// The shared session pool as a data provider sees it: a component that lends
// pooled database sessions to users for one request or for an open
// transaction. Only the members the provider calls are declared here; the
// pool itself implements them.
#include "core/KvBase.h"

namespace kv {

class TkvUser;
class TKvCustomDataProvider;

class TKvSessionPool : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvSessionPool"; }

  // False makes every borrow fail.
  virtual bool Active() const = 0;
  // Borrows an item and gives its objects to aUser, who then holds it in
  // PooledSession; none free: PooledSession stays nil.
  virtual void AssignUserSession(TkvUser* aUser) = 0;
  // Takes back the item aUser holds and clears the user's references.
  virtual void BackUserSession(TkvUser* aUser) = 0;
  // aUser is going away: an open transaction is rolled back, the item taken back.
  virtual void NotifyDisconnect(TkvUser* aUser) = 0;
  // The provider's server opened or closed, or the provider is going (False).
  virtual void NotifyServer(TKvCustomDataProvider* aProvider, bool aOpening) = 0;

  // The transaction of the item aUser holds.
  virtual bool InTransaction(TkvUser* aUser) = 0;
  virtual bool StartTransaction(TkvUser* aUser) = 0;
  virtual void Commit(TkvUser* aUser) = 0;
  virtual void RollBack(TkvUser* aUser) = 0;
};

}  // namespace kv
