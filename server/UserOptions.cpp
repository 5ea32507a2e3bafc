/*
 * Guards a user's option set with one lock, so that a test of several options, or a test followed
 * by a change, is a single step for other threads. Changes refresh the lock-free copies before the
 * lock is released, which keeps the copies in the order of the changes.
 */
#include "server/UserOptions.h"

namespace kv {

void TkvServerUserOptions::SyncFlags() {
  debugMode_.store(options_.Contains(nusDebugMode));
  loggedIn_.store(options_.Contains(nusLoggedIn));
}

void TkvServerUserOptions::Include(TkvUserOption aOption) {
  TLock guard(lock_);
  options_.Include(aOption);
  SyncFlags();
}

void TkvServerUserOptions::Exclude(TkvUserOption aOption) {
  TLock guard(lock_);
  options_.Exclude(aOption);
  SyncFlags();
}

bool TkvServerUserOptions::Has(TkvUserOption aOption) {
  TLock guard(lock_);
  return Contains(aOption);
}

bool TkvServerUserOptions::Has(TkvUserOptionList aOptions) {
  TLock guard(lock_);
  for (TkvUserOption o : aOptions)
    if (!Contains(o)) return false;
  return true;
}

bool TkvServerUserOptions::HasOne(TkvUserOptionList aOptions) {
  TLock guard(lock_);
  for (TkvUserOption o : aOptions)
    if (Contains(o)) return true;
  return false;
}

// Both lists are judged against the same state of the set; two empty lists give true.
bool TkvServerUserOptions::HasAndNot(TkvUserOptionList aHas, TkvUserOptionList aNot) {
  TLock guard(lock_);
  for (TkvUserOption o : aHas)
    if (!Contains(o)) return false;
  for (TkvUserOption o : aNot)
    if (Contains(o)) return false;
  return true;
}

void TkvServerUserOptions::ExcludeAll(TkvUserOptionList aOptions) {
  TLock guard(lock_);
  for (TkvUserOption o : aOptions) options_.Exclude(o);
  SyncFlags();
}

// When several threads race to remove one option, a single caller gets true.
bool TkvServerUserOptions::ExcludeIfHas(TkvUserOption aOption) {
  TLock guard(lock_);
  if (!Contains(aOption)) return false;
  options_.Exclude(aOption);
  SyncFlags();
  return true;
}

// The result has the opposite sense to ExcludeIfHas: false means that this call made the change.
bool TkvServerUserOptions::IncludeIfnot(TkvUserOption aOption) {
  TLock guard(lock_);
  bool had = options_.Contains(aOption);
  if (!had) options_.Include(aOption);
  SyncFlags();
  return had;
}

TkvUserOptions TkvServerUserOptions::Options() {
  TLock guard(lock_);
  return options_;
}

}  // namespace kv
