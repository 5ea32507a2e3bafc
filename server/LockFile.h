#pragma once
// The lock-file store: named locks kept in one file that several processes,
// also on other machines through a network share, use together.
//
// The file (all integers little-endian):
//   0  int32   busy marker, 1 while a process works on the file
//   4  uint16  slot count N
//   6  17      signature: length byte 11, "KAVLON.LOCK", zero bytes to 16 characters
//   23 N x 46  slots: int32 own offset, name and owner (length byte and up to
//              16 characters each, owner length 0 = free), int32 expiry time of
//              day in ms, int32 expiry day number (day 1 = 0001-01-01,
//              -1 = no expiry, 0 = never used)
//
// The file is opened and closed around every operation. Between processes an
// exclusive OS lock (flock) is held from Open to Close; the marker is still
// written so that the file keeps its form, and a marker found at 1 under the
// OS lock was left by a process that died and is ignored.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/app/CriticalSections.h"
#include "server/LockStore.h"

namespace kv {

inline constexpr int32_t KvLockFileHeaderSize = 23;
inline constexpr int32_t KvLockSlotSize = 46;

// The in-memory copy of one slot.
struct TKvLockSlot {
  int32_t Offset = 0;  // where the slot sits in the file
  std::string Name;
  std::string Owner;  // empty = free
  TTimeStamp Expiry;  // Date -1 = no expiry
};

class TKvLockFile : public TKvLockBase {
public:
  explicit TKvLockFile(TComponent* AOwner);
  ~TKvLockFile() override;
  std::string ClassName() const override { return "TKvLockFile"; }

  bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) override;
  bool Unlock(const std::string& aName, const std::string& aOwner) override;
  bool CheckLockOwner(const std::string& aName, const std::string& aOwner) override;
  void ForceUnlock(const std::string& aName) override;
  bool IsLock(const std::string& aName) override;
  void UnlockOwner(const std::string& aOwner, bool aAll) override;

  // Opens the file for one operation and reads its slots: the store's lock is
  // held until Close. False (nothing held) when the file stays busy through
  // LockRetryCount attempts, is not a lock file or cannot be read, or when an
  // operation of this store already runs on this thread.
  bool Open();
  void Close();
  // Writes a new file (marker 0, DefaultLockCount free slots) when none
  // exists, or always when aForce is set.
  void CreateFile(bool aForce);
  void DeleteFile();  // deletes the file when it exists

  // Resizes the slot table.
  void SetLockCount(int32_t Value);
  int32_t LockCount() const { return static_cast<int32_t>(slots_.size()); }
  // The slot table as the last operation read (and changed) it.
  const TKvLockSlot& Slot(int32_t i) const { return slots_.at(static_cast<size_t>(i)); }
  // Positions the open file at slot i.
  void GoPos(int32_t i);
  // Write 1 or 0 as the busy marker of the open file.
  void Markread();
  void UnMarkread();
  // The open file's marker is 1.
  bool Reading();

  const std::string& FileName() const { return fileName_; }
  // Trims the name and forces the extension ".KLK"; KvException
  // "Filename must be specified" for an empty name.
  void SetFileName(const std::string& Value);
  bool EnableNetworkTime() const { return enableNetworkTime_; }
  void SetEnableNetworkTime(bool Value) { enableNetworkTime_ = Value; }
  int32_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(int32_t Value) { lockRetryCount_ = Value; }
  int32_t LockRetryInterval() const { return lockRetryInterval_; }
  void SetLockRetryInterval(int32_t Value) { lockRetryInterval_ = Value; }
  uint16_t DefaultLockCount() const { return defaultLockCount_; }
  void SetDefaultLockCount(uint16_t Value) { defaultLockCount_ = Value; }

  TOnNeedBaseTime OnNeedBaseTime;

private:
  bool OpenFile();  // the work of Open, inside an operation
  void CloseFile();
  void CreateNewFile(bool aForce);
  void WriteSlot(const TKvLockSlot& slot);
  void WriteMarker(int32_t value);
  void RetryWait() const;
  // The time a new expiry counts from.
  TDateTime BaseTime();
  bool TryLock(const std::string& aName, const std::string& aOwner, int32_t aTimeout);

  std::vector<TKvLockSlot> slots_;
  bool enableNetworkTime_ = false;
  int32_t lockRetryCount_ = 5;
  int32_t lockRetryInterval_ = 100;
  int fd_ = -1;  // the open file, only during an operation
  std::string fileName_ = "kavlon.KLK";
  TCriticalSection lock_;
  int depth_ = 0;  // operations of this store running on the lock's thread
  uint16_t defaultLockCount_ = 50;
};

}  // namespace kv
