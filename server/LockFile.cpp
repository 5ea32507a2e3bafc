/*
 * Keeps named locks, each with an owner and an expiry, in slots of a file that several processes
 * share. An operation enters lock_ through TOperation, then OpenFile takes an exclusive flock and
 * reads the file into slots_; changes go straight back through WriteSlot, and CloseFile gives the
 * flock up. slots_ can therefore be relied on only while fd_ is open. A lock call nested in a
 * running operation fails, as the file is already in use. A released slot keeps its name and loses
 * its owner, and the empty owner marks it as free.
 */
#include "server/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/LanTime.h"
#include "core/WaitTimer.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "server/LockBytes.h"

namespace kv {

namespace {

constexpr size_t kShortStr = lockbytes::ShortStrSize;

// Closes a descriptor unless released.
class TFd {
public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor to the caller; the destructor then finds -1 and closes nothing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// Zero except for the slot count at bytes 4 and 5, low byte first, and the signature from byte 6:
// 300 slots give 44 and 1. Zeroed slots have an empty owner and so start out free.
std::vector<uint8_t> NewFileBytes(uint16_t count) {
  std::vector<uint8_t> b(KvLockFileHeaderSize + static_cast<size_t>(count) * KvLockSlotSize, 0);
  b[4] = static_cast<uint8_t>(count);
  b[5] = static_cast<uint8_t>(count >> 8);
  lockbytes::PutSignature(&b[6]);
  return b;
}

// Goes on after short reads and signals; false at an error or when the file ends before n bytes.
// pread takes its own offset, so the descriptor's position plays no part.
bool ReadAll(int fd, uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), at += r;
  }
  return true;
}

// Like ReadAll, but a failure throws, and bytes written before it stay in the file.
void WriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw EWriteError(SWriteError);
    p += r, n -= static_cast<size_t>(r), at += r;
  }
}

}  // namespace

TKvLockFile::TKvLockFile(TComponent* AOwner) : TKvLockBase(AOwner) { SetLockTimeOut(20000); }

TKvLockFile::~TKvLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TKvLockFile::SetFileName(const std::string& Value) {
  std::string name = Trim(Value);
  if (name.empty()) throw KvException("Filename must be specified");
  // "locks.dat" becomes "locks.KLK": the caller's extension is replaced.
  fileName_ = ChangeFileExt(name, ".KLK");
}

// Resizes the slots in memory alone; the next successful OpenFile takes the count from the file
// again.
void TKvLockFile::SetLockCount(int32_t Value) { slots_.resize(Value > 0 ? static_cast<size_t>(Value) : 0); }

void TKvLockFile::RetryWait() const { WaitTime(lockRetryInterval_, 1, nullptr); }

// ---- the file ----

void TKvLockFile::CreateFile(bool aForce) {
  TOperation op(lock_, depth_);
  if (op.Nested()) return;  // the running operation has the file open
  CreateNewFile(aForce);
}

void TKvLockFile::DeleteFile() {
  TOperation op(lock_, depth_);
  if (op.Nested()) return;
  // A file that is already missing counts as deleted.
  if (::unlink(fileName_.c_str()) != 0 && errno != ENOENT)
    throw EFCreateError(Format("Cannot delete file \"%s\". %s", fileName_.c_str(), std::strerror(errno)));
}

// The new file is written aside and then put in place in one step, so that no
// process ever opens it half written: a missing file is linked in (which
// fails when another process created it meanwhile), a forced one renamed over
// the old.
void TKvLockFile::CreateNewFile(bool aForce) {
  struct stat st {};
  // Spares writing a temporary file when there is nothing to create. A file that appears after
  // this test is kept too, as PutFileInPlace accepts losing that race.
  if (!aForce && ::stat(fileName_.c_str(), &st) == 0) return;
  lockbytes::PutFileInPlace(fileName_, NewFileBytes(defaultLockCount_), aForce);
}

bool TKvLockFile::Open() {
  // On success this Enter has no Leave here: lock_ and the OS lock both stay taken until Close.
  lock_.Enter();
  if (depth_ > 0 || !OpenFile()) {
    lock_.Leave();
    return false;
  }
  ++depth_;  // held until Close, like an operation
  return true;
}

void TKvLockFile::Close() {
  TLock guard(lock_);
  if (fd_ < 0 || depth_ != 1) return;  // not opened by Open, or inside an operation
  CloseFile();
  --depth_;
  lock_.Leave();  // the hold taken by Open
}

// Makes up to lockRetryCount_ attempts to get the file under an exclusive lock, then checks and
// reads it whole before it sets fd_ and slots_. Until then the local fd owns the descriptor, so an
// early return closes it and drops the OS lock. Standard exceptions come out as false too.
bool TKvLockFile::OpenFile() {
  TFd fd;
  try {
    bool taken = false;
    for (int32_t i = 0; i < lockRetryCount_ && !taken; ++i) {
      if (i > 0) RetryWait();
      CreateNewFile(false);
      fd.Reset(-1);  // the previous attempt's descriptor, before errno matters
      fd.Reset(::open(fileName_.c_str(), O_RDWR | O_CLOEXEC));
      if (fd.Get() < 0) {
        if (errno == ENOENT) continue;  // deleted between creating and opening
        return false;
      }
      // Does not block: a busy file costs one attempt and a RetryWait, which keeps the number of
      // waits bounded.
      if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) continue;  // another process works on it
        return false;
      }
      // A file replaced or deleted while we waited for it is not the file.
      taken = lockbytes::SameFile(fd.Get(), fileName_);
    }
    if (!taken) return false;

    uint8_t head[KvLockFileHeaderSize];
    if (!ReadAll(fd.Get(), head, sizeof head, 0)) return false;
    if (!lockbytes::IsSignature(head + 6)) return false;
    const size_t count = static_cast<size_t>(head[4]) | static_cast<size_t>(head[5]) << 8;
    std::vector<uint8_t> body(count * KvLockSlotSize);
    if (!body.empty() && !ReadAll(fd.Get(), body.data(), body.size(), KvLockFileHeaderSize)) return false;

    std::vector<TKvLockSlot> slots(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = &body[i * KvLockSlotSize];
      TKvLockSlot& s = slots[i];
      // Worked out from the index, not read from the slot: a new file has zeros there, and
      // WriteSlot uses Offset as the place to write.
      s.Offset = static_cast<int32_t>(KvLockFileHeaderSize + i * KvLockSlotSize);
      // A length above 16 cannot come from PutShortStr, so the file is taken as damaged and the
      // whole open fails.
      if (!lockbytes::GetShortStr(p + 4, s.Name) || !lockbytes::GetShortStr(p + 4 + kShortStr, s.Owner)) return false;
      s.Expiry.Time = lockbytes::GetInt32(p + 38);
      s.Expiry.Date = lockbytes::GetInt32(p + 42);
    }
    // Under the OS lock a marker of 1 can only be the leftover of a process
    // that died inside an operation: it is simply written over.
    fd_ = fd.Release();
    slots_ = std::move(slots);
    try {
      WriteMarker(1);
    } catch (...) {
      ::close(std::exchange(fd_, -1));
      return false;
    }
    return true;
  } catch (const std::exception&) { return false; }
}

void TKvLockFile::CloseFile() {
  if (fd_ < 0) return;
  try {
    WriteMarker(0);
  } catch (const std::exception&) {
    // The OS lock goes with the descriptor; a marker left at 1 is ignored.
  }
  ::close(std::exchange(fd_, -1));  // releases the OS lock
}

void TKvLockFile::WriteMarker(int32_t value) {
  uint8_t b[4];
  lockbytes::PutInt32(b, value);
  WriteAll(fd_, b, sizeof b, 0);
}

void TKvLockFile::Markread() {
  if (fd_ >= 0) WriteMarker(1);
}

void TKvLockFile::UnMarkread() {
  if (fd_ >= 0) WriteMarker(0);
}

// Asks the file, not a field; false as well when the file is closed or cannot be read.
bool TKvLockFile::Reading() {
  uint8_t b[4];
  return fd_ >= 0 && ReadAll(fd_, b, sizeof b, 0) && lockbytes::GetInt32(b) == 1;
}

void TKvLockFile::GoPos(int32_t i) {
  if (fd_ >= 0) ::lseek(fd_, KvLockFileHeaderSize + static_cast<off_t>(i) * KvLockSlotSize, SEEK_SET);
}

void TKvLockFile::WriteSlot(const TKvLockSlot& slot) {
  uint8_t b[KvLockSlotSize];
  // The fields start at 0, 4, 21, 38 and 42, since a short string takes 17 bytes. OpenFile reads
  // the names and expiry at the same places, so both must change together.
  lockbytes::PutInt32(b, slot.Offset);
  lockbytes::PutShortStr(b + 4, slot.Name);
  lockbytes::PutShortStr(b + 4 + kShortStr, slot.Owner);
  lockbytes::PutInt32(b + 38, slot.Expiry.Time);
  lockbytes::PutInt32(b + 42, slot.Expiry.Date);
  WriteAll(fd_, b, sizeof b, slot.Offset);
}

// ---- the operations ----

TDateTime TKvLockFile::BaseTime() {
  // A handler that leaves done false has given no time, and CurLanTime is used instead.
  TDateTime t(0);
  bool done = false;
  if (OnNeedBaseTime) OnNeedBaseTime(this, t, done);
  return done ? t : CurLanTime(fileName_, enableNetworkTime_);
}

bool TKvLockFile::TryLock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) {
  if (!OpenFile()) return false;
  // Runs on every return below and on an exception, so the OS lock does not outlast the attempt.
  TScopeExit closer{[this] { CloseFile(); }};
  try {
    // 0 asks for the default and a negative value for no expiry: with LockTimeOut at 20000, a
    // timeout of 0 uses 20000, 500 uses 500 and -1 sets NoExpiry.
    const int32_t t = aTimeout != 0 ? aTimeout : LockTimeOut();
    const TTimeStamp expiry = t < 0 || aTimeout < 0 ? NoExpiry() : ExpiryFrom(BaseTime(), t);
    const TTimeStamp now = NowStamp();
    auto take = [&](TKvLockSlot& s) {
      s.Name = aName;
      s.Owner = aOwner;
      s.Expiry = expiry;
      WriteSlot(s);
      return true;
    };
    // The name is looked for in all slots before a free one is considered; otherwise a name could
    // end up in two slots.
    for (TKvLockSlot& s : slots_)
      if (s.Name == aName) {
        // The same owner may take its lock again, which renews the expiry; another owner gets it
        // once it is free or expired.
        if (s.Owner.empty() || s.Owner == aOwner || Expired(s.Expiry, now)) return take(s);
        return false;  // held by another owner
      }
    // Reuses a released or new slot and overwrites the name left in it.
    for (TKvLockSlot& s : slots_)
      if (s.Owner.empty()) return take(s);
    return false;  // no free slot
  } catch (const std::exception&) { return false; }
}

// Repeats TryLock, which has retries of its own in OpenFile: with a count of 5, a file that stays
// busy is tried up to 5 * 5 = 25 times before the result is false. A lock held by another owner
// costs one pass of this loop each time.
bool TKvLockFile::Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) {
  TOperation op(lock_, depth_);
  const std::string name = CutName(aName), owner = CutName(aOwner);
  for (int32_t i = 0; i < lockRetryCount_; ++i) {
    if (i > 0) RetryWait();
    if (!op.Nested() && TryLock(name, owner, aTimeout)) return true;
  }
  return false;
}

// Releasing a name that has no slot, or whose slot is free, succeeds. False means a refusal, a
// nested call or a file that could not be opened.
bool TKvLockFile::Unlock(const std::string& aName, const std::string& aOwner) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenFile()) return false;
  TScopeExit closer{[this] { CloseFile(); }};
  const std::string name = CutName(aName), owner = CutName(aOwner);
  for (TKvLockSlot& s : slots_) {
    // Ignores case, unlike the == in the other methods, so more than one slot may match and the
    // loop goes on after a release.
    if (!SameText(s.Name, name)) continue;
    if (s.Owner.empty()) return true;
    bool allow = false;
    // The handler can let another owner release the lock, but leaving allow false does not stop
    // the real owner.
    if (OnUnlock) OnUnlock(s.Owner, owner, name, allow);
    if (!allow && s.Owner != owner) return false;
    s.Owner.clear();
    WriteSlot(s);
  }
  return true;
}

// An expired lock counts as not owned, though its owner still stands in the slot.
bool TKvLockFile::CheckLockOwner(const std::string& aName, const std::string& aOwner) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenFile()) return false;
  TScopeExit closer{[this] { CloseFile(); }};
  const std::string name = CutName(aName), owner = CutName(aOwner);
  for (const TKvLockSlot& s : slots_)
    if (s.Name == name) return s.Owner == owner && Alive(s.Expiry, NowStamp());
  return false;
}

// Also false when the file cannot be opened or the call is nested, so false does not prove that
// the name is free.
bool TKvLockFile::IsLock(const std::string& aName) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenFile()) return false;
  TScopeExit closer{[this] { CloseFile(); }};
  const std::string name = CutName(aName);
  for (const TKvLockSlot& s : slots_)
    if (s.Name == name) return !s.Owner.empty() && Alive(s.Expiry, NowStamp());
  return false;
}

// Consults neither the owner nor OnUnlock. It returns nothing, so a file that could not be opened
// looks the same to the caller as a name without a slot.
void TKvLockFile::ForceUnlock(const std::string& aName) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenFile()) return;
  TScopeExit closer{[this] { CloseFile(); }};
  const std::string name = CutName(aName);
  for (TKvLockSlot& s : slots_)
    if (s.Name == name) {
      s.Owner.clear();
      WriteSlot(s);
      return;
    }
}

// Without aAll, locks whose expiry date is not above 0 are kept. Slots are written one at a time,
// so a write error leaves the earlier ones released.
void TKvLockFile::UnlockOwner(const std::string& aOwner, bool aAll) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenFile()) return;
  TScopeExit closer{[this] { CloseFile(); }};
  const std::string owner = CutName(aOwner);
  if (owner.empty()) return;  // free slots have no owner to release
  for (TKvLockSlot& s : slots_)
    if (s.Owner == owner && (aAll || s.Expiry.Date > 0)) {
      s.Owner.clear();
      WriteSlot(s);
    }
}

// ---- published properties ----

namespace {
[[maybe_unused]] const bool lockFileRegistered = [] {
  RegisterClass<TKvLockFile>("TKvLockFile", "TKvLockBase")
      .Int("LockTimeOut", &TKvLockFile::LockTimeOut, &TKvLockFile::SetLockTimeOut, 20000)
      .Bool("EnableNetworkTime", &TKvLockFile::EnableNetworkTime, &TKvLockFile::SetEnableNetworkTime, false)
      .Int("LockRetryCount", &TKvLockFile::LockRetryCount, &TKvLockFile::SetLockRetryCount, 5)
      .Int("LockRetryInterval", &TKvLockFile::LockRetryInterval, &TKvLockFile::SetLockRetryInterval, 100)
      .String("FileName", &TKvLockFile::FileName, &TKvLockFile::SetFileName, "kavlon.KLK")
      .Int(
          "DefaultLockCount", &TKvLockFile::DefaultLockCount,
          [](TKvLockFile* o, int32_t v) {
            // The file header has two bytes for the count; without this test the cast would turn
            // 65536 into 0 slots.
            if (v < 0 || v > UINT16_MAX) throw EReadError("Invalid property value");
            o->SetDefaultLockCount(static_cast<uint16_t>(v));
          },
          50);
  return true;
}();
}  // namespace

}  // namespace kv
