#pragma once
// The shared session pool: a fixed set of database sessions that a data
// provider lends to its users for one request, or for as long as a user holds
// a transaction open on one. Each item has a transaction timer, which rolls
// back a transaction left idle too long, and (with SessionTimeout) a hold
// timer, which takes back an item lent too long.
//
// A borrower that finds no free item waits on a condition that a give-back
// signals, up to AssignTimeout seconds; on the main thread it tries once,
// since an item can only come back through work that thread would run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/app/Threads.h"
#include "platform/rtl/DateTime.h"

namespace kv {

class TkvUser;
class TKvCustomDataProvider;
class TCustomSessionPool;
class TSessionItem;

using TOnCreateSession =
    std::function<void(TObject* Sender, TObject* aDatabase, TObject* aSession, TObject* aTransaction)>;
using TKVOnDisconnectSession = std::function<void(TObject* ADatabase, TObject* ASession, TObject* ATransaction)>;
using TOnSessionEvent = std::function<bool(TObject* Sender, TSessionItem* AItem)>;
using TKvOnCollectSession = std::function<void(TObject* Sender, TObject* aUser)>;

// The base of an item's two timers. A run starts with Begin and counts in
// 500 ms ticks until Expire accepts it, Cancel ends it early or a newer run
// replaces it; between runs the thread waits. Runs are numbered, so a cancel
// never reaches a run that starts after it.
class TSessionTimer : public TThread {
public:
  TSessionTimer(TSessionItem* aItem, int32_t aLimitMs);
  void Begin();
  void Cancel();
  // Ends the thread (wakes it when waiting).
  void Stop();
  int32_t Limit() const { return limit_.load(); }
  void SetLimit(int32_t aMs) { limit_.store(aMs); }

protected:
  void Execute() override;
  void TerminatedSet() override;
  // A tick that finds the item busy starts the count again.
  virtual bool Busy() { return false; }
  // The limit passed; False: try again at the next tick.
  virtual bool Expire() = 0;

  TSessionItem* const item_;

private:
  bool Over(uint64_t aRun) const { return stop_ || cancelledUpTo_ >= aRun || requested_ > aRun; }

  std::atomic<int32_t> limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t requested_ = 0;
  uint64_t cancelledUpTo_ = 0;
  uint64_t served_ = 0;
  bool stop_ = false;
};

// Rolls back a transaction that stayed idle past TransactionTimeout.
class TTimeThread : public TSessionTimer {
public:
  using TSessionTimer::TSessionTimer;
  std::string ClassName() const override { return "TTimeThread"; }

protected:
  bool Busy() override;
  bool Expire() override;

private:
  TDateTime lastSeen_{};
};

// Takes back an item lent past SessionTimeout.
class THoldThread : public TSessionTimer {
public:
  using TSessionTimer::TSessionTimer;
  std::string ClassName() const override { return "THoldThread"; }

protected:
  bool Expire() override;
};

// One pooled session: the four objects the provider made for it (owned) and
// its lending and transaction state.
class TSessionItem : public TObject {
public:
  explicit TSessionItem(TCustomSessionPool* aPool);
  // An open transaction is only marked closed: disconnecting the session
  // ends it in the database.
  ~TSessionItem() override;
  TSessionItem(const TSessionItem&) = delete;
  TSessionItem& operator=(const TSessionItem&) = delete;
  std::string ClassName() const override { return "TSessionItem"; }

  // The item's transaction with the user as Sender; the pool's events decide.
  virtual bool StartTransaction(TkvUser* Sender);
  virtual void Commit(TkvUser* Sender);
  virtual void RollBack(TkvUser* Sender);

  bool InTransaction() const { return transaction_.load(); }
  bool Holding() const { return holding_.load(); }
  // On a change only; True times the hold (with a hold timer), False cancels it.
  void SetHolding(bool Value);
  void Lock() { lock_.Enter(); }
  void UnLock() { lock_.Leave(); }
  // The transaction timer's limit in milliseconds.
  int32_t getTimeout() const { return timeTimer_->Limit(); }
  void SetTimeout(int32_t aMs) { timeTimer_->SetLimit(aMs); }

  TCustomSessionPool* Pool() const { return pool_; }
  // The user that borrowed the item last (and opened its transaction).
  TkvUser* Owner();
  TDateTime LastUse();
  TObject* Database() const { return database_.get(); }
  TObject* Session() const { return session_.get(); }
  TObject* Transaction() const { return transaction_obj_.get(); }
  TObject* DataObject() const { return dataObject_.get(); }
  bool HasHoldTimer() const { return holdTimer_ != nullptr; }

private:
  friend class TCustomSessionPool;
  friend class TTimeThread;
  friend class THoldThread;
  // Lent to aUser now.
  void Lend(TkvUser* aUser);
  // Lock held: the transaction ends without the pool's events.
  void CloseTransaction();

  TCustomSessionPool* const pool_;
  TCriticalSection lock_;
  TDateTime lastUse_{};
  std::atomic<bool> holding_{false};
  std::atomic<bool> transaction_{false};
  TkvUser* owner_ = nullptr;
  std::weak_ptr<TkvUser> ownerRef_;  // empty for users not shared-owned
  bool ownerShared_ = false;
  std::unique_ptr<TObject> database_, session_, transaction_obj_, dataObject_;
  std::shared_ptr<TTimeThread> timeTimer_;
  std::shared_ptr<THoldThread> holdTimer_;
};

class TCustomSessionPool : public TKVBase {
public:
  explicit TCustomSessionPool(TComponent* AOwner);
  // Stops the pool and frees its items.
  ~TCustomSessionPool() override;
  std::string ClassName() const override { return "TCustomSessionPool"; }

  // ---- properties ----
  bool Active() const { return !stopped_.load(); }
  void SetActive(bool Value);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& Value) { databaseName_ = Value; }
  // Items made when the server opens; 0 is refused.
  uint16_t PoolCount() const { return poolCount_; }
  void SetPoolCount(uint16_t Value);
  // Seconds a borrow waits for a free item.
  int32_t AssignTimeout() const { return assignTimeout_.load(); }
  void SetAssignTimeout(int32_t Value) { assignTimeout_.store(Value); }
  // Seconds an open transaction may stay idle; below 1: no limit.
  int32_t TransactionTimeout() const { return transactionTimeout_.load(); }
  void SetTransactionTimeout(int32_t Value) { transactionTimeout_.store(Value); }
  // Seconds an item may stay lent; 0: no limit (items made then get no hold timer).
  int32_t SessionTimeout() const { return sessionTimeout_.load(); }
  void SetSessionTimeout(int32_t Value) { sessionTimeout_.store(Value); }
  // Connect an item's session when lent, disconnect it when given back
  // (outside transactions).
  bool SessionOnRequest() const { return sessionOnRequest_.load(); }
  void SetSessionOnRequest(bool Value) { sessionOnRequest_.store(Value); }
  // The transaction time counts also while the owner is inside a request.
  bool EnableTransactionTimeoutOnWorking() const { return enableTimeoutOnWorking_.load(); }
  void SetEnableTransactionTimeoutOnWorking(bool Value) { enableTimeoutOnWorking_.store(Value); }

  // ---- events ----
  TOnCreateSession OnCreateSession;
  TKVOnDisconnectSession OnDisconnectSession;
  TOnSessionEvent OnStartTransaction;
  TOnSessionEvent OnCommit;
  TOnSessionEvent OnRollBack;
  TOnSessionEvent OnTransactionTimeout;
  TOnSessionEvent OnSessionTimeout;  // on the main thread
  TKvOnCollectSession OnCollectSession;

  // ---- lending ----
  // A free item lent to aUser, or nil when none came within AssignTimeout.
  // KvException "SessionPool is not started" on a stopped pool.
  TSessionItem* Borrow(TkvUser* aUser);
  // The item on which aUser has an open transaction, lent again, or nil.
  TSessionItem* BorrowPrior(TkvUser* aUser);
  void Back(TSessionItem* aItem);
  // Borrow (or borrow back) an item and give its objects to aUser, who then
  // holds it in PooledSession; none: PooledSession stays nil.
  void AssignUserSession(TkvUser* aUser);
  void AssignPriorUserSession(TkvUser* aUser);
  // The item aUser holds goes back; the user's references are cleared.
  void BackUserSession(TkvUser* aUser);
  // aUser is going away: a transaction it holds is rolled back, the item
  // given back, and the item forgets it.
  void NotifyDisconnect(TkvUser* aUser);
  // The provider's server opened (items are made) or closed (items freed);
  // also called by a provider that goes away.
  void NotifyServer(TKvCustomDataProvider* aProvider, bool aOpening);

  // The transaction of the item aUser holds (called by the provider).
  bool InTransaction(TkvUser* aUser);
  bool StartTransaction(TkvUser* aUser);
  void Commit(TkvUser* aUser);
  void RollBack(TkvUser* aUser);

  // ---- items ----
  // N more items with sessions made through the provider.
  void IncreaseSession(int32_t N);
  TSessionItem* AddItem();
  // Adopts an item made by the application.
  void AddSessionItem(std::unique_ptr<TSessionItem> aItem);
  // Items lent for more than aSeconds are set aside and replaced.
  void CheckDeadSession(int32_t aSeconds);
  // From an item's destructor: OnDisconnectSession, then the provider's.
  void DisconnectSession(TSessionItem* aItem);
  int32_t Count();
  TSessionItem* Items(int32_t aIndex);
  // Borrowers waiting for an item now.
  int32_t Waiting() const { return waiting_.load(); }
  TKvCustomDataProvider* Provider() const { return provider_; }

  void Start();
  void Stop();
  bool DoStartTransaction(TSessionItem* aItem);
  bool DoCommit(TSessionItem* aItem);
  bool DoRollBack(TSessionItem* aItem);
  virtual void DoTransactionTimeout(TObject* Sender, TSessionItem* aItem);

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  friend class THoldThread;
  // Lock held: the first item free for aUser, lent to it.
  TSessionItem* TakeFree(TkvUser* aUser);
  void GiveUser(TSessionItem* aItem, TkvUser* aUser);
  // Clears aUser's pooled item and its four references (the item owns them).
  static void ClearUser(TkvUser* aUser);
  static TSessionItem* ItemOf(TkvUser* aUser);
  void AddTransactionUser(TkvUser* aUser);
  void RemoveTransactionUser(TkvUser* aUser);
  bool IsTransactionUser(TkvUser* aUser);
  // Takes the items out under the lock and frees them outside it (their
  // timers may be waiting for the lock).
  void FreeItems();

  TCriticalSection poolLock_;
  std::condition_variable_any freed_;  // an item came back
  std::vector<std::unique_ptr<TSessionItem>> items_;
  std::vector<std::unique_ptr<TSessionItem>> dead_;
  TCriticalSection txUsersLock_;
  std::vector<TkvUser*> txUsers_;
  TKvCustomDataProvider* provider_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> waiting_{0};
  uint32_t serial_ = 0;  // numbers the items' session names

  std::string databaseName_;
  uint16_t poolCount_ = 1;
  std::atomic<int32_t> assignTimeout_{20};
  std::atomic<int32_t> transactionTimeout_{20};
  std::atomic<int32_t> sessionTimeout_{0};
  std::atomic<bool> sessionOnRequest_{false};
  std::atomic<bool> enableTimeoutOnWorking_{false};
};

// The pool as placed on a form and set as a provider's SessionPool.
class TKvSessionPool : public TCustomSessionPool {
public:
  using TCustomSessionPool::TCustomSessionPool;
  std::string ClassName() const override { return "TKvSessionPool"; }
};

}  // namespace kv
