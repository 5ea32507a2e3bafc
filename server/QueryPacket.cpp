#include "server/QueryPacket.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/DatasetPacket.h"
#include "memtable/KvMemCodec.h"
#include "memtable/KvMemCursor.h"
#include "memtable/KvMemSlots.h"
#include "memtable/KvMemTable.h"
#include "platform/db/FieldDefs.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Variant.h"
#include "sql/DBTables.h"

namespace kv {

namespace {

// Records are gathered in pieces of about this size before they go to the
// stream, so that a file-backed stream sees few large writes.
constexpr size_t QpFlushBytes = 256 * 1024;

bool QpCovered(TFieldType aType) {
  switch (aType) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftLargeint:
    case ftFloat:
    case ftBoolean:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftMemo:
    case ftBlob:
      return true;
    default:
      return false;
  }
}

// The value encoding's pieces, little-endian as the streams write them.
template <class T>
void QpPut(std::string& aOut, T aValue) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &aValue, sizeof(T));
  aOut.append(bytes, sizeof(T));
}

void QpPutBytes(std::string& aOut, uint32_t aCode, std::string_view aBytes) {
  QpPut<uint32_t>(aOut, aCode);
  QpPut<uint32_t>(aOut, static_cast<uint32_t>(aBytes.size()));
  aOut.append(aBytes);
}

// The text a string field shows for a driver's text: the field's size at
// most, and up to a zero byte.
std::string_view QpFieldText(std::string_view aText, int32_t aSize) {
  aText = aText.substr(0, std::min<size_t>(aText.size(), static_cast<size_t>(aSize)));
  const size_t zero = aText.find('\0');
  return zero == std::string_view::npos ? aText : aText.substr(0, zero);
}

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
  TFieldDefs defs(nullptr);
  SqlResultFieldDefs(*aRows, n, [](const std::string&) { return false; }, defs);
  std::unique_ptr<TQueryRows> q(new TQueryRows());
  for (int i = 0; i < n; ++i) {
    const TFieldDef* d = defs.Items(i);
    if (!QpCovered(d->DataType())) return nullptr;
    q->columns_.push_back({d->Name(), d->DataType(), d->DataType() == ftString ? d->Size() : 0, nullptr});
  }
  q->layout_ = std::make_unique<TKvMemCursor>();
  q->layout_->SetLayout(TKvMemTable::PrepareLayoutStr(defs));
  q->layout_->SetFieldCount(n);
  std::string error;
  if (!q->layout_->InitFieldDefs(error)) return nullptr;
  const TKvMemFieldInfos& slots = q->layout_->FieldInfos();
  if (slots.size() != static_cast<size_t>(n)) return nullptr;
  for (size_t i = 0; i < slots.size(); ++i) q->columns_[i].Slot = slots[i].get();
  q->scratch_.assign(static_cast<size_t>(std::max(q->layout_->RecordSize(), 1)), 0);
  q->count_ = static_cast<int32_t>(buffered->RowCount());
  q->buffered_ = buffered;
  q->rows_ = std::move(aRows);
  return q;
}

TQueryRows::~TQueryRows() {
  if (layout_) ClearRecBuf(scratch_.data(), layout_->FieldInfos());
}

void TQueryRows::AppendValue(size_t aColumn, std::string& aOut) {
  const Column& c = columns_[aColumn];
  const TKvMemField& f = *c.Slot;
  const int col = static_cast<int>(aColumn);
  // Texts and bytes straight from the driver's value: the memory table
  // keeps them as they come (a text longer than its field takes the
  // table's own road below).
  const Variant& raw = buffered_->Raw(buffered_->RowIndex(), col);
  if (c.Type == ftString && raw.VType() == varString && raw.StringRef().size() <= static_cast<size_t>(c.Size)) {
    aOut.push_back(static_cast<char>(ftString));
    QpPutBytes(aOut, varString, QpFieldText(raw.StringRef(), c.Size));
    return;
  }
  if (IsBlobType(f.FieldType) && (raw.VType() == varString || raw.IsByteArray() || raw.IsClear())) {
    aOut.push_back(static_cast<char>(ftBlob));
    std::string_view bytes;
    if (raw.VType() == varString) bytes = raw.StringRef();
    else if (raw.IsByteArray() && raw.ArrayData())
      bytes = std::string_view(reinterpret_cast<const char*>(raw.ArrayData()), static_cast<size_t>(raw.ElementCount()));
    if (bytes.empty()) QpPut<uint32_t>(aOut, varNull);
    else QpPutBytes(aOut, varArray | varByte, bytes);
    return;
  }
  // Everything else takes the memory table's own conversion into a slot and
  // is read back as its field reads it.
  uint8_t* slot = scratch_.data() + f.Offset;
  const Variant v = rows_->Value(col);
  if (IsBlobType(f.FieldType)) SetSlotBlobBytes(slot, SqlBytes(v));
  else AssignBufFromVariant(slot, v, f);
  bool has;
  if (IsBlobType(f.FieldType)) has = SlotBlock(slot) != nullptr && SlotBlobLength(slot) > 0;
  else if (f.FieldType == vftString) has = SlotBlock(slot) != nullptr;
  else has = ZeroIsValue(f.FieldType) || !IsBufEmpty(slot, f.Size);
  if (IsBlobType(f.FieldType)) {
    aOut.push_back(static_cast<char>(ftBlob));
    if (!has) QpPut<uint32_t>(aOut, varNull);
    else QpPutBytes(aOut, varArray | varByte, SlotBlobBytes(slot));
    return;
  }
  aOut.push_back(static_cast<char>(c.Type));
  switch (c.Type) {
    case ftString: {
      std::string_view text;
      if (has) text = f.FieldType == vftString ? SlotLongStr(slot) : SlotShortStr(slot, f);
      QpPutBytes(aOut, varString, QpFieldText(text, c.Size));
      return;
    }
    case ftLargeint:
      QpPutBytes(aOut, varString, has ? std::to_string(SlotGet<int64_t>(slot)) : std::string());
      return;
    default:
      break;
  }
  if (!has) {
    QpPut<uint32_t>(aOut, varNull);
    return;
  }
  switch (c.Type) {
    case ftSmallint:
      QpPut<uint32_t>(aOut, varInteger);
      QpPut<int32_t>(aOut, SlotGet<int16_t>(slot));
      return;
    case ftInteger:
      QpPut<uint32_t>(aOut, varInteger);
      QpPut<int32_t>(aOut, SlotGet<int32_t>(slot));
      return;
    case ftFloat:
      QpPut<uint32_t>(aOut, varDouble);
      QpPut<double>(aOut, SlotGet<double>(slot));
      return;
    case ftBoolean:
      QpPut<uint32_t>(aOut, varBoolean);
      QpPut<uint8_t>(aOut, SlotGet<int16_t>(slot) != 0 ? 1 : 0);
      return;
    case ftDate:
      QpPut<uint32_t>(aOut, varDate);
      QpPut<double>(aOut, DayNumberToDateTime(SlotGet<int32_t>(slot)).Val);
      return;
    case ftTime:
      QpPut<uint32_t>(aOut, varDate);
      QpPut<double>(aOut, TimeMSecsToDateTime(SlotGet<int32_t>(slot)).Val);
      return;
    default:  // ftDateTime
      QpPut<uint32_t>(aOut, varDate);
      QpPut<double>(aOut, MSecsToDateTime(SlotGet<double>(slot)).Val);
      return;
  }
}

bool TQueryRows::WritePacket(const TkvStopTest* aUser, TStream& aStream, int32_t aPage, int32_t aPageSize,
                             bool aBlob) {
  std::string piece;
  return Write(aUser, aPage, aPageSize, aBlob, piece, &aStream);
}

bool TQueryRows::WritePacket(const TkvStopTest* aUser, std::string& aPacket, int32_t aPage, int32_t aPageSize,
                             bool aBlob) {
  aPacket.clear();
  return Write(aUser, aPage, aPageSize, aBlob, aPacket, nullptr);
}

bool TQueryRows::Write(const TkvStopTest* aUser, int32_t aPage, int32_t aPageSize, bool aBlob, std::string& aOut,
                       TStream* aStream) {
  if (written_) return false;  // the rows went with the first packet
  written_ = true;
  std::vector<size_t> selected;
  int64_t start = 0;
  try {
    std::vector<TPacketFieldHead> heads;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (!aBlob && IsBlobType(columns_[i].Slot->FieldType)) continue;
      selected.push_back(i);
      heads.push_back({columns_[i].Name, columns_[i].Type, false, columns_[i].Size});
    }
    if (aStream) {
      start = WritePacketHead(*aStream, count_, heads);
    } else {
      TMemoryStream head;
      WritePacketHead(head, count_, heads);
      aOut.assign(reinterpret_cast<const char*>(head.Memory()), static_cast<size_t>(head.Size()));
    }
  } catch (...) {
    return false;
  }
  int64_t first = 0, limit = 0;
  QueryPageSpan(count_, aPage, aPageSize, first, limit);
  int32_t written = 0;
  try {
    rows_->Rewind();
    for (int64_t skip = 0; skip < first && rows_->Next(); ++skip) buffered_->DropRow(buffered_->RowIndex());
    while (limit != 0 && (limit < 0 || written < limit) && rows_->Next()) {
      if (aUser && aUser->MustStop()) break;
      const size_t mark = aOut.size();
      try {
        for (size_t i : selected) AppendValue(i, aOut);
      } catch (...) {
        aOut.resize(mark);  // a record cut short is not sent
        throw;
      }
      ++written;
      // Each row's values are freed once written: the packet grows as they go.
      buffered_->DropRow(buffered_->RowIndex());
      if (aStream && aOut.size() >= QpFlushBytes) {
        aStream->WriteBuffer(aOut.data(), static_cast<int64_t>(aOut.size()));
        aOut.clear();
      }
    }
  } catch (...) {
    // The records end here, as on the dataset road.
  }
  try {
    if (aStream) {
      if (!aOut.empty()) aStream->WriteBuffer(aOut.data(), static_cast<int64_t>(aOut.size()));
      PatchPacketCount(*aStream, start, written);
    } else {
      std::memcpy(aOut.data(), &written, sizeof written);  // the record count leads the packet
    }
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace kv
