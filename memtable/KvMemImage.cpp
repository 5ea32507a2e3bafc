// The saved-table image: writer and readers of TKvMemCursor, and the file
// replacement that saving goes through. Layout: KvMemImage.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "memtable/KvMemCursor.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SaveFiles.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/Streams.h"

namespace kv {

// Slots hold host-order values and the image stores them as they are.
static_assert(std::endian::native == std::endian::little, "the image stores slots in little-endian order");

namespace {

// The five fixed parts make 17 bytes, so a plain image with a 20-character layout, notes of 2
// characters and no records takes 17 + 20 + 3 + 2 = 42.
constexpr int64_t HeaderSize = 4 + 1 + 4 + 4 + 4;  // without the protection block and the layout

// 1 of 8 gives 12.5 and so 12, while 3 of 8 gives 37.5 and so 38. The total must not be zero; both
// callers are inside a loop that has at least one record.
int RoundPercent(int64_t done, int64_t total) {
  // The platform's rounding: halves go to the even neighbour.
  return static_cast<int>(std::nearbyint(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

// Copies the few bytes of one value: the values of a record are short, and
// a general copy costs more to start than to run on them.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  // Two fixed-size loads cover the whole range by overlapping: for n = 11 they take bytes 0-7 and
  // 3-10. Both are loaded before either is stored.
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    // Also takes n = 0, where neither pointer is touched.
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else if (n <= 128) {
    // 16 bytes at a time, the last 16 overlapping what came before.
    auto copy16 = [](uint8_t* d, const uint8_t* s) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + 8, &b, 8);
    };
    // The strict comparison leaves the last 16 bytes to the call below. For n = 40 the loop copies
    // from 0 and 16, and the tail copies from 24.
    for (size_t i = 0; i + 16 < n; i += 16) copy16(dst + i, src + i);
    copy16(dst + n - 16, src + n - 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Input over bytes in memory.
class MemIn {
public:
  MemIn(const uint8_t* data, size_t size) : p_(data), size_(size) {}
  size_t Left() const { return size_ - pos_; }
  size_t Pos() const { return pos_; }
  // A refused read takes nothing, so pos_ never passes size_ here and Left cannot wrap around.
  bool Read(void* dst, size_t n) {
    if (n > Left()) return false;
    CopyBytes(static_cast<uint8_t*>(dst), p_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool PeekByte(uint8_t& b) const {
    if (Left() < 1) return false;
    b = p_[pos_];
    return true;
  }
  void Skip(size_t n) { pos_ += n; }

private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

// Input read straight from a stream that does not keep its bytes in memory.
class StreamIn {
public:
  explicit StreamIn(TStream& s) : s_(s) {}
  size_t Left() const { return static_cast<size_t>(s_.Remaining()); }
  bool Read(void* dst, size_t n) {
    if (n > Left()) return false;
    s_.ReadBuffer(dst, static_cast<int64_t>(n));
    return true;
  }
  // Reads the byte and steps back, so the stream position is unchanged afterwards.
  bool PeekByte(uint8_t& b) const {
    if (Left() < 1) return false;
    s_.ReadBuffer(&b, 1);
    s_.Seek(-1, soCurrent);
    return true;
  }
  void Skip(size_t n) { s_.Seek(static_cast<int64_t>(n), soCurrent); }

private:
  TStream& s_;
};

// Input read from a stream in large pieces through a buffer of its own, for
// a stream that does not keep its bytes in memory (a file); Finish puts the
// stream back at the first byte not taken.
class BufferedIn {
public:
  explicit BufferedIn(TStream& s) : s_(s), streamLeft_(static_cast<size_t>(s.Remaining())) {}
  // The bytes in buf_ from pos_ to end_ are fetched but not taken; streamLeft_ counts those still
  // in the stream. Each fetch has to lower streamLeft_, or this sum is wrong.
  size_t Left() const { return (end_ - pos_) + streamLeft_; }
  bool Read(void* dst, size_t n) {
    if (n > Left()) return false;
    auto* d = static_cast<uint8_t*>(dst);
    const size_t have = end_ - pos_;
    if (n <= have) {
      CopyBytes(d, buf_.data() + pos_, n);
      pos_ += n;
      return true;
    }
    // The request goes beyond the buffer: its remainder is used up first. With 3 bytes buffered
    // and 8 wanted, 3 come from here and 5 from the stream.
    if (have > 0) std::memcpy(d, buf_.data() + pos_, have);
    pos_ = end_;
    d += have;
    n -= have;
    // A large remainder goes straight to its destination instead of through the buffer, which is
    // already marked as used up.
    if (n >= PieceSize) {
      s_.ReadBuffer(d, static_cast<int64_t>(n));
      streamLeft_ -= n;
      return true;
    }
    // One refill is enough: n is below PieceSize, and the check against Left showed that the
    // stream still holds that many bytes.
    Refill();
    CopyBytes(d, buf_.data(), n);
    pos_ = n;
    return true;
  }
  bool PeekByte(uint8_t& b) {
    if (Left() < 1) return false;
    // Refilling moves the stream on but takes nothing for the caller, so Left stays the same.
    if (pos_ == end_) Refill();
    b = buf_[pos_];
    return true;
  }
  void Skip(size_t n) {
    // Going through Read byte by byte lets a skip cross the end of the buffer.
    for (uint8_t b = 0; n > 0; --n) Read(&b, 1);
  }
  // Refill usually reads ahead. With end_ at 4096 and pos_ at 4000, the stream goes back 96 bytes.
  void Finish() { s_.Seek(-static_cast<int64_t>(end_ - pos_), soCurrent); }

private:
  static constexpr size_t PieceSize = size_t{1} << 20;
  void Refill() {
    buf_.resize(PieceSize);
    const size_t n = std::min(PieceSize, streamLeft_);
    s_.ReadBuffer(buf_.data(), static_cast<int64_t>(n));
    streamLeft_ -= n;
    pos_ = 0;
    end_ = n;
  }
  TStream& s_;
  size_t streamLeft_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The bytes are taken as they lie, which the little-endian assertion above allows. On failure v
// keeps its value.
template <class In>
bool ReadInt32(In& in, int32_t& v) {
  return in.Read(&v, sizeof v);
}

// The bytes of a stream from its position to its end: in place when the
// stream keeps them in memory, else copied (the position then moves to the end).
struct RestOfStream {
  // Points either into the stream's memory or into copy below, so it is valid only as long as its
  // source.
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t> copy;
};

void TakeRest(TStream& s, RestOfStream& r) {
  const int64_t pos = s.Position();
  // The size is taken before ReadBuffer moves the position. In the in-place case the position
  // stays where it was, and the caller sets it afterwards.
  r.size = static_cast<size_t>(s.Remaining());
  if (const uint8_t* view = s.MemoryView()) {
    r.data = view + pos;
    return;
  }
  r.copy.resize(r.size);
  s.ReadBuffer(r.copy.data(), static_cast<int64_t>(r.size));
  r.data = r.copy.data();
}

// Output into a block sized beforehand.
class Out {
public:
  explicit Out(uint8_t* p) : p_(p) {}
  // There is no bounds check: the block must have been sized for all that is put into it. The test
  // for zero keeps a null source of an empty value away from memcpy.
  void Put(const void* src, size_t n) {
    if (n > 0) std::memcpy(p_ + pos_, src, n);
    pos_ += n;
  }
  void PutByte(uint8_t b) { p_[pos_++] = b; }
  void Skip(size_t n) { pos_ += n; }
  void PutInt32(int32_t v) { Put(&v, sizeof v); }
  void PutInt16(int16_t v) { Put(&v, sizeof v); }
  size_t Pos() const { return pos_; }
  uint8_t* At(size_t pos) { return p_ + pos; }

private:
  uint8_t* p_;
  size_t pos_ = 0;
};

// SaveToStream uses this test both when sizing and when writing, so that both passes pick the same
// records.
bool LiveRecord(const TKvMemRecord& r) { return r.Status != vusDeleted && r.Status != vusAbsent && r.Data != nullptr; }

}  // namespace

// --- writing ------------------------------------------------------------------------

std::string TKvMemCursor::ImageLayout() const {
  // A layout text still held is reused as it is; otherwise it is rebuilt from the field
  // descriptions.
  if (!layout_.empty()) return layout_;
  std::string text;
  for (const auto& f : fieldInfos_) text += LayoutEntry(f->Name, f->FieldType, f->Length, f->TableName);
  return text + RecordSeparator;
}

// Works in two passes over the records: the first adds up the exact size and checks the limits,
// the second fills a block of that size. Both must agree on every byte, because the block is
// written without bounds checks. Returns the image length, and leaves the stream just behind the
// image.
int32_t TKvMemCursor::SaveToStream(TStream& Stream, const TComponent* Owner) {
  const size_t fieldCount = fieldInfos_.size();
  if (fieldCount < 1) DatabaseError(SImageNoFields, Owner);
  const std::string layout = ImageLayout();
  const bool prot = !password_.empty();

  // Size everything first and refuse what the loader would not read back,
  // so that a refused save leaves the stream untouched.
  int64_t total =
      HeaderSize + (prot ? static_cast<int64_t>(ProtectionBlockSize) : 0) + static_cast<int64_t>(layout.size());
  if (!notes_.empty()) {
    if (notes_.size() > static_cast<size_t>(MaxImageNotesLength))
      DatabaseError(Format(SImageNotesTooLong, static_cast<long long>(notes_.size()), MaxImageNotesLength), Owner);
    // The asterisk and the 16-bit length make the 3 bytes.
    total += 3 + static_cast<int64_t>(notes_.size());
  }
  int64_t recordCount = 0;
  for (const auto& p : records_) {
    const TKvMemRecord& r = *p;
    if (!LiveRecord(r)) continue;
    ++recordCount;
    // The record's map: one byte for each field, also for empty ones.
    total += static_cast<int64_t>(fieldCount);
    for (const auto& f : fieldInfos_) {
      const uint8_t* slot = r.Data + f->Offset;
      if (f->FieldType == vftString) {
        const size_t n = SlotLongStr(slot).size();
        if (n > static_cast<size_t>(MaxImageTextLength))
          DatabaseError(Format(SImageTextTooLong, f->Name.c_str(), static_cast<long long>(n), MaxImageTextLength),
                        Owner);
      } else if (IsBlobType(f->FieldType)) {
        const size_t n = SlotBlobBytes(slot).size();
        if (n > static_cast<size_t>(MaxImageBlobLength))
          DatabaseError(Format(SImageBlobTooLong, f->Name.c_str(), static_cast<long long>(n), MaxImageBlobLength),
                        Owner);
      }
      // Follows the length checks, so a value too long for the loader raises an error before it is
      // counted.
      total += StoredValueSize(slot, *f);
    }
    // The result is already a refusal, so the remaining records need not be sized.
    if (total > std::numeric_limits<int32_t>::max()) break;
  }
  if (total > std::numeric_limits<int32_t>::max())
    DatabaseError(Format(SImageTooLarge, static_cast<long long>(total)), Owner);

  // The image goes straight into the stream's memory when it offers it.
  const int64_t start = Stream.Position();
  std::vector<uint8_t> own;
  // A null result means the stream offers no memory; the image is then built in a block of its own
  // and written at the end.
  uint8_t* block = Stream.ReserveWrite(total);
  if (block == nullptr) {
    own.resize(static_cast<size_t>(total));
    block = own.data();
  }
  Out out(block);
  out.PutInt32(static_cast<int32_t>(total));
  out.PutByte(prot ? 'P' : 'S');

  std::array<char, GuidTextSize> guid{};
  // Key material is wiped when the scope ends, also when a callback raises.
  TScopeExit wipeGuid{[&guid] { WipeBytes(guid.data(), guid.size()); }};
  if (prot) {
    std::string text = GuidText(OnNewGuid ? OnNewGuid() : NewRandomGuid());
    std::memcpy(guid.data(), text.data(), GuidTextSize);
    WipeString(text);
    // The member keeps the block in clear form; only the copy made from it is enciphered with the
    // password and stored.
    protectionBlock_ = MakeProtectionBlock(std::string_view(guid.data(), guid.size()));
    TProtectionBlock stored = protectionBlock_;
    TSapphire cipher;
    cipher.SetKey(password_);
    cipher.EncryptBuf(stored.data(), GuidTextSize);
    out.Put(stored.data(), stored.size());
  }
  // CalcStreamSize reads this flag to decide whether to count the protection block.
  protected_ = prot;

  out.PutInt32(static_cast<int32_t>(recordCount));
  out.PutInt32(static_cast<int32_t>(fieldCount));
  out.PutInt32(static_cast<int32_t>(layout.size()));
  out.Put(layout.data(), layout.size());
  // Everything from here to the end is enciphered in a protected image; the counts and the layout
  // stay readable.
  const size_t layoutEnd = out.Pos();

  if (!notes_.empty()) {
    out.PutByte('*');
    out.PutInt16(static_cast<int16_t>(notes_.size()));
    out.Put(notes_.data(), notes_.size());
  }

  const size_t listCount = records_.size();
  int lastPercent = -1;
  for (size_t i = 0; i < listCount; ++i) {
    const TKvMemRecord& r = *records_[i];
    if (!LiveRecord(r)) continue;
    // The map precedes the values, but each of its bytes is found only on reaching the field. Its
    // place is skipped here and filled in one byte at a time.
    const size_t mapPos = out.Pos();
    out.Skip(fieldCount);
    for (size_t k = 0; k < fieldCount; ++k) {
      const TKvMemField& f = *fieldInfos_[k];
      const uint8_t* slot = r.Data + f.Offset;
      const uint8_t m = StoredMapByte(slot, f);
      *out.At(mapPos + k) = m;
      // An empty value is told by its zero map byte alone and adds nothing after the map.
      if (m == 0) continue;
      if (f.FieldType == vftString) {
        const std::string_view text = SlotLongStr(slot);
        // The map byte cannot hold the length of a long text, so the length goes in front of the
        // characters: "Oslo" takes 4 + 4 bytes after the map.
        out.PutInt32(static_cast<int32_t>(text.size()));
        out.Put(text.data(), text.size());
      } else if (IsBlobType(f.FieldType)) {
        const std::string_view bytes = SlotBlobBytes(slot);
        out.PutInt32(static_cast<int32_t>(bytes.size()));
        out.Put(bytes.data(), bytes.size());
      } else {
        out.Put(slot, m);  // fixed kinds: the slot; short texts: their characters
      }
    }
    if (OnCallback) {
      // Progress follows the position in the list, counting skipped records too, and is reported
      // only when the whole percentage changes.
      const int percent = RoundPercent(static_cast<int64_t>(i) + 1, static_cast<int64_t>(listCount));
      if (percent != lastPercent) {
        lastPercent = percent;
        OnCallback(percent);
      }
    }
  }

  // The body is enciphered last and in one run, as LoadFromStream deciphers it in one run. The key
  // is the clear GUID text, not the password.
  if (prot) {
    TSapphire cipher;
    cipher.SetKey(std::string_view(guid.data(), guid.size()));
    cipher.EncryptBuf(block + layoutEnd, static_cast<size_t>(total) - layoutEnd);
  }
  // The block is non-empty exactly when the stream offered no memory, since total is at least the
  // header size.
  if (!own.empty()) { Stream.WriteBuffer(own.data(), total); }
  Stream.SetPosition(start + total);
  return static_cast<int32_t>(total);
}

// Adds up the sizes kept with the records instead of examining their values. SaveToFile uses the
// result only as a starting capacity; SaveToStream works out the exact length itself.
int64_t TKvMemCursor::CalcStreamSize() const {
  int64_t size = HeaderSize + (protected_ ? static_cast<int64_t>(ProtectionBlockSize) : 0) +
                 static_cast<int64_t>(ImageLayout().size());
  if (!notes_.empty()) size += 3 + static_cast<int64_t>(notes_.size());
  for (const auto& r : records_) size += r->StoredSize;
  return size;
}

void TKvMemCursor::SaveToFile(const std::string& FileName, TKvMemSaveOptions Options, std::string_view SortFieldNames,
                              bool CaseInsensitive, const TComponent* Owner,
                              const std::function<void(const std::string& TempName)>& BeforeRename) {
  // Records are written in list order, so sorting has to come before the image is built.
  if (Options.Contains(savSortOnIndex)) Sort(SortFieldNames, CaseInsensitive);
  // The whole image first: a refused save touches neither file nor backup.
  TMemoryStream image;
  image.SetCapacity(CalcStreamSize());
  SaveToStream(image, Owner);
  // The backup is complete before the table file is replaced; if making it raises, the table file
  // still has its old content. A first save has nothing to back up.
  if (Options.Contains(savAutoBackup) && FileExists(FileName)) {
    TMemoryStream old;
    old.LoadFromFile(FileName);
    ReplaceFileContent(ImageBackupName(FileName), old.Memory(), static_cast<size_t>(old.Size()));
  }
  ReplaceFileContent(FileName, image.Memory(), static_cast<size_t>(image.Size()), BeforeRename);
}

// --- reading ------------------------------------------------------------------------

bool TKvMemCursor::LoadStruFromStream(TStream& Stream, std::string& Error, int32_t& RecordCount) {
  Error.clear();
  RecordCount = 0;
  // An unbuffered reader takes exactly the header's bytes; LoadFromStream relies on the position
  // left here as the start of the body.
  StreamIn in(Stream);
  auto corrupt = [&] {
    Error = _V_BUFSTRU;
    return false;
  };
  int32_t total = 0;
  uint8_t kind = 0;
  if (!ReadInt32(in, total) || !in.Read(&kind, 1)) return corrupt();
  // The data is a message instead of a table: all that follows becomes the error text, and the
  // cursor's layout is not touched.
  if (kind == 'E') {
    Error.resize(in.Left());
    in.Read(Error.data(), Error.size());
    return false;
  }
  protected_ = kind == 'P';
  if (protected_) {
    if (!in.Read(protectionBlock_.data(), protectionBlock_.size())) return corrupt();
    // The attempt works on a copy, so password_ changes only when the block was opened.
    std::string password = password_;
    TScopeExit wipePassword{[&password] { WipeBytes(password.data(), password.size()); }};
    // Either way protectionBlock_ receives the deciphered block, whose GUID text LoadFromStream
    // needs as the key for the body.
    const bool opened = OnCheckPassword ? OnCheckPassword(protectionBlock_, password)
                                        : TryPassword(protectionBlock_, password, protectionBlock_);
    if (opened) password_ = password;
    if (!opened) {
      Error = _V_INVALIDPASSW;
      return false;
    }
  }
  int32_t r = 0, f = 0, l = 0;
  if (!ReadInt32(in, r) || !ReadInt32(in, f) || !ReadInt32(in, l)) return corrupt();
  // Every count is checked against the data before anything is sized by it;
  // each record takes at least its F map bytes.
  if (r < 0 || f < 1 || l < 0 || static_cast<size_t>(l) > in.Left()) return corrupt();
  std::string layout(static_cast<size_t>(l), '\0');
  in.Read(layout.data(), layout.size());
  layout_ = std::move(layout);
  fieldCount_ = f;
  RecordCount = r;
  return InitFieldDefs(Error);
}

// Reads the structure only, no records. The layout text is dropped on success as well, so that
// ImageLayout builds it anew from the field descriptions.
bool TKvMemCursor::LoadFieldInfo(TStream& Stream, std::string& Error) {
  int32_t count = 0;
  const bool ok = LoadStruFromStream(Stream, Error, count);
  if (!ok) Clear(true);
  layout_.clear();
  return ok;
}

// Flattens what ReadRecord needs of each field into one compact list. The entries point into
// fieldInfos_, so the plan must be rebuilt when the fields change and before records are read.
void TKvMemCursor::PlanLoad() {
  loadPlan_.clear();
  loadPlan_.reserve(fieldInfos_.size());
  for (const auto& f : fieldInfos_) {
    const LoadKind kind = f->FieldType == vftString  ? LoadKind::Text
                          : IsBlobType(f->FieldType) ? LoadKind::Blob
                                                     : LoadKind::Fixed;
    // The largest map byte a field may have: a short text of length 10 accepts 0 to 10, other
    // fixed kinds up to their slot size, and texts and blobs only zero or this value.
    const uint16_t limit = kind != LoadKind::Fixed       ? uint16_t{SIZEINT}
                           : f->FieldType == vftSmallStr ? f->Length
                                                         : f->Size;
    loadPlan_.push_back({f.get(), f->Offset, limit, kind});
  }
}

// Reads one map and its values into a new record and appends it to records_. Each false return
// sets Error. True with records_ unchanged means that the load filter turned the record down.
template <class In>
bool TKvMemCursor::ReadRecord(In& Input, std::string& Error, bool Paged) {
  Error.clear();
  auto cut = [&] {
    Error = _V_ENDBUF;
    return false;
  };
  const size_t fieldCount = loadPlan_.size();
  const int recordNo = GetRecordCount() + 1;
  // The map buffer is a member, so its memory is reused from record to record.
  mapScratch_.resize(fieldCount);
  if (!Input.Read(mapScratch_.data(), fieldCount)) return cut();

  RecordPtr rec(Paged ? recordPages_.NewRecord() : new TKvMemRecord());
  rec->Cursor = this;
  rec->Status = vusUnmodified;
  rec->Data =
      Paged ? reinterpret_cast<uint8_t*>(pages_.Alloc(static_cast<size_t>(std::max(recordSize_, 0)))) : AllocBuf();
  // Frees the record's buffer and the blocks already read when it fails.
  TScopeExit guard([&] {
    // Declared after rec, the guard runs before rec is destroyed. Once rec has been moved into
    // records_ it is empty, and nothing is freed.
    if (rec) ClearData(rec->Data);
  });

  int64_t stored = static_cast<int64_t>(fieldCount);
  for (size_t k = 0; k < fieldCount; ++k) {
    const LoadSlot& f = loadPlan_[k];
    const uint8_t m = mapScratch_[k];
    const bool pointer = f.Kind != LoadKind::Fixed;
    // Checked before any byte goes into the slot: a map byte of 12 for a short text of length 10
    // would write into what follows the slot.
    if (pointer ? (m != 0 && m != SIZEINT) : m > f.Limit) {
      Error = Format(_V_FLDLEN, f.Field->Name.c_str(), m, recordNo);
      return false;
    }
    if (m == 0) continue;
    stored += m;
    uint8_t* slot = rec->Data + f.Offset;
    if (!pointer) {
      if (!Input.Read(slot, m)) return cut();
      continue;
    }
    int32_t n = 0;
    if (!ReadInt32(Input, n)) return cut();
    const bool text = f.Kind == LoadKind::Text;
    if (n < 0 || n > (text ? MaxImageTextLength : MaxImageBlobLength)) {
      Error = Format(text ? _V_STRLEN : _V_BLOBLEN, f.Field->Name.c_str(), n, recordNo);
      return false;
    }
    // Comes before the allocation, so that a length without data behind it cannot request a block
    // of up to 1 GiB.
    if (static_cast<size_t>(n) > Input.Left()) return cut();
    if (n > 0) {
      // One zero byte beyond the value closes a text, and a memo read as text.
      const size_t size = static_cast<size_t>(n) + 1;
      char* block = Paged ? pages_.Alloc(size) : AllocSlotBlock(size);
      // The block is attached before it is filled, so the guard also frees it if the read raises.
      SetSlotBlock(slot, block);
      Input.Read(block, static_cast<size_t>(n));
    }
    // Blobs get their length even when it is zero and no block was allocated.
    if (!text) SetSlotBlobLength(slot, n);
    stored += n;
  }

  // Map, map values and long contents together: three fields with a short text of 5 characters, a
  // blob of 100 bytes and an empty one give 3 + 5 + SIZEINT + 100. Capped at the int32 maximum.
  rec->StoredSize = static_cast<int32_t>(std::min<int64_t>(stored, std::numeric_limits<int32_t>::max()));
  if (loadFilterActive_ && OnLoadFilter) {
    bool accept = true;
    OnLoadFilter(this, rec.get(), accept);
    if (!accept) {
      // The filter may have attached data of its own to the record; it is released here because
      // the record goes no further.
      if (rec->UserData != nullptr && OnDestroyRecord) OnDestroyRecord(rec->UserData);
      return true;  // read, but not kept; the guard frees it
    }
  }
  records_.push_back(std::move(rec));
  return true;
}

// Reads the optional notes, then records until the count is reached or too few bytes are left for
// another map. Without a filter, ending short of the count is an error.
template <class In>
bool TKvMemCursor::LoadRecords(In& Input, int32_t RecordCount, std::string& Error) {
  const size_t fieldCount = fieldInfos_.size();
  Error.clear();

  // Notes: an asterisk cannot start a record map (no map byte is that large).
  uint8_t first = 0;
  // With no records, 3 bytes suffice for empty notes: the asterisk and a zero length. Otherwise at
  // least one map must follow, so fewer bytes than fields cannot hold valid data.
  if (Input.Left() >= (RecordCount == 0 ? size_t{3} : fieldCount) && Input.PeekByte(first) && first == '*') {
    Input.Skip(1);
    int16_t n = 0;
    if (!Input.Read(&n, sizeof n) || n < 0 || static_cast<size_t>(n) > Input.Left()) {
      Error = _V_BUFSTRU;
      return false;
    }
    std::string notes(static_cast<size_t>(n), '\0');
    Input.Read(notes.data(), notes.size());
    notes_ = std::move(notes);
  }

  // The count comes from the image, so the reservation is capped by the data: with 1000 bytes left
  // and 10 fields, at most 100 records are reserved.
  records_.reserve(std::min<size_t>(static_cast<size_t>(RecordCount), Input.Left() / fieldCount));
  PlanLoad();
  // Records a filter rejects would stay in the pages until they go.
  const bool paged = !(loadFilterActive_ && OnLoadFilter);
  int lastPercent = -1;
  // Only kept records count here, so with a filter the loop may read on to the end of the data.
  while (Input.Left() >= fieldCount && records_.size() < static_cast<size_t>(RecordCount)) {
    const size_t before = records_.size();
    if (!ReadRecord(Input, Error, paged)) break;
    if (records_.size() != before && OnCallback) {
      const int percent = RoundPercent(static_cast<int64_t>(records_.size()), RecordCount);
      if (percent != lastPercent) {
        lastPercent = percent;
        OnCallback(percent);
      }
    }
  }
  if (!Error.empty()) return false;
  if (records_.size() == static_cast<size_t>(RecordCount) || loadFilterActive_) return true;
  Error = Format(_V_NUMREC, static_cast<int>(records_.size()), RecordCount);
  return false;
}

// Reads the header, then the body in one of three ways: protected from a deciphered copy, plain in
// place from the stream's memory, or plain through a buffer. Each leaves the stream behind the
// last byte taken. A failure or an exception clears the cursor.
bool TKvMemCursor::LoadFromStream(TStream& Stream, std::string& Error) {
  bool ok = false;
  // The notes are the image's: one without notes leaves the table without any.
  notes_.clear();
  try {
    int32_t count = 0;
    if (LoadStruFromStream(Stream, Error, count)) {
      loadFilterActive_ = static_cast<bool>(OnLoadFilter);
      const int64_t bodyStart = Stream.Position();
      if (protected_) {
        RestOfStream rest;
        TakeRest(Stream, rest);
        // Deciphered in a copy; a stream read into one already is not copied again.
        std::vector<uint8_t> clear =
            rest.copy.empty() ? std::vector<uint8_t>(rest.data, rest.data + rest.size) : std::move(rest.copy);
        TSapphire cipher;
        cipher.SetKey(std::string_view(reinterpret_cast<const char*>(protectionBlock_.data()), GuidTextSize));
        cipher.DecryptBuf(clear.data(), clear.size());
        MemIn in(clear.data(), clear.size());
        ok = LoadRecords(in, count, Error);
        // Deciphering in place keeps every offset, so the position in the copy is also the
        // distance from the body's start in the stream.
        Stream.SetPosition(bodyStart + static_cast<int64_t>(in.Pos()));
      } else if (const uint8_t* view = Stream.MemoryView()) {
        MemIn in(view + bodyStart, static_cast<size_t>(Stream.Remaining()));
        ok = LoadRecords(in, count, Error);
        Stream.SetPosition(bodyStart + static_cast<int64_t>(in.Pos()));
      } else {
        BufferedIn in(Stream);
        ok = LoadRecords(in, count, Error);
        in.Finish();
      }
      // When errors are ignored, the records read before the error stay. A header that failed does
      // not get here and still clears the cursor.
      ok = ok || ignoreLoadErrors_;
      if (ok) SetLastAutoInc(0);
    }
  } catch (...) {
    Clear(true);
    throw;
  }
  if (!ok) Clear(true);
  return ok;
}

// Reads one bare record, without header or notes, using the fields the cursor already has. It is
// allocated singly, not from the pages.
bool TKvMemCursor::AddNewRecord(TStream& Stream, std::string& Error) {
  PlanLoad();
  if (const uint8_t* view = Stream.MemoryView()) {
    const int64_t pos = Stream.Position();
    MemIn in(view + pos, static_cast<size_t>(Stream.Remaining()));
    const bool ok = ReadRecord(in, Error, false);
    // Set after a failure too, so the stream stands behind the bytes already taken.
    Stream.SetPosition(pos + static_cast<int64_t>(in.Pos()));
    return ok;
  }
  StreamIn in(Stream);
  return ReadRecord(in, Error, false);
}

// --- files ----------------------------------------------------------------------------

std::string ImageBackupName(const std::string& FileName) { return ChangeFileExt(FileName, ".~d"); }

void ReplaceFileContent(const std::string& FileName, const void* Data, size_t Size,
                        const std::function<void(const std::string& TempName)>& BeforeRename) {
  std::string target = FileName;
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  // Renaming onto a link would replace the link itself, so the file it leads to becomes the
  // target, and the temporary is made beside that file.
  if (exists && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  auto fail = [&](int err) {
    throw EFCreateError(Format("Cannot create file \"%s\". %s", FileName.c_str(), std::strerror(err)));
  };

  std::string temp;
  // Exclusive, mode 0600; the leftovers of a killed save go first.
  const int fd = CreateSaveTemp(target, temp);
  if (fd < 0) fail(errno);
  struct stat old {};
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. Without an
  // old file the temporary's own mode stays.
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

  int err = 0;
  const auto* p = static_cast<const uint8_t*>(Data);
  size_t done = 0;
  while (done < Size && err == 0) {
    // A write may take only part of the data; the loop goes on from done. An interrupted call is
    // repeated, and another error ends the loop.
    const ssize_t n = ::write(fd, p + done, Size - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Flushing comes before the rename, so that the name does not lead to content that a crash kept
  // from reaching the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The temporary stays open (and locked) until it is in place or removed.
  auto drop = [&] {
    ::unlink(temp.c_str());
    ::close(fd);
  };
  if (err != 0) {
    drop();
    fail(err);
  }
  if (BeforeRename) {
    try {
      BeforeRename(temp);
    } catch (...) {
      drop();
      throw;
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because the calls in drop may change errno.
    err = errno;
    drop();
    fail(err);
  }
  ::close(fd);
  SyncFolderOf(target);  // makes the rename itself durable
}

}  // namespace kv
