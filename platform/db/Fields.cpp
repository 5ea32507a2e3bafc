/*
 * Implements the fields through which a dataset's record values are read, written, converted and
 * shown. A typed getter fetches raw bytes from the dataset through NativeValue and GetData and
 * decodes them; a typed setter checks and encodes the value and hands it to SetData. Blob fields
 * work on a stream from the dataset instead. Variant and text values end in the same typed
 * setters, so they meet the same checks. Size, kind and dataset have to be set while an attached
 * dataset is closed. CreateFieldOfType picks the class for a type code, and TFields keeps a
 * dataset's fields in order.
 */
#include "platform/db/Fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/db/DBConsts.h"
#include "platform/db/DataSet.h"
#include "platform/db/FloatFormat.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TFieldKind, fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate)
KV_DEFINE_ENUM_INFO(TAlignment, taLeftJustify, taRightJustify, taCenter)

namespace {

// Indexed by the ordinal of TFieldType, for example 16 for ftMemo gives "Memo". The assertion
// below catches a missing or extra name but not two names in the wrong order. The names show up in
// the placeholder texts of bytes and blob fields.
const char* const kFieldTypeNames[] = {"Unknown",      "String",      "SmallInt", "Integer",       "Word",
                                       "Boolean",      "Float",       "Currency", "BCD",           "Date",
                                       "Time",         "DateTime",    "Bytes",    "VarBytes",      "AutoInc",
                                       "Blob",         "Memo",        "Graphic",  "FmtMemo",       "ParadoxOle",
                                       "dBaseOle",     "TypedBinary", "Cursor",   "FixedChar",     "WideString",
                                       "Largeint",     "ADT",         "Array",    "Reference",     "DataSet",
                                       "OraBlob",      "OraClob",     "Variant",  "Interface",     "IDispatch",
                                       "Guid",         "TimeStamp",   "FMTBcd",   "FixedWideChar", "WideMemo",
                                       "OraTimeStamp", "OraInterval"};
static_assert(sizeof(kFieldTypeNames) / sizeof(kFieldTypeNames[0]) == MaxFieldType + 1);

constexpr double kMSecsPerDay = 86400000.0;

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The vector must hold at least sizeof(T) bytes; NativeValue sizes it by DataSize(), so T has to
// match the field's data type.
template <class T>
T Load(const std::vector<uint8_t>& b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

}  // namespace

std::string FieldTypeName(TFieldType Type) {
  int t = static_cast<int>(Type);
  // The range check comes before the array access, since a type code cast from an outside integer
  // may lie beyond the enum.
  return t >= 0 && t <= MaxFieldType ? kFieldTypeNames[t] : "Unknown";
}

// SetBlobType accepts a type just when this returns true. A blob type that CreateFieldOfType
// handles must be listed here too, or the new field would silently keep the type its constructor
// set.
bool IsBlobType(TFieldType Type) {
  switch (Type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo: return true;
    default: return false;
  }
}

// --- date forms ---

int32_t DateTimeToDayNumber(TDateTime Value) { return DateTimeToTimeStamp(Value).Date; }
int32_t DateTimeToTimeMSecs(TDateTime Value) { return DateTimeToTimeStamp(Value).Time; }
double DateTimeToMSecs(TDateTime Value) {
  TTimeStamp ts = DateTimeToTimeStamp(Value);
  // The day is widened to double before the multiplication, because the product is far beyond 32
  // bits. Whole milliseconds of this size are still exact in a double.
  return static_cast<double>(ts.Date) * kMSecsPerDay + ts.Time;
}
// The reverse conversions never raise: a day number of 0 (no date) gives the
// day before 0001-01-01, as plain arithmetic does.
TDateTime DayNumberToDateTime(int32_t Days) { return TDateTime(static_cast<double>(Days) - DateDelta); }
// The divisor is a double, so the fraction survives: 43200000 gives 0.5, which is noon.
TDateTime TimeMSecsToDateTime(int32_t MSecs) { return TDateTime(MSecs / kMSecsPerDay); }
TDateTime MSecsToDateTime(double MSecs) {
  double days = std::trunc(MSecs / kMSecsPerDay);
  double ms = MSecs - days * kMSecsPerDay;
  // Rebased from day numbers to TDateTime days. With d = -1 and ms = 21600000 (six hours) the
  // result is -1 - 0.25 = -1.25, 06:00 on 1899-12-29; adding would give -0.75, which is 18:00 on
  // 1899-12-30.
  double d = days - DateDelta;
  // Before 1899-12-30 the time of day counts away from zero.
  return TDateTime(d >= 0 ? d + ms / kMSecsPerDay : d - ms / kMSecsPerDay);
}

// Returns the next trimmed name of a ";"-list and moves Pos past its separator, so a caller can
// loop while Pos is below the length. For "ID; Name" the first call returns "ID" and sets Pos to
// 3, the second returns "Name" and sets it to 8. Two separators in a row yield an empty name.
std::string ExtractFieldName(std::string_view Fields, size_t& Pos) {
  size_t i = Pos;
  while (i < Fields.size() && Fields[i] != ';') ++i;
  std::string name = Trim(Fields.substr(Pos, i - Pos));
  if (i < Fields.size() && Fields[i] == ';') ++i;
  Pos = i;
  return name;
}

// --- TField ---

TField::TField(TComponent* AOwner) : TComponent(AOwner) {}

TField::~TField() {
  // Withdrawn first, so that the lookup dataset does not later notify a field that is gone.
  if (lookupDataSet_) lookupDataSet_->RemoveFreeNotification(this);
  // Goes straight to the list instead of through SetDataSet, whose check for a closed dataset
  // could raise inside the destructor.
  if (dataSet_) dataSet_->fields_->Remove(this);
}

void TField::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // Drops the reference when the lookup dataset is destroyed; CalcLookupValue then returns without
  // doing anything.
  if (Operation == opRemove && AComponent == lookupDataSet_) lookupDataSet_ = nullptr;
}

// Moves the field between datasets; null just detaches it. All checks run before the first change,
// so when either dataset is open or the name is taken, the exception leaves the field where it
// was.
void TField::SetDataSet(TDataSet* Value) {
  if (Value == dataSet_) return;
  if (dataSet_) dataSet_->CheckInactive();
  if (Value) {
    Value->CheckInactive();
    if (Value->FindField(fieldName_)) DatabaseError(Format(SDuplicateFieldName, fieldName_.c_str()), Value);
  }
  if (dataSet_) dataSet_->fields_->Remove(this);
  dataSet_ = Value;
  if (dataSet_) dataSet_->fields_->Add(this);
}

void TField::SetFieldName(const std::string& Value) {
  if (dataSet_) {
    TField* other = dataSet_->FindField(Value);
    // A match with this very field is allowed, so the letter case of a name can be changed while
    // the field is attached.
    if (other && other != this) DatabaseError(Format(SDuplicateFieldName, Value.c_str()), dataSet_);
  }
  fieldName_ = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
  // The kind decides whether a field is bound to the cursor's record or to the calculated-field
  // area, and that binding is made for an open dataset. Hence the dataset must be closed.
  if (dataSet_) dataSet_->CheckInactive();
  fieldKind_ = Value;
}

int TField::Index() const { return dataSet_ ? dataSet_->fields_->IndexOf(this) : -1; }

void TField::SetIndex(int Value) {
  if (dataSet_) dataSet_->fields_->SetFieldIndex(this, Value);
}

void TField::SetSize(int Value) {
  if (dataSet_) dataSet_->CheckInactive();
  if (Value < 0) DatabaseError(SInvalidFieldSize, this);
  // Reached just for a size of 0 or more on a detached field or a closed dataset; buffers sized
  // from the old value must not be in use.
  size_ = Value;
}

void TField::SetLookupDataSet(TDataSet* Value) { SetComponentRef<TDataSet>(this, lookupDataSet_, Value); }

// A lookup field is computed from another dataset, so it is not editable whatever its read-only
// flag says. A field without a dataset has just these two conditions; otherwise the dataset has
// the last word.
bool TField::CanModify() const {
  if (readOnly_ || fieldKind_ == fkLookup) return false;
  return !dataSet_ || dataSet_->CanModify();
}

void TField::CheckDataSet() const {
  if (!dataSet_) DatabaseError(Format(SDataSetMissing, DisplayName().c_str()), this);
}

// Returns false for a null value; a null Buffer asks for that answer alone. While Validate runs,
// the proposed value is delivered instead of the stored one, so an OnValidate handler sees the new
// value through the ordinary getters. Buffer must have room for DataSize() bytes.
bool TField::GetData(void* Buffer) const {
  CheckDataSet();
  if (validating_) {
    // A null proposed buffer means that the field is about to be cleared, so the handler sees a
    // null field.
    if (!validateBuffer_) return false;
    if (Buffer) std::memcpy(Buffer, validateBuffer_, static_cast<size_t>(DataSize()));
    return true;
  }
  return dataSet_->GetFieldData(const_cast<TField*>(this), Buffer);
}

void TField::SetData(const void* Buffer) {
  CheckDataSet();
  dataSet_->SetFieldData(this, Buffer);
}

// Lets OnValidate judge the value in Buffer before it is stored; a handler refuses it by raising.
// Buffer is borrowed for the duration of the call. Both exits reset the two members, because
// otherwise GetData would go on reading a buffer that may no longer exist.
void TField::Validate(const void* Buffer) {
  if (!OnValidate) return;
  validating_ = true;
  validateBuffer_ = Buffer;
  try {
    OnValidate(this);
  } catch (...) {
    validating_ = false;
    validateBuffer_ = nullptr;
    throw;
  }
  validating_ = false;
  validateBuffer_ = nullptr;
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

std::vector<uint8_t> TField::NativeValue(bool& HasValue) const {
  // At least one byte, so that data() is not null; GetData would take a null pointer as a mere
  // null test. Callers must look at HasValue before they decode the bytes.
  std::vector<uint8_t> buf(static_cast<size_t>(std::max(DataSize(), 1)));
  HasValue = GetData(buf.data());
  return buf;
}

bool TField::IsNull() const { return !GetData(nullptr); }

// Reads the value through a temporary dataset state, which makes the dataset take it from the
// buffer that belongs to that state. The state has to be restored on both exits, or later reads of
// all its fields would still see old values. NewValue and SetNewValue follow the same pattern.
Variant TField::OldValue() const {
  CheckDataSet();
  TDataSetState save = dataSet_->SetTempState(dsOldValue);
  try {
    Variant v = GetAsVariant();
    dataSet_->RestoreState(save);
    return v;
  } catch (...) {
    dataSet_->RestoreState(save);
    throw;
  }
}

Variant TField::NewValue() const {
  CheckDataSet();
  TDataSetState save = dataSet_->SetTempState(dsNewValue);
  try {
    Variant v = GetAsVariant();
    dataSet_->RestoreState(save);
    return v;
  } catch (...) {
    dataSet_->RestoreState(save);
    throw;
  }
}

void TField::SetNewValue(const Variant& V) {
  CheckDataSet();
  TDataSetState save = dataSet_->SetTempState(dsNewValue);
  try {
    // Goes through the field's ordinary setter, so conversion and range checks apply here as well
    // and may raise; hence the restore in the catch block.
    SetAsVariant(V);
  } catch (...) {
    dataSet_->RestoreState(save);
    throw;
  }
  dataSet_->RestoreState(save);
}

// Called by the default conversions below for a type that a field class does not support. Several
// of them return a value but have no return statement, so this function must not return normally.
void TField::AccessError(const char* TypeName) const {
  DatabaseError(Format(SFieldAccessError, DisplayName().c_str(), TypeName));
}

void TField::RangeError(const std::string& Value, const std::string& Min, const std::string& Max) const {
  DatabaseError(Format(SFieldRangeError, Value.c_str(), DisplayName().c_str(), Min.c_str(), Max.c_str()));
}

std::string TField::GetAsString() const { return ClassName(); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError("LargeInt"); }
void TField::SetAsLargeInt(int64_t) { AccessError("LargeInt"); }
double TField::GetAsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
// Currency and BCD values go through double by default, so a field class gets both by providing
// the float pair. TBCDField overrides them to stay clear of double rounding.
Currency TField::GetAsCurrency() const { return Currency::FromDouble(GetAsFloat()); }
void TField::SetAsCurrency(Currency V) { SetAsFloat(V.ToDouble()); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
TDateTime TField::GetAsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError("DateTime"); }
TBcd TField::GetAsBCD() const { return DoubleToBcd(GetAsFloat()); }
void TField::SetAsBCD(const TBcd& V) { SetAsFloat(BcdToDouble(V)); }
Variant TField::GetAsVariant() const { AccessError("Variant"); }

// Null and Empty clear the field; other values go through the text form
// unless a field class knows better.
void TField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else SetAsString(VariantText(V));
}

std::string TField::CodePageText(std::u16string_view V) const {
  std::string text;
  char32_t missing = 0;
  // A character with no place in the code page raises an error that names it, instead of being
  // stored as a substitute.
  if (!TryWideToAnsi(V, text, missing))
    DatabaseError(
        Format(SFieldCodePageChar, CharCodeText(missing).c_str(), DisplayName().c_str(), AnsiCodePage.c_str()));
  return text;
}

std::string TField::VariantText(const Variant& V) const {
  // Both wide kinds of Variant string go through the code page check; other values use the
  // Variant's own text form.
  if (V.VType() == varOleStr || V.VType() == varStrArg) return CodePageText(V.WideRef());
  return V.AsString();
}

std::string TField::GetText(bool Display) const {
  std::string text = GetAsString();
  // The handler receives the default text and may replace it. It is called for null fields too.
  if (OnGetText) OnGetText(const_cast<TField*>(this), text, Display);
  return text;
}

void TField::SetText(const std::string& V) {
  // A handler takes over completely: the field stores nothing itself, so the handler has to assign
  // the value.
  if (OnSetText) OnSetText(this, V);
  else SetAsString(V);
}

// Fills a lookup field: the key values come from this dataset's KeyFields, and the lookup dataset
// returns its result field for them. With an incomplete setup or a closed lookup dataset the field
// is left as it is.
void TField::CalcLookupValue() {
  if (!lookupDataSet_ || !dataSet_ || lookupKeyFields_.empty() || lookupResultField_.empty() || keyFields_.empty())
    return;
  if (!lookupDataSet_->Active()) return;
  // For a ";"-list this is a Variant array with one element per key field, so both key lists must
  // name matching fields in the same order.
  Variant key = dataSet_->FieldValues(keyFields_);
  Variant v = lookupDataSet_->Lookup(lookupKeyFields_, key, lookupResultField_);
  // A Null or Empty result clears the field.
  SetAsVariant(v);
}

// --- TStringField ---

TStringField::TStringField(TComponent* AOwner) : TField(AOwner) {
  SetDataType(ftString);
  InitSize(20);
}

bool TStringField::GetValue(std::string& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (!has) return false;
  // Bounded by DataSize(), so text that fills the whole block needs no terminating zero to be read
  // correctly.
  size_t n = strnlen(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(DataSize()));
  V.assign(reinterpret_cast<const char*>(b.data()), n);
  // A fixed-length column may arrive padded with blanks; "AB   " reads as "AB".
  if (FixedChar()) V = TrimRight(V);
  return true;
}

std::string TStringField::GetAsString() const {
  std::string v;
  return GetValue(v) ? v : std::string();
}

void TStringField::SetAsString(const std::string& V) {
  // The text is cut to Size characters and zero-filled to the end.
  std::vector<uint8_t> b(static_cast<size_t>(DataSize()), 0);
  size_t n = std::min(V.size(), static_cast<size_t>(Size()));
  // Cut at an embedded zero too, since GetValue stops at the first one. With Size 5, "ABCDEFG" is
  // stored as "ABCDE". An empty text is stored as an empty value, not as null, unlike in the
  // numeric and date fields, where it clears.
  n = strnlen(V.data(), n);
  std::memcpy(b.data(), V.data(), n);
  SetData(b.data());
}

int32_t TStringField::GetAsInteger() const {
  std::string v = GetAsString();
  // Null and empty text both count as 0; other text has to be a number or the conversion raises.
  // The next two getters do the same.
  return v.empty() ? 0 : StrToInt(v);
}
int64_t TStringField::GetAsLargeInt() const {
  std::string v = GetAsString();
  return v.empty() ? 0 : StrToInt64(v);
}
double TStringField::GetAsFloat() const {
  std::string v = GetAsString();
  return v.empty() ? 0.0 : StrToFloat(v);
}
void TStringField::SetAsFloat(double V) { SetAsString(FloatToStr(V)); }
bool TStringField::GetAsBoolean() const {
  std::string v = GetAsString();
  // Just the first letter counts: "Yes" and "true" are true, while "1" and an empty or null field
  // are false.
  return !v.empty() && (v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y');
}
TDateTime TStringField::GetAsDateTime() const { return StrToDateTime(GetAsString()); }
void TStringField::SetAsDateTime(TDateTime V) { SetAsString(DateTimeToStr(V)); }
Variant TStringField::GetAsVariant() const {
  std::string v;
  return GetValue(v) ? Variant(std::move(v)) : Variant::Null();
}

TWideStringField::TWideStringField(TComponent* AOwner) : TStringField(AOwner) { SetDataType(ftWideString); }

Variant TWideStringField::GetAsVariant() const {
  std::string v;
  // The record holds code page bytes, as in TStringField; the text becomes wide just here. In the
  // other direction VariantText rejects characters that the code page lacks.
  return GetValue(v) ? Variant(AnsiToWide(v)) : Variant::Null();
}

void TWideStringField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else SetAsString(VariantText(V));
}

TGuidField::TGuidField(TComponent* AOwner) : TStringField(AOwner) {
  SetDataType(ftGuid);
  // 32 hexadecimal digits, four dashes and two braces make 38 characters.
  InitSize(38);
}

void TGuidField::SetAsString(const std::string& V) {
  if (!V.empty()) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    bool ok = V.size() == 38 && V.front() == '{' && V.back() == '}';
    // Runs over the 36 characters between the braces and stops at the first wrong one. The dashes
    // stand after 8, 4, 4 and 4 digits, at indexes 9, 14, 19 and 24. The length was tested first,
    // so V[i] is in range.
    for (size_t i = 1; ok && i < 37; ++i) {
      bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      ok = dash ? V[i] == '-' : std::isxdigit(static_cast<unsigned char>(V[i])) != 0;
    }
    if (!ok) DatabaseError(Format(SInvalidGuidValue, V.c_str(), DisplayName().c_str()));
  }
  TStringField::SetAsString(V);
}

// --- numbers ---

TNumericField::TNumericField(TComponent* AOwner) : TField(AOwner) { SetAlignment(taRightJustify); }

TIntegerField::TIntegerField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftInteger); }

void TIntegerField::TypeRange(int64_t& Min, int64_t& Max) const {
  Min = std::numeric_limits<int32_t>::min();
  Max = std::numeric_limits<int32_t>::max();
}

bool TIntegerField::GetValue(int32_t& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (!has) return false;
  // The stored width depends on the data type. A Word is loaded unsigned, so the bytes of 65535 do
  // not come out as -1; Integer and AutoInc take the four-byte default.
  switch (DataType()) {
    case ftSmallint: V = Load<int16_t>(b); break;
    case ftWord: V = Load<uint16_t>(b); break;
    default: V = Load<int32_t>(b); break;
  }
  return true;
}

int32_t TIntegerField::GetAsInteger() const {
  int32_t v = 0;
  return GetValue(v) ? v : 0;
}

// Checks the value against the type's range narrowed by the field's own limits, then stores it in
// the type's width. A Smallint field with limits 1 and 100000 accepts 1 to 32767, and 40000 raises
// an error that names those bounds.
void TIntegerField::SetAsInteger(int32_t V) {
  int64_t lo, hi;
  TypeRange(lo, hi);
  // Both limits at 0 mean no limits. Once one is set, the other counts even at 0: a maximum of 10
  // alone allows 0 to 10.
  if (minValue_ != 0 || maxValue_ != 0) lo = std::max<int64_t>(lo, minValue_), hi = std::min<int64_t>(hi, maxValue_);
  if (V < lo || V > hi) RangeError(std::to_string(V), std::to_string(lo), std::to_string(hi));
  uint8_t b[4];
  if (DataType() == ftSmallint) {
    // The range check above has already ruled out values that the narrower type cannot hold. Just
    // the first two bytes of b are filled in this case and the next.
    int16_t s = static_cast<int16_t>(V);
    std::memcpy(b, &s, 2);
  } else if (DataType() == ftWord) {
    uint16_t w = static_cast<uint16_t>(V);
    std::memcpy(b, &w, 2);
  } else {
    std::memcpy(b, &V, 4);
  }
  SetData(b);
}

void TIntegerField::SetAsLargeInt(int64_t V) {
  // Tested before the cast below, which would otherwise wrap a large value into one that passes
  // the range check.
  if (V < std::numeric_limits<int32_t>::min() || V > std::numeric_limits<int32_t>::max()) {
    int64_t lo, hi;
    TypeRange(lo, hi);
    RangeError(std::to_string(V), std::to_string(lo), std::to_string(hi));
  }
  SetAsInteger(static_cast<int32_t>(V));
}

void TIntegerField::SetAsFloat(double V) {
  double r = std::nearbyint(V);  // the platform's Round: half to even
  // Written as a negated test so that NaN, for which both comparisons are false, is refused too.
  // Halves go to the even neighbour: 2.5 stores 2 and 3.5 stores 4.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) {
    int64_t lo, hi;
    TypeRange(lo, hi);
    RangeError(FloatToStr(V), std::to_string(lo), std::to_string(hi));
  }
  SetAsInteger(static_cast<int32_t>(r));
}

std::string TIntegerField::GetAsString() const {
  int32_t v;
  // Null gives an empty text here, whereas GetAsInteger gives 0.
  return GetValue(v) ? std::to_string(v) : std::string();
}

void TIntegerField::SetAsString(const std::string& V) {
  if (V.empty()) return Clear();
  int64_t v;
  // Text that is no number or exceeds 32 bits is reported as an invalid integer. "70000" for a
  // Word field passes this test and fails in SetAsInteger with a range error instead.
  if (!TryStrToInt64(V, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    DatabaseError(Format(SInvalidIntegerValue, V.c_str(), DisplayName().c_str()));
  SetAsInteger(static_cast<int32_t>(v));
}

Variant TIntegerField::GetAsVariant() const {
  int32_t v;
  return GetValue(v) ? Variant(v) : Variant::Null();
}

void TIntegerField::SetAsVariant(const Variant& V) {
  // Strings are parsed, so bad text gets an error that names the field. Other values go through 64
  // bits, so an oversized one is refused rather than cut.
  if (V.IsClear()) Clear();
  else if (V.IsStr()) SetAsString(VariantText(V));
  else SetAsLargeInt(V.AsInt64());
}

std::string TIntegerField::GetText(bool Display) const {
  std::string text;
  int32_t v;
  if (GetValue(v)) {
    // The edit text falls back to the display format when no edit format is set. A null field has
    // an empty text, which the handler below may still replace.
    const std::string& fmt = Display || EditFormat().empty() ? DisplayFormat() : EditFormat();
    text = fmt.empty() ? std::to_string(v) : FormatFloat(fmt, v);
  }
  if (OnGetText) OnGetText(const_cast<TIntegerField*>(this), text, Display);
  return text;
}

TSmallintField::TSmallintField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftSmallint); }
void TSmallintField::TypeRange(int64_t& Min, int64_t& Max) const { Min = -32768, Max = 32767; }

TWordField::TWordField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftWord); }
void TWordField::TypeRange(int64_t& Min, int64_t& Max) const { Min = 0, Max = 65535; }

TAutoIncField::TAutoIncField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftAutoInc); }

TLargeintField::TLargeintField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftLargeint); }

bool TLargeintField::GetValue(int64_t& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (has) V = Load<int64_t>(b);
  return has;
}

int64_t TLargeintField::GetAsLargeInt() const {
  int64_t v = 0;
  return GetValue(v) ? v : 0;
}

int32_t TLargeintField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  // Raises instead of dropping the upper half of the value.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    RangeError(std::to_string(v), std::to_string(std::numeric_limits<int32_t>::min()),
               std::to_string(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(v);
}

void TLargeintField::SetAsLargeInt(int64_t V) { SetData(&V); }

void TLargeintField::SetAsFloat(double V) {
  double r = std::nearbyint(V);
  // The upper bound is exclusive because 9223372036854775808 is 2 to the 63rd, one more than the
  // largest int64. That largest value itself has no exact double. NaN fails the test as well.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    RangeError(FloatToStr(V), std::to_string(std::numeric_limits<int64_t>::min()),
               std::to_string(std::numeric_limits<int64_t>::max()));
  SetAsLargeInt(static_cast<int64_t>(r));
}

std::string TLargeintField::GetAsString() const {
  int64_t v;
  return GetValue(v) ? std::to_string(v) : std::string();
}

void TLargeintField::SetAsString(const std::string& V) {
  if (V.empty()) return Clear();
  int64_t v;
  if (!TryStrToInt64(V, v)) DatabaseError(Format(SInvalidIntegerValue, V.c_str(), DisplayName().c_str()));
  SetAsLargeInt(v);
}

Variant TLargeintField::GetAsVariant() const {
  int64_t v;
  return GetValue(v) ? Variant(static_cast<long long>(v)) : Variant::Null();
}

void TLargeintField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else if (V.IsStr()) SetAsString(VariantText(V));
  else SetAsLargeInt(V.AsInt64());
}

std::string TLargeintField::GetText(bool Display) const {
  std::string text;
  int64_t v;
  if (GetValue(v)) {
    const std::string& fmt = Display || EditFormat().empty() ? DisplayFormat() : EditFormat();
    // Without a format the digits come from the integer itself and are exact at any size; a format
    // works on a double.
    text = fmt.empty() ? std::to_string(v) : FormatFloat(fmt, static_cast<double>(v));
  }
  if (OnGetText) OnGetText(const_cast<TLargeintField*>(this), text, Display);
  return text;
}

TFloatField::TFloatField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftFloat); }

bool TFloatField::GetValue(double& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (has) V = Load<double>(b);
  return has;
}

double TFloatField::GetAsFloat() const {
  double v = 0;
  return GetValue(v) ? v : 0.0;
}

void TFloatField::SetAsFloat(double V) {
  // As with integers, two zero limits mean no limits, and a single limit brings in the other one
  // as 0.
  if ((minValue_ != 0 || maxValue_ != 0) && (V < minValue_ || V > maxValue_))
    RangeError(FloatToStr(V), FloatToStr(minValue_), FloatToStr(maxValue_));
  SetData(&V);
}

int32_t TFloatField::GetAsInteger() const {
  double r = std::nearbyint(GetAsFloat());
  // The cast below is undefined for a double outside the integer's range, so such values and NaN
  // raise first. GetAsLargeInt guards its cast in the same way.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) AccessError("Integer");
  return static_cast<int32_t>(r);
}

int64_t TFloatField::GetAsLargeInt() const {
  double r = std::nearbyint(GetAsFloat());
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) AccessError("LargeInt");
  return static_cast<int64_t>(r);
}

std::string TFloatField::GetAsString() const {
  double v;
  return GetValue(v) ? FloatToStr(v) : std::string();
}

void TFloatField::SetAsString(const std::string& V) {
  // Empty text means null, not 0.
  if (V.empty()) return Clear();
  double v;
  if (!TryStrToFloat(V, v)) DatabaseError(Format(SInvalidFloatValue, V.c_str(), DisplayName().c_str()));
  SetAsFloat(v);
}

Variant TFloatField::GetAsVariant() const {
  double v;
  return GetValue(v) ? Variant(v) : Variant::Null();
}

void TFloatField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else if (V.IsStr()) SetAsString(VariantText(V));
  else SetAsFloat(V.AsDouble());
}

std::string TFloatField::GetText(bool Display) const {
  std::string text;
  double v;
  if (GetValue(v)) {
    const std::string& fmt = Display || EditFormat().empty() ? DisplayFormat() : EditFormat();
    // A format wins over the currency form, and the currency form is used for display alone.
    // 1234.5 shows as 1,234.50 but is edited as 1234.5, because the edit text must be readable by
    // SetAsString, without grouping marks.
    if (!fmt.empty()) text = FormatFloat(fmt, v);
    else if (currency_ && Display) text = FormatFloat("#,##0.00", v);
    else text = FloatToStr(v);
  }
  if (OnGetText) OnGetText(const_cast<TFloatField*>(this), text, Display);
  return text;
}

TCurrencyField::TCurrencyField(TComponent* AOwner) : TFloatField(AOwner) {
  SetDataType(ftCurrency);
  // Sets just the display form; the value is stored and checked as a double, as in TFloatField.
  SetCurrency(true);
}

TBCDField::TBCDField(TComponent* AOwner) : TNumericField(AOwner) {
  SetDataType(ftBCD);
  InitSize(4);
}

bool TBCDField::GetValue(TBcd& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (!has) return false;
  V = Load<TBcd>(b);
  // A record that is no valid BCD reads as zero rather than as garbage digits.
  if (!BcdIsValid(V)) V = IntegerToBcd(0);
  return true;
}

TBcd TBCDField::GetAsBCD() const {
  TBcd v;
  return GetValue(v) ? v : IntegerToBcd(0);
}

void TBCDField::SetAsBCD(const TBcd& V) {
  // Refused here because GetValue would read an invalid block back as zero. There is no text form
  // of such a value, hence the word "BCD" in the message.
  if (!BcdIsValid(V)) DatabaseError(Format(SInvalidFloatValue, "BCD", DisplayName().c_str()));
  SetData(&V);
}

Currency TBCDField::GetAsCurrency() const {
  Currency c;
  // Raises when the value does not fit into a Currency.
  if (!BcdToCurr(GetAsBCD(), c)) AccessError("Currency");
  return c;
}

void TBCDField::SetAsCurrency(Currency V) {
  TBcd b;
  // Currency has four decimals, so a larger Size adds nothing, while a smaller one limits the
  // result: Size 2 asks for two decimals.
  if (!CurrToBcd(V, b, 32, std::min(Size(), 4))) RangeError(V.ToString(), "", "");
  SetAsBCD(b);
}

double TBCDField::GetAsFloat() const { return BcdToDouble(GetAsBCD()); }
void TBCDField::SetAsFloat(double V) {
  TBcd b;
  if (!TryDoubleToBcd(V, b)) DatabaseError(Format(SInvalidFloatValue, FloatToStr(V).c_str(), DisplayName().c_str()));
  SetAsBCD(b);
}

int32_t TBCDField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  // The value has already passed the 64-bit conversion; this second test guards the cast to 32
  // bits.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) AccessError("Integer");
  return static_cast<int32_t>(v);
}

int64_t TBCDField::GetAsLargeInt() const {
  int64_t v;
  if (!BcdToInt64(GetAsBCD(), v)) AccessError("LargeInt");
  return v;
}

std::string TBCDField::GetAsString() const {
  TBcd v;
  return GetValue(v) ? BcdToStr(v) : std::string();
}

void TBCDField::SetAsString(const std::string& V) {
  if (V.empty()) return Clear();
  TBcd b;
  if (!TryStrToBcd(V, b)) DatabaseError(Format(SInvalidFloatValue, V.c_str(), DisplayName().c_str()));
  SetAsBCD(b);
}

Variant TBCDField::GetAsVariant() const {
  TBcd v;
  if (!GetValue(v)) return Variant::Null();
  Currency c;
  // A BCD field hands out a Currency Variant and raises when the value does not fit. TFMTBCDField
  // overrides this and keeps the full BCD.
  if (!BcdToCurr(v, c)) AccessError("Currency");
  return Variant(c);
}

void TBCDField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else if (V.IsStr()) SetAsString(VariantText(V));
  else SetAsBCD(V.AsBcd());
}

std::string TBCDField::GetText(bool Display) const {
  std::string text;
  TBcd v;
  if (GetValue(v)) {
    const std::string& fmt = Display || EditFormat().empty() ? DisplayFormat() : EditFormat();
    // The plain text comes from the BCD digits themselves; a format works on a double.
    text = fmt.empty() ? BcdToStr(v) : FormatFloat(fmt, BcdToDouble(v));
  }
  if (OnGetText) OnGetText(const_cast<TBCDField*>(this), text, Display);
  return text;
}

TFMTBCDField::TFMTBCDField(TComponent* AOwner) : TBCDField(AOwner) {
  SetDataType(ftFMTBcd);
  InitSize(8);
}

Variant TFMTBCDField::GetAsVariant() const {
  TBcd v;
  return GetValue(v) ? Variant(v) : Variant::Null();
}

// --- Boolean ---

TBooleanField::TBooleanField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftBoolean); }

// Splits the texts at the first ";": "Yes;No" gives "Yes" and "No", while "Yes" alone leaves the
// false text empty. When both parts are empty, the texts become "True" and "False", though
// displayValues_ keeps the value as given.
void TBooleanField::SetDisplayValues(const std::string& Value) {
  size_t semi = Value.find(';');
  std::string t = semi == std::string::npos ? Value : Value.substr(0, semi);
  std::string f = semi == std::string::npos ? std::string() : Value.substr(semi + 1);
  if (t.empty() && f.empty()) t = "True", f = "False";
  displayValues_ = Value;
  textTrue_ = t;
  textFalse_ = f;
}

bool TBooleanField::GetValue(bool& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  // Stored as a 16-bit word in which a value other than 0 counts as true.
  if (has) V = Load<int16_t>(b) != 0;
  return has;
}

bool TBooleanField::GetAsBoolean() const {
  bool v = false;
  return GetValue(v) && v;
}

void TBooleanField::SetAsBoolean(bool V) {
  // True is written with all bits set, the usual form of a 16-bit Boolean on the platform.
  int16_t w = V ? -1 : 0;
  SetData(&w);
}

std::string TBooleanField::GetAsString() const {
  bool v;
  return GetValue(v) ? (v ? textTrue_ : textFalse_) : std::string();
}

void TBooleanField::SetAsString(const std::string& V) {
  if (V.empty()) return Clear();
  // A leading part of either text will do, as the platform accepted it.
  if (!textTrue_.empty() && StartsText(V, textTrue_)) return SetAsBoolean(true);
  // The true text is tried first, so with "On;Off" the input "O" stores true and "Of" stores
  // false. An empty text is skipped, since there is nothing to match.
  if (!textFalse_.empty() && StartsText(V, textFalse_)) return SetAsBoolean(false);
  DatabaseError(Format(SInvalidBoolValue, V.c_str(), DisplayName().c_str()));
}

Variant TBooleanField::GetAsVariant() const {
  bool v;
  return GetValue(v) ? Variant(v) : Variant::Null();
}

void TBooleanField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else if (V.IsStr()) SetAsString(VariantText(V));
  else SetAsBoolean(V.AsBoolean());
}

// --- dates and times ---

TDateTimeField::TDateTimeField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftDateTime); }
// The data type set by these constructors selects the stored form in GetValue and SetAsDateTime.
TDateField::TDateField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftDate); }
TTimeField::TTimeField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftTime); }
TSQLTimeStampField::TSQLTimeStampField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftTimeStamp); }

// Decodes the four stored forms: a day number for dates, milliseconds since midnight for times,
// separate parts for timestamps, and milliseconds as a double for the rest. SetAsDateTime writes
// the same forms, so the two must be changed together.
bool TDateTimeField::GetValue(TDateTime& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (!has) return false;
  switch (DataType()) {
    case ftDate: V = DayNumberToDateTime(Load<int32_t>(b)); break;
    case ftTime: V = TimeMSecsToDateTime(Load<int32_t>(b)); break;
    case ftTimeStamp: {
      TSQLTimeStamp ts = Load<TSQLTimeStamp>(b);
      TDateTime d, t;
      // Parts that form no valid date or time count as zero instead of raising, so a damaged
      // record can still be shown. The remainder keeps the fraction within the 0 to 999
      // milliseconds that a time can take.
      if (!TryEncodeDate(ts.Year, ts.Month, ts.Day, d)) d = TDateTime(0);
      if (!TryEncodeTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions % 1000), t)) t = TDateTime(0);
      // The time counts away from zero before the base date: day -2 at 06:00 is -2.25, not -1.75.
      V = TDateTime(d.Val >= 0 ? d.Val + t.Val : d.Val - t.Val);
      break;
    }
    default: V = MSecsToDateTime(Load<double>(b)); break;
  }
  return true;
}

TDateTime TDateTimeField::GetAsDateTime() const {
  TDateTime v;
  return GetValue(v) ? v : TDateTime(0);
}

// Stores the part of V that the data type can hold: a date field drops the time of day and a time
// field drops the date.
void TDateTimeField::SetAsDateTime(TDateTime V) {
  switch (DataType()) {
    case ftDate: {
      int32_t d = DateTimeToDayNumber(V);
      SetData(&d);
      break;
    }
    case ftTime: {
      int32_t t = DateTimeToTimeMSecs(V);
      SetData(&t);
      break;
    }
    case ftTimeStamp: {
      TSQLTimeStamp ts;
      int y, m, d, h, n, s, z;
      DecodeDate(V, y, m, d);
      DecodeTime(V, h, n, s, z);
      ts.Year = static_cast<int16_t>(y);
      ts.Month = static_cast<uint16_t>(m);
      ts.Day = static_cast<uint16_t>(d);
      ts.Hour = static_cast<uint16_t>(h);
      ts.Minute = static_cast<uint16_t>(n);
      ts.Second = static_cast<uint16_t>(s);
      // Milliseconds, the unit in which GetValue reads the fraction back.
      ts.Fractions = static_cast<uint32_t>(z);
      SetData(&ts);
      break;
    }
    default: {
      double ms = DateTimeToMSecs(V);
      SetData(&ms);
      break;
    }
  }
}

void TDateTimeField::SetAsString(const std::string& V) {
  if (V.empty()) return Clear();
  TDateTime dt;
  try {
    // Just the parsing is guarded, so its conversion error becomes a database error naming the
    // field, while errors from storing the value pass through unchanged.
    dt = ParseText(V);
  } catch (const EConvertError&) { DatabaseError(Format(SInvalidDateTimeValue, V.c_str(), DisplayName().c_str())); }
  SetAsDateTime(dt);
}

Variant TDateTimeField::GetAsVariant() const {
  TDateTime v;
  return GetValue(v) ? Variant(v) : Variant::Null();
}

void TDateTimeField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) Clear();
  else if (V.IsStr()) SetAsString(VariantText(V));
  else SetAsDateTime(V.AsDateTime());
}

std::string TDateTimeField::GetText(bool Display) const {
  std::string text;
  TDateTime v;
  // The display format is not used for the edit text, which takes the default form. A null field
  // yields an empty text.
  if (GetValue(v)) text = Display && !displayFormat_.empty() ? FormatDateTime(displayFormat_, v) : DefaultText(v);
  if (OnGetText) OnGetText(const_cast<TDateTimeField*>(this), text, Display);
  return text;
}

// --- bytes ---

TBytesField::TBytesField(TComponent* AOwner) : TField(AOwner) {
  SetDataType(ftBytes);
  InitSize(16);
}

bool TBytesField::GetBytes(std::string& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  // No length is stored, so the full Size() bytes come back: three bytes written to a field of
  // size 16 are read as those three and 13 zeros.
  if (has) V.assign(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(Size()));
  return has;
}

void TBytesField::SetBytes(const std::string& V) {
  if (V.size() > static_cast<size_t>(Size())) DatabaseError(Format(SFieldValueTooLong, DisplayName().c_str()));
  // At least one byte, because the data pointer of an empty vector may be null, and SetData takes
  // null as a request to clear the field.
  std::vector<uint8_t> b(static_cast<size_t>(std::max(Size(), 1)), 0);
  std::memcpy(b.data(), V.data(), V.size());
  SetData(b.data());
}

std::string TBytesField::GetAsString() const {
  std::string v;
  return GetBytes(v) ? v : std::string();
}

void TBytesField::SetAsString(const std::string& V) { SetBytes(V); }

Variant TBytesField::GetAsVariant() const {
  std::string v;
  return GetBytes(v) ? Variant::ByteArray(v.data(), v.size()) : Variant::Null();
}

void TBytesField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) return Clear();
  if (V.IsByteArray()) {
    const uint8_t* p = V.ArrayData();
    // An empty array may have no data pointer; the length is then 0, so nothing is read through
    // it.
    SetBytes(std::string(reinterpret_cast<const char*>(p), p ? static_cast<size_t>(V.ElementCount()) : 0));
  } else {
    SetBytes(VariantText(V));
  }
}

std::string TBytesField::GetText(bool Display) const {
  // Binary data is not shown; the text is a placeholder such as "(Bytes)", whether the field is
  // null or not.
  std::string text = "(" + FieldTypeName(DataType()) + ")";
  if (OnGetText) OnGetText(const_cast<TBytesField*>(this), text, Display);
  return text;
}

TVarBytesField::TVarBytesField(TComponent* AOwner) : TBytesField(AOwner) { SetDataType(ftVarBytes); }

bool TVarBytesField::GetBytes(std::string& V) const {
  bool has;
  std::vector<uint8_t> b = NativeValue(has);
  if (!has) return false;
  uint16_t n = Load<uint16_t>(b);
  // The length comes from the record and is limited to Size(), so a damaged prefix cannot make the
  // copy run past the buffer.
  n = static_cast<uint16_t>(std::min<int>(n, Size()));  // never past the block
  V.assign(reinterpret_cast<const char*>(b.data()) + 2, n);
  return true;
}

// Stores a two-byte length followed by the data and zeros up to the end of the block. The extra
// limit of 65535 is the largest length the prefix can hold.
void TVarBytesField::SetBytes(const std::string& V) {
  if (V.size() > static_cast<size_t>(Size()) || V.size() > 65535)
    DatabaseError(Format(SFieldValueTooLong, DisplayName().c_str()));
  std::vector<uint8_t> b(static_cast<size_t>(DataSize()), 0);
  uint16_t n = static_cast<uint16_t>(V.size());
  std::memcpy(b.data(), &n, 2);
  std::memcpy(b.data() + 2, V.data(), V.size());
  SetData(b.data());
}

// --- blobs ---

TBlobField::TBlobField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftBlob); }

void TBlobField::SetBlobType(TFieldType Value) {
  // A type that is not a blob type is ignored and the field keeps the one it had.
  if (IsBlobType(Value)) SetDataType(Value);
}

std::unique_ptr<TStream> TBlobField::OpenStream(TBlobStreamMode Mode) const {
  CheckDataSet();
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), Mode);
  // Turns a missing stream into an error, so the callers can use the result without a test.
  if (!s) DatabaseError(Format(SNoBlobSupport, DisplayName().c_str()), DataSet());
  return s;
}

int TBlobField::BlobSize() const {
  if (IsNull()) return 0;
  return static_cast<int>(OpenStream(bmRead)->Size());
}

void TBlobField::LoadFromStream(TStream& Stream) {
  std::unique_ptr<TStream> s = OpenStream(bmWrite);
  int64_t n = Stream.Remaining();
  // Copies from the stream's present position to its end. When nothing remains, the write stream
  // has still been opened, and as it starts empty, the old contents are replaced by nothing.
  if (n > 0) s->CopyFrom(Stream, n);
  s.reset();  // stores the bytes
  modified_ = true;
}

void TBlobField::SaveToStream(TStream& Stream) const {
  if (IsNull()) return;
  std::unique_ptr<TStream> s = OpenStream(bmRead);
  // By the usual rule of TStream, a count of 0 copies the whole source from its start.
  if (s->Size() > 0) Stream.CopyFrom(*s, 0);
}

void TBlobField::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  LoadFromStream(f);
}

void TBlobField::SaveToFile(const std::string& FileName) const {
  // The file is created before the field is looked at, so a null field leaves an empty file.
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

std::string TBlobField::GetAsString() const {
  if (IsNull()) return std::string();
  std::unique_ptr<TStream> s = OpenStream(bmRead);
  std::string out(static_cast<size_t>(s->Size()), '\0');
  s->SetPosition(0);
  if (!out.empty()) s->ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

void TBlobField::SetAsString(const std::string& V) {
  std::unique_ptr<TStream> s = OpenStream(bmWrite);
  if (!V.empty()) s->WriteBuffer(V.data(), static_cast<int64_t>(V.size()));
  // Destroying the stream stores the bytes, so it is done before the field is marked as modified.
  s.reset();
  modified_ = true;
}

Variant TBlobField::GetAsVariant() const {
  std::string v = GetAsString();
  // An empty blob and a null one both come out as Null.
  if (v.empty()) return Variant::Null();
  return Variant::ByteArray(v.data(), v.size());
}

void TBlobField::SetAsVariant(const Variant& V) {
  if (V.IsClear()) return Clear();
  if (V.IsByteArray()) {
    const uint8_t* p = V.ArrayData();
    SetAsString(std::string(reinterpret_cast<const char*>(p), p ? static_cast<size_t>(V.ElementCount()) : 0));
  } else {
    SetAsString(VariantText(V));
  }
}

std::string TBlobField::GetText(bool Display) const {
  // "(MEMO)" when there is data, "(Memo)" when there is none.
  std::string name = FieldTypeName(DataType());
  std::string text = "(" + (IsNull() ? name : UpperCase(name)) + ")";
  // The edit text of these memo types is the contents themselves; for other blob types it is the
  // same placeholder as for display.
  if (!Display && (DataType() == ftMemo || DataType() == ftFmtMemo || DataType() == ftWideMemo)) text = GetAsString();
  if (OnGetText) OnGetText(const_cast<TBlobField*>(this), text, Display);
  return text;
}

TMemoField::TMemoField(TComponent* AOwner) : TBlobField(AOwner) { SetDataType(ftMemo); }

Variant TMemoField::GetAsVariant() const {
  std::string v = GetAsString();
  // Text comes out as a string, where the base class would give a byte array.
  return v.empty() ? Variant::Null() : Variant(std::move(v));
}

TGraphicField::TGraphicField(TComponent* AOwner) : TBlobField(AOwner) { SetDataType(ftGraphic); }

// --- creation by type ---

TField* CreateFieldOfType(TFieldType Type, TComponent* Owner, const std::string& FieldName) {
  TField* f = nullptr;
  switch (Type) {
    case ftString: f = new TStringField(Owner); break;
    case ftFixedChar: {
      auto* s = new TStringField(Owner);
      s->SetFixedChar(true);
      f = s;
      break;
    }
    case ftWideString:
    case ftFixedWideChar: f = new TWideStringField(Owner); break;
    case ftGuid: f = new TGuidField(Owner); break;
    case ftSmallint: f = new TSmallintField(Owner); break;
    case ftInteger: f = new TIntegerField(Owner); break;
    case ftWord: f = new TWordField(Owner); break;
    case ftAutoInc: f = new TAutoIncField(Owner); break;
    case ftLargeint: f = new TLargeintField(Owner); break;
    case ftBoolean: f = new TBooleanField(Owner); break;
    case ftFloat: f = new TFloatField(Owner); break;
    case ftCurrency: f = new TCurrencyField(Owner); break;
    case ftBCD: f = new TBCDField(Owner); break;
    case ftFMTBcd: f = new TFMTBCDField(Owner); break;
    case ftDate: f = new TDateField(Owner); break;
    case ftTime: f = new TTimeField(Owner); break;
    case ftDateTime: f = new TDateTimeField(Owner); break;
    case ftTimeStamp: f = new TSQLTimeStampField(Owner); break;
    case ftBytes: f = new TBytesField(Owner); break;
    case ftVarBytes: f = new TVarBytesField(Owner); break;
    case ftMemo:
    case ftFmtMemo:
    case ftOraClob:
    case ftWideMemo: {
      auto* m = new TMemoField(Owner);
      // One class serves several blob types, so the exact type is recorded after construction;
      // GetText depends on it for its placeholder and for the edit text.
      m->SetBlobType(Type);
      f = m;
      break;
    }
    case ftGraphic: f = new TGraphicField(Owner); break;
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob: {
      auto* b = new TBlobField(Owner);
      b->SetBlobType(Type);
      f = b;
      break;
    }
    // Types without a field class raise here, before a field has been allocated.
    default: DatabaseError(Format(SUnknownFieldType, FieldName.c_str()));
  }
  // The field has no dataset yet, so a duplicate name is not noticed here but when SetDataSet
  // attaches the field.
  f->SetFieldName(FieldName);
  return f;
}

// --- TFields ---

TField* TFields::Fields(int Index) const {
  if (Index < 0 || Index >= Count()) DatabaseError(SFieldIndexError, dataSet_);
  return list_[static_cast<size_t>(Index)];
}

int TFields::IndexOf(const TField* Field) const {
  auto it = std::find(list_.begin(), list_.end(), Field);
  return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

// Ignores letter case and returns null when there is no match; FieldByName raises in that case.
// SetFieldName and SetDataSet use this search to keep the names in a dataset unique.
TField* TFields::FindField(std::string_view Name) const {
  for (TField* f : list_)
    if (SameText(f->FieldName(), Name)) return f;
  return nullptr;
}

TField* TFields::FieldByName(std::string_view Name) const {
  TField* f = FindField(Name);
  if (!f) DatabaseError(Format(SFieldNotFound, std::string(Name).c_str()), dataSet_);
  return f;
}

TField* TFields::FieldByNumber(int FieldNo) const {
  for (TField* f : list_)
    if (f->FieldNo() == FieldNo) return f;
  return nullptr;
}

// Add and Remove change the list alone and do not create or free fields. The check for a duplicate
// name is made by SetDataSet beforehand.
void TFields::Add(TField* Field) { list_.push_back(Field); }

void TFields::Remove(TField* Field) {
  auto it = std::find(list_.begin(), list_.end(), Field);
  // A field that is not in the list is ignored.
  if (it != list_.end()) list_.erase(it);
}

void TFields::SetFieldIndex(TField* Field, int Value) {
  int cur = IndexOf(Field);
  if (cur < 0) return;
  // Limited to the last index before the field is taken out, so the insertion point is valid in
  // the shortened list. Moving A to 2 in A, B, C, D leaves B, C, D and then gives B, C, A, D:
  // Value is the final position.
  Value = std::clamp(Value, 0, Count() - 1);
  list_.erase(list_.begin() + cur);
  list_.insert(list_.begin() + Value, Field);
}

}  // namespace kv
