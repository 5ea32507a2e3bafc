#pragma once
// Parameters of queries and stored procedures: a collection of named values,
// each with a field type and a direction. A query fills it from the ":NAME"
// markers of its SQL text (ParseSQL); the data-access users set values by
// name. Blob parameters keep their bytes as a String Variant.
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Collection.h"
#include "platform/db/FieldTypes.h"
#include "platform/rtl/Bcd.h"
#include "platform/rtl/Currency.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TField;
class TParams;

class TParam : public TCollectionItem {
public:
  TParam() = default;
  std::string ClassName() const override { return "TParam"; }
  std::string DisplayName() const override { return name_.empty() ? ClassName() : name_; }

  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value) { name_ = Value; }
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType Value) { dataType_ = Value; }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType Value) { paramType_ = Value; }
  int Size() const { return size_; }
  void SetSize(int Value) { size_ = Value; }
  int Precision() const { return precision_; }
  void SetPrecision(int Value) { precision_ = Value; }
  int NumericScale() const { return numericScale_; }
  void SetNumericScale(int Value) { numericScale_ = Value; }
  TParams* Params() const;

  // True once a value was given (Null included); Clear keeps it.
  bool Bound() const { return bound_; }
  void SetBound(bool Value) { bound_ = Value; }
  bool IsNull() const { return value_.IsClear(); }
  void Clear() { value_ = Variant::Null(); }

  // Setting a value makes an unknown direction ptInput and gives an unknown
  // data type the type of the Variant (Null leaves it unknown). A wide text
  // with a character the process code page lacks is refused (EDatabaseError
  // naming the parameter), here and in every setter below.
  const Variant& Value() const { return value_; }
  void SetValue(const Variant& V);

  // Typed access; a null value reads as 0, "" or False. Each setter also sets
  // the data type.
  std::string AsString() const;
  void SetAsString(const std::string& V) { SetTyped(V, ftString); }
  std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& V) { SetTyped(V, ftWideString); }
  int32_t AsInteger() const;
  void SetAsInteger(int32_t V) { SetTyped(V, ftInteger); }
  void SetAsSmallInt(int32_t V) { SetTyped(static_cast<int16_t>(V), ftSmallint); }
  void SetAsWord(int32_t V) { SetTyped(static_cast<uint16_t>(V), ftWord); }
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t V) { SetTyped(static_cast<long long>(V), ftLargeint); }
  double AsFloat() const;
  void SetAsFloat(double V) { SetTyped(V, ftFloat); }
  Currency AsCurrency() const;
  void SetAsCurrency(Currency V) { SetTyped(V, ftCurrency); }
  bool AsBoolean() const;
  void SetAsBoolean(bool V) { SetTyped(V, ftBoolean); }
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime V) { SetTyped(V, ftDateTime); }
  void SetAsDate(TDateTime V) { SetTyped(V, ftDate); }
  void SetAsTime(TDateTime V) { SetTyped(V, ftTime); }
  TBcd AsBCD() const;
  void SetAsBCD(const TBcd& V) { SetTyped(V, ftBCD); }
  void SetAsFMTBCD(const TBcd& V) { SetTyped(V, ftFMTBcd); }
  std::string AsMemo() const { return AsString(); }
  void SetAsMemo(const std::string& V) { SetTyped(V, ftMemo); }
  // A blob's bytes (of a String or a byte-array value).
  std::string AsBlob() const;
  // Stores the bytes; the data type becomes ftBlob unless it already is a blob kind.
  void SetAsBlob(const std::string& V);
  void SetBlobData(const void* Buffer, size_t Size);
  // The stream's bytes from its position to its end, as blob data of BlobType.
  void LoadFromStream(TStream& Stream, TFieldType BlobType);

  // Bytes of the value in its native form: the text length + 1 for the text
  // kinds, the byte count for blobs and bytes, the type's size otherwise;
  // 0 for a null value.
  int GetDataSize() const;

  // Name, data type and value of a field (a blob field's bytes).
  void AssignField(TField* Field);
  // Data type of the field, the given value.
  void AssignFieldValue(TField* Field, const Variant& Value);
  // Stores the value into a field (bytes into a blob field).
  void AssignToField(TField* Field) const;
  // From another TParam (everything) or from a TField (AssignField).
  void Assign(TPersistent* Source) override;

private:
  void SetTyped(const Variant& V, TFieldType Type);
  // EDatabaseError naming the parameter for a wide text with a character
  // the process code page lacks.
  void CheckCodePage(const Variant& V) const;
  void Store(const Variant& V);

  std::string name_;
  Variant value_ = Variant::Null();
  TFieldType dataType_ = ftUnknown;
  TParamType paramType_ = ptUnknown;
  int size_ = 0;
  int precision_ = 0;
  int numericScale_ = 0;
  bool bound_ = false;
};

class TParams : public TOwnedCollection {
public:
  explicit TParams(TPersistent* Owner = nullptr);
  std::string ClassName() const override { return "TParams"; }

  TParam* Items(int Index) const { return static_cast<TParam*>(TCollection::Items(Index)); }
  TParam* operator[](int Index) const { return Items(Index); }
  TParam* AddParameter() { return static_cast<TParam*>(TCollection::Add()); }
  // Moves a parameter (from any collection) to the end of this one / out of it.
  void AddParam(TParam* Value);
  void RemoveParam(TParam* Value);
  TParam* CreateParam(TFieldType FldType, const std::string& ParamName, TParamType ParamType);

  // ASCII case ignored. FindParam gives nullptr when none; ParamByName raises
  // "Parameter '%s' not found" naming the owner component.
  TParam* FindParam(std::string_view Value) const;
  TParam* ParamByName(std::string_view Value) const;
  // The parameters of a ";"-list of names, in the list's order (raises for an unknown name).
  void GetParamList(std::vector<TParam*>& List, std::string_view ParamNames) const;
  // One parameter's value, or a Variant array of the values of a ";"-list.
  Variant ParamValues(std::string_view ParamNames) const;
  void SetParamValues(std::string_view ParamNames, const Variant& Value);

  // Each parameter of Value that has a namesake here is copied onto it.
  void AssignValues(TParams* Value);

  // Finds the ":NAME" markers of SQL and returns the text with each marker
  // replaced by "?". A marker is ":" followed by a name (letters, digits, "_",
  // "$", "#" and bytes above 127) or by a double-quoted name. Text between
  // single or double quotes holds no markers; "::" stands for one ":" and
  // ":" before anything else stays as it is. With DoCreate a parameter is
  // created for each new name (once per name, direction and type unknown);
  // Names, when given, receives every marker's name in order (one per "?").
  std::string ParseSQL(std::string_view SQL, bool DoCreate, std::vector<std::string>* Names = nullptr);
};

// The data type a Variant value implies (ftUnknown for Empty, Null and
// values without one).
TFieldType VarTypeToDataType(TVarType VType);

}  // namespace kv
