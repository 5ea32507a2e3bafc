/*
 * Keeps an ordered list of named values and moves it between streams, byte-array variants,
 * message-list items and the platform's TParams. The adding functions all end in Append, and the
 * variant and message-list forms wrap SaveToStream and LoadFromStream. The flag extended_ picks
 * the stream layout: giving a parameter a field type through the adding functions sets it, Clear
 * resets it, and loading sets it from the stream's first integer. Loading replaces the list, and a
 * fault midway leaves the items read so far.
 */
#include "core/KvParams.h"

#include "core/BufMemStream.h"
#include "core/MessageList.h"
#include "core/VariantCodec.h"
#include "platform/db/Params.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {
namespace {

// The least one parameter takes in the stream form: blob flag, name length,
// size, parameter type and value code (and the field type when extended).
constexpr int64_t MinParamBytes = 1 + 4 + 4 + 1 + 4;

[[noreturn]] void Malformed() { throw EReadError(SReadError); }

// Doubles as the type check for blobs: AddBlobParams calls it while preparing Append's arguments,
// so a value that is neither clear nor a byte array raises before the list changes.
int32_t ByteCount(const Variant& v) {
  if (v.IsClear()) return 0;
  if (!v.IsByteArray()) throw EInvalidCast("Invalid variant type conversion");
  return v.ElementCount();
}

}  // namespace

void TkvParam::ValueToStream(TStream& Stream) const {
  if (!value_.IsByteArray()) return;
  int32_t n = value_.ElementCount();
  if (n > 0) Stream.WriteBuffer(value_.ArrayData(), n);
}

TkvParams::~TkvParams() = default;

TkvParam& TkvParams::Item(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Format(SListIndexError, Index));
  // A const list still hands out a modifiable parameter, since constness stops at the owning
  // pointer.
  return *items_[static_cast<size_t>(Index)];
}

TkvParam* TkvParams::GetItems(int32_t Index) const { return &Item(Index); }

void TkvParams::Clear() {
  items_.clear();
  extended_ = false;
}

TkvParam* TkvParams::Append(const std::string& Name, const Variant& Value, bool IsBlob, int32_t Size,
                            TParamType ParamType) {
  // Filled in completely before it joins the list, so a setter that throws leaves the list as it
  // was.
  auto p = std::make_unique<TkvParam>(this);
  p->SetName(Name);
  p->SetValue(Value);
  p->SetIsBlob(IsBlob);
  p->SetSize(Size);
  p->SetParamType(ParamType);
  items_.push_back(std::move(p));
  // The parameter lives on the heap, so this pointer survives growth of the vector; Clear and
  // loading end it.
  return items_.back().get();
}

// One typed parameter switches the whole list, so its untyped neighbours are then saved with a
// field type byte too.
TkvParam* TkvParams::WithFieldType(TkvParam* p, TFieldType FieldType) {
  p->SetFieldType(FieldType);
  extended_ = true;  // a field type is carried by the extended form only
  return p;
}

TkvParam* TkvParams::AddParams(const std::string& Name, const Variant& Value, TParamType ParamType) {
  return Append(Name, Value, false, 0, ParamType);
}

TkvParam* TkvParams::AddParams(const std::string& Name, const Variant& Value, TFieldType FieldType,
                               TParamType ParamType) {
  return WithFieldType(AddParams(Name, Value, ParamType), FieldType);
}

TkvParam* TkvParams::AddBlobParams(const std::string& Name, TStream& Stream, TParamType ParamType) {
  Variant bytes = StreamAsVar(Stream);
  return Append(Name, bytes, true, ByteCount(bytes), ParamType);
}

TkvParam* TkvParams::AddBlobParams(const std::string& Name, const Variant& Value, TParamType ParamType) {
  return Append(Name, Value, true, ByteCount(Value), ParamType);
}

TkvParam* TkvParams::AddBlobParams(const std::string& Name, TStream& Stream, TFieldType FieldType,
                                   TParamType ParamType) {
  return WithFieldType(AddBlobParams(Name, Stream, ParamType), FieldType);
}

TkvParam* TkvParams::AddBlobParams(const std::string& Name, const Variant& Value, TFieldType FieldType,
                                   TParamType ParamType) {
  return WithFieldType(AddBlobParams(Name, Value, ParamType), FieldType);
}

TkvParam* TkvParams::Add(const std::string& Name, const Variant& Value) { return AddParams(Name, Value, ptInput); }

TkvParam* TkvParams::Add(const Variant& Value) { return Add(std::string(), Value); }

const Variant& TkvParams::At(int32_t Index) const { return Item(Index).Value(); }

Variant TkvParams::At(int32_t Index, const Variant& Default) const {
  // Default covers only indexes past the end: with three items, 3 returns Default but -1 raises
  // EListError.
  if (Index >= Count()) return Default;
  return Item(Index).Value();
}

// The name, parameter type and field type of the slot stay as they were.
void TkvParams::ReplaceAt(int32_t Index, const Variant& Value, bool IsBlob) {
  TkvParam& p = Item(Index);
  p.SetValue(Value);
  p.SetSize(0);
  p.SetIsBlob(IsBlob);
}

// Pads with unnamed Null parameters until Index exists: with two items, index 4 appends three and
// then fills the last. A negative Index adds nothing and raises in ReplaceAt.
void TkvParams::AddAt(int32_t Index, const Variant& Value, bool IsBlob) {
  while (Count() <= Index) Add(Variant::Null());
  ReplaceAt(Index, Value, IsBlob);
}

TkvParam* TkvParams::ParamByName(std::string_view Name) const {
  for (const auto& p : items_)
    if (SameText(p->Name(), Name)) return p.get();
  return nullptr;
}

// Matches case exactly, unlike ParamByName: for a parameter "ID", the name "Id" gives -1 here but
// is found there. Both return the first of several equal names.
int32_t TkvParams::IndexOf(std::string_view Name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->Name() == Name) return static_cast<int32_t>(i);
  return -1;
}

Variant TkvParams::GetValues(std::string_view Name, const Variant& Default) const {
  TkvParam* p = ParamByName(Name);
  // Default stands in for a missing parameter only; one that holds Null returns Null.
  return p ? p->Value() : Default;
}

void TkvParams::SaveToStream(TStream& Stream) const {
  // A real count is never negative, so -1 cannot be mistaken for one. The field order below must
  // match LoadFromStream.
  if (extended_) Stream.WriteInt32(-1);
  Stream.WriteInt32(Count());
  for (const auto& p : items_) {
    Stream.WriteUInt8(p->IsBlob() ? 1 : 0);
    StrToStream(p->Name(), Stream);
    Stream.WriteInt32(p->Size());
    Stream.WriteUInt8(static_cast<uint8_t>(p->ParamType()));
    if (extended_) Stream.WriteUInt8(static_cast<uint8_t>(p->FieldType()));
    SaveVariantToStream(p->Value(), Stream);
  }
}

void TkvParams::LoadFromStream(TStream& Stream) {
  Clear();
  int32_t count = Stream.ReadInt32();
  // Any negative first integer marks an extended list; the count follows it.
  if (count < 0) {
    extended_ = true;
    count = Stream.ReadInt32();
    if (count < 0) Malformed();
  }
  // Bounds the count before reserve allocates for it: with 100 bytes left, at most 7 plain items
  // (14 bytes each) or 6 extended ones (15 bytes each) can follow.
  int64_t least = MinParamBytes + (extended_ ? 1 : 0);
  if (count > Stream.Remaining() / least) Malformed();
  items_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    bool isBlob = Stream.ReadUInt8() != 0;
    std::string name = StrFromStream(Stream);
    int32_t size = Stream.ReadInt32();
    if (size < 0) Malformed();
    uint8_t paramType = Stream.ReadUInt8();
    // Range-checked while still a raw byte, before the cast to the enum below.
    if (paramType > MaxParamType) Malformed();
    uint8_t fieldType = ftUnknown;
    if (extended_) {
      fieldType = Stream.ReadUInt8();
      if (fieldType > MaxFieldType) Malformed();
    }
    Variant value;
    LoadVariantFromStream(value, Stream);
    TkvParam* p = Append(name, value, isBlob, size, static_cast<TParamType>(paramType));
    // Set directly rather than through WithFieldType, which would mark a plain list as extended
    // and change the form it is saved in.
    p->SetFieldType(static_cast<TFieldType>(fieldType));
  }
}

Variant TkvParams::SaveToVariant() const {
  TMemoryStream stream;
  SaveToStream(stream);
  return StreamAsVar(stream);
}

void TkvParams::LoadFromVariant(const Variant& V) {
  // Loading clears the list first: a value of one of our own parameters is
  // copied before that, any other is parsed in place.
  for (const auto& p : items_)
    if (&p->Value() == &V) {
      // The copy belongs to no parameter, so the nested call passes this loop and recursion ends
      // after one step.
      Variant copy = V;
      LoadFromVariant(copy);
      return;
    }
  int32_t n = ByteCount(V);
  // The stream borrows V's bytes without copying them; LoadFromStream only reads, so the dropped
  // const leads to no write.
  TBufMemStream stream(n > 0 ? const_cast<uint8_t*>(V.ArrayData()) : nullptr, n);
  LoadFromStream(stream);
}

void TkvParams::AddToTmList(std::string_view ItemName, TmList& List) const {
  TMemoryStream stream;
  SaveToStream(stream);
  List.WriteStream(ItemName, &stream);
}

void TkvParams::ReadFromTmList(std::string_view ItemName, TmList& List) {
  Clear();
  TMemoryStream stream;
  List.ReadStream(ItemName, stream);
  // An empty item leaves the list cleared instead of failing on the missing count.
  if (stream.Size() == 0) return;
  stream.SetPosition(0);
  LoadFromStream(stream);
}

// --- the platform's parameter collection ---

namespace {

// Decides how LoadFromParams takes a value: the types listed travel as raw bytes, the others
// through Value.
bool IsParamBlobType(TFieldType t) {
  switch (t) {
    case ftBlob:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob: return true;
    default: return false;
  }
}

}  // namespace

void TkvParams::AssignToParams(TParams& Params) const {
  for (const auto& item : items_) {
    TParam* p = Params.FindParam(item->Name());
    if (!p) p = Params.CreateParam(ftUnknown, item->Name(), item->ParamType());
    // A plain list has no field types to pass on, so an existing parameter keeps its data type and
    // a new one starts as ftUnknown.
    if (extended_) p->SetDataType(item->FieldType());
    p->SetParamType(item->ParamType());
    if (item->IsBlob()) {
      const Variant& v = item->Value();
      if (v.IsByteArray() && v.ArrayData()) p->SetBlobData(v.ArrayData(), static_cast<size_t>(v.ElementCount()));
      else p->SetBlobData(nullptr, 0);
      // A Null blob stays Null (SQL NULL), not an empty blob.
      if (v.IsClear()) p->Clear();
    } else {
      p->SetValue(item->Value());
    }
  }
}

void TkvParams::LoadFromParams(const TParams& Params, bool SkipInput) {
  Clear();
  for (int i = 0; i < Params.Count(); ++i) {
    TParam* p = Params.Items(i);
    if (SkipInput && p->ParamType() == ptInput) continue;
    if (!IsParamBlobType(p->DataType())) {
      AddParams(p->Name(), p->Value(), p->ParamType());
      continue;
    }
    std::string bytes = p->AsBlob();
    // A blob of no bytes becomes Null with size 0, and AssignToParams then clears the target
    // parameter.
    AddBlobParams(p->Name(), bytes.empty() ? Variant::Null() : Variant::ByteArray(bytes.data(), bytes.size()),
                  p->ParamType());
  }
}

}  // namespace kv
