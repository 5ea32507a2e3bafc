/*
 * Turns dataset rows into a self-describing binary packet and loads such packets back. Writing
 * puts the head first with a record count of 0, appends the rows, then patches the count in place
 * once it is known. Loading runs in a fixed order: the head is read and checked, the dataset
 * closed, its definitions set, the dataset opened, targets looked up by name, and only then are
 * rows read. Single values pass through FieldToStream and ReadFieldValue, so a change to the form
 * of one needs the same change in the other.
 */
#include "core/DatasetPacket.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/FieldValues.h"
#include "core/KvGlobals.h"
#include "core/StreamProcs.h"
#include "core/VariantCodec.h"
#include "platform/classes/StringLists.h"
#include "platform/db/FieldDefs.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Smallest encodings, used to bound counts by the bytes left: a description
// (empty name, type, flag, size) and a value (type byte, Variant code).
constexpr int64_t MinDescription = 4 + 4 + 1 + 4;
constexpr int64_t MinValue = 1 + 4;

[[noreturn]] void Refuse() { throw EReadError(SReadError); }

// The names also travel as lines of one text: a line break inside one would
// split it in two there.
bool NameFits(const std::string& aName) { return aName.find_first_of("\r\n") == std::string::npos; }

// aBlob matters only for an empty list: a blob named in a list is taken, and "~a" keeps every blob
// except a. The "~" form keeps the dataset's own field order.
std::vector<TField*> SelectFields(TDataSet* aDataSet, const std::string& aFieldList, bool aBlob) {
  std::vector<TField*> result;
  const std::vector<TField*>& all = aDataSet->Fields()->List();
  if (aFieldList.empty()) {
    for (TField* f : all)
      if (aBlob || !f->IsBlob()) result.push_back(f);
  } else if (aFieldList[0] == '~') {
    std::vector<TField*> skip = aDataSet->GetFieldList(std::string_view(aFieldList).substr(1));
    for (TField* f : all)
      if (std::find(skip.begin(), skip.end(), f) == skip.end()) result.push_back(f);
  } else {
    result = aDataSet->GetFieldList(aFieldList);
  }
  return result;
}

// Items 1 to 5 from the dataset's fields. aOwnTypes writes every field's
// own type and size (no time-stamp, FMT-BCD or wide-string rules).
int64_t WriteHead(TDataSet* aDataSet, TStream& aStream, const std::vector<TField*>& aFields, bool aOwnTypes) {
  std::vector<TPacketFieldHead> heads;
  heads.reserve(aFields.size());
  for (TField* f : aFields) {
    int32_t type = f->DataType();
    int32_t size = f->Size();
    // These replacements agree with the codes FieldToStream puts before time-stamp and FMT-BCD
    // values. With aOwnTypes the head keeps the field's own type while the values are still
    // converted, so head and value code can differ.
    if (!aOwnTypes) {
      if (dynamic_cast<TSQLTimeStampField*>(f)) {
        type = ftDateTime;
        size = 0;
      } else if (dynamic_cast<TFMTBCDField*>(f)) {
        type = ftCurrency;
        size = 0;
      } else if (dynamic_cast<TWideStringField*>(f) && !KeepWideStringFieldSize) {
        // Doubled in 64 bits, then capped: 20 becomes 40, while a size above half the int32 range
        // would otherwise overflow.
        size = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * size, std::numeric_limits<int32_t>::max()));
      }
    }
    heads.push_back({f->FieldName(), type, f->Required(), size});
  }
  return WritePacketHead(aStream, aDataSet->Filtered() ? -1 : aDataSet->RecordCount(), heads);
}

// Puts the dataset on the first record of the page and gives how many
// records follow it: -1 for all to the end. Computed in 64 bits; a move is
// clamped to 32 bits only where it would pass the dataset's end anyway, so
// the distance moved is the one the full move would give.
int64_t SelectPage(TDataSet* aDataSet, int32_t aPage, int32_t aPageSize) {
  aDataSet->First();
  if (aDataSet->Eof()) return 0;
  if (aPageSize == 0) return -1;
  // Page 0 or a negative page size selects no records; the packet is then a head alone.
  if (aPageSize < 0 || aPage == 0) return 0;
  const int64_t size = aPageSize;
  const int64_t page = aPage;
  constexpr int64_t maxMove = std::numeric_limits<int32_t>::max();
  if (page > 0) {
    const int64_t count = aDataSet->RecordCount();
    int64_t skip = (page - 1) * size;
    if (count >= 0) {
      // Rounds up, so 95 records at 10 a page make 10 pages. Page 12 then falls back to the last
      // one, with a skip of 90. A negative count skips this correction and leaves the outcome to
      // the move below.
      const int64_t pages = (count + size - 1) / size;
      if (pages == 0) skip = 0;
      else if (page > pages) skip = (pages - 1) * size;
    }
    // A move shorter than asked means the page starts past the end, so nothing is written.
    if (skip > 0 && aDataSet->MoveBy(static_cast<int>(std::min(skip, maxMove))) < skip) return 0;
    return size;
  }
  aDataSet->Last();
  // Negative pages count back from the end. With 95 records and size 10, page -1 gives target -9:
  // the cursor goes from record 95 to 86 and 10 records follow. Page -10 gives target -99, but
  // only -94 can be moved, so the result is 10 - 99 + 94 = 5, the records 1 to 5 that precede page
  // -9.
  const int64_t target = page * size + 1;  // 0 or less: a backward move
  const int64_t moved = aDataSet->MoveBy(static_cast<int>(std::max(target, -maxMove)));
  return std::max<int64_t>(size + target - moved, 0);
}

// Values go out without names and are matched by position, so aFields must be the same list, in
// the same order, that the head was written from.
void WriteRecord(const std::vector<TField*>& aFields, TStream& aStream) {
  for (TField* f : aFields) FieldToStream(f, aStream, false);
}

}  // namespace KV_UNIT
}  // namespace

// Every name is checked before the first byte goes out, so a refused name leaves the stream as it
// was.
int64_t WritePacketHead(TStream& aStream, int32_t aTotalCount, const std::vector<TPacketFieldHead>& aFields) {
  for (const TPacketFieldHead& f : aFields)
    if (!KV_UNIT::NameFits(f.Name)) throw EWriteError("Field name holds a line break: " + f.Name);
  // The packet may begin anywhere in a stream, so the count's place is kept as an absolute
  // position. The stream must be able to seek for the later patch.
  const int64_t start = aStream.Position();
  WriteStreamInt(aStream, 0);
  WriteStreamInt(aStream, aTotalCount);
  WriteStreamInt(aStream, static_cast<int32_t>(aFields.size()));
  std::string names;
  for (const TPacketFieldHead& f : aFields) {
    WriteStreamStr(aStream, f.Name);
    WriteStreamInt(aStream, f.Type);
    WriteStreamBool(aStream, f.Required);
    WriteStreamInt(aStream, f.Size);
    names += f.Name;
    names += "\r\n";
  }
  // The reader takes the order of a record's values from this text, not from the descriptions
  // above it. Fields ID and NAME give "ID", CR LF, "NAME", CR LF.
  WriteStreamStr(aStream, names);
  return start;
}

// Overwrites just the int32 at aStart and leaves the stream at its end, not where it stood before,
// so whatever is written next is appended.
void PatchPacketCount(TStream& aStream, int64_t aStart, int32_t aCount) {
  aStream.SetPosition(aStart);
  WriteStreamInt(aStream, aCount);
  aStream.Seek(0, soEnd);
}

// False does not mean that the stream is unchanged: the page is selected after the head is
// written, so a failure there leaves a head with count 0 behind.
bool SaveDBToStream(const TkvStopTest* aUser, TDataSet* aDataSet, TStream& aStream, int32_t aPage, int32_t aPageSize,
                    const std::string& aFieldList, bool aBlob) {
  bool result = false;
  try {
    aDataSet->CheckActive();
    const std::vector<TField*> fields = KV_UNIT::SelectFields(aDataSet, aFieldList, aBlob);
    const int64_t start = KV_UNIT::WriteHead(aDataSet, aStream, fields, false);
    const int64_t limit = KV_UNIT::SelectPage(aDataSet, aPage, aPageSize);
    int32_t written = 0;
    // The records end here; readers go by the count and skip a cut record.
    Quietly([&] {
      while (limit != 0 && !aDataSet->Eof() && (limit < 0 || written < limit)) {
        // Asked between records, so a stop cannot cut one in half.
        if (aUser && aUser->MustStop()) break;
        KV_UNIT::WriteRecord(fields, aStream);
        // Counted only after the whole record is out. If a field fails midway, its record's bytes
        // stay in the stream but lie beyond the count.
        ++written;
        aDataSet->Next();
      }
    });
    // Stands outside the quiet block so that the count is also patched after a failed record.
    PatchPacketCount(aStream, start, written);
    result = true;
  } catch (...) { result = false; }
  // Undoes the caller's disable; does nothing when there is none.
  Quietly([&] { aDataSet->EnableControls(); });
  return result;
}

bool SaveDBRecordToStream(TDataSet* aDataSet, TStream& aStream, int32_t aLimit, const std::string& aFieldList,
                          bool aBlob) {
  const std::vector<TField*> fields = KV_UNIT::SelectFields(aDataSet, aFieldList, aBlob);
  const int64_t start = KV_UNIT::WriteHead(aDataSet, aStream, fields, true);
  // The head is already out at this point, so the caller still holds a readable packet with fields
  // and no records.
  if (aDataSet->RecordCount() == 0 || aDataSet->IsEmpty()) return false;
  int32_t written = 0;
  for (;;) {
    KV_UNIT::WriteRecord(fields, aStream);
    ++written;
    // Tested after writing, so a limit of 0 still yields one record. Leaving here skips Next, and
    // the dataset stays on the last record written.
    if (written >= aLimit) break;
    aDataSet->Next();
    if (aDataSet->Eof()) break;
  }
  PatchPacketCount(aStream, start, written);
  return true;
}

void FieldToStream(TField* aField, TStream& aStream, bool aWithName) {
  if (aWithName) WriteStreamStr(aStream, aField->FieldName());
  const TFieldType type = aField->DataType();
  // Null BCD, string, time-stamp and large-integer fields travel as a default value or an empty
  // string, so the reader cannot tell them from real ones. The last branch passes on whatever
  // Value() gives.
  const bool null = aField->IsNull();
  uint8_t code = static_cast<uint8_t>(type);
  Variant value;
  if (aField->IsBlob()) {
    code = ftBlob;
    value = FieldAsVar(aField);
  } else if (type == ftBCD || dynamic_cast<TFMTBCDField*>(aField)) {
    code = ftCurrency;
    value = null ? Currency() : aField->AsCurrency();
  } else if (type == ftString) {
    value = null ? std::string() : aField->AsString();
  } else if (dynamic_cast<TSQLTimeStampField*>(aField)) {
    code = ftDateTime;
    value = null ? TDateTime(0) : aField->AsDateTime();
  } else if (type == ftWideString || type == ftGuid) {
    code = ftString;
    value = aField->Value();
  } else if (type == ftWord) {
    code = ftInteger;
    value = aField->Value();
  } else if (type == ftLargeint) {
    // Large integers travel as text, though the type byte still says ftLargeint.
    value = null ? std::string() : aField->AsString();
  } else {
    value = aField->Value();
  }
  aStream.WriteUInt8(code);
  SaveVariantToStream(value, aStream);
}

void ReadFieldValue(TStream& aStream, uint8_t& aType, Variant& aValue) {
  aType = aStream.ReadUInt8();
  LoadVariantFromStream(aValue, aStream);
}

void FieldFromStream(TField* aField, TStream& aStream) {
  uint8_t type;  // the writer's type code: the Variant decides
  Variant value;
  ReadFieldValue(aStream, type, value);
  // The value is read before this test because a dropped one must still be consumed, or the next
  // value would be read from the wrong place.
  if (aField) VarAsField(value, aField);
}

void FieldFromStreamWithName(TDataSet* aDataSet, TStream& aStream) {
  const std::string name = ReadStreamStr(aStream);
  FieldFromStream(aDataSet->FieldByName(name), aStream);
}

TPacketReader::TPacketReader(TStream& aStream) {
  recordCount_ = ReadStreamInt(aStream);
  ReadStreamInt(aStream);  // total count
  const int32_t fieldCount = ReadStreamInt(aStream);
  if (recordCount_ < 0 || fieldCount < 0) KV_UNIT::Refuse();
  // Checked before the resize, so a false count cannot cause a huge allocation. At 13 bytes a
  // description, 26 bytes left admit 2 fields and a count of 3 is refused.
  if (fieldCount > aStream.Remaining() / KV_UNIT::MinDescription) KV_UNIT::Refuse();
  fields_.resize(static_cast<size_t>(fieldCount));
  for (TPacketFieldHead& d : fields_) {
    d.Name = ReadStreamStr(aStream);
    if (!KV_UNIT::NameFits(d.Name)) KV_UNIT::Refuse();
    d.Type = ReadStreamInt(aStream);
    // DefineFields casts this number to TFieldType, so its range has to be settled here.
    if (d.Type < 0 || d.Type > MaxFieldType) KV_UNIT::Refuse();
    d.Required = ReadStreamBool(aStream);
    d.Size = ReadStreamInt(aStream);
    if (d.Size < 0 || d.Size > MaxPacketFieldSize) KV_UNIT::Refuse();
  }
  TStringList names;
  names.SetText(ReadStreamStr(aStream));
  // The number of lines here, not the field count, sets how many values each record holds.
  for (int32_t i = 0; i < names.Count(); ++i) names_.push_back(names.Strings(i));
  // A record without values would cost no bytes: count it as one.
  const int64_t perRecord = std::max<int64_t>(1, KV_UNIT::MinValue * static_cast<int64_t>(names_.size()));
  // With two names a record takes at least 10 bytes, so 35 bytes left admit 3 records.
  if (recordCount_ > aStream.Remaining() / perRecord) KV_UNIT::Refuse();
}

void TPacketReader::DefineFields(TDataSet* aDataSet, bool aRebuild) const {
  TFieldDefs* defs = aDataSet->FieldDefs();
  // Without aRebuild the existing definitions stay, and only missing persistent data fields are
  // added below.
  if (aRebuild) {
    defs->Clear();
    for (const TPacketFieldHead& d : fields_) {
      auto type = static_cast<TFieldType>(d.Type);
      int32_t size = d.Size;
      switch (type) {
        case ftAutoInc:
          type = ftInteger;
          size = 0;
          break;
        case ftWideString: type = ftString; break;
        case ftBCD:
        case ftFMTBcd:
          type = ftCurrency;
          size = 0;
          break;
        default: break;
      }
      defs->Add(d.Name, type, size, d.Required);
    }
  }
  // Persistent data fields stay, whatever the packet carries.
  for (TField* f : aDataSet->Fields()->List())
    if (f->FieldKind() == fkData && defs->IndexOf(f->FieldName()) < 0)
      defs->Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
}

// Entry i belongs to value i of every record, so unknown names keep their place as null instead of
// being left out.
std::vector<TField*> TPacketReader::Targets(const TDataSet* aDataSet) const {
  std::vector<TField*> targets;
  targets.reserve(names_.size());
  for (const std::string& name : names_) targets.push_back(aDataSet->FindField(name));
  return targets;
}

void ReadPacketRecord(TStream& aStream, const std::vector<TField*>& aTargets) {
  for (TField* f : aTargets) FieldFromStream(f, aStream);
}

bool LoadDBFromStream(TDataSet* aDataSet, TStream& aStream, bool aRebuild) {
  return LoadDBFromStream(aDataSet, aStream, aRebuild,
                          {[aDataSet] { aDataSet->DisableControls(); },
                           [aDataSet] { aDataSet->EnableControls(); },
                           {}});
}

bool LoadDBFromStream(TDataSet* aDataSet, TStream& aStream, bool aRebuild, const TPacketLoadBracket& aBracket) {
  const TPacketReader packet(aStream);
  aDataSet->Close();
  packet.DefineFields(aDataSet, aRebuild);
  aDataSet->Open();
  const std::vector<TField*> targets = packet.Targets(aDataSet);
  // Returns before the bracket is entered: for an empty packet neither Before nor After runs.
  if (packet.RecordCount() <= 0) return true;
  // Outside the try, so After is not called when Before itself raises.
  aBracket.Before();
  try {
    const int64_t recordsAt = aStream.Position();
    if (!aBracket.Records || !aBracket.Records(aStream, targets, packet.RecordCount())) {
      // Records may have read part of the stream before giving up. It must not have left rows
      // behind, because the loop appends all of them again.
      aStream.SetPosition(recordsAt);
      for (int32_t r = 0; r < packet.RecordCount(); ++r) {
        aDataSet->Append();
        ReadPacketRecord(aStream, targets);
      }
      // Posts the last row only; the loop relies on Append to post the row before it.
      if (aDataSet->State() == dsInsert || aDataSet->State() == dsEdit) aDataSet->Post();
    }
    aDataSet->First();
  } catch (...) {
    // A record cut short is not kept half filled.
    Quietly([&] {
      if (aDataSet->State() == dsInsert) aDataSet->Cancel();
    });
    // Run quietly so that a failure in After does not replace the exception being passed on.
    Quietly([&] { aBracket.After(); });
    throw;
  }
  aBracket.After();
  return true;
}

}  // namespace kv
