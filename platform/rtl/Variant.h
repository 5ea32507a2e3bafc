#pragma once
// The platform's Variant: a value of one of the type codes below, with value
// semantics. Arrays are one-dimensional with any low and high bound; a byte
// array (varArray | varByte) keeps its bytes contiguously.
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Bcd.h"
#include "platform/rtl/Currency.h"
#include "platform/rtl/DateTime.h"

namespace kv {

using TVarType = uint16_t;

enum : TVarType {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varDecimal = 0x000E,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varStrArg = 0x0048,
  varString = 0x0100,
  varFMTBcd = 0x0110,  // our fixed code of the BCD Variant type
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};

class Variant {
public:
  Variant() noexcept;  // Empty
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  Variant(bool v);
  Variant(int8_t v);     // ShortInt
  Variant(uint8_t v);    // Byte
  Variant(int16_t v);    // Smallint
  Variant(uint16_t v);   // Word
  Variant(int32_t v);    // Integer
  Variant(uint32_t v);   // LongWord
  Variant(long v);       // Int64
  Variant(long long v);  // Int64
  Variant(float v);      // Single
  Variant(double v);     // Double
  Variant(Currency v);
  Variant(TDateTime v);           // Date
  Variant(const char* v);         // String
  Variant(std::string_view v);    // String
  Variant(const std::string& v);  // String
  Variant(std::string&& v);       // String
  Variant(std::u16string v);      // OleStr
  Variant(const char16_t* v);     // OleStr (without it u"..." would pick the bool overload)
  Variant(const TBcd& v);         // FMTBcd

  static Variant Null();
  static Variant Empty() { return Variant(); }
  // Values of the codes that have no C++ type of their own.
  static Variant Decimal(double v);
  static Variant StrArg(std::u16string v);
  // A value of a type that the platform had but this build does not carry
  // (Dispatch, Error, Unknown): holds only its code, for refusals in codecs.
  // Codes that carry a value give that type's zero; array codes given here hold
  // no elements (array access raises): build arrays with CreateArray.
  static Variant Opaque(TVarType vt);

  // One-dimensional arrays (VarArrayCreate / VarArrayOf). elemType is the
  // element code (varVariant, varByte, varInteger, ...); high < low - 1 raises EVariantError.
  static Variant CreateArray(int32_t low, int32_t high, TVarType elemType);
  static Variant ArrayOf(std::initializer_list<Variant> values);  // array of Variant, 0..n-1
  static Variant ByteArray(const void* data, size_t size);        // bounds 0..size-1
  static Variant ByteArray(std::vector<uint8_t> bytes);

  TVarType VType() const noexcept { return vtype_; }
  bool IsEmpty() const noexcept { return vtype_ == varEmpty; }
  bool IsNull() const noexcept { return vtype_ == varNull; }
  bool IsClear() const noexcept { return vtype_ == varEmpty || vtype_ == varNull; }  // Empty or Null
  bool IsArray() const noexcept { return (vtype_ & varArray) != 0; }
  bool IsByteArray() const noexcept { return vtype_ == (varArray | varByte); }
  bool IsStr() const noexcept { return vtype_ == varString || vtype_ == varOleStr || vtype_ == varStrArg; }
  bool IsNumeric() const noexcept;  // integer, float, currency, BCD codes
  bool IsOrdinal() const noexcept;  // integer codes and Boolean

  // Conversions by the platform's rules. Null or a non-convertible value raise
  // EVariantTypeCastError "Could not convert variant of type (X) into type (Y)";
  // a text that is no number raises EConvertError; overflow raises EVariantError
  // "Arithmetic overflow". Empty converts to 0, False, "" and date 0.
  bool AsBoolean() const;     // texts "True"/"False" (any case) and numbers
  int32_t AsInteger() const;  // floats round half to even, as the platform did
  int64_t AsInt64() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;  // texts through StrToDateTime
  std::string AsString() const;  // numbers in their shortest form, Booleans "True"/"False", dates via DateTimeToStr
  std::u16string AsWideString() const;
  TBcd AsBcd() const;
  // Converts to another code (VarAsType); varString etc. as above.
  Variant AsType(TVarType vt) const;

  // Direct access to stored texts (no conversion): valid for varString and for
  // varOleStr/varStrArg respectively.
  const std::string& StringRef() const;
  const std::u16string& WideRef() const;

  // Array access; EVariantError "Variant is not an array" / "Variant array index out of bounds".
  int32_t LowBound() const;
  int32_t HighBound() const;
  int32_t ElementCount() const { return HighBound() - LowBound() + 1; }
  TVarType ElementType() const { return vtype_ & varTypeMask; }
  Variant GetElement(int32_t index) const;
  void PutElement(int32_t index, const Variant& value);  // converts to a typed array's element type
  // The bytes of a byte array (VarArrayLock); nullptr for an empty one.
  uint8_t* ArrayData();
  const uint8_t* ArrayData() const;

  // The platform's name of a type code ("Integer", "String", "Null", "Array of Byte").
  static std::string TypeName(TVarType vt);

  // Equality: Null equals Null and nothing else; Empty equals Empty; numbers
  // compare by value across codes, texts byte-wise, arrays element by element.
  // A text meets a number, date or Boolean converted to that kind. Never
  // raises: values that cannot be compared are unequal.
  friend bool operator==(const Variant& a, const Variant& b);
  // Ordering of comparable values (numbers, texts, dates, Booleans); Null sorts
  // before every value. EVariantTypeCastError when the two cannot be compared.
  static int Compare(const Variant& a, const Variant& b);

private:
  struct ArrayData_;
  friend struct VariantAccess;  // the conversion and comparison helpers
  void Clear() noexcept;

  TVarType vtype_ = varEmpty;
  union {
    bool b;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    float f32;
    double f64;
  } v_{};
  std::string str_;                  // varString
  std::u16string wstr_;              // varOleStr, varStrArg
  std::unique_ptr<TBcd> bcd_;        // varFMTBcd
  std::unique_ptr<ArrayData_> arr_;  // any array
};

// Free-function spellings used throughout the library.
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsClear(const Variant& v) { return v.IsClear(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
inline TVarType VarType(const Variant& v) { return v.VType(); }
inline Variant VarArrayCreate(int32_t low, int32_t high, TVarType elemType) {
  return Variant::CreateArray(low, high, elemType);
}
inline Variant VarArrayOf(std::initializer_list<Variant> values) { return Variant::ArrayOf(values); }
inline int32_t VarArrayLowBound(const Variant& v) { return v.LowBound(); }
inline int32_t VarArrayHighBound(const Variant& v) { return v.HighBound(); }
std::string VarToStr(const Variant& v);  // "" for Null and Empty, else AsString

}  // namespace kv
