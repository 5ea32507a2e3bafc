#pragma once
// Open-array arguments of mixed kinds ("array of const") and their
// conversions to and from Variants.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/rtl/Currency.h"
#include "platform/rtl/Extended.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Variant.h"

namespace kv {

// Entry kinds, numbered as the platform numbered them.
enum TVarRecType : uint8_t {
  vtInteger = 0,
  vtBoolean = 1,
  vtChar = 2,
  vtExtended = 3,
  vtString = 4,  // short string (at most 255 bytes)
  vtPointer = 5,
  vtPChar = 6,
  vtObject = 7,
  vtClass = 8,
  vtWideChar = 9,
  vtPWideChar = 10,
  vtAnsiString = 11,
  vtCurrency = 12,
  vtVariant = 13,
  vtInterface = 14,
  vtWideString = 15,
  vtInt64 = 16,
};

// One entry. Strings, extended, currency, Int64 and Variant values are owned
// by the entry; pointers, character pointers, objects, classes and
// interfaces are references that the entry never frees.
struct TVarRec {
  TVarRecType VType = vtPointer;
  int32_t VInteger = 0;
  bool VBoolean = false;
  char VChar = 0;
  char16_t VWideChar = 0;
  Extended VExtended = 0;
  int64_t VInt64 = 0;
  Currency VCurrency;
  const void* VPointer = nullptr;  // vtPointer, vtClass, vtInterface
  const char* VPChar = nullptr;
  const char16_t* VPWideChar = nullptr;
  TObject* VObject = nullptr;
  std::string VString;  // vtString, vtAnsiString
  std::u16string VWideString;
  Variant VVariant;

  TVarRec() = default;  // a nil pointer entry
  TVarRec(int32_t v) : VType(vtInteger), VInteger(v) {}
  TVarRec(bool v) : VType(vtBoolean), VBoolean(v) {}
  TVarRec(char v) : VType(vtChar), VChar(v) {}
  TVarRec(char16_t v) : VType(vtWideChar), VWideChar(v) {}
  TVarRec(Extended v) : VType(vtExtended), VExtended(v) {}
  TVarRec(double v) : VType(vtExtended), VExtended(v) {}
  TVarRec(int64_t v) : VType(vtInt64), VInt64(v) {}
  TVarRec(Currency v) : VType(vtCurrency), VCurrency(v) {}
  TVarRec(const void* p) : VType(vtPointer), VPointer(p) {}
  TVarRec(const char* p) : VType(vtPChar), VPChar(p) {}
  TVarRec(const char16_t* p) : VType(vtPWideChar), VPWideChar(p) {}
  TVarRec(TObject* obj) : VType(vtObject), VObject(obj) {}
  TVarRec(std::string s) : VType(vtAnsiString), VString(std::move(s)) {}
  TVarRec(std::u16string s) : VType(vtWideString), VWideString(std::move(s)) {}
  TVarRec(Variant v) : VType(vtVariant), VVariant(std::move(v)) {}

  // A short string entry; longer texts are cut to 255 bytes, as a short
  // string holds no more.
  static TVarRec ShortString(std::string s);
  static TVarRec Class(const void* classRef);
  static TVarRec Interface(const void* intf);
};

// An array of Variants 0..n-1, one element per entry: integers, Booleans,
// characters (one-character strings), extended (as Double), strings, pointers
// and objects (as Integer references), character pointers, currency, Variants
// and wide strings. Any other kind raises Exception "Invalid array type to be changed".
Variant ArrayConst2Var(std::span<const TVarRec> args);
Variant ArrayConst2Var(std::initializer_list<TVarRec> args);

// Entries for a Variant, or one for each element of a Variant array, each a
// vtVariant entry holding a copy. result is resized to the number of entries.
void ArrayVariantToVarRec(const Variant& v, std::vector<TVarRec>& result);
// Releases what entries 0..high own (high is clipped to the array); they
// become nil pointer entries. Referenced objects are not freed.
void ClearVarRec(std::span<TVarRec> args, int32_t high);

}  // namespace kv
