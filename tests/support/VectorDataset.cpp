/*
 * Implements an in-memory dataset whose rows live in one vector and reach the base class through
 * record buffers. A fetch moves cur_ past rows the filter rejects and copies the row it finds into
 * a buffer; an edit changes only that buffer until a post copies it back into rows_. Rows are
 * found again by Id rather than by index, since inserts and deletes shift the indexes. Fetching,
 * posting and deleting share cur_, which may rest one step outside the rows at either end.
 */
#include "tests/support/VectorDataset.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/AnsiStrings.h"

namespace kvtest {

using namespace kv;

// One record in transit: Data has a value per field definition, with an empty optional for null,
// and Id ties the buffer to its stored row. Id 0 matches no row because nextId_ starts at 1.
struct TVectorDataset::RecBuf {
  Values Data;
  std::vector<uint8_t> Calc;
  int32_t Id = 0;
  int32_t RecNo = -1;
  TBookmarkFlag Flag = bfCurrent;
};

// Reads a blob's bytes, or collects new ones and stores them into the record
// buffer when destroyed.
class VectorBlobStream : public TMemoryStream {
public:
  VectorBlobStream(TVectorDataset* ds, TField* field, TVectorDataset::RecBuf* rec, bool writing)
      : ds_(ds), field_(field), rec_(rec), writing_(writing) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (!writing_) throw EWriteError(SWriteError);
    modified_ = true;
    return TMemoryStream::Write(buffer, count);
  }
  ~VectorBlobStream() override {
    if (!modified_) return;
    try {
      std::string bytes(static_cast<const char*>(Memory()), static_cast<size_t>(Size()));
      auto& slot = rec_->Data[static_cast<size_t>(field_->FieldNo() - 1)];
      if (bytes.empty()) slot.reset();
      else slot = std::move(bytes);
      ds_->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field_));
    } catch (...) {
      // A destructor must not raise; the bytes are stored before any event runs.
    }
  }
  void MarkModified() { modified_ = true; }

private:
  TVectorDataset* ds_;
  TField* field_;
  // Borrowed: the stream must be destroyed before this buffer is freed or posted, as written bytes
  // reach the record only then.
  TVectorDataset::RecBuf* rec_;
  bool writing_;
  bool modified_ = false;
};

TVectorDataset::TVectorDataset(TComponent* AOwner) : TDataSet(AOwner) {}

TVectorDataset::~TVectorDataset() {
  // Closing has to happen here, while virtual calls still reach this class's overrides; in the
  // base destructor they no longer would.
  CloseForDestroy();
  delete oldBuf_;
  delete scanBuf_;
}

void TVectorDataset::ClearRows() {
  CheckInactive();
  rows_.clear();
}

TRecordBuffer TVectorDataset::AllocRecordBuffer() {
  auto* r = new RecBuf;
  r->Data.resize(static_cast<size_t>(FieldDefs()->Count()));
  r->Calc.assign(static_cast<size_t>(CalcFieldsSize()), 0);
  return reinterpret_cast<TRecordBuffer>(r);
}

void TVectorDataset::FreeRecordBuffer(TRecordBuffer& Buffer) {
  delete Rec(Buffer);
  Buffer = nullptr;
}

void TVectorDataset::InternalInitRecord(TRecordBuffer Buffer) {
  RecBuf* r = Rec(Buffer);
  for (auto& v : r->Data) v.reset();
  r->Id = 0;
  r->RecNo = -1;
}

void TVectorDataset::ClearCalcFields(TRecordBuffer Buffer) {
  std::fill(Rec(Buffer)->Calc.begin(), Rec(Buffer)->Calc.end(), 0);
}

int TVectorDataset::GetRecordSize() const {
  int n = 0;
  for (TField* f : Fields()->List())
    if (f->FieldKind() == fkData) n += f->DataSize();
  return n;
}

void TVectorDataset::GetBookmarkData(TRecordBuffer Buffer, void* Data) const { std::memcpy(Data, &Rec(Buffer)->Id, 4); }
void TVectorDataset::SetBookmarkData(TRecordBuffer Buffer, const void* Data) { std::memcpy(&Rec(Buffer)->Id, Data, 4); }
TBookmarkFlag TVectorDataset::GetBookmarkFlag(TRecordBuffer Buffer) const { return Rec(Buffer)->Flag; }
void TVectorDataset::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) { Rec(Buffer)->Flag = Value; }

// Linear search, -1 when the row is gone. Ids are not reused, so a bookmark to a deleted row fails
// instead of hitting another one.
int TVectorDataset::IndexOfId(int32_t Id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].Id == Id) return static_cast<int>(i);
  return -1;
}

void TVectorDataset::InternalGotoBookmark(const void* Bookmark) {
  int32_t id;
  std::memcpy(&id, Bookmark, 4);
  int i = IndexOfId(id);
  if (i < 0) DatabaseError(SRecordNotFound, this);
  cur_ = i;
}

void TVectorDataset::InternalSetToRecord(TRecordBuffer Buffer) { InternalGotoBookmark(&Rec(Buffer)->Id); }

// The filter is not consulted, so a bookmark to a hidden row counts as valid although GetRecord
// with gmCurrent refuses that row.
bool TVectorDataset::BookmarkValid(const TBookmark& Bookmark) const {
  if (Bookmark.size() != 4) return false;
  int32_t id;
  std::memcpy(&id, Bookmark.data(), 4);
  return IndexOfId(id) >= 0;
}

void TVectorDataset::LoadRow(RecBuf* Buffer, int Index) {
  const Row& row = rows_[static_cast<size_t>(Index)];
  Buffer->Data = row.Data;
  Buffer->Data.resize(static_cast<size_t>(FieldDefs()->Count()));
  Buffer->Id = row.Id;
  Buffer->Flag = bfCurrent;
}

// Tests the row in a scratch copy, so the buffers held by the base class stay untouched. Without
// Filtered or a handler, rows pass without being copied.
bool TVectorDataset::Accept(int Index) {
  if (!Filtered() || !OnFilterRecord()) return true;
  if (!scanBuf_) scanBuf_ = Rec(AllocRecordBuffer());
  LoadRow(scanBuf_, Index);
  return FilterRecord(reinterpret_cast<TRecordBuffer>(scanBuf_));
}

TGetResult TVectorDataset::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  const int n = static_cast<int>(rows_.size());
  int i = cur_;
  switch (GetMode) {
    case gmNext:
      // From -1 the first candidate is row 0. Running out sets cur_ to n, from where gmPrior
      // starts again at the last row.
      for (i = std::max(cur_, -1) + 1; i < n && !Accept(i); ++i) {}
      if (i >= n) {
        cur_ = n;
        return grEOF;
      }
      break;
    case gmPrior:
      for (i = std::min(cur_, n) - 1; i >= 0 && !Accept(i); --i) {}
      if (i < 0) {
        cur_ = -1;
        return grBOF;
      }
      break;
    case gmCurrent:
      if (i < 0 || i >= n || !Accept(i)) {
        if (DoCheck) DatabaseError(SRecordNotFound, this);
        return grError;
      }
      break;
  }
  cur_ = i;
  RecBuf* r = Rec(Buffer);
  LoadRow(r, i);
  int recNo = 0;
  // Record numbers count visible rows: with A, B, C and B hidden, C gets 2. Row i has already
  // passed Accept, so k == i spares a second filter call; with a filter, each successful fetch
  // still rescans the rows before it.
  for (int k = 0; k <= i; ++k) recNo += (k == i || Accept(k)) ? 1 : 0;
  r->RecNo = recNo;
  r->Calc.assign(static_cast<size_t>(CalcFieldsSize()), 0);
  GetCalcFields(Buffer);
  return grOK;
}

int TVectorDataset::GetRecordCount() const {
  // Accept fills scanBuf_, hence the cast. Unlike RowCount, the result leaves hidden rows out.
  auto* self = const_cast<TVectorDataset*>(this);
  int n = 0;
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) n += self->Accept(i) ? 1 : 0;
  return n;
}

int TVectorDataset::GetRecNo() const {
  TRecordBuffer b = GetActiveRecordBuffer();
  // A record that is not stored yet has a flag other than bfCurrent and therefore no number.
  if (!b || State() == dsCalcFields || Rec(b)->Flag != bfCurrent) return -1;
  return Rec(b)->RecNo;
}

void TVectorDataset::DoSetRecNo(int Value) {
  CheckBrowseMode();
  int count = GetRecordCount();
  if (count == 0 || Value == RecNo()) return;
  Value = std::clamp(Value, 1, count);
  DoBeforeScroll();
  int seen = 0;
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    // The && keeps hidden rows out of the count: with five rows and the second hidden, Value 3
    // lands on index 3.
    if (Accept(i) && ++seen == Value) {
      cur_ = i;
      break;
    }
  }
  Resync({rmCenter});
  DoAfterScroll();
}

TRecordBuffer TVectorDataset::GetActiveRecordBuffer() const {
  if (State() == dsOldValue && State() != dsInactive) {
    TRecordBuffer active = ActiveBuffer();
    if (!active) return nullptr;
    // rows_ keeps the values from before the edit until InternalPost, so the stored row supplies
    // the old value. A record not stored yet answers with its own buffer. oldBuf_ is reloaded on
    // each such call, overwriting the previous result.
    int i = IndexOfId(Rec(active)->Id);
    if (i < 0 || Rec(active)->Flag != bfCurrent) return active;
    auto* self = const_cast<TVectorDataset*>(this);
    if (!self->oldBuf_) self->oldBuf_ = Rec(self->AllocRecordBuffer());
    self->LoadRow(self->oldBuf_, i);
    return reinterpret_cast<TRecordBuffer>(self->oldBuf_);
  }
  return TDataSet::GetActiveRecordBuffer();
}

bool TVectorDataset::GetFieldData(TField* Field, void* Buffer) {
  TRecordBuffer b = GetActiveRecordBuffer();
  if (!b) return false;
  RecBuf* r = Rec(b);
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    if (r->Calc.size() < static_cast<size_t>(Field->Offset() + Field->DataSize() + 1)) return false;
    return GetCalcFieldData(r->Calc.data(), Field, Buffer);
  }
  int idx = Field->FieldNo() - 1;
  if (idx < 0 || idx >= static_cast<int>(r->Data.size())) return false;
  const auto& v = r->Data[static_cast<size_t>(idx)];
  if (!v) return false;
  if (Field->IsBlob()) return !v->empty();
  // A null Buffer only asks whether there is a value. Otherwise short values are padded with
  // zeros, so 3 stored bytes in a 5-byte field end in two zeros, and longer ones are cut.
  if (Buffer) {
    size_t n = static_cast<size_t>(Field->DataSize());
    std::memset(Buffer, 0, n);
    std::memcpy(Buffer, v->data(), std::min(n, v->size()));
  }
  return true;
}

void TVectorDataset::SetFieldData(TField* Field, const void* Buffer) {
  TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
      s != dsInternalCalc)
    DatabaseError(SNotEditing, this);
  RecBuf* r = Rec(GetActiveRecordBuffer());
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    SetCalcFieldData(r->Calc.data(), Field, Buffer);
  } else {
    if (s == dsCalcFields) DatabaseError(SNotEditing, this);
    if (Field->ReadOnly() && s != dsSetKey && s != dsFilter)
      DatabaseError(Format(SFieldReadOnly, Field->DisplayName().c_str()), this);
    // Validation precedes the store, so an exception from it leaves the old value in place. Buffer
    // must hold DataSize() readable bytes, as the full width is copied.
    Field->Validate(Buffer);
    auto& slot = r->Data[static_cast<size_t>(Field->FieldNo() - 1)];
    if (Buffer) slot = std::string(static_cast<const char*>(Buffer), static_cast<size_t>(Field->DataSize()));
    else slot.reset();
  }
  if (s != dsCalcFields && s != dsFilter && s != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

std::unique_ptr<TStream> TVectorDataset::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  CheckActive();
  TRecordBuffer b = GetActiveRecordBuffer();
  bool writing = Mode != bmRead;
  if (writing && State() != dsEdit && State() != dsInsert) DatabaseError(SNotEditing, this);
  if (!b) {
    if (writing) DatabaseError(SNotEditing, this);
    return std::make_unique<TMemoryStream>();
  }
  RecBuf* r = Rec(b);
  auto s = std::make_unique<VectorBlobStream>(this, Field, r, writing);
  const auto& v = r->Data[static_cast<size_t>(Field->FieldNo() - 1)];
  if (Mode == bmWrite) {
    s->MarkModified();  // an emptied blob is a change too
  } else if (v && !v->empty()) {
    // The qualified call bypasses the override, which would reject a read stream and mark a
    // preloaded one as modified.
    s->TMemoryStream::Write(v->data(), static_cast<int64_t>(v->size()));
    s->SetPosition(0);
  }
  return s;
}

void TVectorDataset::InternalOpen() {
  if (FieldDefs()->Count() == 0 && FieldCount() > 0) InitFieldDefsFromFields();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  SetBookmarkSize(4);
  // Rows survive a close, and the definitions may have changed since; resizing keeps indexing by
  // FieldNo() - 1 within each row.
  for (Row& row : rows_) row.Data.resize(static_cast<size_t>(FieldDefs()->Count()));
  cur_ = -1;
  cursorOpen_ = true;
}

void TVectorDataset::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  cursorOpen_ = false;
}

int TVectorDataset::StoreNew(RecBuf* Buffer, int At) {
  Row row;
  row.Id = nextId_++;
  row.Data = Buffer->Data;
  for (TField* f : Fields()->List()) {
    if (f->DataType() != ftAutoInc || f->FieldKind() != fkData) continue;
    auto& slot = row.Data[static_cast<size_t>(f->FieldNo() - 1)];
    // An empty slot takes the counter, and a given value can push it on: with the counter at 3, a
    // posted 10 makes the next number 11, while a posted 2 leaves it at 3. The number goes into
    // the stored row, not into Buffer.
    if (!slot) slot = std::string(reinterpret_cast<const char*>(&nextAutoInc_), 4);
    int32_t v;
    std::memcpy(&v, slot->data(), 4);
    nextAutoInc_ = std::max(nextAutoInc_, v + 1);
  }
  At = std::clamp(At, 0, static_cast<int>(rows_.size()));
  rows_.insert(rows_.begin() + At, std::move(row));
  return At;
}

void TVectorDataset::InternalPost() {
  TDataSet::InternalPost();
  RecBuf* r = Rec(ActiveBuffer());
  if (State() == dsEdit) {
    // Looked up by id because fetching other records into buffers moves cur_ off the edited row.
    int i = IndexOfId(r->Id);
    if (i < 0) DatabaseError(SRecordNotFound, this);
    rows_[static_cast<size_t>(i)].Data = r->Data;
    cur_ = i;
    return;
  }
  // The end is the default. bfBOF goes to the front, and bfInserted goes before the row whose id
  // the buffer carries, or to the end if no row has that id.
  int at = static_cast<int>(rows_.size());
  if (r->Flag == bfBOF) at = 0;
  else if (r->Flag == bfInserted) {
    int i = IndexOfId(r->Id);
    if (i >= 0) at = i;
  }
  cur_ = StoreNew(r, at);
}

void TVectorDataset::InternalAddRecord(TRecordBuffer Buffer, bool Append) {
  cur_ = StoreNew(Rec(Buffer), Append ? static_cast<int>(rows_.size()) : std::max(cur_, 0));
}

void TVectorDataset::InternalDelete() {
  if (cur_ < 0 || cur_ >= static_cast<int>(rows_.size())) DatabaseError(SRecordNotFound, this);
  // cur_ keeps its index, which now names the row that followed, or equals rows_.size() if the
  // last row was removed.
  rows_.erase(rows_.begin() + cur_);
}

}  // namespace kvtest
