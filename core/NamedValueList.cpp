/*
 * Keeps items as pairs of name and record and converts the whole list to and from one byte block.
 * The typed adds turn their input into a Variant and meet in AddItem, which overwrites or appends;
 * lookups by name go through IndexOf, a linear scan that ignores case and yields the first match.
 * SaveToStream and LoadFromStream hold the layout, and the file, string, Variant, nested and
 * message-list forms wrap them. Loading, CopyTo and MoveTo append without the Unique check, so
 * even a unique list can come to hold duplicates.
 */
#include "core/NamedValueList.h"

#include <limits>

#include "core/KvBase.h"
#include "core/MessageList.h"
#include "core/VariantCodec.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"
#include "platform/rtl/ZLib.h"

namespace kv {
namespace {

// The least an item takes in a body: name length, type byte, value code.
constexpr int64_t MinItemBytes = 4 + 1 + 4;

// Codes without a case, such as varSmallint, are still stored, just labelled stOther. A byte array
// passed to Add becomes stByteArray, which CheckedBytesItem refuses, so bytes meant for ReadStream
// or ReadBuffer have to come in through AddStream, AddBuffer or AddList.
TListType TypeOfValue(const Variant& v) {
  switch (v.VType()) {
    case varString:
    case varOleStr: return stString;
    case varInteger: return stInteger;
    case varBoolean: return stBoolean;
    case varDouble: return stDouble;
    case varDate: return stDateTime;
    case varCurrency: return stCurrency;
    case varArray | varVariant: return stArray;
    case varArray | varByte: return stByteArray;
    default: return stOther;
  }
}

void CheckName(const std::string& name) {
  if (name.empty()) throw Exception("name can not be blank");
}

void WriteBlock(TStream& stream, TMemoryStream& block) {
  int64_t size = block.Size();
  // Checked before the cast, which would wrap: a block of 4294967296 bytes would be announced as
  // 0.
  if (size > std::numeric_limits<uint32_t>::max()) throw EWriteError(SWriteError);
  stream.WriteUInt32(static_cast<uint32_t>(size));
  if (size > 0) stream.WriteBuffer(block.Memory(), size);
}

}  // namespace

TCustomNamedValueList::TCustomNamedValueList(bool Unique) : unique_(Unique) {}

TCustomNamedValueList::~TCustomNamedValueList() = default;

const TCustomNamedValueList::Entry& TCustomNamedValueList::At(int32_t i) const {
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
  return items_[static_cast<size_t>(i)];
}

TCustomNamedValueList::Entry& TCustomNamedValueList::At(int32_t i) {
  // The cast is sound because this overload runs only on a non-const list.
  return const_cast<Entry&>(static_cast<const TCustomNamedValueList*>(this)->At(i));
}

void TCustomNamedValueList::Append(std::string Name, TListType Type, Variant Value) {
  auto item = std::make_unique<TsListItem>();
  item->ItemType = Type;
  item->Value = std::move(Value);
  items_.push_back(Entry{std::move(Name), std::move(item)});
}

void TCustomNamedValueList::AddItem(const std::string& Name, Variant Value, TListType Type) {
  CheckName(Name);
  if (unique_) {
    int32_t i = IndexOf(Name);
    if (i >= 0) {
      // The record is changed in place, so the item keeps its position and the first spelling of
      // its name: adding "ABC" over "abc" leaves "abc".
      TsListItem& item = *items_[static_cast<size_t>(i)].Item;
      item.ItemType = Type;
      item.Value = std::move(Value);
      item.Saved = Variant::Null();
      return;
    }
  }
  Append(Name, Type, std::move(Value));
}

void TCustomNamedValueList::Add(const std::string& Name, const Variant& Value) {
  AddItem(Name, Value, TypeOfValue(Value));
}

void TCustomNamedValueList::AddStream(const std::string& Name, TStream& Stream) {
  // AddItem checks again, but checking here makes a blank name fail before the stream is read.
  CheckName(Name);
  AddItem(Name, StreamAsVar(Stream), stStream);
}

void TCustomNamedValueList::AddBuffer(const std::string& Name, const void* Buffer, size_t Size) {
  CheckName(Name);
  AddItem(Name, Variant::ByteArray(Buffer, Size), stBuffer);
}

void TCustomNamedValueList::AddRefer(const std::string& Name, TObject* Obj) {
  CheckName(Name);
  // The handle is stored as a plain stInteger, so DataType cannot tell a reference from a number;
  // the reader has to know which names to pass to ReadRefer.
  AddItem(Name, Variant(static_cast<int32_t>(HandleOf(Obj))), stInteger);
}

void TCustomNamedValueList::AddRefer(const std::string& Name, const void* Ptr) {
  CheckName(Name);
  AddItem(Name, PointerAsVar(Ptr), stInteger);
}

void TCustomNamedValueList::AddList(const std::string& Name, TCustomNamedValueList& List) {
  CheckName(Name);
  TMemoryStream stream;
  // This takes a snapshot, so later changes to List do not reach the item. List's own Compress
  // setting decides the nested form, and List may be this list, since it is written out before the
  // item is added.
  List.SaveToStream(stream);
  AddItem(Name, StreamAsVar(stream), stList);
}

int32_t TCustomNamedValueList::IndexOf(std::string_view Name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name, Name)) return static_cast<int32_t>(i);
  return -1;
}

const TsListItem* TCustomNamedValueList::Find(std::string_view Name) const {
  int32_t i = IndexOf(Name);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].Item.get();
}

Variant TCustomNamedValueList::Read(std::string_view Name, const Variant& Default) const {
  const TsListItem* item = Find(Name);
  // Default stands in only for an absent name; an item that holds Null is returned as Null.
  return item ? item->Value : Default;
}

Variant TCustomNamedValueList::GetValues(std::string_view Name) const {
  const TsListItem* item = Find(Name);
  if (!item) throw Exception("TNamedValueList: Index out of range error");
  return item->Value;
}

Variant TCustomNamedValueList::GetItems(int32_t i) const { return At(i).Item->Value; }

const std::string& TCustomNamedValueList::Getnames(int32_t i) const { return At(i).Name; }

// The record sits behind a unique_ptr, so the pointer survives adds that reallocate items_, and
// even MoveTo, but not the item's deletion. Writing through it leaves ItemType unchanged.
Variant* TCustomNamedValueList::GetPItems(int32_t i) { return &At(i).Item->Value; }

TListType TCustomNamedValueList::DataType(int32_t i) const { return At(i).Item->ItemType; }

TListType TCustomNamedValueList::DataType(std::string_view Name) const {
  const TsListItem* item = Find(Name);
  return item ? item->ItemType : stNone;
}

int32_t TCustomNamedValueList::DataSize(int32_t i) const {
  const Variant& v = At(i).Item->Value;
  // An empty stream is kept as Null (and an empty block loads back as Null).
  if (v.IsClear()) return 0;
  // Widened: a loaded array may end at the top of the int32 range.
  int64_t size = int64_t(v.HighBound()) + 1;
  // A high bound of 9 gives 10 elements; a bound of 2147483647 gives 2147483648, which the result
  // type cannot hold, so 2147483647 is returned.
  return size > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(size);
}

const TsListItem* TCustomNamedValueList::CheckedBytesItem(std::string_view Name) const {
  const TsListItem* item = Find(Name);
  if (item && item->ItemType != stStream && item->ItemType != stList && item->ItemType != stBuffer)
    throw KvException("Type mismatch to read Stream");
  return item;
}

void TCustomNamedValueList::ReadStream(std::string_view Name, TStream& Stream) const {
  if (const TsListItem* item = CheckedBytesItem(Name)) VarAsStream(item->Value, Stream);
}

size_t TCustomNamedValueList::ReadBuffer(std::string_view Name, void* Buffer, size_t Capacity) const {
  const TsListItem* item = CheckedBytesItem(Name);
  return item ? VarAsBuffer(item->Value, Buffer, Capacity) : 0;
}

std::vector<uint8_t> TCustomNamedValueList::ReadBuffer(std::string_view Name) const {
  const TsListItem* item = CheckedBytesItem(Name);
  return item ? VarAsBytes(item->Value) : std::vector<uint8_t>{};
}

void* TCustomNamedValueList::ReadRefer(std::string_view Name) const {
  const TsListItem* item = Find(Name);
  return item ? VarAsPointer(item->Value) : nullptr;
}

void TCustomNamedValueList::ReadList(std::string_view Name, TCustomNamedValueList& List) const {
  const TsListItem* item = Find(Name);
  if (!item) return;
  if (item->ItemType != stList) throw KvException("Invalid data type");
  // Copied first: List may be this list.
  TMemoryStream stream;
  VarAsStream(item->Value, stream);
  stream.SetPosition(0);
  List.LoadFromStream(stream);
}

void TCustomNamedValueList::Delete(int32_t i) {
  // Called only for its range check: erase with an index outside the vector would be undefined
  // behaviour.
  At(i);
  items_.erase(items_.begin() + i);
}

void TCustomNamedValueList::Delete(std::string_view Name) {
  int32_t i = IndexOf(Name);
  // Removes the first match only; a further item of the same name stays and is found next.
  if (i >= 0) Delete(i);
}

void TCustomNamedValueList::Clear() { items_.clear(); }

void TCustomNamedValueList::Push(int32_t i) {
  TsListItem& item = *At(i).Item;
  // There is one slot, not a stack: a second Push overwrites the value saved by the first.
  item.Saved = item.Value;
}

void TCustomNamedValueList::Pop(int32_t i) {
  TsListItem& item = *At(i).Item;
  // Without an earlier Push the slot is Null, so the value becomes Null. ItemType is not saved or
  // restored.
  item.Value = std::move(item.Saved);
  item.Saved = Variant::Null();
}

void TCustomNamedValueList::ClearPush(int32_t i) { At(i).Item->Saved = Variant::Null(); }

void TCustomNamedValueList::CopyTo(TCustomNamedValueList& Target) const {
  size_t n = items_.size();  // Target may be this list
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = items_[i];
    // Append takes its arguments by value, so the copies exist before its push_back can reallocate
    // items_ and leave e dangling when Target is this list.
    Target.Append(e.Name, e.Item->ItemType, e.Item->Value);
  }
}

void TCustomNamedValueList::MoveTo(TCustomNamedValueList& Target) {
  // Moving onto itself would end with the clear below dropping all items.
  if (&Target == this) return;
  // Reserving first means that a failed allocation is raised before any record has left this list.
  // The records move whole, with their Saved values.
  Target.items_.reserve(Target.items_.size() + items_.size());
  for (Entry& e : items_) Target.items_.push_back(std::move(e));
  items_.clear();
}

void TCustomNamedValueList::SaveToStream(TStream& Stream, const std::string& /*Key*/) const {
  // The length stands before the body, so the body is built in memory first. The form is
  // identifier (4 bytes), compress flag (1), length (4), then the body; an uncompressed empty list
  // takes 13 bytes, the last 4 being its zero count. Saved values are not written.
  TMemoryStream body;
  body.WriteUInt32(static_cast<uint32_t>(items_.size()));
  for (const Entry& e : items_) {
    StrToStream(e.Name, body);
    body.WriteUInt8(e.Item->ItemType);
    SaveVariantToStream(e.Item->Value, body);
  }
  Stream.WriteUInt32(conSListID);
  Stream.WriteUInt8(compress_ ? 1 : 0);
  if (compress_) {
    TMemoryStream packed;
    ZCompressBuffer(body.Memory(), static_cast<size_t>(body.Size()), packed, zlibFastest);
    WriteBlock(Stream, packed);
  } else {
    WriteBlock(Stream, body);
  }
}

void TCustomNamedValueList::LoadFromStream(TStream& Stream, const std::string& /*Key*/) {
  Clear();
  if (Stream.ReadUInt32() != conSListID) throw Exception("Invalid datalist format");
  bool packed = Stream.ReadUInt8() != 0;
  uint32_t length = Stream.ReadUInt32();
  // Tested before SetSize, so a header that claims 1000 bytes with 10 left is refused before
  // memory is set aside for it.
  if (length > Stream.Remaining()) throw EReadError(SReadError);
  TMemoryStream raw;
  raw.SetSize(length);
  if (length > 0) Stream.ReadBuffer(raw.Memory(), length);
  TMemoryStream inflated;
  TMemoryStream* body = &raw;
  // The flag from the stream decides, not compress_, so a list reads both forms whatever it writes
  // itself.
  if (packed) {
    try {
      ZDecompressBuffer(raw.Memory(), length, inflated);
    } catch (const EZlibError&) { throw EReadError(SReadError); }
    inflated.SetPosition(0);
    body = &inflated;
  }
  try {
    uint32_t count = body->ReadUInt32();
    // An item takes at least 9 bytes, so 90 remaining bytes can hold 10 items at most; a count of
    // 11 is refused before reserve asks for the memory.
    if (count > body->Remaining() / MinItemBytes) throw EReadError(SReadError);
    items_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      std::string name = StrFromStream(*body);
      uint8_t type = body->ReadUInt8();
      // stOther is the highest type, 14; a byte of 15 or more has no enumerator.
      if (type > stOther) throw EReadError(SReadError);
      Variant value;
      LoadVariantFromStream(value, *body);
      Append(std::move(name), static_cast<TListType>(type), std::move(value));
    }
  } catch (...) {
    // Drops the items appended before the failure. Errors raised earlier need no such step, as the
    // list was cleared on entry.
    Clear();
    throw;
  }
}

void TCustomNamedValueList::SaveToFile(const std::string& FileName, const std::string& Key) const {
  TFileStream file(FileName, fmCreate);
  SaveToStream(file, Key);
}

void TCustomNamedValueList::LoadFromFile(const std::string& FileName, const std::string& Key) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file, Key);
}

std::string TCustomNamedValueList::SaveToString() const {
  TMemoryStream stream;
  SaveToStream(stream);
  // The string is binary: the identifier's fourth byte is already zero, so the size is passed
  // explicitly and callers must not treat the result as C text.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

void TCustomNamedValueList::LoadFromString(std::string_view S) {
  TMemoryStream stream;
  stream.WriteBuffer(S.data(), static_cast<int64_t>(S.size()));
  stream.SetPosition(0);
  LoadFromStream(stream);
}

Variant TCustomNamedValueList::SaveToVariant() const {
  TMemoryStream stream;
  SaveToStream(stream);
  return StreamAsVar(stream);
}

void TCustomNamedValueList::LoadFromVariant(const Variant& V) {
  TMemoryStream stream;
  VarAsStream(V, stream);
  stream.SetPosition(0);
  LoadFromStream(stream);
}

void TCustomNamedValueList::WriteToList(std::string_view Name, TmList& mList) const {
  // No item is written for an empty list; ReadFromList turns the missing item back into an empty
  // list.
  if (items_.empty()) return;
  TMemoryStream stream;
  SaveToStream(stream);
  mList.WriteStream(Name, &stream);
}

void TCustomNamedValueList::ReadFromList(std::string_view Name, TmList& mList) {
  Clear();
  TMemoryStream stream;
  mList.ReadStream(Name, stream);
  // Loading from an empty stream would fail at the identifier, so an absent item ends here as an
  // empty list.
  if (stream.Size() == 0) return;
  stream.SetPosition(0);
  LoadFromStream(stream);
}

}  // namespace kv
