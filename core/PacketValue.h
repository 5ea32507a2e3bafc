#pragma once
// One value of a dataset packet, and of a change list's field records: a
// type byte (the field-type ordinal the value travels as), then the value
// in the Variant encoding (a uint32 code and its payload, core/VariantCodec.h).
//
// Any Variant goes through FieldToStream / ReadPacketValue (core/
// DatasetPacket.h) and the Variant codec. The common forms also have the
// direct writers and the reader below, for the roads that move many rows
// (the server's query pages, server/QueryPacket.cpp, and the memory
// table's bulk load, memtable/KvMemPacket.cpp): their bytes must stay those
// the Variant codec gives for the same codes (core/VariantCodec.cpp).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/db/FieldTypes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

// ---- writing -------------------------------------------------------------------------
// Out gives room for n more bytes with `char* Room(size_t n)`. Inlined
// always: they run once per value of a page of rows.

// Type byte, then code: the whole of a Null (or any payload-less) value.
template <class Out>
[[gnu::always_inline]] inline void PutPacketCode(Out& aOut, uint8_t aType, uint32_t aCode) {
  char* at = aOut.Room(5);
  *at = static_cast<char>(aType);
  std::memcpy(at + 1, &aCode, 4);
}

// Type byte, code, then a fixed-size number (varInteger with int32_t,
// varDouble or varDate with double, varBoolean with uint8_t 0 or 1).
template <class Out, class T>
[[gnu::always_inline]] inline void PutPacketNumber(Out& aOut, uint8_t aType, uint32_t aCode, T aValue) {
  char* at = aOut.Room(5 + sizeof(T));
  *at = static_cast<char>(aType);
  std::memcpy(at + 1, &aCode, 4);
  std::memcpy(at + 5, &aValue, sizeof(T));
}

// Type byte, code, uint32 count, then the bytes (varString, or
// varArray | varByte for a byte array).
template <class Out>
[[gnu::always_inline]] inline void PutPacketBytes(Out& aOut, uint8_t aType, uint32_t aCode, std::string_view aBytes) {
  char* at = aOut.Room(9 + aBytes.size());
  const uint32_t size = static_cast<uint32_t>(aBytes.size());
  *at = static_cast<char>(aType);
  std::memcpy(at + 1, &aCode, 4);
  std::memcpy(at + 5, &size, 4);
  if (!aBytes.empty()) std::memcpy(at + 9, aBytes.data(), aBytes.size());
}

// A blob's bytes as the writer of a field sends them: Null when empty.
template <class Out>
[[gnu::always_inline]] inline void PutPacketBlob(Out& aOut, std::string_view aBytes) {
  if (aBytes.empty()) PutPacketCode(aOut, ftBlob, varNull);
  else PutPacketBytes(aOut, ftBlob, varArray | varByte, aBytes);
}

// ---- reading -------------------------------------------------------------------------

// Bytes in memory, every read checked against their end.
class TPacketBytes {
public:
  TPacketBytes(const uint8_t* aData, size_t aSize) : p_(aData), end_(aData + aSize) {}
  size_t Used(const uint8_t* aStart) const { return static_cast<size_t>(p_ - aStart); }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  bool Skip(size_t n) {
    if (Left() < n) return false;
    p_ += n;
    return true;
  }
  template <class T>
  bool Read(T& v) {
    if (Left() < sizeof v) return false;
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return true;
  }
  // A uint32 count, then that many bytes.
  bool ReadCounted(std::string_view& v) {
    uint32_t n = 0;
    if (!Read(n) || Left() < n) return false;
    v = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A value of one of the common forms as it comes off the bytes.
struct TPacketValue {
  enum class TForm : uint8_t { Integer, Float, Date, Bool, Text, Bytes };
  TForm Form = TForm::Integer;
  int64_t I = 0;
  double D = 0;
  std::string_view S;  // Text and Bytes: into the bytes read
};

// Reads one value; False for bytes cut short and for a code outside the
// common forms (left to the Variant codec). aNull for Empty, Null and an
// empty byte array.
[[gnu::always_inline]] inline bool ReadPacketValue(TPacketBytes& aIn, TPacketValue& aValue, bool& aNull) {
  uint32_t code = 0;
  if (!aIn.Skip(1) || !aIn.Read(code)) return false;  // the writer's type byte, then the value's code
  aNull = false;
  switch (code) {
    case varEmpty:
    case varNull: aNull = true; return true;
    case varSmallint: {
      uint16_t v = 0;
      if (!aIn.Read(v)) return false;
      aValue.Form = TPacketValue::TForm::Integer;
      aValue.I = static_cast<int16_t>(v);
      return true;
    }
    case varInteger: {
      int32_t v = 0;
      if (!aIn.Read(v)) return false;
      aValue.Form = TPacketValue::TForm::Integer;
      aValue.I = v;
      return true;
    }
    case varSingle:
    case varDouble:
    case varDecimal: aValue.Form = TPacketValue::TForm::Float; return aIn.Read(aValue.D);
    case varCurrency: {
      int64_t raw = 0;
      if (!aIn.Read(raw)) return false;
      aValue.Form = TPacketValue::TForm::Float;
      aValue.D = Currency::FromRaw(raw).ToDouble();
      return true;
    }
    case varDate: aValue.Form = TPacketValue::TForm::Date; return aIn.Read(aValue.D);
    case varBoolean: {
      uint8_t b = 0;
      if (!aIn.Read(b)) return false;
      aValue.Form = TPacketValue::TForm::Bool;
      aValue.I = b != 0;
      return true;
    }
    case varString: aValue.Form = TPacketValue::TForm::Text; return aIn.ReadCounted(aValue.S);
    case varArray | varByte:
      aValue.Form = TPacketValue::TForm::Bytes;
      if (!aIn.ReadCounted(aValue.S)) return false;
      aNull = aValue.S.empty();
      return true;
    default: return false;
  }
}

}  // namespace kv
