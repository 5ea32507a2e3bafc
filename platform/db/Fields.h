#pragma once
// The field family of the data-access layer: one object per column of a
// dataset, reading and writing the column of the dataset's active record.
//
// Native buffer forms. A field exchanges its value with the dataset as a
// block of DataSize() bytes (TDataSet::GetFieldData / SetFieldData); a null
// source block clears the value. The forms equal the memory table's record
// slots, so values pass between fields and slots by plain copying:
//
//   type                          DataSize   form
//   ftSmallint, ftWord            2          16-bit integer (signed / unsigned)
//   ftInteger, ftAutoInc          4          signed 32-bit integer
//   ftLargeint                    8          signed 64-bit integer
//   ftBoolean                     2          16-bit: 0 false, -1 true; any non-zero reads as true
//   ftFloat, ftCurrency           8          64-bit IEEE float (a currency field holds the amount)
//   ftDate                        4          signed 32-bit day number: days from 0001-01-01, that day 1
//   ftTime                        4          signed 32-bit milliseconds since midnight
//   ftDateTime                    8          64-bit float: day number x 86 400 000 + milliseconds of the day
//   ftString, ftFixedChar,        Size + 1   the characters (ANSI), zero-terminated, zero-filled;
//   ftWideString, ftFixedWideChar,           a wide-string field keeps its text in the ANSI code page,
//   ftGuid                                   as the memory table keeps every text kind
//   ftBCD, ftFMTBcd               34         TBcd record
//   ftTimeStamp                   16         TSQLTimeStamp below
//   ftBytes                       Size       the bytes
//   ftVarBytes                    Size + 2   16-bit length (little-endian), then the bytes
//   blob kinds                    0          no buffer: GetFieldData(field, nullptr) tells whether
//                                            the blob has data; the bytes go through
//                                            TDataSet::CreateBlobStream
//
// A memory-table slot of a long text (a pointer) is the one slot whose form
// differs: the table copies its text into / out of the field's inline form.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Component.h"
#include "platform/db/FieldTypes.h"
#include "platform/rtl/Bcd.h"
#include "platform/rtl/Currency.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TDataSet;
class TField;

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
KV_DECLARE_ENUM_INFO(TFieldKind);
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
KV_DECLARE_ENUM_INFO(TAlignment);
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

#pragma pack(push, 1)
struct TSQLTimeStamp {
  int16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // milliseconds
};
#pragma pack(pop)
static_assert(sizeof(TSQLTimeStamp) == 16);

// The platform's names of the field types ("String", "Integer", "Blob", ...).
std::string FieldTypeName(TFieldType Type);

// Conversions between TDateTime and the native date forms above.
int32_t DateTimeToDayNumber(TDateTime Value);
int32_t DateTimeToTimeMSecs(TDateTime Value);
double DateTimeToMSecs(TDateTime Value);
TDateTime DayNumberToDateTime(int32_t Days);
TDateTime TimeMSecsToDateTime(int32_t MSecs);
TDateTime MSecsToDateTime(double MSecs);

using TFieldNotifyEvent = std::function<void(TField* Sender)>;
using TFieldGetTextEvent = std::function<void(TField* Sender, std::string& Text, bool DisplayText)>;
using TFieldSetTextEvent = std::function<void(TField* Sender, const std::string& Text)>;

class TField : public TComponent {
public:
  explicit TField(TComponent* AOwner);
  ~TField() override;
  std::string ClassName() const override { return "TField"; }

  // The dataset whose Fields hold this field. Changing it on an open dataset
  // raises "Cannot perform this operation on an open dataset".
  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* Value);

  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& Value);
  // The label, the field name when none was set.
  std::string DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  void SetDisplayLabel(const std::string& Value) { displayLabel_ = Value; }
  std::string DisplayName() const { return DisplayLabel(); }
  int DisplayWidth() const { return displayWidth_ > 0 ? displayWidth_ : DefaultDisplayWidth(); }
  void SetDisplayWidth(int Value) { displayWidth_ = Value; }
  TFieldType DataType() const { return dataType_; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind Value);
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  bool Lookup() const { return fieldKind_ == fkLookup; }
  // 1-based position in the cursor's record; -1 for calculated and lookup fields, 0 unbound.
  int FieldNo() const { return fieldNo_; }
  // Position in the dataset's Fields.
  int Index() const;
  void SetIndex(int Value);
  int Size() const { return size_; }
  void SetSize(int Value);
  virtual int DataSize() const { return 0; }
  // Offset of a calculated or lookup field in the dataset's calculated-field area.
  int Offset() const { return offset_; }
  bool Required() const { return required_; }
  void SetRequired(bool Value) { required_ = Value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value) { readOnly_ = Value; }
  bool Visible() const { return visible_; }
  void SetVisible(bool Value) { visible_ = Value; }
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment Value) { alignment_ = Value; }
  const std::string& DefaultExpression() const { return defaultExpression_; }
  void SetDefaultExpression(const std::string& Value) { defaultExpression_ = Value; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& Value) { origin_ = Value; }
  virtual bool IsBlob() const { return false; }
  // Neither read-only nor on a dataset that cannot be modified.
  bool CanModify() const;

  // Lookup fields: KeyFields of this dataset are looked up as
  // LookupKeyFields in LookupDataSet, giving LookupResultField.
  TDataSet* LookupDataSet() const { return lookupDataSet_; }
  void SetLookupDataSet(TDataSet* Value);
  const std::string& KeyFields() const { return keyFields_; }
  void SetKeyFields(const std::string& Value) { keyFields_ = Value; }
  const std::string& LookupKeyFields() const { return lookupKeyFields_; }
  void SetLookupKeyFields(const std::string& Value) { lookupKeyFields_ = Value; }
  const std::string& LookupResultField() const { return lookupResultField_; }
  void SetLookupResultField(const std::string& Value) { lookupResultField_ = Value; }

  // The value of the dataset's active record (of the state's record buffer).
  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  Variant Value() const { return GetAsVariant(); }
  void SetValue(const Variant& V) { SetAsVariant(V); }
  // The value read in the old-value state: what the record held before the
  // edit when the dataset keeps that, else the current value.
  Variant OldValue() const;
  Variant NewValue() const;
  void SetNewValue(const Variant& V);

  virtual std::string GetAsString() const;
  virtual void SetAsString(const std::string& V);
  virtual int32_t GetAsInteger() const;
  virtual void SetAsInteger(int32_t V);
  virtual int64_t GetAsLargeInt() const;
  virtual void SetAsLargeInt(int64_t V);
  virtual double GetAsFloat() const;
  virtual void SetAsFloat(double V);
  virtual Currency GetAsCurrency() const;
  virtual void SetAsCurrency(Currency V);
  virtual bool GetAsBoolean() const;
  virtual void SetAsBoolean(bool V);
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTime(TDateTime V);
  virtual TBcd GetAsBCD() const;
  virtual void SetAsBCD(const TBcd& V);
  virtual Variant GetAsVariant() const;
  virtual void SetAsVariant(const Variant& V);
  // The text in UTF-16. Setting it goes through SetAsString in the process
  // code page; a character the code page lacks raises EDatabaseError naming
  // this field instead of becoming '?'.
  WideString GetAsWideString() const { return AnsiToWide(GetAsString()); }
  void SetAsWideString(const WideString& V) { SetAsString(CodePageText(V)); }
  // A wide text in the process code page, refused as SetAsWideString says.
  std::string CodePageText(std::u16string_view V) const;

  std::string AsString() const { return GetAsString(); }
  int32_t AsInteger() const { return GetAsInteger(); }
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  double AsFloat() const { return GetAsFloat(); }
  Currency AsCurrency() const { return GetAsCurrency(); }
  bool AsBoolean() const { return GetAsBoolean(); }
  TDateTime AsDateTime() const { return GetAsDateTime(); }
  TBcd AsBCD() const { return GetAsBCD(); }
  Variant AsVariant() const { return GetAsVariant(); }
  WideString AsWideString() const { return GetAsWideString(); }

  // Text for display (DisplayText) and for editing (Text), through OnGetText.
  std::string DisplayText() const { return GetText(true); }
  std::string Text() const { return GetText(false); }
  // Through OnSetText when assigned, else SetAsString.
  void SetText(const std::string& V);

  // Raw access to the native form. GetData: false when the value is null;
  // Buffer (DataSize bytes) may be null to ask only that. SetData: null clears.
  bool GetData(void* Buffer) const;
  void SetData(const void* Buffer);
  // Runs OnValidate with Buffer as the field's value; the dataset calls this
  // before it stores a new value.
  void Validate(const void* Buffer);
  // Fires OnChange; the dataset calls it once a value was stored.
  void Change();
  // Computes a lookup field's value (the dataset calls it while computing
  // calculated fields).
  void CalcLookupValue();
  void FocusControl() {}

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;
  TFieldGetTextEvent OnGetText;
  TFieldSetTextEvent OnSetText;

  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  void SetDataType(TFieldType Value) { dataType_ = Value; }
  void InitSize(int Value) { size_ = Value; }
  virtual int DefaultDisplayWidth() const { return 10; }
  virtual std::string GetText(bool Display) const;
  // Platform error "Cannot access field '%s' as type %s".
  [[noreturn]] void AccessError(const char* TypeName) const;
  [[noreturn]] void RangeError(const std::string& Value, const std::string& Min, const std::string& Max) const;
  // The text of a string Variant for SetAsString: a wide one through
  // CodePageText, any other as Variant::AsString gives it.
  std::string VariantText(const Variant& V) const;
  // GetData into a local native buffer.
  std::vector<uint8_t> NativeValue(bool& HasValue) const;
  void CheckDataSet() const;

private:
  friend class TDataSet;
  friend class TFields;
  TDataSet* dataSet_ = nullptr;
  TDataSet* lookupDataSet_ = nullptr;
  std::string fieldName_, displayLabel_, defaultExpression_, origin_;
  std::string keyFields_, lookupKeyFields_, lookupResultField_;
  TFieldType dataType_ = ftUnknown;
  TFieldKind fieldKind_ = fkData;
  TAlignment alignment_ = taLeftJustify;
  int fieldNo_ = 0;
  int size_ = 0;
  int offset_ = 0;
  int displayWidth_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
  // While OnValidate runs the field reads the value being validated.
  const void* validateBuffer_ = nullptr;
  bool validating_ = false;
};

// --- Text kinds ---

class TStringField : public TField {
public:
  explicit TStringField(TComponent* AOwner);
  std::string ClassName() const override { return "TStringField"; }
  int DataSize() const override { return Size() + 1; }
  bool FixedChar() const { return DataType() == ftFixedChar || DataType() == ftFixedWideChar; }
  void SetFixedChar(bool Value) { SetDataType(Value ? ftFixedChar : ftString); }
  std::string GetAsString() const override;
  void SetAsString(const std::string& V) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t V) override { SetAsString(std::to_string(V)); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t V) override { SetAsString(std::to_string(V)); }
  double GetAsFloat() const override;
  void SetAsFloat(double V) override;
  bool GetAsBoolean() const override;  // true for a text starting with T, t, Y or y
  void SetAsBoolean(bool V) override { SetAsString(V ? "T" : "F"); }
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime V) override;
  Variant GetAsVariant() const override;

protected:
  int DefaultDisplayWidth() const override { return Size(); }
  // The stored text; false when null.
  bool GetValue(std::string& V) const;
};

// Keeps its text in the ANSI code page (see the table above); Value is a wide string.
class TWideStringField : public TStringField {
public:
  explicit TWideStringField(TComponent* AOwner);
  std::string ClassName() const override { return "TWideStringField"; }
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& V) override;
};

// A GUID in its text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", 38 characters.
class TGuidField : public TStringField {
public:
  explicit TGuidField(TComponent* AOwner);
  std::string ClassName() const override { return "TGuidField"; }
  void SetAsString(const std::string& V) override;
};

// --- Numbers ---

class TNumericField : public TField {
public:
  explicit TNumericField(TComponent* AOwner);
  const std::string& DisplayFormat() const { return displayFormat_; }
  void SetDisplayFormat(const std::string& Value) { displayFormat_ = Value; }
  const std::string& EditFormat() const { return editFormat_; }
  void SetEditFormat(const std::string& Value) { editFormat_ = Value; }

private:
  std::string displayFormat_, editFormat_;
};

class TIntegerField : public TNumericField {
public:
  explicit TIntegerField(TComponent* AOwner);
  std::string ClassName() const override { return "TIntegerField"; }
  int DataSize() const override { return 4; }
  int32_t MinValue() const { return minValue_; }
  void SetMinValue(int32_t Value) { minValue_ = Value; }
  int32_t MaxValue() const { return maxValue_; }
  void SetMaxValue(int32_t Value) { maxValue_ = Value; }

  std::string GetAsString() const override;
  void SetAsString(const std::string& V) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t V) override;
  int64_t GetAsLargeInt() const override { return GetAsInteger(); }
  void SetAsLargeInt(int64_t V) override;
  double GetAsFloat() const override { return GetAsInteger(); }
  void SetAsFloat(double V) override;
  Currency GetAsCurrency() const override { return Currency::FromInt(GetAsInteger()); }
  void SetAsCurrency(Currency V) override { SetAsFloat(V.ToDouble()); }
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  bool GetValue(int32_t& V) const;
  // The range a value must lie in: MinValue..MaxValue when either is set, else the type's range.
  virtual void TypeRange(int64_t& Min, int64_t& Max) const;

private:
  int32_t minValue_ = 0, maxValue_ = 0;
};

class TSmallintField : public TIntegerField {
public:
  explicit TSmallintField(TComponent* AOwner);
  std::string ClassName() const override { return "TSmallintField"; }
  int DataSize() const override { return 2; }

protected:
  void TypeRange(int64_t& Min, int64_t& Max) const override;
};

class TWordField : public TIntegerField {
public:
  explicit TWordField(TComponent* AOwner);
  std::string ClassName() const override { return "TWordField"; }
  int DataSize() const override { return 2; }

protected:
  void TypeRange(int64_t& Min, int64_t& Max) const override;
};

class TAutoIncField : public TIntegerField {
public:
  explicit TAutoIncField(TComponent* AOwner);
  std::string ClassName() const override { return "TAutoIncField"; }
};

class TLargeintField : public TNumericField {
public:
  explicit TLargeintField(TComponent* AOwner);
  std::string ClassName() const override { return "TLargeintField"; }
  int DataSize() const override { return 8; }
  std::string GetAsString() const override;
  void SetAsString(const std::string& V) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t V) override { SetAsLargeInt(V); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t V) override;
  double GetAsFloat() const override { return static_cast<double>(GetAsLargeInt()); }
  void SetAsFloat(double V) override;
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  bool GetValue(int64_t& V) const;
};

class TFloatField : public TNumericField {
public:
  explicit TFloatField(TComponent* AOwner);
  std::string ClassName() const override { return "TFloatField"; }
  int DataSize() const override { return 8; }
  bool IsCurrency() const { return currency_; }
  void SetCurrency(bool Value) { currency_ = Value; }
  double MinValue() const { return minValue_; }
  void SetMinValue(double Value) { minValue_ = Value; }
  double MaxValue() const { return maxValue_; }
  void SetMaxValue(double Value) { maxValue_ = Value; }
  int Precision() const { return precision_; }
  void SetPrecision(int Value) { precision_ = Value; }

  std::string GetAsString() const override;
  void SetAsString(const std::string& V) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t V) override { SetAsFloat(V); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t V) override { SetAsFloat(static_cast<double>(V)); }
  double GetAsFloat() const override;
  void SetAsFloat(double V) override;
  Currency GetAsCurrency() const override { return Currency::FromDouble(GetAsFloat()); }
  void SetAsCurrency(Currency V) override { SetAsFloat(V.ToDouble()); }
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  bool GetValue(double& V) const;

private:
  bool currency_ = false;
  double minValue_ = 0, maxValue_ = 0;
  int precision_ = 15;
};

class TCurrencyField : public TFloatField {
public:
  explicit TCurrencyField(TComponent* AOwner);
  std::string ClassName() const override { return "TCurrencyField"; }
};

// Size is the number of decimal places; the native form is a TBcd record.
class TBCDField : public TNumericField {
public:
  explicit TBCDField(TComponent* AOwner);
  std::string ClassName() const override { return "TBCDField"; }
  int DataSize() const override { return static_cast<int>(sizeof(TBcd)); }
  int Precision() const { return precision_; }
  void SetPrecision(int Value) { precision_ = Value; }

  std::string GetAsString() const override;
  void SetAsString(const std::string& V) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t V) override { SetAsBCD(IntegerToBcd(V)); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t V) override { SetAsBCD(IntegerToBcd(V)); }
  double GetAsFloat() const override;
  void SetAsFloat(double V) override;
  Currency GetAsCurrency() const override;
  void SetAsCurrency(Currency V) override;
  TBcd GetAsBCD() const override;
  void SetAsBCD(const TBcd& V) override;
  Variant GetAsVariant() const override;  // Currency
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  bool GetValue(TBcd& V) const;

private:
  int precision_ = 0;
};

class TFMTBCDField : public TBCDField {
public:
  explicit TFMTBCDField(TComponent* AOwner);
  std::string ClassName() const override { return "TFMTBCDField"; }
  Variant GetAsVariant() const override;  // FMTBcd
};

// --- Boolean ---

class TBooleanField : public TField {
public:
  explicit TBooleanField(TComponent* AOwner);
  std::string ClassName() const override { return "TBooleanField"; }
  int DataSize() const override { return 2; }
  // "True;False": the texts of the two values.
  const std::string& DisplayValues() const { return displayValues_; }
  void SetDisplayValues(const std::string& Value);

  std::string GetAsString() const override;
  void SetAsString(const std::string& V) override;
  bool GetAsBoolean() const override;
  void SetAsBoolean(bool V) override;
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& V) override;

protected:
  bool GetValue(bool& V) const;

private:
  std::string displayValues_ = "True;False";
  std::string textTrue_ = "True", textFalse_ = "False";
};

// --- Dates and times ---

class TDateTimeField : public TField {
public:
  explicit TDateTimeField(TComponent* AOwner);
  std::string ClassName() const override { return "TDateTimeField"; }
  int DataSize() const override { return 8; }
  const std::string& DisplayFormat() const { return displayFormat_; }
  void SetDisplayFormat(const std::string& Value) { displayFormat_ = Value; }

  std::string GetAsString() const override { return GetText(false); }
  void SetAsString(const std::string& V) override;
  double GetAsFloat() const override { return GetAsDateTime().Val; }
  void SetAsFloat(double V) override { SetAsDateTime(TDateTime(V)); }
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime V) override;
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  virtual bool GetValue(TDateTime& V) const;
  virtual std::string DefaultText(TDateTime V) const { return DateTimeToStr(V); }
  virtual TDateTime ParseText(const std::string& V) const { return StrToDateTime(V); }

private:
  std::string displayFormat_;
};

class TDateField : public TDateTimeField {
public:
  explicit TDateField(TComponent* AOwner);
  std::string ClassName() const override { return "TDateField"; }
  int DataSize() const override { return 4; }

protected:
  std::string DefaultText(TDateTime V) const override { return DateToStr(V); }
  TDateTime ParseText(const std::string& V) const override { return StrToDate(V); }
};

class TTimeField : public TDateTimeField {
public:
  explicit TTimeField(TComponent* AOwner);
  std::string ClassName() const override { return "TTimeField"; }
  int DataSize() const override { return 4; }

protected:
  std::string DefaultText(TDateTime V) const override { return TimeToStr(V); }
  TDateTime ParseText(const std::string& V) const override { return StrToTime(V); }
};

// The native form is a TSQLTimeStamp; Value is a date-time.
class TSQLTimeStampField : public TDateTimeField {
public:
  explicit TSQLTimeStampField(TComponent* AOwner);
  std::string ClassName() const override { return "TSQLTimeStampField"; }
  int DataSize() const override { return static_cast<int>(sizeof(TSQLTimeStamp)); }
};

// --- Bytes ---

class TBytesField : public TField {
public:
  explicit TBytesField(TComponent* AOwner);
  std::string ClassName() const override { return "TBytesField"; }
  int DataSize() const override { return Size(); }
  std::string GetAsString() const override;  // the bytes
  void SetAsString(const std::string& V) override;
  Variant GetAsVariant() const override;  // byte array
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  virtual bool GetBytes(std::string& V) const;
  virtual void SetBytes(const std::string& V);
};

class TVarBytesField : public TBytesField {
public:
  explicit TVarBytesField(TComponent* AOwner);
  std::string ClassName() const override { return "TVarBytesField"; }
  int DataSize() const override { return Size() + 2; }

protected:
  bool GetBytes(std::string& V) const override;
  void SetBytes(const std::string& V) override;
};

// --- Blobs ---

class TBlobField : public TField {
public:
  explicit TBlobField(TComponent* AOwner);
  std::string ClassName() const override { return "TBlobField"; }
  bool IsBlob() const override { return true; }
  // The blob kinds share this class; ftMemo and ftFmtMemo make a text Value.
  TFieldType BlobType() const { return DataType(); }
  void SetBlobType(TFieldType Value);
  int BlobSize() const;
  bool Modified() const { return modified_; }
  void SetModified(bool Value) { modified_ = Value; }

  void LoadFromStream(TStream& Stream);  // from the stream's position to its end
  void SaveToStream(TStream& Stream) const;
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;

  std::string GetAsString() const override;  // the bytes
  void SetAsString(const std::string& V) override;
  Variant GetAsVariant() const override;  // byte array, Null when empty
  void SetAsVariant(const Variant& V) override;

protected:
  std::string GetText(bool Display) const override;
  std::unique_ptr<TStream> OpenStream(TBlobStreamMode Mode) const;

private:
  bool modified_ = false;
};

class TMemoField : public TBlobField {
public:
  explicit TMemoField(TComponent* AOwner);
  std::string ClassName() const override { return "TMemoField"; }
  Variant GetAsVariant() const override;  // the text, Null when empty
};

class TGraphicField : public TBlobField {
public:
  explicit TGraphicField(TComponent* AOwner);
  std::string ClassName() const override { return "TGraphicField"; }
};

// Creates the field class of a field type (owner may be null); EDatabaseError
// "Field '%s' is of an unknown type" for types without one.
TField* CreateFieldOfType(TFieldType Type, TComponent* Owner, const std::string& FieldName);
// True for the blob kinds (blob, memo, graphic, formatted memo, the OLE kinds,
// typed binary, the Oracle blobs and the wide memo).
bool IsBlobType(TFieldType Type);

// The dataset's fields, in order. Does not own them (their owner component does).
class TFields {
public:
  explicit TFields(TDataSet* DataSet) : dataSet_(DataSet) {}
  TDataSet* DataSet() const { return dataSet_; }
  int Count() const { return static_cast<int>(list_.size()); }
  TField* Fields(int Index) const;  // EDatabaseError "Field index out of range"
  TField* operator[](int Index) const { return Fields(Index); }
  int IndexOf(const TField* Field) const;
  TField* FindField(std::string_view Name) const;    // ASCII case ignored
  TField* FieldByName(std::string_view Name) const;  // EDatabaseError naming the dataset
  TField* FieldByNumber(int FieldNo) const;
  const std::vector<TField*>& List() const { return list_; }

private:
  friend class TField;
  friend class TDataSet;
  void Add(TField* Field);
  void Remove(TField* Field);
  void SetFieldIndex(TField* Field, int Value);
  TDataSet* dataSet_;
  std::vector<TField*> list_;
};

// Takes the next name out of a ";"-separated list from Pos on (blanks around
// it trimmed) and moves Pos past the ";".
std::string ExtractFieldName(std::string_view Fields, size_t& Pos);

}  // namespace kv
