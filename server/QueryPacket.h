#pragma once
// A query's page written as a dataset packet straight from the driver's
// rows, without loading them into a memory table first. The bytes are those
// SaveDBToStream writes over the loaded query: every value takes the form
// the memory table would give it (numbers and texts directly, anything
// unusual through the table's own slot conversion on one scratch record),
// and the page is chosen as the table's moves choose it.
//
// Rows read one at a time from the driver (TSqlRowStream) are written as
// they come: the head goes first with room for its numbers (record count,
// text sizes), which are patched once the last row was seen. A page that
// needs the row count first (counted from the end, or past the end) reads
// the result a second time in the same transaction.
#include <algorithm>
#include <cstdint>
#include <cstring>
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
  static std::unique_ptr<TQueryRows> Make(std::unique_ptr<TSqlRowStream> aRows);
  ~TQueryRows();
  // Records on their way to the stream, appended without per-byte checks.
  struct TPiece {
    std::unique_ptr<char[]> Bytes;  // Size of Capacity used
    size_t Size = 0;
    size_t Capacity = 0;
    char* Room(size_t aCount) {
      if (Size + aCount > Capacity) [[unlikely]]
        Grow(aCount);
      char* at = Bytes.get() + Size;
      Size += aCount;
      return at;
    }
    // Kept out of the writers' way: the piece rarely grows. It starts
    // small (a one-row reply should not pay for a large buffer), and only
    // the used bytes move: the new room is not cleared.
    [[gnu::noinline]] void Grow(size_t aCount) {
      const size_t capacity = std::max({Capacity * 2, Size + aCount, size_t{4096}});
      std::unique_ptr<char[]> bytes(new char[capacity]);
      if (Size > 0) std::memcpy(bytes.get(), Bytes.get(), Size);
      Bytes = std::move(bytes);
      Capacity = capacity;
    }
  };

  // The whole result's rows (known once the packet is written).
  int32_t RecordCount() const { return count_; }
  // As SaveDBToStream with every field (blobs and memos only with aBlob):
  // False when the packet could not be started; a record that fails or
  // aUser's stop ends the records (the count covers those written whole).
  // The driver's errors while stepping the rows are raised. Rows are freed
  // as they are written: one packet per result (a second call is False).
  bool WritePacket(const TkvStopTest* aUser, TStream& aStream, int32_t aPage, int32_t aPageSize, bool aBlob);

private:
  struct Column {
    std::string Name;
    TFieldType Type = ftUnknown;     // in the packet
    TFieldType SqlType = ftUnknown;  // the driver's, for its value conversion
    int32_t Declared = 0;            // a text column's size before any value was read
    int32_t Size = 0;
    const TKvMemField* Slot = nullptr;
  };
  enum class TPass { Done, Stopped, Restart };

  TQueryRows() = default;
  // aCount: the rows' count when known before they are read (then the text
  // sizes are final too), else -1.
  static std::unique_ptr<TQueryRows> Build(std::unique_ptr<TSqlRowStream> aRows, int32_t aCount);
  bool Layout();
  // One pass over the rows: writes those from aFirst (aLimit of them, -1
  // for all), counts them all and widens the text sizes.
  TPass Pass(const TkvStopTest* aUser, TStream& aStream, int64_t aFirst, int64_t aLimit,
             const std::vector<size_t>& aSelected, int32_t& aWritten);
  // Widens the text columns' sizes to the current row's texts; false when a
  // text is too long for a text field (the column is a memo then).
  bool Measure();
  // One value of the current row in the packet's form, appended to aOut.
  void AppendValue(size_t aColumn, TPiece& aOut);

  std::unique_ptr<TSqlRowStream> rows_;
  std::unique_ptr<TKvMemCursor> layout_;
  std::vector<Column> columns_;
  std::vector<size_t> texts_;  // the columns Measure widens
  std::vector<uint8_t> scratch_;
  TPiece piece_;
  int32_t count_ = 0;
  bool counted_ = false;  // count_ known before the rows are read
  bool sized_ = false;    // the text sizes are final
  bool written_ = false;
};

// The first record and the number of records of page aPage of aPageSize
// records of aCount, as the dataset's moves give them (a page past the end
// is the last one, a negative page counts from the end); -1 records: all.
void QueryPageSpan(int64_t aCount, int32_t aPage, int32_t aPageSize, int64_t& aFirst, int64_t& aLimit);

}  // namespace kv
