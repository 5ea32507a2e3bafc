/*
 * Hands out ascending numbers under names, from a binary record store or from an ini file. An
 * operation on the binary store runs through Operate, which loads the store under its lock unless
 * Open already holds it, rebuilds the index of names and value offsets, runs the work and
 * releases. Loading goes through LoadFile, TakeFileLock and ReadIndex, which also converts an
 * older store. New files are written beside their target and put in place in one step by PutFile.
 * The ini generator needs Open first; its reads and advances go through Locked, which adds a lock
 * between processes.
 */
#include "server/UidGen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/WaitTimer.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/SaveFiles.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

constexpr char kSignatureV3[] = "KAVLON.UID.V.3";
constexpr char kSignatureV2[] = "KAVLON.UID.V.2";
// The length without the terminating zero, 14; it serves both signatures because they are equally
// long.
constexpr size_t kSignatureLen = sizeof(kSignatureV3) - 1;
// 33 bytes of name field and a 4-byte value.
constexpr int32_t kEntrySizeV2 = 37;
constexpr char kCannotLock[] = "Can not lock uid";

// A store file: the descriptor is closed with the stream, which also drops
// the OS lock on it.
class FileStream : public THandleStream {
public:
  explicit FileStream(int fd) : THandleStream(fd) {}
  ~FileStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
};

// Counts bytes. Callers cut before searching as well as before storing, so a 40-byte name finds
// the record stored under its first 32.
std::string Cut(const std::string& Name) { return Name.size() > UidNameLen ? Name.substr(0, UidNameLen) : Name; }

// The 33-byte name field: length byte, the characters, zero bytes after them.
void PutName(uint8_t* p, const std::string& Name) {
  // The name must already be cut to UidNameLen, since its size is neither checked here nor limited
  // for the copy. Clearing the whole field first keeps leftover stack bytes out of the store.
  std::memset(p, 0, UidNameLen + 1);
  p[0] = static_cast<uint8_t>(Name.size());
  std::memcpy(p + 1, Name.data(), Name.size());
}

std::vector<uint8_t> Preamble(uint32_t LockWord) {
  std::vector<uint8_t> b(UidStoreHeaderSize, 0);
  // Low byte first whatever the machine's byte order: a lock word of 1 becomes 1, 0, 0, 0.
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(LockWord >> (8 * i));
  b[4] = static_cast<uint8_t>(kSignatureLen);
  std::memcpy(&b[5], kSignatureV3, kSignatureLen);
  return b;
}

bool SameFile(int fd, const std::string& path) {
  // Device and inode together identify a file. A path that no longer exists gives false, the same
  // as a path that now leads to another file.
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes bytes to a new file beside aPath and puts it in place in one step:
// renamed over the old file, or (Replace false) linked in only when none
// exists. Returns the descriptor of the new file when Keep is set (else -1).
int PutFile(const std::string& aPath, const std::vector<uint8_t>& Bytes, bool Replace, bool Keep) {
  std::string temp;
  // The leftovers of a killed save go first; the new temporary comes locked
  // and stays so until it is in place (and beyond, with Keep).
  int fd = CreateSaveTemp(aPath, temp, 0666);
  if (fd < 0) throw EFCreateError(Format("Cannot create file \"%s\". %s", aPath.c_str(), std::strerror(errno)));
  // Captures fd by reference, so setting it to -1 at the end hands the descriptor to the caller
  // instead of closing it.
  TScopeExit closeFd{[&] {
    if (fd >= 0) ::close(fd);
  }};
  try {
    // With Keep the lock is held before the file gets its final name, so another process that
    // opens it there finds it locked.
    if (Keep && ::flock(fd, LOCK_EX) != 0) throw EWriteError(SWriteError);
    size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from where it stopped. A signal
    // repeats the call; a result of 0 is an error, as it would otherwise loop for ever.
    while (done < Bytes.size()) {
      const ssize_t r = ::pwrite(fd, Bytes.data() + done, Bytes.size() - done, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw EWriteError(SWriteError);
      done += static_cast<size_t>(r);
    }
    // The contents reach the disk before the name points to them, so a crash does not leave a
    // half-written file under the final name.
    if (::fsync(fd) != 0) throw EWriteError(SWriteError);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  const int rc = Replace ? ::rename(temp.c_str(), aPath.c_str()) : ::link(temp.c_str(), aPath.c_str());
  // Saved at once, because the unlink below may change errno.
  const int err = errno;
  // After a link the temporary is a second name of the same file and has to go; after a successful
  // rename it no longer exists.
  if (!Replace || rc != 0) ::unlink(temp.c_str());
  // Without Replace an existing file is no error: another process made it first, and that one is
  // used.
  if (rc != 0 && !(!Replace && err == EEXIST))
    throw EFCreateError(Format("Cannot create file \"%s\". %s", aPath.c_str(), std::strerror(err)));
  return Keep ? std::exchange(fd, -1) : -1;
}

// Names that an ini key cannot hold as they are: they would corrupt or hide
// entries of the file.
bool TextNameValid(const std::string& Name) {
  // The name must come back as the same key: "a=b" would be read as key "a", and "[x" would look
  // like a section.
  if (Name.empty() || Name != Trim(Name)) return false;
  if (Name[0] == '[' || Name[0] == ';' || Name[0] == '#') return false;
  return Name.find_first_of("=\r\n") == std::string::npos;
}

}  // namespace KV_UNIT
}  // namespace

// ---- TUIDGen ------------------------------------------------------------------

TUIDGen::TUIDGen(TComponent* AOwner) : TUidGenBase(AOwner) { SEtFile("Uid.Gen"); }

TUIDGen::~TUIDGen() {
  // Under the lock, and before the descriptor closes, so the lock word is written while the OS
  // lock is still held.
  Quietly([&] {
    TLock guard(lock_);
    if (store_) UnMarkRead();
  });
  store_.reset();
}

void TUIDGen::SEtFile(const std::string& Value) {
  const std::string name = Trim(Value);
  if (name.empty()) throw KvException("Filename must be specified");
  // The extension is replaced, not added: "data/ids.txt" becomes "data/ids.GEN". A store already
  // open stays open; the name is used when a file is next opened or created.
  fileName_ = ChangeFileExt(name, ".GEN");
}

void TUIDGen::SetInMemory(bool Value) {
  TLock guard(lock_);
  if (inMemory_ == Value) return;
  // A memory image stays held after a single operation, so once one has run, the setting can be
  // changed back only after Close.
  if (store_) throw KvException("Can not change property on Active");
  Close();
  inMemory_ = Value;
}

// Can be true without Open in memory mode, where the image outlives the operation that made it.
bool TUIDGen::Active() const { return store_ != nullptr; }

bool TUIDGen::Open() {
  TLock guard(lock_);
  if (opened_) return true;  // already open and locked by this generator
  if (!LoadFile()) return false;
  opened_ = true;
  return true;
}

void TUIDGen::Close() {
  TLock guard(lock_);
  if (store_) {
    // The OS lock goes with the descriptor.
    Quietly([&] { UnMarkRead(); });
    // Only after the lock word is cleared: once the descriptor is closed another process may take
    // the OS lock, and a word of 1 would turn it away.
    store_.reset();
  }
  opened_ = false;
  index_.clear();
}

template <class Fn>
auto TUIDGen::Operate(Fn&& fn) {
  // Held for load, work and release together. CreateFile, markRead, Close and others called below
  // take lock_ again on the same thread, so it has to be re-entrant.
  TLock guard(lock_);
  const bool held = opened_ && store_;
  if (!held && !LoadFile()) throw KvException(KV_UNIT::kCannotLock);
  // Declared after the guard, so it runs before lock_ is freed, and also when fn throws. A store
  // held by Open is left alone.
  TScopeExit release{[&] {
    if (!held) ReleaseStore();
  }};
  return fn();
}

void TUIDGen::ReleaseStore() {
  // The image is the only place where the counters live, so just its lock word is cleared; closing
  // would lose them.
  if (inMemory_) {
    Quietly([&] { UnMarkRead(); });
    return;
  }
  Close();
}

void TUIDGen::DropStore() {
  // Writes nothing and leaves opened_ as it is, so a lock word set by this generator has to be
  // cleared first, as GiveUpStore does.
  store_.reset();
  index_.clear();
}

bool TUIDGen::LoadFile() {
  try {
    // Makes an empty store when there is none, so the first operation on a new name needs no
    // preparation.
    CreateFile(false);
    if (inMemory_) {
      // One process: the lock word alone, as between operations of several
      // generators on one image is not possible.
      bool taken = false;
      for (int32_t i = 0; i < lockRetryCount_; ++i) {
        if (!Reading()) {
          markRead();
          taken = true;
          break;
        }
        WaitTime(lockRetryInterval_, 1, nullptr);
      }
      if (!taken) {
        DropStore();
        return false;
      }
    } else {
      bool taken = false;
      // A busy, replaced or unsuitable file counts as a failed attempt like any other. A retry
      // count of 0 or less makes no attempt, and the load fails.
      for (int32_t i = 0; i < lockRetryCount_ && !taken; ++i) {
        // Opened anew for each attempt, because the name may lead to another file by then.
        const int fd = ::open(fileName_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          taken = TakeFileLock(fd);
        } else if (errno == ENOENT) {
          CreateFile(false);  // deleted meanwhile
        }
        if (!taken) WaitTime(lockRetryInterval_, 1, nullptr);
      }
      if (!taken) return false;
    }
    if (!ReadIndex()) {
      GiveUpStore();
      return false;
    }
    return true;
  } catch (const std::exception&) {
    GiveUpStore();
    return false;
  }
}

void TUIDGen::GiveUpStore() {
  // A store whose counters cannot be read keeps no lock word of ours.
  try {
    UnMarkRead();
  } catch (const std::exception&) {}
  // A file store can be loaded again by the next operation; a memory image is kept, as its
  // counters exist nowhere else.
  if (!inMemory_) DropStore();
}

bool TUIDGen::TakeFileLock(int fd) {
  auto stream = std::make_unique<KV_UNIT::FileStream>(fd);  // closes fd on every way out
  // Does not block; LoadFile does the waiting. The lock belongs to this opening of the file, so it
  // also keeps out another generator in the same process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;    // another process works on it
  // A file replaced or deleted while we waited is not the store.
  if (!KV_UNIT::SameFile(fd, fileName_)) return false;
  // A counter store only, and one no generator holds: nothing is written
  // into another kind of file.
  uint8_t head[UidStoreHeaderSize];
  if (stream->Read(head, sizeof head) != sizeof head || head[4] != KV_UNIT::kSignatureLen) return false;
  if (std::memcmp(head + 5, KV_UNIT::kSignatureV3, KV_UNIT::kSignatureLen) != 0 &&
      std::memcmp(head + 5, KV_UNIT::kSignatureV2, KV_UNIT::kSignatureLen) != 0)
    return false;
  // A lock word of 1 counts as held even though the OS lock was granted, so this attempt fails and
  // LoadFile tries again.
  if (head[0] == 1 && head[1] == 0 && head[2] == 0 && head[3] == 0) return false;
  // Handed over only after all checks. Until then store_ stays empty, so the clean-up of a failed
  // load has nothing to write its lock word into.
  store_ = std::move(stream);
  markRead();
  return true;
}

bool TUIDGen::ReadIndex() {
  uint8_t head[UidStoreHeaderSize];
  store_->SetPosition(0);
  if (store_->Read(head, sizeof head) != sizeof head || head[4] != KV_UNIT::kSignatureLen) return false;
  // Afterwards store_ holds the converted contents, so the size and records below are read in the
  // 41-byte layout.
  if (std::memcmp(head + 5, KV_UNIT::kSignatureV2, KV_UNIT::kSignatureLen) == 0) UpgradeTover3();
  else if (std::memcmp(head + 5, KV_UNIT::kSignatureV3, KV_UNIT::kSignatureLen) != 0) return false;
  index_.clear();
  const int64_t size = store_->Size();
  // Offsets are kept as int32_t, so a larger store cannot be indexed.
  if (size > INT32_MAX) return false;
  // A store of 111 bytes holds (111 - 29) / 41 = 2 counters, with their values at offsets 62 and
  // 103.
  const int64_t count = (size - UidStoreHeaderSize) / UidEntrySize;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t name[UidNameLen + 1];
    const int64_t at = UidStoreHeaderSize + i * UidEntrySize;
    store_->SetPosition(at);
    store_->ReadBuffer(name, sizeof name);
    // A longer length would read past the name buffer; the store is refused as damaged.
    if (name[0] > UidNameLen) return false;
    index_.emplace_back(std::string(reinterpret_cast<const char*>(name + 1), name[0]),
                        static_cast<int32_t>(at + UidNameLen + 1));
  }
  return true;
}

void TUIDGen::UpgradeTover3() {
  TUIDGen scratch(nullptr);
  // In memory the scratch generator keeps its image from one Reset to the next, so the converted
  // records gather there.
  scratch.SetInMemory(true);
  const int64_t size = store_->Size();
  const int64_t count = size > UidStoreHeaderSize ? (size - UidStoreHeaderSize) / KV_UNIT::kEntrySizeV2 : 0;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t entry[KV_UNIT::kEntrySizeV2];
    store_->SetPosition(UidStoreHeaderSize + i * KV_UNIT::kEntrySizeV2);
    store_->ReadBuffer(entry, sizeof entry);
    if (entry[0] > UidNameLen) throw EReadError(SReadError);
    uint32_t value = 0;
    // Unsigned and low byte first, so values above INT32_MAX stay positive in the 64-bit counter.
    for (int b = 0; b < 4; ++b) value |= static_cast<uint32_t>(entry[UidNameLen + 1 + b]) << (8 * b);
    // Names that differ only in case meet in one counter, and the later record's value wins.
    scratch.Reset(std::string(reinterpret_cast<const char*>(entry + 1), entry[0]), value);
  }
  // The new image, held by us (lock word 1), replaces the file in one step.
  std::vector<uint8_t> image(static_cast<size_t>(scratch.GetStream()->Size()));
  scratch.GetStream()->SetPosition(0);
  scratch.GetStream()->ReadBuffer(image.data(), static_cast<int64_t>(image.size()));
  // The scratch generator cleared its lock word after its last operation, while this store is
  // still being worked on.
  image[0] = 1, image[1] = image[2] = image[3] = 0;
  if (inMemory_) {
    store_->SetSize(0);
    store_->SetPosition(0);
    store_->WriteBuffer(image.data(), static_cast<int64_t>(image.size()));
  } else {
    // Replaces the file and keeps the new one locked. A process that had opened the old file finds
    // in SameFile that it is no longer the store.
    const int fd = KV_UNIT::PutFile(fileName_, image, true, true);
    store_ = std::make_unique<KV_UNIT::FileStream>(fd);  // the old file's descriptor and OS lock go
  }
  store_->SetPosition(UidStoreHeaderSize);
}

void TUIDGen::CreateFile(bool Overwrite) {
  TLock guard(lock_);
  if (inMemory_) {
    if (Overwrite) DropStore();
    if (!store_) CreateUidFile(fileName_);
    return;
  }
  struct stat st {};
  // An existing file is left as it is, whatever it contains; TakeFileLock checks the signature.
  if (!Overwrite && ::stat(fileName_.c_str(), &st) == 0) return;
  // A missing store is linked in, so that one made meanwhile by another
  // process (and perhaps already written to) is never replaced.
  KV_UNIT::PutFile(fileName_, KV_UNIT::Preamble(0), Overwrite, false);
}

void TUIDGen::CreateUidFile(const std::string& aFileName) {
  TLock guard(lock_);
  const std::vector<uint8_t> bytes = KV_UNIT::Preamble(0);
  if (inMemory_) {
    // An existing image is kept with its counters; CreateFile drops it first when asked to
    // overwrite.
    if (dynamic_cast<TMemoryStream*>(store_.get())) return;
    DropStore();
    auto image = std::make_unique<TMemoryStream>();
    image->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    store_ = std::move(image);
    return;
  }
  KV_UNIT::PutFile(aFileName, bytes, true, false);
}

int32_t TUIDGen::Find(const std::string& Name) const {
  // A linear search in store order; if two records match, the first is used.
  for (size_t i = 0; i < index_.size(); ++i)
    if (SameText(index_[i].first, Name)) return static_cast<int32_t>(i);
  return -1;
}

int64_t TUIDGen::ValueAt(int32_t Offset) {
  store_->SetPosition(Offset);
  return store_->ReadInt64();
}

void TUIDGen::WriteValue(int32_t Offset, int64_t Value) {
  store_->SetPosition(Offset);
  store_->WriteInt64(Value);
}

void TUIDGen::Append(const std::string& Name, int64_t Value) {
  const int64_t at = store_->Size();
  // Checked before anything is written, so that the offsets of the record fit int32_t.
  if (at + UidEntrySize > INT32_MAX) throw EWriteError(SWriteError);
  uint8_t name[UidNameLen + 1];
  KV_UNIT::PutName(name, Name);
  store_->SetPosition(at);
  store_->WriteBuffer(name, sizeof name);
  store_->WriteInt64(Value);
  // The value follows the 33-byte name field: the first counter of an empty store starts at 29 and
  // has its value at 62.
  index_.emplace_back(Name, static_cast<int32_t>(at + UidNameLen + 1));
}

void TUIDGen::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= static_cast<int32_t>(index_.size())) throw EListError(Format(SListIndexError, Index));
}

int32_t TUIDGen::Count() {
  // Even a plain query loads a closed store, which takes the lock and writes the lock word twice.
  // Callers that make many calls can hold the store with Open.
  return Operate([&] { return static_cast<int32_t>(index_.size()); });
}

std::string TUIDGen::GetNames(int32_t Index) {
  return Operate([&] {
    // Checked after the load, against the counters as they are now. Without Open, other processes
    // may add counters between two calls.
    CheckIndex(Index);
    return index_[static_cast<size_t>(Index)].first;
  });
}

int64_t TUIDGen::ReadUID(const std::string& Name, int32_t Inc, bool ReadOnly) {
  const std::string name = KV_UNIT::Cut(Name);
  return Operate([&] {
    int64_t result;
    const int32_t i = Find(name);
    if (i < 0) {
      if (ReadOnly) return int64_t{0};
      Append(name, 1);
      result = 1;
    } else {
      const int32_t at = index_[static_cast<size_t>(i)].second;
      result = ValueAt(at);
      if (!ReadOnly) {
        // Inc is widened with its sign and added unsigned, so 7 with Inc -2 gives 5, and an
        // overflow wraps round instead of being undefined.
        result = static_cast<int64_t>(static_cast<uint64_t>(result) + static_cast<uint64_t>(int64_t{Inc}));
        WriteValue(at, result);
      }
    }
    // On disk before the number is given out, so a crash afterwards does not lead to the same
    // number again.
    if (!ReadOnly) Flush();
    return result;
  });
}

int64_t TUIDGen::ReadCurValues(const std::string& Name) {
  const std::string name = KV_UNIT::Cut(Name);
  return Operate([&] {
    const int32_t i = Find(name);
    return i < 0 ? int64_t{0} : ValueAt(index_[static_cast<size_t>(i)].second);
  });
}

int64_t TUIDGen::ReadCurIndex(int32_t Index) {
  return Operate([&] {
    CheckIndex(Index);
    return ValueAt(index_[static_cast<size_t>(Index)].second);
  });
}

void TUIDGen::Reset(const std::string& Name, int64_t Value) {
  const std::string name = KV_UNIT::Cut(Name);
  Operate([&] {
    const int32_t i = Find(name);
    if (i < 0) Append(name, Value);
    else WriteValue(index_[static_cast<size_t>(i)].second, Value);
    Flush();
    return 0;
  });
}

void TUIDGen::Flush() {
  TLock guard(lock_);
  if (inMemory_ || !store_) return;
  // In file mode the held store is a FileStream, which makes the cast valid; SetInMemory refuses
  // to switch modes while a store is held.
  if (::fsync(static_cast<THandleStream*>(store_.get())->Handle()) != 0) throw EWriteError(SWriteError);
}

void TUIDGen::markRead() {
  TLock guard(lock_);
  if (!store_) return;
  store_->SetPosition(0);
  store_->WriteUInt32(1);
  Flush();
}

void TUIDGen::UnMarkRead() {
  TLock guard(lock_);
  if (!store_) return;
  store_->SetPosition(0);
  store_->WriteUInt32(0);
  Flush();
}

bool TUIDGen::Reading() {
  TLock guard(lock_);
  if (!store_ || store_->Size() < 4) return false;
  store_->SetPosition(0);
  // Only exactly 1 counts as held. The call moves the stream position, so the other methods set
  // theirs before reading or writing.
  return store_->ReadUInt32() == 1;
}

void TUIDGen::ExportToText(const std::string& aFileName) {
  std::string text = "[UIDGEN]\r\n";
  Operate([&] {
    // A counter at 7 is written as 8: ReadUID returns the value after adding, but
    // TUidGenText::ReadValue returns the stored value before adding.
    for (size_t i = 0; i < index_.size(); ++i)
      text += index_[i].first + "=" +
              std::to_string(static_cast<int64_t>(static_cast<uint64_t>(ValueAt(index_[i].second)) + 1)) + "\r\n";
    return 0;
  });
  KV_UNIT::PutFile(aFileName, std::vector<uint8_t>(text.begin(), text.end()), true, false);
}

void TUIDGen::ExportToDataset(TDataSet* Dataset, const std::string& NameField, const std::string& ValueField) {
  std::vector<std::pair<std::string, int64_t>> rows;
  // The rows are copied first, so the store is not locked by this operation while the dataset
  // posts its records.
  Operate([&] {
    for (const auto& [name, at] : index_) rows.emplace_back(name, ValueAt(at));
    return 0;
  });
  Dataset->DisableControls();
  // Controls come back on even when a field is missing or a Post throws.
  TScopeExit enable{[&] { Dataset->EnableControls(); }};
  for (const auto& [name, value] : rows) {
    Dataset->Append();
    Dataset->FieldByName(NameField)->SetAsString(name);
    Dataset->FieldByName(ValueField)->SetAsString(std::to_string(value));
    Dataset->Post();
  }
}

// ---- TUidGenText --------------------------------------------------------------

TUidGenText::TUidGenText(TComponent* AOwner) : TUidGenBase(AOwner) {}

TUidGenText::~TUidGenText() { Close(); }

void TUidGenText::Open() {
  TLock guard(lock_);
  // Drops the earlier ini object first, so a failed opening leaves the generator closed rather
  // than on the former file.
  Close();
  try {
    ini_ = std::make_unique<TIniFile>(fileName_);
  } catch (const std::exception&) { ini_.reset(); }
}

void TUidGenText::Close() {
  TLock guard(lock_);
  ini_.reset();
}

bool TUidGenText::GetActive() const { return ini_ != nullptr; }

std::string TUidGenText::GetNames(int32_t) { return std::string(); }

template <class Fn>
int64_t TUidGenText::Locked(const std::string& Name, Fn&& fn) {
  TLock guard(lock_);
  if (!ini_) throw KvException(KV_UNIT::kCannotLock);
  // Refused before the lock file is touched, so a bad name leaves nothing on disk.
  if (!KV_UNIT::TextNameValid(Name)) throw KvException(Format("Invalid uid name \"%s\"", Name.c_str()));
  // Between processes: a lock file beside the ini file, which is itself
  // replaced on every write.
  const std::string lockName = ini_->FileName() + ".lock";
  // Created when missing and left in place afterwards, so that all processes lock the same file.
  const int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw KvException(KV_UNIT::kCannotLock);
  TScopeExit closeFd{[fd] { ::close(fd); }};
  int rc;
  // Waits without a limit, unlike the counted attempts of TUIDGen; only an interruption by a
  // signal repeats the call. Closing the descriptor releases the lock.
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) throw KvException(KV_UNIT::kCannotLock);
  return fn(*ini_);
}

int64_t TUidGenText::ReadCurValues(const std::string& Name) {
  return Locked(Name, [&](TIniFile& ini) { return StrToInt64Def(ini.ReadString("UIDGEN", Name, "0"), 0); });
}

int64_t TUidGenText::ReadValue(const std::string& Name, int32_t) {
  return Locked(Name, [&](TIniFile& ini) {
    const int64_t v = StrToInt64Def(ini.ReadString("UIDGEN", Name, "0"), 0);
    // Read and write happen under one lock, so two processes do not get the same number. A missing
    // key returns 0 and stores 1.
    ini.WriteString("UIDGEN", Name, std::to_string(static_cast<int64_t>(static_cast<uint64_t>(v) + 1)));
    return v;
  });
}

int64_t TUidGenText::GetCurValue(const std::string&) { throw EAbstractError("Abstract Error"); }

void TUidGenText::Reset(const std::string&, int64_t) { throw EAbstractError("Abstract Error"); }

namespace {
namespace KV_UNIT {
// The initializer runs during static initialization and registers the classes; the flag only gives
// it something to initialize.
[[maybe_unused]] const bool registered = [] {
  RegisterClass<TUidGenBase>("TUidGenBase", "TKVBase");
  // The default "Uid.GEN" is what the constructor's "Uid.Gen" becomes in SEtFile; the other
  // defaults match the field initializers and have to change together with them.
  RegisterClass<TUIDGen>("TUIDGen", "TUidGenBase")
      .String("FileName", &TUIDGen::FileName, &TUIDGen::SEtFile, "Uid.GEN")
      .Int("LockRetryCount", &TUIDGen::LockRetryCount, &TUIDGen::SetLockRetryCount, 5)
      .Int("LockRetryInterval", &TUIDGen::LockRetryInterval, &TUIDGen::SetLockRetryInterval, 100)
      .Bool("InMemory", &TUIDGen::InMemory, &TUIDGen::SetInMemory, false);
  RegisterClass<TUidGenText>("TUidGenText", "TUidGenBase")
      .String("FileName", &TUidGenText::FileName, &TUidGenText::SetFileName, "UidGen.ini");
  return true;
}();
}  // namespace KV_UNIT
}  // namespace

}  // namespace kv
