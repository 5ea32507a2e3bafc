#pragma once
// Unique-id generators: ascending 64-bit numbers under a name, one counter
// per name (for example one per table key), for applications that answer the
// server's UNIQUEID request.
//
// TUIDGen keeps its counters in a store of fixed-size records (little-endian):
//   0  uint32  lock word: 1 while a generator works on the store, 0 when free
//   4  25      signature: length byte 14, "KAVLON.UID.V.3", zero bytes to 24 characters
//   29 41 each counters in creation order: name (length byte 0..32 and 32
//              characters), int64 value
// A store with the signature "KAVLON.UID.V.2" (37-byte counters with a uint32
// value) is converted at its first load. The store is a file shared by
// processes or, with InMemory, a memory image. Names are cut to 32 characters
// and compare ignoring case.
//
// In file mode each operation opens the file, takes the lock, reads the
// counter names, does its work and gives everything back; Open (or Load)
// keeps the store open and locked until Close, and operations meanwhile work
// on it. Between processes an exclusive OS lock (flock) is held from the load
// to the release and the lock word is still written; a lock word found at 1
// makes the load wait and retry, and fail with "Can not lock uid" after
// LockRetryCount attempts. Each whole operation of one generator runs under
// its own lock.
//
// TUidGenText keeps its counters as keys of the section "UIDGEN" of an ini
// file, under an OS lock (on "<file>.lock") for each read and each
// read-and-advance; the file is rewritten atomically.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TDataSet;
class TIniFile;

class TUidGenBase : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TUidGenBase"; }

  // The name of the Index-th counter.
  virtual std::string GetNames(int32_t Index) = 0;
  // Advances the counter and returns a value.
  virtual int64_t ReadValue(const std::string& Name, int32_t Inc) = 0;
  // The counter's value, unchanged.
  virtual int64_t ReadCurValues(const std::string& Name) = 0;
  virtual int64_t GetCurValue(const std::string& Name) = 0;
  // Sets the counter.
  virtual void Reset(const std::string& Name, int64_t Value) = 0;
};

inline constexpr int32_t UidStoreHeaderSize = 29;
inline constexpr int32_t UidEntrySize = 41;
inline constexpr int32_t UidNameLen = 32;

class TUIDGen : public TUidGenBase {
public:
  explicit TUIDGen(TComponent* AOwner);
  // An open store gets its lock word cleared and is released.
  ~TUIDGen() override;
  std::string ClassName() const override { return "TUIDGen"; }

  // Open the store, take its lock and read its counters; they stay so until
  // Close. False when the lock is not had or the store is no counter store.
  bool Open();
  bool Load() { return Open(); }
  // Clears the lock word and releases the store (in memory: its counters go).
  void Close();
  bool Active() const;

  // These raise KvException "Can not lock uid" when the store cannot be
  // loaded, and EListError for an index out of range.
  int32_t Count();
  std::string GetNames(int32_t Index) override;
  int64_t ReadValue(const std::string& Name, int32_t Inc) override { return ReadUID(Name, Inc, false); }
  int64_t GetCurValue(const std::string& Name) override { return ReadUID(Name, 1, true); }
  // Adds Inc to a counter and returns the new value; a new counter starts at
  // 1 whatever Inc is. ReadOnly: the value, and 0 for an unknown name, which
  // is not created.
  int64_t ReadUID(const std::string& Name, int32_t Inc, bool ReadOnly);
  int64_t ReadCurValues(const std::string& Name) override;
  int64_t ReadCurIndex(int32_t Index);
  // Sets a counter, creating it when unknown.
  void Reset(const std::string& Name, int64_t Value) override;

  // An empty store when none exists (always with Overwrite).
  void CreateFile(bool Overwrite);
  // Writes an empty store to aFileName (in memory: a new memory image when
  // the store is no memory image yet).
  void CreateUidFile(const std::string& aFileName);
  // "[UIDGEN]" and name=value lines that TUidGenText reads: the value is the
  // next id the counter gives, so the text generator carries on without
  // repeating one.
  void ExportToText(const std::string& aFileName);
  // Appends one record per counter, name and value as text.
  void ExportToDataset(TDataSet* Dataset, const std::string& NameField, const std::string& ValueField);

  // The store while one is held (nil otherwise).
  TStream* GetStream() const { return store_.get(); }
  // The file's buffers to disk (file mode, store open).
  void Flush();
  // The lock word of the held store: write 1, write 0, is it 1.
  void markRead();
  void UnMarkRead();
  bool Reading();
  // Converts the held version-2 store; the converted store stays held.
  void UpgradeTover3();

  const std::string& FileName() const { return fileName_; }
  // Trims the name and forces the extension ".GEN"; KvException
  // "Filename must be specified" for a blank one.
  void SEtFile(const std::string& Value);
  int32_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(int32_t Value) { lockRetryCount_ = Value; }
  int32_t LockRetryInterval() const { return lockRetryInterval_; }
  void SetLockRetryInterval(int32_t Value) { lockRetryInterval_ = Value; }
  bool InMemory() const { return inMemory_; }
  // KvException "Can not change property on Active" while a store is held.
  void SetInMemory(bool Value);

private:
  // Runs one whole operation: load, fn, release (an open store is used as it is).
  template <class Fn>
  auto Operate(Fn&& fn);
  bool LoadFile();
  // Takes the lock of the store opened at descriptor fd, which it owns from
  // then on (file mode); the store is held when it returns true.
  bool TakeFileLock(int fd);
  // Reads the counter names of the held store.
  bool ReadIndex();
  void ReleaseStore();
  // After a failed load: clears the lock word and drops a file store.
  void GiveUpStore();
  void DropStore();
  // The index of a counter (already cut), or -1.
  int32_t Find(const std::string& Name) const;
  int64_t ValueAt(int32_t Offset);
  void WriteValue(int32_t Offset, int64_t Value);
  void Append(const std::string& Name, int64_t Value);
  void CheckIndex(int32_t Index) const;

  TCriticalSection lock_;
  std::unique_ptr<TStream> store_;
  bool opened_ = false;  // Open/Load left the store held
  // Counter names and the offsets of their values, in store order.
  std::vector<std::pair<std::string, int32_t>> index_;
  std::string fileName_;
  int32_t lockRetryCount_ = 5;
  int32_t lockRetryInterval_ = 100;
  bool inMemory_ = false;
};

class TUidGenText : public TUidGenBase {
public:
  explicit TUidGenText(TComponent* AOwner);
  ~TUidGenText() override;
  std::string ClassName() const override { return "TUidGenText"; }

  // Close, then the ini file on FileName; a file that cannot be had leaves
  // the generator closed without an error.
  void Open();
  void Close();
  bool GetActive() const;

  // Gives an empty text: the text generator does not list its counters.
  std::string GetNames(int32_t Index) override;
  // The key's value, 0 when missing or no integer.
  int64_t ReadCurValues(const std::string& Name) override;
  // Returns the value and stores the value + 1; Inc is not used.
  int64_t ReadValue(const std::string& Name, int32_t Inc) override;
  // Not provided: EAbstractError.
  int64_t GetCurValue(const std::string& Name) override;
  void Reset(const std::string& Name, int64_t Value) override;

  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& Value) { fileName_ = Value; }

private:
  // Under the lock and the OS lock of the file: fn(ini). KvException
  // "Can not lock uid" when closed; names that an ini key cannot hold are
  // refused.
  template <class Fn>
  int64_t Locked(const std::string& Name, Fn&& fn);

  TCriticalSection lock_;
  std::unique_ptr<TIniFile> ini_;
  std::string fileName_ = "UidGen.ini";
};

}  // namespace kv
