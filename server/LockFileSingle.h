#pragma once
// The single-file store: named locks kept in one file that this store holds
// open and to itself while it is active, with every record also in memory.
// A new lock name appends a record; records are never removed. With InMemory
// the same records live in a memory stream and start empty at every Open.
//
// The file (little-endian):
//   0   int32   record count
//   4   int32   reserved, 0
//   8   17      signature: length byte 11, "KAVLON.LOCK", zero bytes to 16 characters
//   25  count x 48  records in the order of their creation: int32 own offset,
//               name and owner (length byte and up to 16 characters each),
//               double expiry (days since 1899-12-30), byte permanent (1 = no
//               expiry), byte locked (1 = held)
//
// Between processes the open file carries an exclusive OS lock (flock): a
// second process, or a second store, fails to open it at once.
//
// Unlike the other stores: names are looked up without regard to case,
// OnUnlock is not consulted, UnlockOwner releases every lock of the owner
// and the expiry is checked against getCurTime (OnNeedBaseTime, else now).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/CriticalSections.h"
#include "platform/rtl/Streams.h"
#include "server/LockStore.h"

namespace kv {

inline constexpr int32_t KvLockSingleDataStart = 25;
inline constexpr int32_t KvLockSingleRecordSize = 48;

// One lock record.
struct TLockData {
  int32_t Offset = 0;  // where the record sits in the stream
  std::string Name;
  std::string Owner;
  TDateTime Expiry{0};
  bool Permanent = false;
  bool Locked = false;
};

class TKvLockFileSingle : public TKvLockBase {
public:
  explicit TKvLockFileSingle(TComponent* AOwner);
  ~TKvLockFileSingle() override;
  std::string ClassName() const override { return "TKvLockFileSingle"; }

  bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) override;
  bool Unlock(const std::string& aName, const std::string& aOwner) override;
  bool CheckLockOwner(const std::string& aName, const std::string& aOwner) override;
  void ForceUnlock(const std::string& aName) override;
  bool IsLock(const std::string& aName) override;
  void UnlockOwner(const std::string& aOwner, bool aAll) override;
  // One attempt of Lock.
  bool DoLock(const std::string& aName, const std::string& aOwner, int32_t aTimeout);

  // Activates the store: creates the file when missing, opens it to itself
  // and reads every record. False when the file is not a lock file or is
  // held open elsewhere.
  bool Open();
  void Close();
  bool Active() const { return stream_ != nullptr; }
  // Writes a new empty file (an empty memory stream with InMemory, which then
  // stays open); an existing file only when aForce is set, and never while
  // another store holds it.
  void CreateFile(bool aForce);
  // Deletes the file when it exists; Exception "Can not delete file on
  // active" while active.
  void DeleteFile();
  // Frees all records and empties the index.
  void Clear();
  // Forces the written records to the disk (nothing with InMemory).
  void Flush();
  // Holds the store for a batch of operations of this thread; the last
  // EndLock lets others in again and flushes.
  void BeginLock();
  void EndLock();
  TDateTime getCurTime();
  // Whether the record is free: not locked; or, not permanent, expired
  // before aNow when aCheckTime is set.
  static bool UnLocked(const TLockData& aRecord, bool aCheckTime, TDateTime aNow);
  // The records in the order of their creation.
  int32_t RecordCount() const { return static_cast<int32_t>(records_.size()); }
  const TLockData& Records(int32_t i) const { return *records_.at(static_cast<size_t>(i)); }

  const std::string& FileName() const { return fileName_; }
  // Trims the name and forces the extension ".KLF"; Exception "Can not
  // change file on active" while active, KvException "Filename must be
  // specified" for an empty name.
  void SetFileName(const std::string& Value);
  bool EnableNetworkTime() const { return enableNetworkTime_; }
  void SetEnableNetworkTime(bool Value) { enableNetworkTime_ = Value; }
  bool AutoFlush() const { return autoFlush_; }
  void SetAutoFlush(bool Value) { autoFlush_ = Value; }
  uint16_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint16_t Value) { lockRetryCount_ = Value; }
  uint16_t LockInterval() const { return lockInterval_; }
  void SetLockInterval(uint16_t Value) { lockInterval_ = Value; }
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool Value) { inMemory_ = Value; }

  TOnNeedBaseTime OnNeedBaseTime;

protected:
  bool CheckHeader();
  // Hold the store's lock around one operation.
  void DoOpen() { lock_.Enter(); }
  void DoClose() { lock_.Leave(); }

private:
  struct TNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  TLockData* Find(const std::string& aName) const;
  void WriteRecord(const TLockData& r);
  void WriteCount(int32_t count);
  void Changed();  // flushes when AutoFlush asks and no batch is open
  void Release();  // drops the stream and the records

  std::map<std::string, TLockData*, TNameLess> index_;
  std::vector<std::unique_ptr<TLockData>> records_;
  int32_t batchDepth_ = 0;
  int32_t dataStart_ = 0;
  bool enableNetworkTime_ = false;
  std::unique_ptr<TStream> stream_;
  std::string fileName_ = "kavlon.KLF";
  TCriticalSection lock_;
  int32_t countRead_ = 0;
  bool autoFlush_ = false;
  uint16_t lockRetryCount_ = 3;
  uint16_t lockInterval_ = 500;
  bool inMemory_ = false;
};

}  // namespace kv
