/*
 * Keeps named locks as fixed-size records in one stream, a file held exclusively or a memory
 * stream, with a copy of the records in memory. records_ owns the copies in stream order, and
 * index_ points into it by name. Open must succeed before a lock can be taken; a null stream_
 * means inactive. A change is made on a copy, written to the stream and then assigned to the
 * record in memory, so a failed write leaves the memory as it was. The operations run under lock_,
 * which one thread may enter repeatedly, as Open does when it calls CreateFile.
 */
#include "server/LockFileSingle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "server/LockBytes.h"

namespace kv {

namespace {

// Bytes 4 to 7 keep the zeros of the vector; the 17 signature bytes at 8 end exactly at 25, where
// the records start.
std::vector<uint8_t> SingleHeaderBytes(int32_t count) {
  std::vector<uint8_t> b(KvLockSingleDataStart, 0);
  lockbytes::PutInt32(b.data(), count);
  lockbytes::PutSignature(&b[8]);
  return b;
}

bool FileThere(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

// Names that differ just in case are the same key, so "Jobs" finds the record created as "JOBS".
bool TKvLockFileSingle::TNameLess::operator()(const std::string& a, const std::string& b) const {
  return CompareText(a, b) < 0;
}

TKvLockFileSingle::TKvLockFileSingle(TComponent* AOwner) : TKvLockBase(AOwner) {}

TKvLockFileSingle::~TKvLockFileSingle() { Release(); }

void TKvLockFileSingle::SetFileName(const std::string& Value) {
  TLock guard(lock_);
  // fileName_ must keep naming the file that stream_ holds, so it cannot change until Close.
  if (Active()) throw Exception("Can not change file on active");
  std::string name = Trim(Value);
  if (name.empty()) throw KvException("Filename must be specified");
  fileName_ = ChangeFileExt(name, ".KLF");
}

// ---- the file ----

void TKvLockFileSingle::CreateFile(bool aForce) {
  TLock guard(lock_);
  const std::vector<uint8_t> header = SingleHeaderBytes(0);
  if (inMemory_) {
    // In memory aForce plays no part: a call drops the old stream with its locks and starts from a
    // bare header.
    Release();
    auto m = std::make_unique<TMemoryStream>();
    m->WriteBuffer(header.data(), static_cast<int64_t>(header.size()));
    stream_ = std::move(m);
    dataStart_ = KvLockSingleDataStart;
    return;
  }
  // Tested before Active(), so an unforced call on an existing file does nothing, even while the
  // store is active.
  if (!aForce && FileThere(fileName_)) return;
  if (Active()) throw Exception("Can not create file on active");
  if (FileThere(fileName_)) {
    // Not under the feet of a store that holds it: the hold is kept while
    // the new file takes its place.
    TFileStream held(fileName_, fmOpenReadWrite | fmShareExclusive);
    lockbytes::PutFileInPlace(fileName_, header, true);
    return;
  }
  lockbytes::PutFileInPlace(fileName_, header, aForce);
}

void TKvLockFileSingle::DeleteFile() {
  TLock guard(lock_);
  if (Active()) throw Exception("Can not delete file on active");
  // A file that is already gone counts as deleted.
  if (::unlink(fileName_.c_str()) != 0 && errno != ENOENT)
    throw EFCreateError(Format("Cannot delete file \"%s\". %s", fileName_.c_str(), std::strerror(errno)));
}

// Resetting stream_ is what turns Active() false, and for a file it ends the exclusive hold.
void TKvLockFileSingle::Release() {
  stream_.reset();
  Clear();
}

// index_ holds bare pointers to the objects records_ owns, so the two must be emptied together.
void TKvLockFileSingle::Clear() {
  TLock guard(lock_);
  index_.clear();
  records_.clear();
}

// Moves the stream position and needs at least 25 bytes in the stream; Open checks the size first.
bool TKvLockFileSingle::CheckHeader() {
  uint8_t sig[lockbytes::ShortStrSize];
  stream_->SetPosition(8);
  stream_->ReadBuffer(sig, sizeof sig);
  return lockbytes::IsSignature(sig);
}

bool TKvLockFileSingle::Open() {
  TLock guard(lock_);
  // The store's own earlier hold must go first: an flock taken through another open of the same
  // file conflicts even within one process.
  Release();
  try {
    // With InMemory this sets stream_ to a fresh header, which the code below then loads as zero
    // records.
    CreateFile(false);
    if (!inMemory_) {
      auto file = std::make_unique<TFileStream>(fileName_, fmOpenReadWrite | fmShareExclusive);
      // A file replaced while it was being opened is not the file.
      if (!lockbytes::SameFile(file->Handle(), fileName_)) return false;
      stream_ = std::move(file);
    }
    const int64_t size = stream_->Size();
    if (size < KvLockSingleDataStart) {
      Release();
      return false;
    }
    stream_->SetPosition(0);
    // A stream of 121 bytes has room for (121 - 25) / 48 = 2 records, so a count of 3 is refused.
    // Dividing the size instead of multiplying the count avoids overflow and bounds the buffer
    // allocated below.
    countRead_ = stream_->ReadInt32();
    // The count must fit the bytes that follow.
    if (!CheckHeader() || countRead_ < 0 || countRead_ > (size - KvLockSingleDataStart) / KvLockSingleRecordSize) {
      Release();
      return false;
    }
    dataStart_ = KvLockSingleDataStart;
    std::vector<uint8_t> body(static_cast<size_t>(countRead_) * KvLockSingleRecordSize);
    stream_->SetPosition(dataStart_);
    if (!body.empty()) stream_->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
    for (int32_t i = 0; i < countRead_; ++i) {
      const uint8_t* p = &body[static_cast<size_t>(i) * KvLockSingleRecordSize];
      auto r = std::make_unique<TLockData>();
      // The offset is worked out from the position, not taken from the record's first four bytes:
      // record 2 sits at 25 + 2 * 48 = 121.
      r->Offset = dataStart_ + i * KvLockSingleRecordSize;
      if (!lockbytes::GetShortStr(p + 4, r->Name) || !lockbytes::GetShortStr(p + 21, r->Owner)) {
        Release();
        return false;
      }
      std::memcpy(&r->Expiry.Val, p + 38, 8);  // the platform's double, little-endian as here
      r->Permanent = p[46] != 0;
      r->Locked = p[47] != 0;
      index_.emplace(r->Name, r.get());  // the first record of a name wins
      // Moving the unique_ptr does not move the record, so the pointer in index_ stays valid. A
      // record with a duplicate name is kept here too, though Find does not reach it.
      records_.push_back(std::move(r));
    }
    batchDepth_ = 0;
    return true;
  } catch (const std::exception&) {
    Release();
    return false;
  }
}

void TKvLockFileSingle::Close() {
  TLock guard(lock_);
  if (Active()) Release();
}

// Writes the whole 48-byte image at r.Offset; an offset at the end of the stream appends. Callers
// rely on a failed write throwing before they touch the record in memory.
void TKvLockFileSingle::WriteRecord(const TLockData& r) {
  uint8_t b[KvLockSingleRecordSize] = {};
  lockbytes::PutInt32(b, r.Offset);
  lockbytes::PutShortStr(b + 4, r.Name);
  lockbytes::PutShortStr(b + 21, r.Owner);
  std::memcpy(b + 38, &r.Expiry.Val, 8);
  b[46] = r.Permanent ? 1 : 0;
  b[47] = r.Locked ? 1 : 0;
  stream_->SetPosition(r.Offset);
  stream_->WriteBuffer(b, sizeof b);
}

void TKvLockFileSingle::WriteCount(int32_t count) {
  stream_->SetPosition(0);
  stream_->WriteInt32(count);
}

void TKvLockFileSingle::Flush() {
  TLock guard(lock_);
  // The cast gives null for a memory stream and for no stream, so calling this on an inactive
  // store does nothing.
  if (auto* file = dynamic_cast<TFileStream*>(stream_.get())) file->Flush();
}

// Inside a batch the flush is left to the last EndLock, which flushes whatever AutoFlush says.
void TKvLockFileSingle::Changed() {
  if (autoFlush_ && batchDepth_ == 0) Flush();
}

void TKvLockFileSingle::BeginLock() {
  lock_.Enter();  // held until the matching EndLock
  ++batchDepth_;
}

void TKvLockFileSingle::EndLock() {
  TLock guard(lock_);
  // Another thread's batch keeps this thread waiting at the guard, so a depth above 0 seen here
  // belongs to the caller.
  if (batchDepth_ <= 0) {  // no batch of this thread is open
    batchDepth_ = 0;
    return;
  }
  --batchDepth_;
  // The guard still holds lock_ after this, so the flush runs before other threads get in. With
  // two nested BeginLock calls the first EndLock goes from 2 to 1 and does not flush.
  lock_.Leave();  // the hold taken by BeginLock
  if (batchDepth_ == 0) Flush();
}

// The handler's time counts only when it sets done; otherwise the local clock is used.
TDateTime TKvLockFileSingle::getCurTime() {
  TDateTime t(0);
  bool done = false;
  if (OnNeedBaseTime) OnNeedBaseTime(this, t, done);
  return done ? t : Now();
}

// Locked is tested first, so a released record is free even if Permanent is still set, as
// ForceUnlock leaves it. An expiry equal to aNow is not yet expired.
bool TKvLockFileSingle::UnLocked(const TLockData& aRecord, bool aCheckTime, TDateTime aNow) {
  if (!aRecord.Locked) return true;
  if (aRecord.Permanent) return false;
  return aCheckTime ? aRecord.Expiry.Val < aNow.Val : true;
}

TLockData* TKvLockFileSingle::Find(const std::string& aName) const {
  const auto it = index_.find(aName);
  return it == index_.end() ? nullptr : it->second;
}

// ---- the operations ----

bool TKvLockFileSingle::DoLock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) {
  TLock guard(lock_);
  if (!Active()) return false;
  try {
    const std::string name = CutName(aName), owner = CutName(aOwner);
    const TDateTime now = getCurTime();
    // A timeout of 0 takes the store's default. For -1 the expiry computed below is already past,
    // but Permanent is tested before it and keeps the lock.
    const int32_t t = aTimeout != 0 ? aTimeout : LockTimeOut();
    const TDateTime expiry(now.Val + t / MSecsPerDay);
    const bool permanent = aTimeout == -1;
    TLockData* r = Find(name);
    if (!r) {
      auto added = std::make_unique<TLockData>();
      added->Offset = static_cast<int32_t>(stream_->Size());
      added->Name = name;
      added->Owner = owner;
      added->Expiry = expiry;
      added->Permanent = permanent;
      added->Locked = true;
      // The record goes out before the count: if writing stops between the two, the old count
      // still holds and the next Open does not read the extra record.
      WriteRecord(*added);
      WriteCount(static_cast<int32_t>(records_.size() + 1));
      index_.emplace(name, added.get());
      records_.push_back(std::move(added));
    } else if (UnLocked(*r, true, now)) {
      // An expired lock of another owner is taken over here as well. The record keeps its place
      // and the spelling of the name it was created with.
      TLockData taken = *r;
      taken.Owner = owner;
      taken.Expiry = expiry;
      taken.Permanent = permanent;
      taken.Locked = true;
      WriteRecord(taken);
      *r = taken;
    } else if (r->Owner == owner) {
      // A permanent lock stays as it is when its owner asks again, so a timed request does not
      // make it expire. Owners, unlike names, are compared with regard to case.
      if (!r->Permanent) {
        TLockData renewed = *r;
        renewed.Expiry = expiry;
        renewed.Locked = true;
        WriteRecord(renewed);
        *r = renewed;
      }
    } else {
      return false;  // held by another owner
    }
    Changed();
    return true;
  } catch (const std::exception&) { return false; }
}

bool TKvLockFileSingle::Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) {
  // The defaults give four attempts, each followed by 500 ms, so a refusal takes about 2 seconds.
  // An inactive store goes through the same waits.
  for (int32_t i = 0; i <= lockRetryCount_; ++i) {
    if (DoLock(aName, aOwner, aTimeout)) return true;
    // Outside the store's lock, so that its holder can release the name.
    std::this_thread::sleep_for(std::chrono::milliseconds(lockInterval_));
  }
  return false;
}

bool TKvLockFileSingle::Unlock(const std::string& aName, const std::string& aOwner) {
  TLock guard(lock_);
  TLockData* r = Active() ? Find(CutName(aName)) : nullptr;
  // Nothing to release counts as success: an inactive store, an unknown name or a lock already
  // released.
  if (!r || !r->Locked) return true;
  if (r->Owner != CutName(aOwner)) return false;
  try {
    TLockData released = *r;
    released.Locked = false;
    released.Permanent = false;  // the owner stays in the record
    WriteRecord(released);
    *r = released;
    Changed();
    return true;
  } catch (const std::exception&) { return false; }
}

bool TKvLockFileSingle::CheckLockOwner(const std::string& aName, const std::string& aOwner) {
  TLock guard(lock_);
  const TLockData* r = Active() ? Find(CutName(aName)) : nullptr;
  // Locked must be tested too, since Unlock leaves the owner's name in the record.
  return r && r->Locked && r->Owner == CutName(aOwner) && (r->Permanent || r->Expiry.Val > getCurTime().Val);
}

bool TKvLockFileSingle::IsLock(const std::string& aName) {
  TLock guard(lock_);
  const TLockData* r = Active() ? Find(CutName(aName)) : nullptr;
  // An expired lock reads as not held, but its record is left unchanged until someone takes or
  // releases it.
  return r && r->Locked && (r->Permanent || r->Expiry.Val > getCurTime().Val);
}

void TKvLockFileSingle::ForceUnlock(const std::string& aName) {
  TLock guard(lock_);
  TLockData* r = Active() ? Find(CutName(aName)) : nullptr;
  if (!r) return;
  try {
    TLockData released = *r;
    // No owner is compared, and unlike Unlock this also erases the owner. If the write fails, the
    // lock stays held and the caller is not told.
    released.Owner.clear();
    released.Locked = false;
    WriteRecord(released);
    *r = released;
    Changed();
  } catch (const std::exception&) {}
}

void TKvLockFileSingle::UnlockOwner(const std::string& aOwner, bool) {
  TLock guard(lock_);
  const std::string owner = CutName(aOwner);
  // An empty owner would match the records that ForceUnlock has cleared.
  if (!Active() || owner.empty()) return;
  try {
    for (auto& r : records_) {
      // Released records still carry their owner, so they are skipped to save a needless write.
      if (r->Owner != owner || (!r->Locked && !r->Permanent)) continue;
      TLockData released = *r;
      released.Locked = false;
      released.Permanent = false;
      WriteRecord(released);
      *r = released;
    }
    // Called once after the loop, so AutoFlush costs one flush however many locks were released.
    Changed();
  } catch (const std::exception&) {}
}

// ---- published properties ----

namespace {
[[maybe_unused]] const bool lockFileSingleRegistered = [] {
  // Checks the range before narrowing to 16 bits; 65536 would otherwise turn into 0.
  auto u16 = [](auto set) {
    return [set](TKvLockFileSingle* o, int32_t v) {
      if (v < 0 || v > UINT16_MAX) throw EReadError("Invalid property value");
      (o->*set)(static_cast<uint16_t>(v));
    };
  };
  RegisterClass<TKvLockFileSingle>("TKvLockFileSingle", "TKvLockBase")
      .Int("LockTimeOut", &TKvLockFileSingle::LockTimeOut, &TKvLockFileSingle::SetLockTimeOut, 0)
      .Bool("EnableNetworkTime", &TKvLockFileSingle::EnableNetworkTime, &TKvLockFileSingle::SetEnableNetworkTime, false)
      .String("FileName", &TKvLockFileSingle::FileName, &TKvLockFileSingle::SetFileName, "kavlon.KLF")
      .Bool("AutoFlush", &TKvLockFileSingle::AutoFlush, &TKvLockFileSingle::SetAutoFlush, false)
      .Int("LockRetryCount", &TKvLockFileSingle::LockRetryCount, u16(&TKvLockFileSingle::SetLockRetryCount), 3)
      .Int("LockInterval", &TKvLockFileSingle::LockInterval, u16(&TKvLockFileSingle::SetLockInterval), 500)
      .Bool("InMemory", &TKvLockFileSingle::InMemory, &TKvLockFileSingle::SetInMemory, false);
  return true;
}();
}  // namespace

}  // namespace kv
