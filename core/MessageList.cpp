/*
 * Keeps named, typed values and turns them into one binary frame and back. Writers get their item
 * from NewItem; readers by name go through Find, which sets cursor_, and then through the As
 * methods, which check the type. SaveToStream lays out head and body, lets OnSendStream encode the
 * body and then compresses it; Load goes the opposite way. An item's bytes lie in Data, in a
 * received frame (Shared) or in an outside stream (Source), so code for stream items must handle
 * the three. Finished lists can go back to a process-wide pool.
 */
#include "core/MessageList.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/BufMemStream.h"
#include "core/DummyList.h"
#include "core/KvBase.h"
#include "core/KvGlobals.h"
#include "core/VariantCodec.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/ZLib.h"

namespace kv {
namespace {

constexpr int32_t kInitialCapacity = 32;
constexpr size_t kHeaderSize = 20;    // magic, two flags, 14 reserved bytes
constexpr size_t kBodyReserved = 24;  // leading zero bytes of every body
// 4 + 4 + 1 bytes for an item with an empty name, before its value. ParseBody divides by this to
// bound what it reserves.
constexpr size_t kMinItemSize = 9;    // order, name length, type

int ZlibLevel() {
  switch (CompressionLevel) {
    case zDefault: return zlibDefault;
    case zMax: return zlibMax;
    default: return zlibFastest;
  }
}

// Bounds-checked little-endian reader over a block of bytes.
class ByteReader {
public:
  // The reader keeps the pointer alone, so the block must outlive it.
  ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t Pos() const { return pos_; }
  // Cannot wrap below zero: the read steps compare with Left() before they move pos_. They compare
  // this way round because pos_ + k could overflow for a huge k.
  size_t Left() const { return n_ - pos_; }
  bool Skip(size_t k) {
    if (k > Left()) return false;
    pos_ += k;
    return true;
  }
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    const uint8_t* b = p_ + pos_;
    // Built byte by byte, so neither alignment nor the host's byte order matters.
    v = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t k, std::string& out) {
    if (k > Left()) return false;
    out.assign(reinterpret_cast<const char*>(p_ + pos_), k);
    pos_ += k;
    return true;
  }
  // When the length can be read but the text is cut short, the position stays behind the length. A
  // failed reader is meant to be given up, as ParseBody does.
  bool Str(std::string& out) {
    uint32_t k;
    return U32(k) && Bytes(k, out);
  }

private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Lowest byte first, the order ByteReader::U32 expects: 258 becomes 02 01 00 00.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void Incompatible() { throw Exception("Incompatible data type"); }

// The bytes of an item, in its frame or its own.
std::string_view BytesOf(const TRefInfo& item) {
  // The shared pointer carries no length, so Size supplies it; whoever sets Shared must set Size
  // too.
  if (item.Shared) return std::string_view(item.Shared.get(), static_cast<size_t>(item.Size));
  return item.Data;
}

template <class T>
T LoadScalar(const TRefInfo& item) {
  T v{};
  // A received item can state any size, so one too short for T is refused before the copy; surplus
  // bytes are ignored. Data is enough here because ParseBody leaves only stream items in the
  // frame.
  if (item.Data.size() < sizeof(T)) Incompatible();
  std::memcpy(&v, item.Data.data(), sizeof(T));
  return v;
}

// The bytes of a stream item, wherever they are kept.
std::string ItemBytes(const TRefInfo& item) {
  // Gives a copy in each case. Reading a Source moves its position, so it is rewound first.
  if (!item.Source) return std::string(BytesOf(item));
  std::string bytes(static_cast<size_t>(item.Source->Size()), '\0');
  item.Source->SetPosition(0);
  item.Source->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

int64_t ItemDataSize(const TRefInfo& item) {
  return item.Source ? item.Source->Size() : static_cast<int64_t>(BytesOf(item).size());
}

// A frame read as one stream from its pieces: bytes of its own and the
// sources of stream items, one after the other.
class TJoinedStream : public TStream {
public:
  void Add(std::string aBytes) {
    // An empty piece would add nothing to read, so it is not listed.
    if (aBytes.empty()) return;
    // Start is the total before this piece; Close then measures the piece and raises the total.
    parts_.push_back({std::move(aBytes), nullptr, size_, 0});
    Close();
  }
  void Add(std::shared_ptr<TStream> aSource) {
    // The shared pointer keeps the source alive as long as this stream, even if the list is
    // cleared meanwhile.
    parts_.push_back({{}, std::move(aSource), size_, 0});
    Close();
  }
  int64_t Read(void* buffer, int64_t count) override {
    auto* to = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && position_ < size_) {
      const Part& p = parts_[PartAt(position_)];
      const int64_t at = position_ - p.Start;
      // Reads no further than the end of the current part; the loop goes on with the next one.
      const int64_t n = std::min(count - done, p.Size - at);
      if (n <= 0) break;
      if (p.Source) {
        // Set before each read, since the same source may also be read elsewhere between two
        // calls.
        p.Source->SetPosition(at);
        p.Source->ReadBuffer(to + done, n);
      } else {
        std::memcpy(to + done, p.Bytes.data() + at, static_cast<size_t>(n));
      }
      done += n;
      position_ += n;
    }
    return done;
  }
  int64_t Write(const void*, int64_t) override { throw EWriteError(SWriteError); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t at = offset;
    if (origin == soCurrent) at += position_;
    else if (origin == soEnd) at += size_;
    // A target outside the stream is moved to the nearer end rather than refused.
    position_ = std::clamp<int64_t>(at, 0, size_);
    return position_;
  }
  int64_t GetSize() override { return size_; }

private:
  struct Part {
    std::string Bytes;
    std::shared_ptr<TStream> Source;
    int64_t Start;
    int64_t Size;
  };
  void Close() {
    Part& p = parts_.back();
    // Measured once, so a source must keep its size from here on; the starts of later parts depend
    // on it.
    p.Size = p.Source ? p.Source->Size() : static_cast<int64_t>(p.Bytes.size());
    size_ += p.Size;
  }
  // Reading in sequence mostly stays in the part of the last call, so that one is tried first;
  // otherwise the search restarts at the front. An empty source is passed over: with parts
  // starting at 0, 40 and 40, position 40 finds the third. The caller makes sure that at lies
  // below size_.
  size_t PartAt(int64_t at) {
    if (hint_ < parts_.size() && at >= parts_[hint_].Start && at < parts_[hint_].Start + parts_[hint_].Size)
      return hint_;
    hint_ = 0;
    while (hint_ + 1 < parts_.size() && at >= parts_[hint_ + 1].Start) ++hint_;
    return hint_;
  }
  std::vector<Part> parts_;
  size_t hint_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace

// ---- construction ----------------------------------------------------------

TmList::TmList(TKVStreamBase* AOwner) : MinCompressSize(kv::MinCompressSize) {
  items_.reserve(kInitialCapacity);
  if (AOwner) AssignEvent(AOwner);
}

TmList::~TmList() = default;

void TmList::AssignEvent(TKVStreamBase* AOwner) {
  // The hooks are taken as they are now, and without an owner they are cleared, so that a list
  // from the pool does not keep those of its former owner.
  OnSendStream = AOwner ? AOwner->OnSendStream : nullptr;
  OnReceiveStream = AOwner ? AOwner->OnReceiveStream : nullptr;
}

void TmList::SetCapacity(int32_t n) {
  // Items are not dropped to fit; a capacity below the count raises.
  if (n < Count()) throw EListError(Format(SListCapacityError, n));
  if (static_cast<size_t>(n) >= items_.capacity()) {
    items_.reserve(static_cast<size_t>(n));
    return;
  }
  // A smaller capacity gives the storage back.
  std::vector<TRefInfo> items;
  items.reserve(static_cast<size_t>(n));
  std::move(items_.begin(), items_.end(), std::back_inserter(items));
  items_.swap(items);
}

// Appends the item as given: no item of the same name is replaced and no order number is assigned.
void TmList::Add(TRefInfo item) { items_.push_back(std::move(item)); }

// ---- writers ---------------------------------------------------------------

TRefInfo& TmList::NewItem(std::string_view Name, TrfType Type) {
  // Name may lie in an item of this list, which the delete below or a
  // reallocation moves: take the copy first.
  std::string name(Name);
  // While adding_ is set the list is not searched, which saves a pass per item but lets duplicate
  // names in. Otherwise the first item with this name goes and the new one is put at the end.
  if (!adding_) Delete(name);
  TRefInfo& item = items_.emplace_back();
  item.Name = std::move(name);
  item.Order = order_++;
  item.Type = Type;
  // The reference holds only until items_ changes again, so the writers fill the item at once.
  return item;
}

void TmList::WriteBytes(std::string_view Name, TrfType Type, const void* Data, size_t Size) {
  // Sizes are kept as int32_t, so larger data is refused before the list is touched.
  if (Size > static_cast<size_t>(INT32_MAX)) throw KvException("Kavlon: item too large (WriteBuffer)");
  std::string bytes(static_cast<const char*>(Data), Size);  // before the list moves
  TRefInfo& item = NewItem(Name, Type);
  item.Size = static_cast<int32_t>(Size);
  item.Data = std::move(bytes);
}

void TmList::WriteBuffer(std::string_view Name, const void* Buffer, int32_t Size) {
  // A negative size gives an empty item.
  WriteBytes(Name, rfBuffer, Buffer, Size > 0 ? static_cast<size_t>(Size) : 0);
}

void TmList::WriteString(std::string_view Name, std::string_view Value) {
  std::string text(Value);  // Value may lie in an item of this list
  TRefInfo& item = NewItem(Name, rfString);
  item.Size = static_cast<int32_t>(text.size());
  item.StrValue = std::move(text);
}

void TmList::WriteInteger(std::string_view Name, int32_t Value) {
  uint8_t b[4];
  PutU32(b, static_cast<uint32_t>(Value));
  WriteBytes(Name, rfInteger, b, 4);
}

void TmList::WriteExtended(std::string_view Name, Extended Value) {
  uint8_t b[10];
  ExtendedToBytes(Value, b);
  WriteBytes(Name, rfExtended, b, 10);
}

void TmList::WriteInt64(std::string_view Name, int64_t Value) {
  uint8_t b[8];
  for (int k = 0; k < 8; ++k) b[k] = uint8_t(static_cast<uint64_t>(Value) >> (8 * k));
  WriteBytes(Name, rfInt64, b, 8);
}

void TmList::WriteStream(std::string_view Name, TStream* Stream) {
  // Without a stream nothing happens, and an existing item of this name stays.
  if (!Stream) return;
  Stream->SetPosition(0);
  int64_t size = Stream->Size();
  if (size > INT32_MAX) throw KvException("Kavlon: item too large (WriteStream)");
  // A stream whose bytes lie in memory is copied straight into the item, without a read into a
  // buffer first.
  if (const uint8_t* mem = Stream->MemoryView()) {
    WriteBytes(Name, rfStream, mem, static_cast<size_t>(size));
    // Leaves the stream at its end, where reading it through would have left it.
    Stream->SetPosition(size);
    return;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  // Read before NewItem, so that a failing read leaves the old item in place.
  Stream->ReadBuffer(bytes.data(), size);
  TRefInfo& item = NewItem(Name, rfStream);
  item.Size = static_cast<int32_t>(size);
  item.Data = std::move(bytes);
}

void TmList::WriteStreamData(std::string_view Name, std::string&& Bytes) {
  if (Bytes.size() > static_cast<size_t>(INT32_MAX)) throw KvException("Kavlon: item too large (WriteStream)");
  // The checks come first: once NewItem has run, the former item of this name is gone.
  TRefInfo& item = NewItem(Name, rfStream);
  item.Size = static_cast<int32_t>(Bytes.size());
  item.Data = std::move(Bytes);
}

void TmList::WriteDateTime(std::string_view Name, TDateTime Value) {
  double d = Value.Val;
  WriteBytes(Name, rfDateTime, &d, 8);
}

void TmList::WriteBoolean(std::string_view Name, bool Value) {
  uint8_t b = Value ? 1 : 0;
  WriteBytes(Name, rfBoolean, &b, 1);
}

void TmList::WriteRef(std::string_view Name, void* Ref) {
  TRefInfo& item = NewItem(Name, rfRefer);
  // The list holds just the pointer and does not own what it points to. WriteBody sends a handle
  // from HandleOf instead, and ParseBody turns that back with PointerOf.
  item.Size = -1;
  item.Ref = Ref;
}

void TmList::WriteArray(std::string_view Name, const Variant& Value) {
  TMemoryStream s;
  SaveVariantToStream(Value, s);
  WriteBytes(Name, rfArray, s.Memory(), static_cast<size_t>(s.Size()));
}

void TmList::WriteList(std::string_view Name, TmList& List) {
  TMemoryStream s;
  // The nested list is stored as a complete frame with its own head. It is finished before this
  // list changes, so a list can even be written into itself. The false keeps a file it refers to.
  List.SaveToStream(s, false);
  WriteBytes(Name, rfList, s.Memory(), static_cast<size_t>(s.Size()));
}

void TmList::WriteCurrency(std::string_view Name, Currency Value) {
  int64_t raw = Value.Raw;
  WriteBytes(Name, rfCurrency, &raw, 8);
}

void TmList::WriteFileRef(std::string_view Name, std::string_view FileName) {
  std::string fileName(FileName);  // FileName may lie in an item of this list
  TRefInfo& item = NewItem(Name, rfFileRef);
  // Only the name is kept; SaveToStream opens the file, so it must still exist then.
  item.StrValue = std::move(fileName);
  item.Size = 0;
}

void TmList::WriteStreamSource(std::string_view Name, std::shared_ptr<TStream> Source) {
  if (!Source) return;
  if (Source->Size() > INT32_MAX) throw KvException("Kavlon: item too large (WriteStream)");
  TRefInfo& item = NewItem(Name, rfStream);
  // Nothing is read here. The layout asks the source for its size again, so the source must stay
  // unchanged until the frame has been sent.
  item.Size = static_cast<int32_t>(Source->Size());
  item.Source = std::move(Source);
}

// ---- readers ---------------------------------------------------------------

const TRefInfo& TmList::Item(int32_t i) const {
  // The bounds check the As methods rely on, for instance when cursor_ stands at -1 or past the
  // end.
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
  return items_[static_cast<size_t>(i)];
}

void TmList::CheckType(int32_t i, TrfType Type) const {
  if (Item(i).Type != Type) Incompatible();
}

void TmList::CheckTypes(int32_t i, TrfTypes Types) const {
  if (!Types.Contains(Item(i).Type)) Incompatible();
}

const TRefInfo& TmList::Typed(int32_t i, TrfType Type) const {
  const TRefInfo& item = Item(i);
  if (item.Type != Type) Incompatible();
  return item;
}

bool TmList::AsBoolean(int32_t i) const { return LoadScalar<uint8_t>(Typed(i, rfBoolean)) != 0; }

size_t TmList::AsBuffer(int32_t i, void* Buffer, size_t Capacity) const {
  const TRefInfo& item = Typed(i, rfBuffer);
  // Refused as a whole when it does not fit; no part is copied.
  if (item.Data.size() > Capacity) throw EReadError(SReadError);
  if (!item.Data.empty()) std::memcpy(Buffer, item.Data.data(), item.Data.size());
  return item.Data.size();
}

std::vector<uint8_t> TmList::AsBytes(int32_t i) const {
  const std::string_view bytes = AsView(i);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string_view TmList::AsView(int32_t i) const {
  const TRefInfo& item = Item(i);
  if (item.Type != rfBuffer && item.Type != rfStream) Incompatible();
  if (item.Source) {
    // A view needs the bytes in memory: the source is read into the item once.
    TRefInfo& own = const_cast<TRefInfo&>(item);
    // The bytes are fetched before the source is let go. This changes the item although the method
    // is const, so two threads must not view the same item at once.
    own.Data = ItemBytes(item);
    own.Source.reset();
  }
  // The view points into the item or its frame and ends when the item is removed, replaced or
  // moved.
  return BytesOf(item);
}

TDateTime TmList::AsDateTime(int32_t i) const { return TDateTime(LoadScalar<double>(Typed(i, rfDateTime))); }

Extended TmList::AsExtended(int32_t i) const {
  const TRefInfo& item = Typed(i, rfExtended);
  if (item.Data.size() < 10) Incompatible();
  return BytesToExtended(reinterpret_cast<const uint8_t*>(item.Data.data()));
}

int64_t TmList::AsInt64(int32_t i) const { return LoadScalar<int64_t>(Typed(i, rfInt64)); }

int32_t TmList::AsInteger(int32_t i) const { return LoadScalar<int32_t>(Typed(i, rfInteger)); }

void* TmList::AsRefer(int32_t i) const { return Typed(i, rfRefer).Ref; }

void TmList::AsStream(int32_t i, TStream& Stream) const {
  const TRefInfo& item = Typed(i, rfStream);
  if (item.Source) {
    item.Source->SetPosition(0);
    // The size test matters because CopyFrom takes a count of 0 as a request for the whole stream.
    // The bytes go to the target's current position; it is neither rewound nor emptied.
    if (item.Source->Size() > 0) Stream.CopyFrom(*item.Source, item.Source->Size());
    return;
  }
  const std::string_view bytes = BytesOf(item);
  if (!bytes.empty()) Stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

const std::string& TmList::AsString(int32_t i) const { return Typed(i, rfString).StrValue; }

Currency TmList::AsCurrency(int32_t i) const { return Currency::FromRaw(LoadScalar<int64_t>(Typed(i, rfCurrency))); }

const std::string& TmList::AsFileRef(int32_t i) const { return Typed(i, rfFileRef).StrValue; }

bool TmList::AsList(int32_t i, TmList& List) const {
  const TRefInfo& item = Typed(i, rfList);
  // A nested list came in the same frame: it inflates no further than it.
  List.TightenInflateLimit(InflateLimit);
  // Loading empties the target first: a list loaded from its own item reads a copy.
  if (&List == this) return List.LoadFromString(std::string(item.Data));
  TBufMemStream s(const_cast<char*>(item.Data.data()), static_cast<int64_t>(item.Data.size()));
  return List.LoadFromStream(s);
}

Variant TmList::AsArray(int32_t i) const {
  // A stream item is accepted too: its raw bytes become the variant, or Null when there are none.
  // An rfArray item holds a variant written by SaveVariantToStream and is decoded below.
  CheckTypes(i, TrfTypes{rfArray, rfStream});
  const TRefInfo& item = items_[static_cast<size_t>(i)];
  if (item.Type == rfStream) {
    // Holds the bytes of a Source while the view below points at them, so it must live until the
    // return.
    const std::string read = item.Source ? ItemBytes(item) : std::string();
    const std::string_view bytes = item.Source ? std::string_view(read) : BytesOf(item);
    return bytes.empty() ? Variant::Null() : BufferAsVar(bytes.data(), bytes.size());
  }
  TBufMemStream s(const_cast<char*>(item.Data.data()), static_cast<int64_t>(item.Data.size()));
  Variant v;
  LoadVariantFromStream(v, s);
  return v;
}

// As in the other readers with a Default, the default stands in for a missing name only; an item
// of another type raises.
bool TmList::ReadBoolean(std::string_view Name, bool Default) { return Find(Name) ? AsBoolean(cursor_) : Default; }
std::string TmList::ReadString(std::string_view Name, std::string_view Default) {
  return Find(Name) ? AsString(cursor_) : std::string(Default);
}
int32_t TmList::ReadInteger(std::string_view Name, int32_t Default) {
  return Find(Name) ? AsInteger(cursor_) : Default;
}
Extended TmList::ReadExtended(std::string_view Name, Extended Default) {
  return Find(Name) ? AsExtended(cursor_) : Default;
}
int64_t TmList::ReadInt64(std::string_view Name, int64_t Default) { return Find(Name) ? AsInt64(cursor_) : Default; }
TDateTime TmList::ReadDateTime(std::string_view Name, TDateTime Default) {
  return Find(Name) ? AsDateTime(cursor_) : Default;
}
void* TmList::ReadRef(std::string_view Name, void* Default) { return Find(Name) ? AsRefer(cursor_) : Default; }
Currency TmList::ReadCurrency(std::string_view Name, Currency Default) {
  return Find(Name) ? AsCurrency(cursor_) : Default;
}
Variant TmList::ReadArray(std::string_view Name, const Variant& Default) {
  return Find(Name) ? AsArray(cursor_) : Default;
}
std::string TmList::ReadFileRef(std::string_view Name, std::string_view Default) {
  return Find(Name) ? AsFileRef(cursor_) : std::string(Default);
}

void TmList::ReadStream(std::string_view Name, TStream& Stream) {
  // A missing name leaves the target stream untouched and is not reported.
  if (Find(Name)) AsStream(cursor_, Stream);
}

size_t TmList::ReadBuffer(std::string_view Name, void* Buffer, size_t Capacity) {
  // There is no default to fall back on, so here a missing name raises.
  if (!Find(Name)) throw Exception("Invalid name of buffer");
  return AsBuffer(cursor_, Buffer, Capacity);
}

bool TmList::ReadList(std::string_view Name, TmList& List) {
  // Emptied before the search, so after a missing name the caller gets false and no leftovers.
  List.ClearAll();
  return Find(Name) && AsList(cursor_, List);
}

// ---- cursor, removal, copying ----------------------------------------------

void TmList::Next() {
  // Can stop one past the last item, where the As methods raise.
  if (cursor_ < Count()) ++cursor_;
}

void TmList::Prior() {
  --cursor_;
  // Stays on the first item; after a failed Find, which leaves -1, it goes to the first item too.
  if (cursor_ < 0 && !items_.empty()) cursor_ = 0;
}

bool TmList::Find(std::string_view Name) {
  // While adding_ is set nothing is found and cursor_ keeps its value.
  if (adding_) return false;
  cursor_ = -1;
  for (size_t i = 0; i < items_.size(); ++i) {
    // SameText ignores case, so "ID" finds "Id"; with duplicate names the first one wins.
    if (SameText(items_[i].Name, Name)) {
      cursor_ = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

void TmList::Delete(std::string_view Name) {
  if (Find(Name)) Delete(cursor_);
}

void TmList::Delete(int32_t i) {
  // Called for its bounds check, since erase with a bad index is undefined.
  Item(i);
  items_.erase(items_.begin() + i);
}

void TmList::Clear() {
  items_.clear();
  // A list that grew large gives its storage back, so that one big message does not keep it for
  // good. The order counter runs on; ClearAll restarts it.
  if (items_.capacity() > static_cast<size_t>(kInitialCapacity)) {
    items_.shrink_to_fit();
    items_.reserve(kInitialCapacity);
  }
}

void TmList::ClearAll() {
  Clear();
  order_ = 0;
}

void TmList::Assign(TmList& Target) const {
  if (&Target == this) return;
  Target.ClearAll();
  // Copies share the frames and sources behind Shared and Source; only Data and the other fields
  // are duplicated.
  Target.items_ = items_;
}

void TmList::Assign(TStrings& Target) {
  Target.BeginUpdate();
  for (cursor_ = 0; cursor_ < Count(); ++cursor_) Target.Add(items_[static_cast<size_t>(cursor_)].Name);
  // The loop borrows cursor_, which ends on the last item, or at -1 for an empty list. Target
  // keeps the strings it already had.
  cursor_ = Count() - 1;
  Target.EndUpdate();
}

void TmList::MoveTo(TmList& Target) {
  if (&Target == this) return;
  Target.ClearAll();
  Target.items_ = std::move(items_);
  // A moved-from vector is valid but its content is unspecified, so it is cleared before reuse.
  items_.clear();
  items_.reserve(kInitialCapacity);
}

// ---- the frame ---------------------------------------------------------------

int64_t TmList::BodySize(bool Sources) const {
  // Must agree byte for byte with WriteBody, which writes into a block of this size without
  // checking. One integer named "Id" gives 24 + 4, then 4 + 4 + 2 + 1, then 4 + 4: 47 bytes, or 51
  // with the end check.
  int64_t size = kBodyReserved + 4;
  for (const TRefInfo& item : items_) {
    size += 4 + 4 + static_cast<int64_t>(item.Name.size()) + 1;
    switch (item.Type) {
      case rfString:
      case rfFileRef: size += 4 + static_cast<int64_t>(item.StrValue.size()); break;
      case rfRefer: size += 4; break;
      // Without Sources the length field is still counted, just not the bytes behind it.
      default: size += 4 + (item.Source && !Sources ? 0 : ItemDataSize(item)); break;
    }
  }
  if (EnableEOFCheck) size += 4;
  return size;
}

// Returns the file name of the last file item, or "" without one. With SourcesAt, a source's bytes
// are left out and the offset where they belong is noted; without it they are read in here. Out
// must have room for BodySize, called with false in the first case.
std::string TmList::WriteBody(uint8_t* Out, std::vector<size_t>* SourcesAt) const {
  // The body is laid out straight into memory: one pass, no per-field calls.
  uint8_t* p = Out;
  auto u32 = [&p](uint32_t v) {
    PutU32(p, v);
    p += 4;
  };
  auto bytes = [&p](std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  std::string fileName;
  int64_t leftOut = 0;  // source bytes not laid out here
  std::memset(p, 0, kBodyReserved);
  p += kBodyReserved;
  u32(static_cast<uint32_t>(items_.size()));
  for (const TRefInfo& item : items_) {
    u32(static_cast<uint32_t>(item.Order));
    u32(static_cast<uint32_t>(item.Name.size()));
    bytes(item.Name);
    *p++ = item.Type;
    switch (item.Type) {
      case rfString:
      case rfFileRef:
        u32(static_cast<uint32_t>(item.StrValue.size()));
        bytes(item.StrValue);
        if (item.Type == rfFileRef) fileName = item.StrValue;
        break;
      case rfRefer: u32(HandleOf(item.Ref)); break;
      default:
        if (item.Source) {
          const int64_t size = item.Source->Size();
          u32(static_cast<uint32_t>(size));
          if (SourcesAt) {
            // The offset is taken after the length field, which stays in the laid-out bytes, and
            // counts what Out holds rather than the full body.
            SourcesAt->push_back(static_cast<size_t>(p - Out));
            leftOut += size;
          } else if (size > 0) {
            item.Source->SetPosition(0);
            item.Source->ReadBuffer(p, size);
            p += size;
          }
          break;
        }
        u32(static_cast<uint32_t>(BytesOf(item).size()));
        bytes(BytesOf(item));
        break;
    }
  }
  // The check is its own offset in the full body, so bytes left out are added: 47 in the example
  // at BodySize. ParseBody compares it with the position it has reached.
  if (EnableEOFCheck) u32(static_cast<uint32_t>(p - Out + leftOut));
  return fileName;
}

void TmList::SaveToStream(TStream& Stream, bool DeleteFileRef) {
  // The frame has room for one file's content only: refuse a second one
  // instead of dropping it silently.
  size_t fileRefs = std::count_if(items_.begin(), items_.end(), [](const TRefInfo& r) { return r.Type == rfFileRef; });
  if (fileRefs > 1) throw KvException("Kavlon: a message list can carry only one file (SaveToStream)");

  int64_t bodySize = BodySize();
  if (bodySize > UINT32_MAX) throw KvException("Kavlon: message too large (SaveToStream)");
  // The comparison is strict: with MinCompressSize 1024 a body of 1024 bytes stays plain and one
  // of 1025 is compressed. Zero compresses whatever the size.
  bool compress = Compress && (MinCompressSize == 0 || bodySize > MinCompressSize);
  std::string fileName;
  // 28 bytes: four zeros, the 20-byte header with PacketHeaderID at 4 and the flags at 8 and 9,
  // then the body length at 24.
  uint8_t head[4 + kHeaderSize + 4] = {};
  PutU32(head + 4, PacketHeaderID);
  head[8] = compress ? 1 : 0;

  if (!compress && !OnSendStream) {
    // Plain frames are laid out in place when the target is a memory stream.
    PutU32(head + 24, static_cast<uint32_t>(bodySize));
    int64_t frameSize = static_cast<int64_t>(sizeof head) + bodySize;
    // Null means the target cannot hand out memory; the frame is then built in a buffer and
    // written in one call.
    if (uint8_t* out = Stream.ReserveWrite(frameSize)) {
      std::memcpy(out, head, sizeof head);
      fileName = WriteBody(out + sizeof head);
    } else {
      std::vector<uint8_t> frame(static_cast<size_t>(frameSize));
      std::memcpy(frame.data(), head, sizeof head);
      fileName = WriteBody(frame.data() + sizeof head);
      Stream.WriteBuffer(frame.data(), frameSize);
    }
  } else {
    auto body = std::make_unique<TMemoryStream>();
    fileName = WriteBody(body->ReserveWrite(bodySize));
    body->SetPosition(0);
    bool crypt = false;
    if (OnSendStream) {
      // The hook gets the owning pointer and may put another stream in its place, hence the null
      // test and the rewind after it.
      OnSendStream(body, compress, crypt);
      if (!body) throw KvException("Kavlon: the encode hook left no stream (SaveToStream)");
      body->SetPosition(0);
    }
    // Compression comes after the hook, so Load has to inflate before it calls OnReceiveStream.
    if (compress) {
      auto packed = std::make_unique<TMemoryStream>();
      ZCompressStream(*body, *packed, ZlibLevel());
      body = std::move(packed);
    }
    // Checked again, since the hook and the compression can change the size measured above.
    if (body->Size() > UINT32_MAX) throw KvException("Kavlon: message too large (SaveToStream)");
    head[9] = crypt ? 1 : 0;
    PutU32(head + 24, static_cast<uint32_t>(body->Size()));
    Stream.WriteBuffer(head, sizeof head);
    body->SaveToStream(Stream);
  }

  if (fileRefs == 1) {
    {
      // The inner block closes the file before it may be deleted below.
      TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
      // The file follows the body as a packed stream of its own; the length in the head covers the
      // body alone.
      if (compress) ZCompressStream(file, Stream, zlibDefault);
      else if (file.Size() > 0) Stream.CopyFrom(file, 0);
    }
    if (DeleteFileRef) DeleteFile(fileName);
  }
  // Leaves the target at its end, whichever way the frame was written.
  Stream.Seek(0, soEnd);
}

std::unique_ptr<TStream> TmList::FrameStream() {
  const bool sources = std::any_of(items_.begin(), items_.end(), [](const TRefInfo& r) { return r.Source != nullptr; });
  const bool file = std::any_of(items_.begin(), items_.end(), [](const TRefInfo& r) { return r.Type == rfFileRef; });
  const int64_t bodySize = BodySize();
  // Null tells the caller to use SaveToStream. A hook or compression needs the whole body at once,
  // file content would have to follow it, and without sources there is nothing to gain by joining.
  if (!sources || file || OnSendStream || bodySize > UINT32_MAX) return nullptr;
  if (Compress && (MinCompressSize == 0 || bodySize > MinCompressSize)) return nullptr;
  // The frame's own bytes, with the sources' bytes left out, as SaveToStream
  // lays out a plain frame.
  uint8_t head[4 + kHeaderSize + 4] = {};
  PutU32(head + 4, PacketHeaderID);
  // The head states the full body length, sources included, although own leaves them out.
  PutU32(head + 24, static_cast<uint32_t>(bodySize));
  std::string own(sizeof head + static_cast<size_t>(BodySize(false)), '\0');
  std::memcpy(own.data(), head, sizeof head);
  std::vector<size_t> at;
  WriteBody(reinterpret_cast<uint8_t*>(own.data()) + sizeof head, &at);
  auto frame = std::make_unique<TJoinedStream>();
  size_t from = 0;
  size_t k = 0;
  for (const TRefInfo& item : items_) {
    if (!item.Source) continue;
    // Offsets were noted in item order, so k keeps step with this loop. With at[0] = 60 the cut is
    // at 28 + 60 = 88: own bytes 0 to 87, then the source, then own bytes from 88 on.
    const size_t cut = sizeof head + at[k++];
    frame->Add(own.substr(from, cut - from));
    frame->Add(item.Source);
    from = cut;
  }
  // What follows the last source: later items and the end check. It may be empty, and then Add
  // drops it.
  frame->Add(own.substr(from));
  return frame;
}

// Reads the layout of WriteBody into items_. It stops with false at the first thing that does not
// fit and leaves the items read so far in the list. FileItem receives the index of a file item and
// is otherwise unchanged.
bool TmList::ParseBody(const uint8_t* p, size_t n, int32_t* FileItem, const std::shared_ptr<const void>& Frame) {
  ByteReader r(p, n);
  uint32_t count;
  if (!r.Skip(kBodyReserved) || !r.U32(count)) return false;
  // Never reserve more items than the bytes could hold.
  items_.reserve(std::min<size_t>(count, r.Left() / kMinItemSize));
  for (uint32_t k = 0; k < count; ++k) {
    TRefInfo item;
    uint32_t order;
    uint8_t type;
    if (!r.U32(order) || !r.Str(item.Name) || !r.U8(type)) return false;
    item.Order = static_cast<int32_t>(order);
    // Checked before the cast, so that the switch sees known type numbers only.
    if (type > rfVariant) return false;
    item.Type = static_cast<TrfType>(type);
    switch (item.Type) {
      case rfString:
        if (!r.Str(item.StrValue)) return false;
        item.Size = static_cast<int32_t>(item.StrValue.size());
        break;
      case rfRefer: {
        uint32_t handle;
        if (!r.U32(handle)) return false;
        item.Ref = PointerOf(handle);
        item.Size = -1;
        break;
      }
      case rfFileRef:
        // The file's content follows the body; the item receives it as a stream.
        if (!r.Str(item.StrValue)) return false;
        item.Type = rfStream;
        // Filled in by Load once the content has been read. The index noted below is right because
        // the item has not been appended yet.
        item.Size = 0;
        *FileItem = Count();
        break;
      default: {
        uint32_t size;
        // Size is an int32_t, so a larger length is refused before anything is taken.
        if (!r.U32(size) || size > static_cast<uint32_t>(INT32_MAX)) return false;
        if (Frame && item.Type == rfStream && size >= LargeItemSize) {
          const char* at = reinterpret_cast<const char*>(p + r.Pos());
          if (!r.Skip(size)) return false;
          // This shared pointer points into the frame but shares ownership of all of it, so the
          // frame stays in memory as long as one such item lives. Smaller items are copied and do
          // not hold it.
          item.Shared = std::shared_ptr<const char>(Frame, at);
        } else if (!r.Bytes(size, item.Data)) {
          return false;
        }
        item.Size = static_cast<int32_t>(size);
        break;
      }
    }
    items_.push_back(std::move(item));
  }
  // Sender and receiver must agree on EnableEOFCheck: a body written without the check fails here,
  // as the four bytes are missing.
  if (EnableEOFCheck) {
    size_t before = r.Pos();
    uint32_t check;
    if (!r.U32(check) || check != before) return false;
  }
  return true;
}

void TmList::TightenInflateLimit(int64_t Limit) {
  // Only ever lowers the bound, and zero or less means none: from 0, a Limit of 100 gives 100, and
  // a later 500 changes nothing.
  if (Limit > 0 && (InflateLimit <= 0 || Limit < InflateLimit)) InflateLimit = Limit;
}

// Without a frame to hold on to, the items copy their bytes, so the stream may go after the call.
bool TmList::LoadFromStream(TStream& Stream) { return Load(Stream, nullptr); }

bool TmList::LoadFromFrame(std::shared_ptr<TMemoryStream> Frame) {
  if (!Frame) return false;
  TBufMemStream view(Frame->Memory(), Frame->Size());
  // The view serves for reading, while Frame goes along so that large items can keep it alive.
  return Load(view, Frame);
}

bool TmList::Load(TStream& Stream, const std::shared_ptr<const void>& Frame) {
  // The old items go first, so even a refused frame leaves the list without them.
  ClearAll();
  uint8_t head[4 + kHeaderSize + 4];
  if (Stream.Read(head, sizeof head) != static_cast<int64_t>(sizeof head)) return false;
  auto u32 = [&](size_t at) {
    return uint32_t(head[at]) | (uint32_t(head[at + 1]) << 8) | (uint32_t(head[at + 2]) << 16) |
           (uint32_t(head[at + 3]) << 24);
  };
  if (u32(0) != 0 || u32(4) != PacketHeaderID) return false;
  bool compressed = head[8] != 0;
  bool crypted = head[9] != 0;
  uint32_t length = u32(24);
  // A body longer than what is left in the stream is refused before memory is taken for it.
  if (length > static_cast<uint64_t>(Stream.Remaining())) return false;

  // The list's own bound counts only when it is set and lower than MaxInflateSize.
  const int64_t limit = InflateLimit > 0 && InflateLimit < MaxInflateSize ? InflateLimit : MaxInflateSize;
  // Under a bound of its own the output is measured first: a frame that
  // would pass it is refused before anything is held, and one within it
  // gets its memory in one piece.
  const bool measure = InflateLimit > 0;
  // The body: parsed in place when the stream keeps its bytes in memory.
  std::unique_ptr<TMemoryStream> body;
  const uint8_t* bytes = nullptr;
  int64_t at = Stream.Position();
  const uint8_t* mem = Stream.MemoryView();
  // Parsing in place needs the final bytes, so a packed body, or an encoded one with a hook to
  // decode it, takes the other branch. Without a hook the encode flag is ignored.
  if (mem && !compressed && !(crypted && OnReceiveStream)) {
    bytes = mem + at;
    // Moves past the body by hand, since nothing was read; a file's content starts there.
    Stream.SetPosition(at + length);
  } else {
    body = std::make_unique<TMemoryStream>();
    if (compressed) {
      std::string packed;
      const uint8_t* in = mem ? mem + at : nullptr;
      if (!in) {
        packed.resize(length);
        Stream.ReadBuffer(packed.data(), length);
        in = reinterpret_cast<const uint8_t*>(packed.data());
      }
      if (measure) body->SetCapacity(ZInflatedSize(in, length, limit));
      ZDecompressBuffer(in, length, *body, limit);
      // The bytes were taken from memory directly, so the position has to be moved here; in the
      // other case ReadBuffer has moved it.
      if (mem) Stream.SetPosition(at + length);
    } else {
      body->CopyFrom(Stream, length);
    }
    body->SetPosition(0);
    if (crypted && OnReceiveStream) {
      OnReceiveStream(body, compressed, crypted);
      if (!body) return false;
      body->SetPosition(0);
    }
    bytes = body->MemoryView();
  }
  // The length in the head is that of the sent bytes; after inflating or decoding, the body's own
  // size counts.
  size_t bodyLength = body ? static_cast<size_t>(body->Size()) : length;

  int32_t fileItem = -1;
  // Only a body parsed in place lies in the frame.
  bool result = ParseBody(bytes, bytes ? bodyLength : 0, &fileItem, body ? nullptr : Frame);
  if (fileItem >= 0) {
    TRefInfo& item = items_[static_cast<size_t>(fileItem)];
    TMemoryStream content;
    if (compressed) {
      // Body and file share one bound: with a limit of 100 MiB and a body of 30, the file may
      // inflate to 70.
      const int64_t rest = limit - static_cast<int64_t>(bodyLength);
      if (measure) content.SetCapacity(ZInflatedSize(Stream, rest));
      ZDecompressStream(Stream, content, rest);
    } else if (int64_t rest = Stream.Remaining(); rest > 0) {
      content.CopyFrom(Stream, rest);
    }
    // The item's size field could not hold it.
    if (content.Size() > INT32_MAX) return false;
    item.Data.assign(static_cast<const char*>(content.Memory()), static_cast<size_t>(content.Size()));
    item.Size = static_cast<int32_t>(content.Size());
  }
  return result;
}

void TmList::SaveToFile(const std::string& FileName) {
  TFileStream file(FileName, fmCreate);
  // The false keeps a file the list refers to; its content is part of the saved frame.
  SaveToStream(file, false);
}

bool TmList::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TMemoryStream mem;
  // Read into memory first, so that Load can parse a plain body in place.
  mem.LoadFromStream(file);
  return LoadFromStream(mem);
}

std::string TmList::SaveToString() {
  TMemoryStream s;
  SaveToStream(s, false);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

bool TmList::LoadFromString(std::string_view S) {
  TBufMemStream s(const_cast<char*>(S.data()), static_cast<int64_t>(S.size()));
  return LoadFromStream(s);
}

// ---- the pool ----------------------------------------------------------------

namespace {

// Plain process-wide switch, set at start-up.
std::atomic<bool> listPoolOn{false};
// Set once the pool's holder is gone (process end); later calls bypass the pool.
std::atomic<bool> listPoolFinalized{false};

struct ListPool {
  std::mutex lock;
  std::unique_ptr<TDummyList> lists;
  ~ListPool() {
    // Raised before the lists are freed, so that a list handed back from then on is deleted
    // instead of entering the pool.
    listPoolFinalized = true;
    lists.reset();
  }
  // The pool while the switch is on (made on first use), else nullptr; called
  // under the lock, so that no pool is made after it was switched off.
  TDummyList* IfOn() {
    if (!listPoolOn) return nullptr;
    if (!lists) lists = std::make_unique<TDummyList>();
    return lists.get();
  }
};

ListPool& ThePool() {
  // Made on first use, which the language makes safe between threads, and destroyed at process
  // end.
  static ListPool pool;
  return pool;
}

}  // namespace

void CreateListPool(bool On) {
  if (listPoolFinalized) return;
  ListPool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  // Tested under the lock, so that two callers cannot both switch.
  if (On == listPoolOn) return;
  // Switching off below frees the idle lists; those still in use are deleted when they come back.
  listPoolOn = On;
  if (On) pool.IfOn();
  else pool.lists.reset();
}

TmList* Get_PooledList(TKVStreamBase* AOwner, TmList* (*aMake)(TKVStreamBase*)) {
  TmList* list = nullptr;
  // A quick test without the lock; IfOn repeats the test of the switch under it, as that may have
  // changed in between.
  if (listPoolOn && !listPoolFinalized) {
    ListPool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (TDummyList* lists = pool.IfOn()) list = static_cast<TmList*>(lists->TakeFromPool());
  }
  // Reached when the pool is off or has no list to give. aMake lets the caller decide how the list
  // is made.
  if (!list) return aMake ? aMake(AOwner) : new TmList(AOwner);
  list->AssignEvent(AOwner);
  return list;
}

void Put_PooledList(TmList*& List) {
  if (!List) return;
  TmList* list = List;
  // The caller's pointer is cleared first, so a second call with it does nothing.
  List = nullptr;
  if (listPoolOn && !listPoolFinalized) {
    // Emptied before the lock is taken, so that freeing large items does not hold up other
    // threads.
    list->ClearAll();
    // A bound belongs to the connection that loaded the list.
    list->InflateLimit = 0;
    ListPool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (TDummyList* lists = pool.IfOn()) {
      lists->PutinPool(list);
      return;
    }
  }
  // Also reached when the pool was switched off between the first test and the lock.
  delete list;
}

}  // namespace kv
