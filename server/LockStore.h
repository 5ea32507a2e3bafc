#pragma once
// The base of the named-lock stores a server hands its lock requests to.
//
// A store keeps named locks: a name held by an owner until it is released or
// its expiry passes. Names and owners are cut to 16 characters when they enter
// a store, so two longer names that share their first 16 characters are one
// lock.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/DateTime.h"

namespace kv {

// Asked before a lock is released by someone other than its owner; Allow
// starts False.
using TKvOnUnlock = std::function<void(const std::string& ALockOwner, const std::string& ARequester,
                                       const std::string& ALockName, bool& Allow)>;
// Supplies the base time of a new expiry; aTime starts 0 and Done False.
using TOnNeedBaseTime = std::function<void(TObject* Sender, TDateTime& aTime, bool& Done)>;

// The longest lock name or owner a store keeps.
inline constexpr size_t KvLockNameLen = 16;

class TKvLockBase : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvLockBase"; }

  TKvOnUnlock OnUnlock;

  // The expiry, in milliseconds, of a lock taken with time-out 0.
  int32_t LockTimeOut() const { return lockTimeOut_; }
  void SetLockTimeOut(int32_t Value) { lockTimeOut_ = Value; }

  // Takes or renews aName for aOwner: aTimeout above 0 is the expiry in ms,
  // 0 means LockTimeOut, below 0 means no expiry.
  virtual bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) = 0;
  virtual bool Unlock(const std::string& aName, const std::string& aOwner) = 0;
  virtual bool CheckLockOwner(const std::string& aName, const std::string& aOwner) = 0;
  virtual void ForceUnlock(const std::string& aName) = 0;
  virtual bool IsLock(const std::string& aName) = 0;
  // Releases aOwner's locks; those without expiry only when aAll is set.
  virtual void UnlockOwner(const std::string& aOwner, bool aAll) = 0;

protected:
  // A name or owner as the store keeps it.
  static std::string CutName(std::string_view s) { return std::string(s.substr(0, KvLockNameLen)); }

  // The expiry of a lock taken now: base plus ms, the milliseconds beyond a
  // day carried into the day number.
  static TTimeStamp ExpiryFrom(TDateTime base, int32_t ms);
  // The stamp that marks a lock without expiry.
  static TTimeStamp NoExpiry() { return TTimeStamp{0, -1}; }
  // Whether e is a set expiry (day number above 0) that lies before now.
  static bool Expired(const TTimeStamp& e, const TTimeStamp& now);
  // Whether e is no expiry (day number 0 or below) or lies after now.
  static bool Alive(const TTimeStamp& e, const TTimeStamp& now);
  static TTimeStamp NowStamp();

  // Runs one operation of a store: holds the store's critical section for its
  // length and tells whether it started inside another operation of the same
  // store on this thread (a message pumped by a retry wait); such a nested
  // operation must not touch the store's state and counts as busy.
  class TOperation {
  public:
    TOperation(TCriticalSection& section, int& depth) : section_(section), depth_(depth) {
      section_.Enter();
      nested_ = depth_++ > 0;
    }
    ~TOperation() {
      --depth_;
      section_.Leave();
    }
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;
    bool Nested() const { return nested_; }

  private:
    TCriticalSection& section_;
    int& depth_;
    bool nested_ = false;
  };

private:
  int32_t lockTimeOut_ = 0;
};

}  // namespace kv
