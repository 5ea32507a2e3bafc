#pragma once
// The per-user option set: a user's state flags behind a lock of their own,
// with plain copies of the debug and logged-in flags that hot paths read
// without the lock, and a few per-user values kept beside them.
#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "core/CompactHeap.h"
#include "core/KvType.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"

namespace kv {

using TkvUserOptionList = std::initializer_list<TkvUserOption>;

// The set is carried in 16 bits. The enumeration's value range (0..15) holds
// no value beyond them, so every option value fits and no check is needed.
static_assert(static_cast<int>(nusDelList) < 16, "user options must fit in 16 bits");

class TkvServerUserOptions : public TObject {
public:
  KV_COMPACT_NEW
  TkvServerUserOptions() = default;
  TkvServerUserOptions(const TkvServerUserOptions&) = delete;
  TkvServerUserOptions& operator=(const TkvServerUserOptions&) = delete;

  void Include(TkvUserOption aOption);
  void Exclude(TkvUserOption aOption);
  bool Has(TkvUserOption aOption);
  // Every listed option is a member (an empty list: True).
  bool Has(TkvUserOptionList aOptions);
  // At least one listed option is a member (an empty list: False).
  bool HasOne(TkvUserOptionList aOptions);
  // Every option of aHas is a member and none of aNot is.
  bool HasAndNot(TkvUserOptionList aHas, TkvUserOptionList aNot);
  void ExcludeAll(TkvUserOptionList aOptions);
  // Whether aOption was a member; removes it when it was.
  bool ExcludeIfHas(TkvUserOption aOption);
  // Whether aOption was a member before; adds it when it was not.
  bool IncludeIfnot(TkvUserOption aOption);

  // A consistent copy of the whole set, taken under the lock.
  TkvUserOptions Options();

  // Plain copies, read without the lock; a racing reader sees the value from
  // just before or just after a change.
  bool DebugMode() const { return debugMode_.load(); }
  bool LoggedIn() const { return loggedIn_.load(); }

  // 1 while the user holds a ticket of the provider's sessions on request.
  // Written under the provider's own lock, not this object's.
  int32_t TicketHeld() const { return ticketHeld_.load(); }
  void SetTicketHeld(int32_t value) { ticketHeld_.store(value); }
  int32_t TicketVersion() const { return ticketVersion_.load(); }
  void SetTicketVersion(int32_t value) { ticketVersion_.store(value); }

  // The connection speaks the unframed protocol; set once at creation.
  bool Raw() const { return raw_.load(); }
  void SetRaw(bool value) { raw_.store(value); }
  // While set, completed inbound payloads are discarded.
  bool Hold() const { return hold_.load(); }
  void SetHold(bool value) { hold_.store(value); }

private:
  bool Contains(TkvUserOption aOption) const { return options_.Contains(aOption); }
  // Brings the plain flags in step with the set; called with the lock held.
  void SyncFlags();

  std::atomic<bool> debugMode_{false};
  TkvUserOptions options_;
  TCriticalSection lock_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<int32_t> ticketHeld_{0};
  std::atomic<int32_t> ticketVersion_{0};
  std::atomic<bool> raw_{false};
  std::atomic<bool> hold_{false};
};

// A lock with one flag that the user's busy test consults. The flag is read
// and written between Lock and UnLock.
class TkvUserNeedStop : public TObject {
public:
  KV_COMPACT_NEW
  TkvUserNeedStop() = default;
  TkvUserNeedStop(const TkvUserNeedStop&) = delete;
  TkvUserNeedStop& operator=(const TkvUserNeedStop&) = delete;

  void Lock() { lock_.Enter(); }
  void UnLock() { lock_.Leave(); }

  bool NeedStop() const { return needStop_; }
  void SetNeedStop(bool value) { needStop_ = value; }

private:
  TCriticalSection lock_;
  bool needStop_ = false;
};

}  // namespace kv
