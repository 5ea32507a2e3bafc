#include "server/QueryPacket.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/ChunkStream.h"
#include "core/DatasetPacket.h"
#include "core/PacketValue.h"
#include "memtable/KvMemCodec.h"
#include "memtable/KvMemCursor.h"
#include "memtable/KvMemSlots.h"
#include "memtable/KvMemTable.h"
#include "platform/db/FieldDefs.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Variant.h"
#include "sql/DBTables.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Records are gathered in pieces of about this size before they go to the
// stream, so that a file-backed stream sees few large writes, while the piece
// stays small enough to be reused memory rather than fresh pages.
constexpr size_t FlushBytes = 64 * 1024;

// The text a string field shows for a driver's text: the field's size at
// most, and up to a zero byte.
std::string_view FieldText(std::string_view aText, int32_t aSize) {
  aText = aText.substr(0, std::min<size_t>(aText.size(), static_cast<size_t>(aSize)));
  const size_t zero = aText.find('\0');
  return zero == std::string_view::npos ? aText : aText.substr(0, zero);
}

// A buffered cursor read as a row stream, each row freed once passed.
class TBufferedRows : public TSqlRowStream {
public:
  explicit TBufferedRows(std::unique_ptr<TSqlCursor> aRows)
      : rows_(std::move(aRows)), buffered_(dynamic_cast<TSqlBufferedCursor*>(rows_.get())) {
    columns_ = rows_->Columns();
  }
  bool Next() override {
    if (started_) buffered_->DropRow(buffered_->RowIndex());
    started_ = buffered_->Next();
    return started_;
  }
  TKind Kind(int Column) override {
    const Variant& v = Value(Column);
    if (v.IsClear()) return rkNull;
    if (v.VType() == varInt64) return rkInteger;
    if (v.VType() == varDouble) return rkFloat;
    if (v.VType() == varString) return rkText;
    if (v.IsByteArray()) return rkBytes;
    return rkOther;
  }
  int64_t Integer(int Column) override { return Value(Column).AsInt64(); }
  double Float(int Column) override { return Value(Column).AsDouble(); }
  std::string_view Bytes(int Column) override {
    const Variant& v = Value(Column);
    if (v.VType() == varString) return v.StringRef();
    if (v.IsByteArray() && v.ArrayData())
      return {reinterpret_cast<const char*>(v.ArrayData()), static_cast<size_t>(v.ElementCount())};
    return {};
  }
  Variant Raw(int Column) override { return Value(Column); }
  void Rewind() override { throw EDatabaseError("The rows were read once"); }

private:
  const Variant& Value(int Column) const { return buffered_->Raw(buffered_->RowIndex(), Column); }
  std::unique_ptr<TSqlCursor> rows_;
  TSqlBufferedCursor* buffered_;
  bool started_ = false;
};

}  // namespace KV_UNIT
}  // namespace

void QueryPageSpan(int64_t aCount, int32_t aPage, int32_t aPageSize, int64_t& aFirst, int64_t& aLimit) {
  aFirst = 0;
  aLimit = 0;
  if (aCount <= 0) return;
  if (aPageSize == 0) {
    aLimit = -1;
    return;
  }
  if (aPageSize < 0 || aPage == 0) return;
  const int64_t size = aPageSize;
  const int64_t page = aPage;
  constexpr int64_t maxMove = std::numeric_limits<int32_t>::max();
  if (page > 0) {
    const int64_t pages = (aCount + size - 1) / size;
    const int64_t skip = page > pages ? (pages - 1) * size : (page - 1) * size;
    // A move stops at the last record (and at 32 bits): a page that starts
    // beyond it is empty.
    if (std::min(std::min(skip, maxMove), aCount - 1) < skip) return;
    aFirst = skip;
    aLimit = size;
    return;
  }
  // From the last record backwards.
  const int64_t target = page * size + 1;
  const int64_t moved = std::max(std::max(target, -maxMove), -(aCount - 1));
  aFirst = aCount - 1 + moved;
  aLimit = std::max<int64_t>(size + target - moved, 0);
}

std::unique_ptr<TQueryRows> TQueryRows::Make(std::unique_ptr<TSqlCursor> aRows) {
  auto* buffered = dynamic_cast<TSqlBufferedCursor*>(aRows.get());
  const int n = static_cast<int>(aRows->Columns().size());
  if (!buffered || n <= 0 || buffered->RowCount() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return nullptr;
  // Rows read whole: their count and text sizes are known before they are read.
  const auto count = static_cast<int32_t>(buffered->RowCount());
  return Build(std::make_unique<KV_UNIT::TBufferedRows>(std::move(aRows)), count);
}

std::unique_ptr<TQueryRows> TQueryRows::Make(std::unique_ptr<TSqlRowStream> aRows) {
  return Build(std::move(aRows), -1);
}

std::unique_ptr<TQueryRows> TQueryRows::Build(std::unique_ptr<TSqlRowStream> aRows, int32_t aCount) {
  const std::vector<TSqlColumn>& sql = aRows->Columns();
  if (sql.empty()) return nullptr;
  TFieldDefs defs(nullptr);
  SqlResultFieldDefs(sql, defs);
  std::unique_ptr<TQueryRows> q(new TQueryRows());
  for (size_t i = 0; i < sql.size(); ++i) {
    const TFieldDef* d = defs.Items(static_cast<int>(i));
    const int32_t size = d->DataType() == ftString ? d->Size() : 0;
    q->columns_.push_back({d->Name(), d->DataType(), sql[i].DataType, size, size});
  }
  if (aCount >= 0) {
    q->count_ = aCount;
    q->counted_ = true;
    q->sized_ = true;
  }
  q->rows_ = std::move(aRows);
  if (!q->Layout()) return nullptr;
  return q;
}

bool TQueryRows::Layout() {
  if (layout_) ClearRecBuf(scratch_.data(), layout_->FieldInfos());
  TFieldDefs defs(nullptr);
  texts_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    if (!KeepsOwnType(c.Type)) return false;
    // Until the sizes are final the scratch slot takes any text a text
    // field can hold.
    int32_t size = c.Type == ftString ? (sized_ ? c.Size : std::max(c.Size, SqlLongestText)) : 0;
    defs.Add(c.Name, c.Type, size);
    if (c.Type == ftString && !sized_) texts_.push_back(i);
  }
  layout_ = std::make_unique<TKvMemCursor>();
  layout_->SetLayout(TKvMemTable::PrepareLayoutStr(defs));
  layout_->SetFieldCount(static_cast<int>(columns_.size()));
  std::string error;
  if (!layout_->InitFieldDefs(error)) return false;
  const TKvMemFieldInfos& slots = layout_->FieldInfos();
  if (slots.size() != columns_.size()) return false;
  for (size_t i = 0; i < slots.size(); ++i) columns_[i].Slot = slots[i].get();
  scratch_.assign(static_cast<size_t>(std::max(layout_->RecordSize(), 1)), 0);
  return true;
}

TQueryRows::~TQueryRows() {
  if (layout_) ClearRecBuf(scratch_.data(), layout_->FieldInfos());
}

bool TQueryRows::Measure() {
  for (size_t i : texts_) {
    Column& c = columns_[i];
    const int col = static_cast<int>(i);
    size_t n;
    switch (rows_->Kind(col)) {
      case TSqlRowStream::rkNull: continue;
      case TSqlRowStream::rkText: n = rows_->Bytes(col).size(); break;
      default: n = SqlBytes(rows_->Raw(col)).size(); break;
    }
    if (n <= static_cast<size_t>(c.Size)) continue;
    if (n > static_cast<size_t>(SqlLongestText)) {
      c.Type = ftMemo;
      c.Size = 0;
      return false;
    }
    c.Size = static_cast<int32_t>(n);
  }
  return true;
}

void TQueryRows::AppendValue(size_t aColumn, TPiece& aOut) {
  const Column& c = columns_[aColumn];
  const TKvMemField& f = *c.Slot;
  const int col = static_cast<int>(aColumn);
  const TSqlRowStream::TKind kind = rows_->Kind(col);
  // The common values straight from the driver's: the memory table keeps
  // texts and bytes as they come and numbers in range as they are (a text
  // longer than its field, a number out of range and anything else take the
  // table's own road below).
  switch (c.Type) {
    case ftString:
      if (kind == TSqlRowStream::rkText) {
        const std::string_view text = rows_->Bytes(col);
        if (text.size() <= static_cast<size_t>(c.Size)) {
          PutPacketBytes(aOut, ftString, varString, KV_UNIT::FieldText(text, c.Size));
          return;
        }
      }
      break;
    case ftSmallint:
    case ftInteger: {
      const bool small = c.Type == ftSmallint;
      if (kind == TSqlRowStream::rkInteger && f.FieldType == (small ? vftSmallInt : vftInteger)) {
        const int64_t v = rows_->Integer(col);
        const int64_t low = small ? std::numeric_limits<int16_t>::min() : std::numeric_limits<int32_t>::min();
        const int64_t high = small ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int32_t>::max();
        if (v >= low && v <= high) {
          PutPacketNumber<TPiece, int32_t>(aOut, c.Type, varInteger, static_cast<int32_t>(v));
          return;
        }
      }
      break;
    }
    case ftLargeint:
      if (kind == TSqlRowStream::rkInteger && f.FieldType == vftLargeInt) {
        const int64_t v = rows_->Integer(col);
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        PutPacketBytes(aOut, ftLargeint, varString, std::string_view(digits, static_cast<size_t>(end - digits)));
        return;
      }
      break;
    case ftFloat:
      if (kind == TSqlRowStream::rkFloat && f.FieldType == vftDouble) {
        PutPacketNumber<TPiece, double>(aOut, ftFloat, varDouble, rows_->Float(col));
        return;
      }
      break;
    default: break;
  }
  if (IsBlobType(f.FieldType) &&
      (kind == TSqlRowStream::rkText || kind == TSqlRowStream::rkBytes || kind == TSqlRowStream::rkNull)) {
    PutPacketBlob(aOut, kind == TSqlRowStream::rkNull ? std::string_view() : rows_->Bytes(col));
    return;
  }
  // Everything else takes the memory table's own conversion into a slot and
  // is read back as its field reads it.
  uint8_t* slot = scratch_.data() + f.Offset;
  // A text converts from the driver's bytes: dates and Booleans need no copy.
  const Variant v = kind == TSqlRowStream::rkText ? SqlConvertText(rows_->Bytes(col), c.SqlType)
                                                  : SqlConvertValue(rows_->Raw(col), c.SqlType);
  if (IsBlobType(f.FieldType)) SetSlotBlobBytes(slot, SqlBytes(v));
  else AssignBufFromVariant(slot, v, f);
  // SQL NULL alone is the null value: 0, false and midnight are values.
  bool has = !v.IsClear();
  if (IsBlobType(f.FieldType)) has = has && SlotBlock(slot) != nullptr && SlotBlobLength(slot) > 0;
  else if (f.FieldType == vftString) has = has && SlotBlock(slot) != nullptr;
  if (IsBlobType(f.FieldType)) {
    PutPacketBlob(aOut, has ? SlotBlobBytes(slot) : std::string_view());
    return;
  }
  const uint8_t type = static_cast<uint8_t>(c.Type);
  switch (c.Type) {
    case ftString: {
      std::string_view text;
      if (has) text = f.FieldType == vftString ? SlotLongStr(slot) : SlotShortStr(slot, f);
      PutPacketBytes(aOut, type, varString, KV_UNIT::FieldText(text, c.Size));
      return;
    }
    case ftLargeint:
      PutPacketBytes(aOut, type, varString, has ? std::to_string(SlotGet<int64_t>(slot)) : std::string());
      return;
    default: break;
  }
  if (!has) {
    PutPacketCode(aOut, type, varNull);
    return;
  }
  switch (c.Type) {
    case ftSmallint: PutPacketNumber<TPiece, int32_t>(aOut, type, varInteger, SlotGet<int16_t>(slot)); return;
    case ftInteger: PutPacketNumber<TPiece, int32_t>(aOut, type, varInteger, SlotGet<int32_t>(slot)); return;
    case ftFloat: PutPacketNumber<TPiece, double>(aOut, type, varDouble, SlotGet<double>(slot)); return;
    case ftBoolean:
      PutPacketNumber<TPiece, uint8_t>(aOut, type, varBoolean, SlotGet<int16_t>(slot) != 0 ? 1 : 0);
      return;
    case ftDate:
      PutPacketNumber<TPiece, double>(aOut, type, varDate, DayNumberToDateTime(SlotGet<int32_t>(slot)).Val);
      return;
    case ftTime:
      PutPacketNumber<TPiece, double>(aOut, type, varDate, TimeMSecsToDateTime(SlotGet<int32_t>(slot)).Val);
      return;
    default:  // ftDateTime
      PutPacketNumber<TPiece, double>(aOut, type, varDate, MSecsToDateTime(SlotGet<double>(slot)).Val);
      return;
  }
}

TQueryRows::TPass TQueryRows::Pass(const TkvStopTest* aUser, TStream& aStream, int64_t aFirst, int64_t aLimit,
                                   const std::vector<size_t>& aSelected, int32_t& aWritten) {
  aWritten = 0;
  bool failed = false;  // a record that failed ends the records
  int64_t index = 0;
  piece_.Size = 0;
  while (rows_->Next()) {
    // A gone user is noticed within a few hundred rows.
    if (aUser && (index & 255) == 0 && aUser->MustStop()) {
      if (piece_.Size > 0) aStream.WriteBuffer(piece_.Bytes.get(), static_cast<int64_t>(piece_.Size));
      return TPass::Stopped;
    }
    if (!texts_.empty() && !Measure()) return TPass::Restart;
    if (!failed && index >= aFirst && (aLimit < 0 || aWritten < aLimit)) {
      const size_t mark = piece_.Size;
      try {
        for (size_t i : aSelected) AppendValue(i, piece_);
        ++aWritten;
      } catch (...) {
        piece_.Size = mark;  // a record cut short is not sent
        failed = true;
      }
      if (piece_.Size >= KV_UNIT::FlushBytes) {
        aStream.WriteBuffer(piece_.Bytes.get(), static_cast<int64_t>(piece_.Size));
        piece_.Size = 0;
      }
    } else if (texts_.empty() && counted_) {
      if (index >= aFirst) break;  // nothing more to learn from the rows
    }
    ++index;
  }
  if (piece_.Size > 0) aStream.WriteBuffer(piece_.Bytes.get(), static_cast<int64_t>(piece_.Size));
  if (!counted_) {
    count_ = static_cast<int32_t>(std::min<int64_t>(index, std::numeric_limits<int32_t>::max()));
    counted_ = true;
  }
  return TPass::Done;
}

bool TQueryRows::WritePacket(const TkvStopTest* aUser, TStream& aStream, int32_t aPage, int32_t aPageSize, bool aBlob) {
  if (written_) return false;  // the rows went with the first packet
  written_ = true;
  const int64_t start = aStream.Position();
  for (;;) {
    std::vector<size_t> selected;
    std::vector<TPacketFieldHead> heads;
    try {
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (!aBlob && IsBlobType(columns_[i].Slot->FieldType)) continue;
        selected.push_back(i);
        heads.push_back({columns_[i].Name, columns_[i].Type, false, columns_[i].Size});
      }
      // The numbers are patched below: the head keeps its length.
      WritePacketHead(aStream, count_, heads);
    } catch (...) { return false; }
    int64_t first = 0, limit = 0;
    if (counted_) QueryPageSpan(count_, aPage, aPageSize, first, limit);
    else if (aPageSize == 0) limit = -1;
    else if (aPageSize > 0 && aPage > 0) first = static_cast<int64_t>(aPage - 1) * aPageSize, limit = aPageSize;
    // A page from the end needs the count first.
    const bool countFirst = !counted_ && aPageSize > 0 && aPage < 0;
    int32_t written = 0;
    TPass pass = Pass(aUser, aStream, first, countFirst ? 0 : limit, selected, written);
    if (pass == TPass::Done && !sized_) {
      sized_ = true;
      texts_.clear();
    }
    if (pass == TPass::Done && written == 0 && (countFirst || (limit > 0 && first >= count_ && count_ > 0))) {
      // The page lies elsewhere than the first pass could know: once more,
      // with the count.
      QueryPageSpan(count_, aPage, aPageSize, first, limit);
      if (limit != 0) {
        rows_->Rewind();
        pass = Pass(aUser, aStream, first, limit, selected, written);
      }
    }
    if (pass == TPass::Restart) {
      // A text column holds a memo's text: again with the column a memo.
      aStream.SetSize(start);
      aStream.SetPosition(start);
      for (Column& c : columns_) c.Size = c.Type == ftString ? c.Declared : 0;
      if (!Layout()) return false;
      rows_->Rewind();
      continue;
    }
    try {
      const int64_t end = aStream.Position();
      for (size_t k = 0; k < selected.size(); ++k) heads[k].Size = columns_[selected[k]].Size;
      TMemoryStream head;
      WritePacketHead(head, count_, heads);
      std::memcpy(head.Memory(), &written, sizeof written);  // the record count leads the packet
      aStream.SetPosition(start);
      aStream.WriteBuffer(head.Memory(), head.Size());
      aStream.SetPosition(end);
    } catch (...) { return false; }
    return true;
  }
}

}  // namespace kv
