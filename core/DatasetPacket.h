#pragma once
// The dataset packet: a page of a dataset's rows with the descriptions of
// their fields, as servers send them in DATA and clients load them back.
//
//   record count   int32 (patched once the records are written)
//   total count    int32 (-1 for a filtered source; readers skip it)
//   field count    int32, then per field: name, int32 type code,
//                  Boolean required, int32 size
//   name text      the field names, each followed by CR LF (so a name
//                  holding CR or LF is refused by the writer and the reader)
//   records        per record one value per field: a type byte, then the
//                  Variant in the value encoding
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/StopTest.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Streams.h"

namespace kv {

// The largest field size a loaded description may carry: the data-access
// layer's native forms hold at most this many bytes.
inline constexpr int32_t MaxPacketFieldSize = 65535;

// One field's description in a packet's head.
struct TPacketFieldHead {
  std::string Name;
  int32_t Type = 0;
  bool Required = false;
  int32_t Size = 0;
};
// Everything before the records, with the record count 0; returns where
// that count sits, for PatchPacketCount once the records are written.
// EWriteError for a name holding a line break.
int64_t WritePacketHead(TStream& aStream, int32_t aTotalCount, const std::vector<TPacketFieldHead>& aFields);
void PatchPacketCount(TStream& aStream, int64_t aStart, int32_t aCount);

// Writes the fields selected by aFieldList (empty: every field, blobs only
// with aBlob; "~a;b": every field but a and b; "a;b": those, in that order)
// and the records of page aPage of aPageSize records (0: all). Raises
// nothing: False when the packet could not be started, True once it was,
// also when a record failed or aUser said stop (the count covers the records
// written whole). Re-enables the dataset's controls once at the end.
bool SaveDBToStream(const TkvStopTest* aUser, TDataSet* aDataSet, TStream& aStream, int32_t aPage, int32_t aPageSize,
                    const std::string& aFieldList, bool aBlob);
// From the current record on, at least one record and at most aLimit; False
// (count 0) when the dataset has no records. Raises what the dataset raises.
bool SaveDBRecordToStream(TDataSet* aDataSet, TStream& aStream, int32_t aLimit, const std::string& aFieldList,
                          bool aBlob);

// One value of a field (its name first with aWithName), in the form
// core/PacketValue.h describes; the one writer of field values for packets
// and change lists.
void FieldToStream(TField* aField, TStream& aStream, bool aWithName);
// Reads one value (after its name, if any): the type byte it travels as and
// the Variant. The one reader of whole values; the bulk load reads the
// common forms with core/PacketValue.h's reader.
void ReadFieldValue(TStream& aStream, uint8_t& aType, Variant& aValue);
// Reads one value into aField, or drops it when aField is null.
void FieldFromStream(TField* aField, TStream& aStream);
// Reads a named value into the dataset's field of that name ("Field '%s'
// not found" for an unknown one).
void FieldFromStreamWithName(TDataSet* aDataSet, TStream& aStream);

// A packet read up to its records: the head is read and checked against the
// bytes left when the reader is made (EReadError for a malformed one), before
// any dataset is touched, and the stream is left on the first record. The
// loaders below and a dataset that opens with a packet share it.
class TPacketReader {
public:
  explicit TPacketReader(TStream& aStream);
  int32_t RecordCount() const { return recordCount_; }
  // Gives a closed dataset the packet's definitions (aRebuild; mapped to the
  // types a client keeps) besides its own persistent data fields.
  void DefineFields(TDataSet* aDataSet, bool aRebuild) const;
  // For each value of a record, the open dataset's field of that name; null
  // for a value that is dropped.
  std::vector<TField*> Targets(const TDataSet* aDataSet) const;

private:
  int32_t recordCount_ = 0;
  std::vector<TPacketFieldHead> fields_;
  std::vector<std::string> names_;
};
// One record's values into aTargets (a null target drops its value).
void ReadPacketRecord(TStream& aStream, const std::vector<TField*>& aTargets);

// Loads a packet: the dataset is closed, given the packet's definitions
// (aRebuild) besides its own persistent data fields, opened and filled.
// Values of names the dataset lacks are dropped. A malformed packet raises
// EReadError; the dataset's controls are re-enabled in every case.
bool LoadDBFromStream(TDataSet* aDataSet, TStream& aStream, bool aRebuild);

// The steps around the records of a load, for a dataset that brackets them
// its own way (a memory table switches its events off and commits what it
// loaded). After runs in every case once Before ran; a record cut short is
// cancelled first.
// Records, when set, may read the records itself (after Before, with the
// stream on the first record and the dataset's field for each packet value,
// null for a dropped one): True once it took them all and left the stream
// after the last; False leaves them to the record-by-record road, which then
// reads them from the same place.
struct TPacketLoadBracket {
  std::function<void()> Before;
  std::function<void()> After;
  std::function<bool(TStream& aStream, const std::vector<TField*>& aTargets, int32_t aCount)> Records;
};
bool LoadDBFromStream(TDataSet* aDataSet, TStream& aStream, bool aRebuild, const TPacketLoadBracket& aBracket);

}  // namespace kv
