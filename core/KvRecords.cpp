/*
 * Reads field records out of change-entry bytes and passes their values on as parameters. Each
 * record is built outside the list and handed over once it is complete, so a malformed one is
 * freed and never listed. The stored field type later decides whether a value goes out as blob
 * bytes or unchanged.
 */
#include "core/KvRecords.h"

#include <memory>
#include <vector>

#include "core/StreamProcs.h"
#include "core/VariantCodec.h"
#include "platform/db/FieldTypes.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// The smallest field record: a type byte and a Variant code (and an empty
// name's length).
constexpr int64_t MinSize = 1 + 4;
constexpr int64_t MinNameSize = 4;

std::unique_ptr<TKvRecord> Read(TMemoryStream& s, bool withNames) {
  auto r = std::make_unique<TKvRecord>();
  if (withNames) r->FieldName = ReadStreamStr(s);
  // The named value FieldToStream writes (core/DatasetPacket.h); read as
  // ReadFieldValue reads it, with the type byte checked before the value.
  r->FieldType = s.ReadUInt8();
  if (r->FieldType > MaxFieldType) throw EReadError(SReadError);
  LoadVariantFromStream(r->Value, s);
  return r;
}

}  // namespace KV_UNIT
}  // namespace

void TKvRecord::AddToKvparams(TkvParams& aParams, const std::string& aName) const {
  if (FieldType == ftBlob) {
    TMemoryStream bytes;
    VarAsStream(Value, bytes);
    aParams.AddBlobParams(aName, bytes, ptInput);
  } else {
    aParams.AddParams(aName, Value, ptInput);
  }
}

void TKvRecord::AssignToparam(TParam* aParam) const {
  if (FieldType == ftBlob) {
    const std::vector<uint8_t> bytes = VarAsBytes(Value);
    aParam->SetBlobData(bytes.data(), bytes.size());
  } else {
    aParam->SetValue(Value);
  }
}

TKvRecord* TKvRecords::GetRecords(int32_t i) const {
  return CheckedCast<TKvRecord>(GetObject(i));
}

TKvRecord* TKvRecords::ReadFromStream(TMemoryStream& aStream, bool aWithNames) {
  std::unique_ptr<TKvRecord> r = KV_UNIT::Read(aStream, aWithNames);
  Add(r.get());
  return r.release();
}

void TKvRecords::ReadRecords(TMemoryStream& aStream, int32_t aCount, bool aWithNames) {
  const int64_t minSize = KV_UNIT::MinSize + (aWithNames ? KV_UNIT::MinNameSize : 0);
  // Dividing the bytes left by the smallest record bounds the count before any memory is reserved:
  // with 23 bytes left and no names, 23 / 5 gives 4, so a count of 5 is refused.
  if (aCount < 0 || aCount > aStream.Remaining() / minSize) throw EReadError(SReadError);
  // Records wait here until the last one is read, so a failure midway leaves the list as it was.
  std::vector<std::unique_ptr<TKvRecord>> read;
  read.reserve(static_cast<size_t>(aCount));
  for (int32_t i = 0; i < aCount; ++i) read.push_back(KV_UNIT::Read(aStream, aWithNames));
  for (auto& r : read) {
    // Add comes before release so that the record still has an owner if Add throws.
    Add(r.get());
    r.release();
  }
}

}  // namespace kv
