/*
 * Keeps the named, typed values of a statement and converts them when they are read. Plain and
 * typed setters run the code page check and then Store, which completes an unknown direction or
 * type and marks the parameter bound; the blob setters settle the type first and then take the
 * same path. ParseSQL turns named markers into "?" and can create the parameters it meets, which
 * are later found by name. GetParamList, ParamValues and SetParamValues all resolve names through
 * ParamByName, so an unknown name raises there.
 */
#include "platform/db/Params.h"

#include "platform/classes/Component.h"
#include "platform/db/DBConsts.h"
#include "platform/db/Fields.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

// An unsigned 32-bit value widens to ftLargeint because 4294967295 does not fit a signed 32-bit
// integer. A byte array is the one array kind with a data type; other arrays fall through to
// ftUnknown.
TFieldType VarTypeToDataType(TVarType VType) {
  if (VType == (varArray | varByte)) return ftBlob;
  switch (VType) {
    case varSmallint:
    case varShortInt:
    case varByte: return ftSmallint;
    case varWord: return ftWord;
    case varInteger: return ftInteger;
    case varLongWord:
    case varInt64: return ftLargeint;
    case varSingle:
    case varDouble:
    case varDecimal: return ftFloat;
    case varCurrency: return ftCurrency;
    case varDate: return ftDateTime;
    case varBoolean: return ftBoolean;
    case varString: return ftString;
    case varOleStr:
    case varStrArg: return ftWideString;
    case varFMTBcd: return ftFMTBcd;
    default: return ftUnknown;
  }
}

// --- TParam ---

TParams* TParam::Params() const { return dynamic_cast<TParams*>(Collection()); }

void TParam::SetValue(const Variant& V) {
  CheckCodePage(V);
  Store(V);
}

void TParam::SetTyped(const Variant& V, TFieldType Type) {
  // Checked before the type changes, so a refused text leaves both the old type and the old value
  // in place.
  CheckCodePage(V);
  dataType_ = Type;
  Store(V);
}

// A wide text is kept as it is, once it is known to fit the process code
// page that every later use converts it into.
void TParam::CheckCodePage(const Variant& V) const {
  if (V.VType() != varOleStr && V.VType() != varStrArg) return;
  std::string text;
  char32_t missing = 0;
  // The conversion is only a trial: text is dropped, and missing is used to name the offending
  // character in the message.
  if (!TryWideToAnsi(V.WideRef(), text, missing))
    DatabaseError(Format(SParamCodePageChar, CharCodeText(missing).c_str(), name_.c_str(), AnsiCodePage.c_str()));
}

void TParam::Store(const Variant& V) {
  if (paramType_ == ptUnknown) paramType_ = ptInput;
  // Only an unknown type is filled in. Once an integer has made it ftInteger, a string given to
  // SetValue later is stored under ftInteger.
  if (dataType_ == ftUnknown) dataType_ = VarTypeToDataType(V.VType());
  // Empty is stored as Null, so value_ never holds Empty after a set.
  value_ = V.IsEmpty() ? Variant::Null() : V;
  bound_ = true;
}

std::string TParam::AsString() const {
  if (IsNull()) return {};
  if (value_.IsByteArray()) return AsBlob();
  return value_.AsString();
}
std::u16string TParam::AsWideString() const { return IsNull() ? std::u16string() : value_.AsWideString(); }
int32_t TParam::AsInteger() const { return IsNull() ? 0 : value_.AsInteger(); }
int64_t TParam::AsLargeInt() const { return IsNull() ? 0 : value_.AsInt64(); }
double TParam::AsFloat() const { return IsNull() ? 0.0 : value_.AsDouble(); }
Currency TParam::AsCurrency() const { return IsNull() ? Currency() : value_.AsCurrency(); }
bool TParam::AsBoolean() const { return !IsNull() && value_.AsBoolean(); }
TDateTime TParam::AsDateTime() const { return IsNull() ? TDateTime(0.0) : value_.AsDateTime(); }
TBcd TParam::AsBCD() const { return IsNull() ? TBcd() : value_.AsBcd(); }

std::string TParam::AsBlob() const {
  if (IsNull()) return {};
  if (value_.IsByteArray()) {
    const uint8_t* p = value_.ArrayData();
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(value_.ElementCount()))
             : std::string();
  }
  return value_.AsString();
}

void TParam::SetAsBlob(const std::string& V) {
  // The type must be settled before SetValue, or Store would derive it from the Variant that
  // carries the bytes.
  if (!IsBlobType(dataType_)) dataType_ = ftBlob;
  SetValue(Variant(V));
}

void TParam::SetBlobData(const void* Buffer, size_t Size) {
  SetAsBlob(Size > 0 && Buffer ? std::string(static_cast<const char*>(Buffer), Size) : std::string());
}

void TParam::LoadFromStream(TStream& Stream, TFieldType BlobType) {
  int64_t n = Stream.Remaining();
  // A stream with nothing left gives an empty value, which is not null.
  std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) Stream.ReadBuffer(bytes.data(), n);
  dataType_ = BlobType;
  // BlobType survives only if it is a blob kind; SetAsBlob replaces another type with ftBlob.
  SetAsBlob(bytes);
}

int TParam::GetDataSize() const {
  if (IsNull()) return 0;
  switch (dataType_) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftGuid:
    case ftWideString:
    case ftFixedWideChar:
    // The text "abc" gives 4. Wide kinds are also measured on the AsString result, not in UTF-16
    // units.
    case ftWideMemo: return static_cast<int>(AsString().size()) + 1;
    case ftBoolean:
    case ftSmallint:
    case ftWord: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint: return 8;
    case ftBCD:
    case ftFMTBcd: return static_cast<int>(sizeof(TBcd));
    case ftTimeStamp: return 16;
    default:
      if (IsBlobType(dataType_) || dataType_ == ftBytes || dataType_ == ftVarBytes)
        return static_cast<int>(AsBlob().size());
      return 0;
  }
}

void TParam::AssignFieldValue(TField* Field, const Variant& Value) {
  if (!Field) return;
  dataType_ = Field->DataType();
  // Byte arrays go through SetBlobData so that they are stored as a string of bytes, the form blob
  // parameters keep.
  if (Field->IsBlob() && Value.IsByteArray()) {
    const uint8_t* p = Value.ArrayData();
    SetBlobData(p, p ? static_cast<size_t>(Value.ElementCount()) : 0);
  } else {
    SetValue(Value);
  }
}

void TParam::AssignField(TField* Field) {
  if (!Field) return;
  name_ = Field->FieldName();
  if (Field->IsBlob()) {
    dataType_ = Field->DataType();
    // A null blob field stays null here; through SetAsBlob it would become an empty value.
    if (Field->IsNull()) SetValue(Variant::Null());
    else SetAsBlob(Field->AsString());
  } else {
    AssignFieldValue(Field, Field->Value());
  }
  // Size is taken over for these three types only; with other types the parameter keeps the size
  // it had.
  if (dataType_ == ftString || dataType_ == ftFixedChar || dataType_ == ftWideString) size_ = Field->Size();
}

void TParam::AssignToField(TField* Field) const {
  if (!Field) return;
  // Null is handled first because AsBlob would turn it into an empty string and the field would no
  // longer be null.
  if (IsNull()) return Field->Clear();
  if (Field->IsBlob()) Field->SetAsString(AsBlob());
  else Field->SetValue(value_);
}

void TParam::Assign(TPersistent* Source) {
  // The cast also fails for a null Source, which then ends in the inherited Assign. Values are
  // copied without a new code page check, since the source's setters made it already.
  if (auto* p = dynamic_cast<TParam*>(Source)) {
    name_ = p->name_;
    value_ = p->value_;
    dataType_ = p->dataType_;
    paramType_ = p->paramType_;
    size_ = p->size_;
    precision_ = p->precision_;
    numericScale_ = p->numericScale_;
    bound_ = p->bound_;
    return;
  }
  if (auto* f = dynamic_cast<TField*>(Source)) return AssignField(f);
  TPersistent::Assign(Source);
}

// --- TParams ---

TParams::TParams(TPersistent* Owner) : TOwnedCollection(Owner, TCollection::ItemClass<TParam>()) {}

void TParams::AddParam(TParam* Value) {
  if (Value) Value->SetCollection(this);
}

void TParams::RemoveParam(TParam* Value) {
  // A parameter that belongs to another collection is left where it is.
  if (Value && Value->Collection() == this) Value->SetCollection(nullptr);
}

TParam* TParams::CreateParam(TFieldType FldType, const std::string& ParamName, TParamType ParamType) {
  TParam* p = AddParameter();
  p->SetName(ParamName);
  p->SetDataType(FldType);
  p->SetParamType(ParamType);
  return p;
}

TParam* TParams::FindParam(std::string_view Value) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Items(i)->Name(), Value)) return Items(i);
  return nullptr;
}

TParam* TParams::ParamByName(std::string_view Value) const {
  TParam* p = FindParam(Value);
  if (!p) DatabaseError(Format(SParameterNotFound, std::string(Value).c_str()), dynamic_cast<TComponent*>(GetOwner()));
  return p;
}

void TParams::GetParamList(std::vector<TParam*>& List, std::string_view ParamNames) const {
  // Names are appended as they are resolved, so when one is unknown, List already holds those
  // before it.
  size_t pos = 0;
  while (pos < ParamNames.size()) List.push_back(ParamByName(ExtractFieldName(ParamNames, pos)));
}

Variant TParams::ParamValues(std::string_view ParamNames) const {
  if (ParamNames.find(';') == std::string_view::npos) return ParamByName(Trim(ParamNames))->Value();
  std::vector<TParam*> list;
  GetParamList(list, ParamNames);
  // For "A;B" the array runs from 0 to 1, with A's value at 0.
  Variant v = Variant::CreateArray(0, static_cast<int32_t>(list.size()) - 1, varVariant);
  for (size_t i = 0; i < list.size(); ++i) v.PutElement(static_cast<int32_t>(i), list[i]->Value());
  return v;
}

void TParams::SetParamValues(std::string_view ParamNames, const Variant& Value) {
  if (ParamNames.find(';') == std::string_view::npos) return ParamByName(Trim(ParamNames))->SetValue(Value);
  std::vector<TParam*> list;
  // All names are resolved before the first value is set, so an unknown name changes no parameter.
  GetParamList(list, ParamNames);
  for (size_t i = 0; i < list.size(); ++i)
    list[i]->SetValue(Value.GetElement(Value.LowBound() + static_cast<int32_t>(i)));
}

void TParams::AssignValues(TParams* Value) {
  if (!Value || Value == this) return;
  for (int i = 0; i < Value->Count(); ++i)
    if (TParam* p = FindParam(Value->Items(i)->Name())) p->Assign(Value->Items(i));
}

namespace {

// The argument is unsigned so that bytes above 127 compare as 128 to 255 and not as negative
// numbers.
bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#' || c >= 0x80;
}

}  // namespace

// Copies the text in one pass. "A = :ID AND B = ':x'" becomes "A = ? AND B = ':x'" and Names
// receives ID; the second colon lies inside a literal.
std::string TParams::ParseSQL(std::string_view SQL, bool DoCreate, std::vector<std::string>* Names) {
  std::string out;
  out.reserve(SQL.size());
  char quote = 0;  // the quote that opened the literal we are in
  size_t i = 0;
  while (i < SQL.size()) {
    char c = SQL[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    if (c != ':') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < SQL.size() && SQL[i + 1] == ':') {
      out += ':';
      i += 2;
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (j < SQL.size() && SQL[j] == '"') {
      size_t end = SQL.find('"', j + 1);
      if (end == std::string_view::npos) {  // unterminated: plain text
        // Only the colon is copied here. The next round sees the quote, opens a literal and copies
        // the rest unchanged.
        out += c;
        ++i;
        continue;
      }
      name.assign(SQL.substr(j + 1, end - j - 1));
      j = end + 1;
    } else {
      while (j < SQL.size() && IsNameChar(static_cast<unsigned char>(SQL[j]))) ++j;
      name.assign(SQL.substr(i + 1, j - i - 1));
    }
    if (name.empty()) {
      out += c;
      ++i;
      continue;
    }
    // FindParam ignores case, so ":id" and ":ID" share one parameter while Names still gets an
    // entry for both.
    if (DoCreate && !FindParam(name)) CreateParam(ftUnknown, name, ptUnknown);
    if (Names) Names->push_back(name);
    out += '?';
    i = j;
  }
  return out;
}

}  // namespace kv
