#pragma once
// One changed record of a change list as a provider reads it: the record's
// update kind, table and key, and its field records (name, field type, value)
// read from the field-value bytes of a change entry.
#include <cstdint>
#include <string>

#include "core/KvParams.h"
#include "platform/db/Params.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TKvRecord : public TObject {
public:
  std::string ClassName() const override { return "TKvRecord"; }

  std::string FieldName;
  uint8_t FieldType = 0;  // a field-type ordinal; 15 is a blob
  Variant Value;

  // An input parameter named aName: a blob parameter of the bytes for a
  // blob, a value parameter otherwise (memo and graphic included).
  void AddToKvparams(TkvParams& aParams, const std::string& aName) const;
  // The value into a database parameter: a blob's bytes as its blob data.
  void AssignToparam(TParam* aParam) const;
};

class TKvRecords : public TObjectList {
public:
  TKvRecords() : TObjectList(true) {}
  std::string ClassName() const override { return "TKvRecords"; }

  uint8_t UpdateKind = 0;  // kChangeModified, -Inserted, -Deleted (core/WireCodes.h); 0 any other code
  std::string TableName;
  std::string KeyFields;  // ";"-separated
  Variant KeyValues;

  // EInvalidCast "Invalid class typecast" when the object there is no TKvRecord.
  TKvRecord* GetRecords(int32_t i) const;
  // Reads one field record at the stream's position (its name first with
  // aWithNames), appends it and returns it. Lengths and the value are
  // checked against the bytes left, and a field type beyond the known ones
  // is refused: EReadError, nothing appended.
  TKvRecord* ReadFromStream(TMemoryStream& aStream, bool aWithNames);
  // Reads aCount field records; a count that is negative or that the bytes
  // left cannot hold, or any malformed record, raises EReadError with
  // nothing appended.
  void ReadRecords(TMemoryStream& aStream, int32_t aCount, bool aWithNames);
};

}  // namespace kv
