#pragma once
// What a data provider keeps besides its users: the tickets of sessions on
// request, the externally supplied session components and the buffer of
// database objects left by finished connections.
#include <cstdint>
#include <deque>
#include <memory>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"

namespace kv {

class TkvUser;
class TKvCustomDataProvider;

// Open a user's database connection for each request only. With MaxCount
// above 0 at most that many users hold a connection ("ticket") at one time.
class TkvSessionOnRequest : public TKvServerProp {
public:
  explicit TkvSessionOnRequest(TPersistent* AOwner) : TKvServerProp(AOwner) {}
  std::string ClassName() const override { return "TkvSessionOnRequest"; }

  // Copies Enabled and Timeout.
  void Assign(TPersistent* Source) override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value) { enabled_ = Value; }
  // 0: no limit and no tickets.
  uint32_t MaxCount() const { return maxCount_; }
  void SetMaxCount(uint32_t Value) { maxCount_ = Value; }
  // Seconds GetSession waits for a ticket.
  uint32_t Timeout() const { return timeout_; }
  void SetTimeout(uint32_t Value) { timeout_ = Value; }
  uint32_t CurCount();

  // A ticket for aUser (True at once without MaxCount or with a ticket of the
  // current version). Waits in 100 ms steps up to Timeout seconds, and gives
  // up when the user stops. On the main thread it tries once: a ticket can
  // only come back through requests that thread would run.
  bool GetSession(TkvUser* aUser);
  // Gives aUser's ticket back; one of an older version is only forgotten.
  void ReturnSession(TkvUser* aUser);
  // The server opened or closed.
  void Reset();
  // The first user joined an empty user list: tickets taken before no
  // longer count.
  void ResetVersion();

private:
  bool HoldsCurrent(TkvUser* aUser);

  bool enabled_ = false;
  uint32_t maxCount_ = 0;
  uint32_t timeout_ = 20;
  uint32_t curCount_ = 0;
  uint32_t version_ = 0;
  TCriticalSection lock_;
};

// Session components that all users share. The provider clears a reference
// when its component is destroyed.
class TkvExternalResource : public TKvServerProp {
public:
  explicit TkvExternalResource(TKvCustomDataProvider* AOwner);
  std::string ClassName() const override { return "TkvExternalResource"; }

  // Copies the three components.
  void Assign(TPersistent* Source) override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value) { enabled_ = Value; }
  TComponent* Session() const { return session_; }
  void SetSession(TComponent* Value);
  TComponent* Database() const { return database_; }
  void SetDatabase(TComponent* Value);
  TComponent* Transaction() const { return transaction_; }
  void SetTransaction(TComponent* Value);

  // AComponent is going away: a reference to it is cleared.
  void Forget(TComponent* AComponent);

private:
  TKvCustomDataProvider* provider_;
  bool enabled_ = false;
  TComponent* session_ = nullptr;
  TComponent* database_ = nullptr;
  TComponent* transaction_ = nullptr;
};

// The database objects of one finished connection, kept for the next user.
struct TkvSessionEntry {
  std::unique_ptr<TObject> Session, Database, Transaction, DataObject;
};

// Buffered entries in arrival order; reuse takes the first. Callers hold
// Lock() around every use (re-entrant: a sweep holds it for a whole pass).
class TkvSessionBuffer {
public:
  TCriticalSection& Lock() { return lock_; }
  std::deque<TkvSessionEntry>& Entries() { return entries_; }

private:
  TCriticalSection lock_;
  std::deque<TkvSessionEntry> entries_;
};

}  // namespace kv
