/*
 * Keeps named, typed values in order and turns them into a byte stream and back: a size word, a
 * count, then name, type code and payload for each item. The Write methods store through Put and
 * the Read methods look up through Find, where names match without regard to case and the first
 * match wins. To read a saved list back, CheckEnd comes first, as it consumes the size word, and
 * LoadFromStream goes on from the count. A dataset has a stream layout of its own and can be kept
 * in the list as one stream item.
 */
#include "core/JavaList.h"

#include <limits>

#include "core/JavaUtils.h"
#include "core/KvBase.h"
#include "platform/db/Fields.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

[[noreturn]] void IndexError(int32_t i) { throw EStringListError(Format(SListIndexError, i)); }

// Lengths travel as signed 32-bit words, so more than 2147483647 is refused instead of being cut
// by the cast.
int32_t Count(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw EWriteError(SWriteError);
  return static_cast<int32_t>(n);
}

// The bytes of a stream item's value; Null or Empty stand for no bytes.
void ValueBytes(const Variant& v, const uint8_t*& data, int32_t& count) {
  // The pointer handed out leads into v without a copy, so it is good only while v lives
  // unchanged. A cleared value leaves nullptr and 0.
  data = nullptr;
  count = 0;
  if (v.IsClear()) return;
  if (!v.IsByteArray()) throw EVariantError("Variant is not an array");
  data = v.ArrayData();
  count = Count(static_cast<size_t>(v.ElementCount()));
}

}  // namespace KV_UNIT
}  // namespace

TkvjvList::~TkvjvList() = default;

// With unique_ set, a name already present keeps its place and its TItem, and just the type and
// value change. Otherwise the item is appended even when the name is in use; the later one is then
// reached by index, since lookups by name stop at the first.
void TkvjvList::Put(const std::string& Name, TListType Type, Variant Value) {
  if (Name.empty()) throw Exception("name can not be blank");
  if (unique_) {
    int32_t i = IndexOf(Name);
    if (i >= 0) {
      items_[i].Item->Type = Type;
      items_[i].Item->Value = std::move(Value);
      return;
    }
  }
  auto item = std::make_unique<TItem>();
  item->Type = Type;
  item->Value = std::move(Value);
  items_.push_back({Name, std::move(item)});
}

void TkvjvList::WriteString(const std::string& Name, const std::string& Value) { Put(Name, stString, Variant(Value)); }
void TkvjvList::WriteInt(const std::string& Name, int32_t Value) { Put(Name, stInteger, Variant(Value)); }
void TkvjvList::WriteBoolean(const std::string& Name, bool Value) { Put(Name, stBoolean, Variant(Value)); }
void TkvjvList::WriteDouble(const std::string& Name, double Value) { Put(Name, stDouble, Variant(Value)); }
void TkvjvList::WriteInt64(const std::string& Name, int64_t Value) {
  Put(Name, stInt64, Variant(static_cast<long long>(Value)));
}
void TkvjvList::WriteByte(const std::string& Name, uint8_t Value) { Put(Name, stByte, Variant(Value)); }

void TkvjvList::WriteStream(const std::string& Name, TStream& Stream) {
  // Put checks this too, but here a blank name fails before the stream has been moved or read.
  if (Name.empty()) throw Exception("name can not be blank");
  int64_t size = Stream.Size();
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) throw EReadError(SReadError);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The whole content is stored, wherever the stream stood before; afterwards the stream is at its
  // end.
  Stream.SetPosition(0);
  Stream.ReadBuffer(bytes.data(), size);
  Put(Name, stStream, Variant::ByteArray(std::move(bytes)));
}

void TkvjvList::WriteDataset(const std::string& Name, TDataSet& DataSet) {
  TMemoryStream m;
  // Saving leaves m at its end, which does no harm because WriteStream rewinds it.
  SaveDatasettojavaStream(DataSet, m);
  WriteStream(Name, m);
}

const TkvjvList::TItem* TkvjvList::Find(std::string_view Name) const {
  int32_t i = IndexOf(Name);
  return i < 0 ? nullptr : items_[i].Item.get();
}

// The default is for an absent name only. An item that exists is converted by its Variant whatever
// type it was stored under, and the scalar readers below work the same way.
std::string TkvjvList::ReadString(std::string_view Name, const std::string& Default) const {
  const TItem* it = Find(Name);
  return it ? it->Value.AsString() : Default;
}
int32_t TkvjvList::ReadInt(std::string_view Name, int32_t Default) const {
  const TItem* it = Find(Name);
  return it ? it->Value.AsInteger() : Default;
}
bool TkvjvList::ReadBoolean(std::string_view Name, bool Default) const {
  const TItem* it = Find(Name);
  return it ? it->Value.AsBoolean() : Default;
}
double TkvjvList::ReadDouble(std::string_view Name, double Default) const {
  const TItem* it = Find(Name);
  return it ? it->Value.AsDouble() : Default;
}
int64_t TkvjvList::ReadInt64(std::string_view Name, int64_t Default) const {
  const TItem* it = Find(Name);
  return it ? it->Value.AsInt64() : Default;
}
uint8_t TkvjvList::ReadByte(std::string_view Name, uint8_t Default) const {
  const TItem* it = Find(Name);
  // Just the low 8 bits are kept: an item written as the integer 300 reads as 44.
  return it ? static_cast<uint8_t>(it->Value.AsInteger()) : Default;
}

// Unlike the scalar readers, this one insists on the stored type. The bytes go in at the stream's
// current position; an absent name or an item without bytes writes nothing.
void TkvjvList::ReadStream(std::string_view Name, TStream& Stream) const {
  const TItem* it = Find(Name);
  if (!it) return;
  if (it->Type != stStream) throw KvException("Type mismatch to read Stream");
  const uint8_t* data;
  int32_t count;
  KV_UNIT::ValueBytes(it->Value, data, count);
  if (count > 0) Stream.WriteBuffer(data, count);
}

int32_t TkvjvList::IndexOf(std::string_view Name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name, Name)) return static_cast<int32_t>(i);
  return -1;
}

const TkvjvList::Entry& TkvjvList::At(int32_t i) const {
  if (i < 0 || i >= Count()) KV_UNIT::IndexError(i);
  return items_[i];
}

Variant TkvjvList::GetItems(int32_t i) const { return At(i).Item->Value; }
const std::string& TkvjvList::Getnames(int32_t i) const { return At(i).Name; }
// The cast takes back the const that At adds; the list itself is not const here. Items are
// separate heap blocks, so the pointer survives the growth of the list and ends when its item is
// deleted.
Variant* TkvjvList::GetPItems(int32_t i) { return &const_cast<Entry&>(At(i)).Item->Value; }
const Variant* TkvjvList::GetPItems(int32_t i) const { return &At(i).Item->Value; }
TkvjvList::TListType TkvjvList::DataType(int32_t i) const { return At(i).Item->Type; }
// An unknown name becomes index -1, which At answers with EStringListError.
TkvjvList::TListType TkvjvList::DataType(std::string_view Name) const { return DataType(IndexOf(Name)); }

int32_t TkvjvList::DataSize(int32_t i) const {
  const Variant& v = At(i).Item->Value;
  return v.IsArray() ? v.ElementCount() : 0;
}

void TkvjvList::Delete(int32_t i) {
  // Called for its range check alone, since erasing outside the vector is undefined.
  At(i);
  items_.erase(items_.begin() + i);
}

void TkvjvList::Delete(std::string_view Name) {
  int32_t i = IndexOf(Name);
  if (i >= 0) Delete(i);
}

void TkvjvList::Clear() { items_.clear(); }

// Target gets its own copy of every TItem, so later changes on one side do not show on the other.
// Entries are appended as they stand, without the name lookup that Put does.
void TkvjvList::CopyTo(TkvjvList& Target) const {
  if (&Target == this) {
    // Copy from a snapshot: appending would otherwise reallocate under the loop.
    std::vector<Entry> copies;
    for (const auto& e : items_) copies.push_back({e.Name, std::make_unique<TItem>(*e.Item)});
    for (auto& e : copies) Target.items_.push_back(std::move(e));
    return;
  }
  for (const auto& e : items_) Target.items_.push_back({e.Name, std::make_unique<TItem>(*e.Item)});
}

void TkvjvList::MoveTo(TkvjvList& Target) {
  // Otherwise the loop would append to the very vector it walks, and the final clear would empty
  // the list.
  if (&Target == this) return;
  for (auto& e : items_) Target.items_.push_back(std::move(e));
  items_.clear();
}

void TkvjvList::SaveToStream(TStream& Stream) const { SaveToJavaStream(*this, Stream); }

// Starts at the count, so the size word must already have been read. Items are added to those
// present, through Put, so a blank name in the stream raises and unique_ applies.
void TkvjvList::LoadFromStream(TStream& Stream) {
  int32_t count = IntFromJStream(Stream);
  if (count < 0) throw EReadError(SReadError);
  for (int32_t i = 0; i < count; ++i) {
    std::string name = StrFromJStream(Stream);
    uint8_t code = ByteFromJStream(Stream);
    // An unknown code has no known payload, so nothing after it can be read.
    if (code > 6) throw EReadError(SReadError);
    switch (ByteToListType(code)) {
      case stString: WriteString(name, StrFromJStream(Stream)); break;
      case stInteger: WriteInt(name, IntFromJStream(Stream)); break;
      case stBoolean: WriteBoolean(name, BoolFromJStream(Stream)); break;
      case stDouble: WriteDouble(name, DoubleFromJStream(Stream)); break;
      case stStream: {
        int32_t n = IntFromJStream(Stream);
        // Tested before the buffer is made, so a corrupt length cannot ask for a huge block or run
        // past the end of the stream.
        if (n < 0 || n > Stream.Remaining()) throw EReadError(SReadError);
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        Stream.ReadBuffer(bytes.data(), n);
        Put(name, stStream, Variant::ByteArray(std::move(bytes)));
        break;
      }
      case stInt64: WriteInt64(name, LargeIntFromJStream(Stream)); break;
      case stByte: WriteByte(name, ByteFromJStream(Stream)); break;
    }
  }
}

// Tells whether a whole saved list has arrived. With 6 bytes of an 8-byte list it sets Size to 8
// and returns false; below 4 bytes Size is left alone. After the size word is read the position is
// 4, where LoadFromStream has to begin.
bool TkvjvList::CheckEnd(TStream& Stream, int32_t& Size) {
  if (Stream.Size() < 4) return false;
  Stream.SetPosition(0);
  Size = IntFromJStream(Stream);
  return Stream.Size() >= Size;
}

uint8_t ListTypeToByte(TkvjvList::TListType Type) {
  // Indexed by the enum's value, so the order of TListType and this table must change together. It
  // is the inverse of the table in ByteToListType: the first entry, 4, leads back to stString
  // there.
  static constexpr uint8_t codes[] = {4, 0, 3, 2, 5, 1, 6};
  if (Type > TkvjvList::stByte) throw EConvertError(Format("Invalid list type %d", static_cast<int>(Type)));
  return codes[Type];
}

TkvjvList::TListType ByteToListType(uint8_t Code) {
  static constexpr TkvjvList::TListType types[] = {TkvjvList::stInteger, TkvjvList::stInt64,  TkvjvList::stDouble,
                                                   TkvjvList::stBoolean, TkvjvList::stString, TkvjvList::stStream,
                                                   TkvjvList::stByte};
  if (Code > 6) throw EConvertError(Format("Invalid list type code %d", static_cast<int>(Code)));
  return types[Code];
}

// Stream has to be empty at the start, because the size word is put at position 0 and counts the
// stream's full length.
void SaveToJavaStream(const TkvjvList& List, TStream& Stream) {
  Stream.WriteInt32(List.Count());  // placeholder for the size word
  IntToJStream(Stream, List.Count());
  for (int32_t i = 0; i < List.Count(); ++i) {
    const Variant& v = *List.GetPItems(i);
    TkvjvList::TListType type = List.DataType(i);
    StrToJStream(Stream, List.Getnames(i));
    ByteToJStream(Stream, ListTypeToByte(type));
    switch (type) {
      case TkvjvList::stString: StrToJStream(Stream, v.AsString()); break;
      case TkvjvList::stInteger: IntToJStream(Stream, v.AsInteger()); break;
      case TkvjvList::stBoolean: BoolToJStream(Stream, v.AsBoolean()); break;
      case TkvjvList::stDouble: DoubleToJStream(Stream, v.AsDouble()); break;
      case TkvjvList::stStream: {
        const uint8_t* data;
        int32_t count;
        // A Null stream item goes out with length 0 and loads as an empty byte array.
        KV_UNIT::ValueBytes(v, data, count);
        BufToJStream(Stream, data, count);
        break;
      }
      case TkvjvList::stInt64: LargeIntToJStream(Stream, v.AsInt64()); break;
      case TkvjvList::stByte: ByteToJStream(Stream, static_cast<uint8_t>(v.AsInteger())); break;
    }
  }
  // The size word counts itself: an empty list is 4 bytes of size and 4 of count, so it holds 8.
  int64_t size = Stream.Size();
  if (size > std::numeric_limits<int32_t>::max()) throw EWriteError(SWriteError);
  Stream.SetPosition(0);
  IntToJStream(Stream, static_cast<int32_t>(size));
  Stream.Seek(0, soEnd);
}

void LoadFromjavaStream(TkvjvList& List, TStream& Stream) { List.LoadFromStream(Stream); }

// Uses the numbers of ListTypeToByte: 0 integer, 1 64-bit integer, 2 double, 3 boolean, 4 text, 5
// counted bytes. The dataset writer picks the payload by this code, so moving a type to another
// case changes the bytes written as well as the code.
uint8_t FieldTypeToByte(TFieldType FieldType) {
  switch (FieldType) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc: return 0;
    case ftLargeint: return 1;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return 2;
    case ftBoolean: return 3;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftCursor:
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet:
    case ftOraBlob:
    case ftOraClob:
    case ftVariant:
    case ftInterface:
    case ftIDispatch:
    case ftFMTBcd: return 5;
    default:
      // Texts, dates and times, GUIDs, unknown fields and the wide and
      // Oracle types that have no code of their own travel as text.
      return 4;
  }
}

// Writes the field count, then name, type code and size of each field, then the record count and
// the records. Records run from the current one to the end, so the caller chooses the start, and
// the dataset is left at Eof.
void SaveDatasettojavaStream(TDataSet& DataSet, TStream& Stream) {
  TFields& fields = *DataSet.Fields();
  const int n = fields.Count();
  IntToJStream(Stream, n);
  for (int i = 0; i < n; ++i) {
    TField* f = fields[i];
    StrToJStream(Stream, f->FieldName());
    ByteToJStream(Stream, FieldTypeToByte(f->DataType()));
    IntToJStream(Stream, f->Size());
  }
  // The number of records is known only after the loop, so a 0 holds the place and is overwritten
  // at the end. Stream must therefore be able to seek back.
  int64_t countPos = Stream.Position();
  IntToJStream(Stream, 0);
  int32_t records = 0;
  while (!DataSet.Eof()) {
    for (int i = 0; i < n; ++i) {
      TField* f = fields[i];
      // A blob field is sent as bytes even when its data type maps to text, so this code can be 5
      // where the field's entry above says 4. A reader has to go by the code in front of each
      // value.
      uint8_t code = f->IsBlob() ? 5 : FieldTypeToByte(f->DataType());
      ByteToJStream(Stream, code);
      switch (code) {
        case 0: IntToJStream(Stream, f->AsInteger()); break;
        case 1: LargeIntToJStream(Stream, f->AsLargeInt()); break;
        case 2: DoubleToJStream(Stream, f->AsFloat()); break;
        case 3: BoolToJStream(Stream, f->AsBoolean()); break;
        case 4: StrToJStream(Stream, f->AsString()); break;
        default: {
          // Blob, bytes and var-bytes fields give their bytes; the rest of
          // this code's kinds give their text.
          std::string bytes = f->AsString();
          BufToJStream(Stream, bytes.data(), KV_UNIT::Count(bytes.size()));
          break;
        }
      }
    }
    DataSet.Next();
    ++records;
  }
  int64_t end = Stream.Position();
  Stream.SetPosition(countPos);
  IntToJStream(Stream, records);
  // Back behind the last record, so that whatever the caller writes next does not overwrite the
  // first one.
  Stream.SetPosition(end);
}

}  // namespace kv
