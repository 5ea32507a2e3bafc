#pragma once
// A query's page written as a dataset packet straight from the driver's
// rows, without loading them into a memory table first. The bytes are those
// SaveDBToStream writes over the loaded query: every value takes the form
// the memory table would give it (the table's own slot conversion runs on
// one scratch record), and the page is chosen as the table's moves choose it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/StopTest.h"
#include "memtable/KvMemField.h"
#include "platform/db/FieldTypes.h"
#include "platform/rtl/Streams.h"
#include "sql/SqlDriver.h"

namespace kv {

class TKvMemCursor;

class TQueryRows {
public:
  // Nullptr when the result has a field type the direct writer does not
  // cover (the caller then loads the query as a dataset).
  static std::unique_ptr<TQueryRows> Make(std::unique_ptr<TSqlCursor> aRows);
  ~TQueryRows();

  int32_t RecordCount() const { return count_; }
  // As SaveDBToStream with every field (blobs and memos only with aBlob):
  // False when the packet could not be started; a record that fails or
  // aUser's stop ends the records (the count covers those written whole).
  // Rows are freed as they are written: one packet per result (a second
  // call is False).
  bool WritePacket(const TkvStopTest* aUser, TStream& aStream, int32_t aPage, int32_t aPageSize, bool aBlob);
  // The same into memory, the packet being the whole of aPacket.
  bool WritePacket(const TkvStopTest* aUser, std::string& aPacket, int32_t aPage, int32_t aPageSize, bool aBlob);

private:
  TQueryRows() = default;
  // Into aOut; with aStream, aOut is the buffer of records on their way to it.
  bool Write(const TkvStopTest* aUser, int32_t aPage, int32_t aPageSize, bool aBlob, std::string& aOut,
             TStream* aStream);
  // One value of the current row in the packet's form, appended to aOut.
  void AppendValue(size_t aColumn, std::string& aOut);

  struct Column {
    std::string Name;
    TFieldType Type = ftUnknown;
    int32_t Size = 0;
    const TKvMemField* Slot = nullptr;
  };
  std::unique_ptr<TSqlCursor> rows_;
  TSqlBufferedCursor* buffered_ = nullptr;
  std::unique_ptr<TKvMemCursor> layout_;
  std::vector<Column> columns_;
  std::vector<uint8_t> scratch_;
  int32_t count_ = 0;
  bool written_ = false;
};

// The first record and the number of records of page aPage of aPageSize
// records of aCount, as the dataset's moves give them (a page past the end
// is the last one, a negative page counts from the end); -1 records: all.
void QueryPageSpan(int64_t aCount, int32_t aPage, int32_t aPageSize, int64_t& aFirst, int64_t& aLimit);

}  // namespace kv
