/*
 * Shows the rows of a TkvVirtualList as a read-only dataset and fetches values only when they are
 * read. GetRecord settles a 0-based row number, stamps it into the record buffer and empties the
 * values; GetFieldData then asks the list for a field on first use and keeps the answer in that
 * buffer. current_ is the cursor, -1 before the first row, and bookmarks hold the same row number.
 * The list reports a count of -1 while it does not know it, which navigation has to allow for.
 */
#include "client/VirtualDataset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/RequestBase.h"
#include "core/KvBase.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

std::string VirtualErrorText(const std::string& Message, const TComponent* Dataset) {
  return Dataset ? Format("%s: %s", Dataset->Name().c_str(), Message.c_str()) : Message;
}

// Copies a text or bytes into a fixed slot of Size bytes, cut to fit.
void PutBytes(void* Buffer, size_t Size, const std::string& Bytes) {
  // Cleared first, so a short value leaves no bytes of an earlier one behind it.
  std::memset(Buffer, 0, Size);
  std::memcpy(Buffer, Bytes.data(), std::min(Size, Bytes.size()));
}

std::string BytesOf(const Variant& V) {
  if (V.IsByteArray()) {
    const int32_t n = V.ElementCount();
    return n > 0 ? std::string(reinterpret_cast<const char*>(V.ArrayData()), static_cast<size_t>(n)) : std::string();
  }
  return V.AsString();
}

template <class T>
void PutValue(void* Buffer, T Value) {
  std::memcpy(Buffer, &Value, sizeof(T));
}

// Writes a value from the server into the field's native buffer form. Texts
// and bytes longer than the field are cut to its size.
void VariantToNative(const TField* Field, const Variant& V, void* Buffer) {
  // A negative field size counts as 0, as the cast would otherwise turn it into a huge length.
  const auto size = static_cast<size_t>(std::max(Field->Size(), 0));
  switch (Field->DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      // The buffer needs size + 1 bytes. With size 10, a text of 12 characters fills 11 bytes, and
      // the next line turns the last into the terminator, leaving 10.
      PutBytes(Buffer, size + 1, V.AsString());
      static_cast<char*>(Buffer)[size] = '\0';
      break;
    case ftSmallint: PutValue<int16_t>(Buffer, static_cast<int16_t>(V.AsInteger())); break;
    case ftWord: PutValue<uint16_t>(Buffer, static_cast<uint16_t>(V.AsInteger())); break;
    case ftInteger:
    case ftAutoInc: PutValue<int32_t>(Buffer, V.AsInteger()); break;
    case ftLargeint: PutValue<int64_t>(Buffer, V.AsInt64()); break;
    // A boolean takes 16 bits here, with all bits set for true.
    case ftBoolean: PutValue<int16_t>(Buffer, V.AsBoolean() ? -1 : 0); break;
    case ftFloat:
    case ftCurrency: PutValue<double>(Buffer, V.AsDouble()); break;
    case ftBCD: PutValue<TBcd>(Buffer, V.AsBcd()); break;
    case ftDate: PutValue<int32_t>(Buffer, DateTimeToDayNumber(V.AsDateTime())); break;
    case ftTime: PutValue<int32_t>(Buffer, DateTimeToTimeMSecs(V.AsDateTime())); break;
    case ftDateTime: PutValue<double>(Buffer, DateTimeToMSecs(V.AsDateTime())); break;
    case ftBytes: PutBytes(Buffer, size, BytesOf(V)); break;
    case ftVarBytes: {
      const std::string bytes = BytesOf(V);
      // The length word in front is 16 bits, hence the cap at 0xFFFF. 300 bytes for a field of
      // size 200 give n = 200; the buffer must hold size + 2 bytes.
      const auto n = static_cast<uint16_t>(std::min<size_t>({bytes.size(), size, 0xFFFF}));
      PutValue<uint16_t>(Buffer, n);
      PutBytes(static_cast<uint8_t*>(Buffer) + 2, size, bytes.substr(0, n));
      break;
    }
    default:
      throw EVirtualDatasetErr(Format(SVirtualUnsupportedType, FieldTypeName(Field->DataType()).c_str(),
                                      Field->DisplayName().c_str()),
                               Field->DataSet());
  }
}

}  // namespace

EVirtualDatasetErr::EVirtualDatasetErr(const std::string& Message, const TComponent* Dataset)
    : Exception(VirtualErrorText(Message, Dataset)) {}

// What a TRecordBuffer really points to. RowNo is the 0-based row, -1 for none. In Values an empty
// Variant means not fetched yet and a Null one means fetched and null; GetFieldData depends on
// that difference.
struct TCustomVirtualDataset::TVirtualRec {
  int32_t RowNo = -1;
  TBookmarkFlag Flag = bfCurrent;
  std::vector<Variant> Values;
  std::vector<uint8_t> Calc;
};

// ---- master link ------------------------------------------------------------------

TKvVirtualMasterDataLink::TKvVirtualMasterDataLink(TCustomVirtualDataset* DataSet) : TMasterDataLink(DataSet) {}

// Without link fields there is no single field to compare, so each change in the master fires
// OnMasterChange, except while the master is in dsSetKey or the detail is closed.
void TKvVirtualMasterDataLink::RecordChanged(TField* Field) {
  if (!Fields().empty()) return TMasterDataLink::RecordChanged(Field);
  if (DataSource()->State() == dsSetKey || !DetailDataSet()->Active()) return;
  if (OnMasterChange) OnMasterChange(this);
}

// ---- dataset ------------------------------------------------------------------------

TCustomVirtualDataset::TCustomVirtualDataset(TComponent* AOwner)
    : TDataSet(AOwner),
      params_(std::make_unique<TkvParams>()),
      list_(std::make_unique<TkvVirtualList>()),
      masterLink_(std::make_unique<TKvVirtualMasterDataLink>(this)) {
  list_->SetParams(params_.get());
  masterLink_->OnMasterChange = [this](TObject*) { MasterChanged(); };
  masterLink_->OnMasterDisable = [this](TObject*) { MasterChanged(); };
}

TCustomVirtualDataset::~TCustomVirtualDataset() {
  // Closing comes first because it still uses list_. The link's handlers capture this and are
  // cleared before the members go, and SetRequest needs list_ alive as well.
  CloseForDestroy();
  masterLink_->OnMasterChange = nullptr;
  masterLink_->OnMasterDisable = nullptr;
  SetRequest(nullptr);
}

std::string TCustomVirtualDataset::AAbout_Kavlon() const { return TKVBase::GetVersion(); }

void TCustomVirtualDataset::SetRequest(TCustomRequest* Value) {
  if (Value == request_) return;
  SetComponentRef(this, request_, Value);
  list_->SetRequest(Value);
}

void TCustomVirtualDataset::SetdsName(const std::string& Value) { list_->SetdsName(Value); }

void TCustomVirtualDataset::Notification(TComponent* AComponent, TOperation Operation) {
  TDataSet::Notification(AComponent, Operation);
  // Both pointers to the dying request are dropped, the dataset's own and the list's.
  if (Operation == opRemove && AComponent == request_) {
    request_ = nullptr;
    list_->SetRequest(nullptr);
  }
}

void TCustomVirtualDataset::MasterChanged() {
  // Resync reloads the buffers, so it is done only while browsing.
  if (Active() && State() == dsBrowse) Resync({});
}

void TCustomVirtualDataset::Refetch() {
  CheckActive();
  list_->Refresh();
}

void TCustomVirtualDataset::ReadBlob(const std::string& FieldName, TStream& Stream) {
  CheckActive();
  TRecordBuffer b = GetActiveRecordBuffer();
  // The active buffer names the row the user sees; current_ may stand elsewhere after buffers were
  // filled ahead, and serves only when there is no buffer.
  list_->BlobValue(FieldName, b ? Rec(b)->RowNo : current_, Stream);
}

void TCustomVirtualDataset::SetIndex(int32_t Index) {
  // Index is 0-based and RecNo 1-based: index 0 becomes record 1. While the count is unknown (-1)
  // the second test refuses every index.
  if (Index < 0 || Index >= list_->RecordCount()) throw EVirtualDatasetErr(SVirtualIndexRange, this);
  SetRecNo(Index + 1);
}

// ---- the record-buffer protocol -------------------------------------------------

TRecordBuffer TCustomVirtualDataset::AllocRecordBuffer() {
  auto* r = new TVirtualRec;
  // One slot for each field definition, since GetFieldData uses FieldNo - 1 as the index.
  r->Values.resize(static_cast<size_t>(FieldDefs()->Count()));
  r->Calc.assign(static_cast<size_t>(CalcFieldsSize()), 0);
  return reinterpret_cast<TRecordBuffer>(r);
}

void TCustomVirtualDataset::FreeRecordBuffer(TRecordBuffer& Buffer) {
  // Deleted as the real type, so the vectors inside are released too.
  delete Rec(Buffer);
  Buffer = nullptr;
}

void TCustomVirtualDataset::InternalInitRecord(TRecordBuffer Buffer) {
  TVirtualRec* r = Rec(Buffer);
  for (Variant& v : r->Values) v = Variant();
  r->RowNo = -1;
}

void TCustomVirtualDataset::ClearCalcFields(TRecordBuffer Buffer) {
  std::fill(Rec(Buffer)->Calc.begin(), Rec(Buffer)->Calc.end(), 0);
}

int TCustomVirtualDataset::GetRecordSize() const {
  return static_cast<int>(sizeof(int32_t) + 1 + sizeof(Variant) * static_cast<size_t>(FieldDefs()->Count()));
}

void TCustomVirtualDataset::GetBookmarkData(TRecordBuffer Buffer, void* Data) const {
  // The 4 bytes match SetBookmarkSize in InternalOpen. A bookmark names a position, not a record:
  // if the rows shift, it points at whatever stands there.
  std::memcpy(Data, &Rec(Buffer)->RowNo, 4);
}

void TCustomVirtualDataset::SetBookmarkData(TRecordBuffer Buffer, const void* Data) {
  std::memcpy(&Rec(Buffer)->RowNo, Data, 4);
}

TBookmarkFlag TCustomVirtualDataset::GetBookmarkFlag(TRecordBuffer Buffer) const { return Rec(Buffer)->Flag; }

void TCustomVirtualDataset::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) { Rec(Buffer)->Flag = Value; }

bool TCustomVirtualDataset::BookmarkValid(const TBookmark& Bookmark) const {
  if (Bookmark.size() != 4 || !Active()) return false;
  int32_t row;
  std::memcpy(&row, Bookmark.data(), 4);
  // While the total is unknown, RecordCount covers the rows seen so far, so a bookmark beyond them
  // is not valid yet.
  return row >= 0 && row < RecordCount();
}

int TCustomVirtualDataset::CompareBookmarks(const TBookmark& A, const TBookmark& B) const {
  if (A.size() != 4 || B.size() != 4) return TDataSet::CompareBookmarks(A, B);
  int32_t a, b;
  std::memcpy(&a, A.data(), 4);
  std::memcpy(&b, B.data(), 4);
  return a < b ? -1 : (a > b ? 1 : 0);
}

void TCustomVirtualDataset::InternalGotoBookmark(const void* Bookmark) { std::memcpy(&current_, Bookmark, 4); }

void TCustomVirtualDataset::InternalSetToRecord(TRecordBuffer Buffer) { current_ = Rec(Buffer)->RowNo; }

void TCustomVirtualDataset::InternalFirst() {
  list_->FirstPage();
  // Before the first row, so that the next gmNext yields row 0.
  current_ = -1;
}

void TCustomVirtualDataset::InternalLast() {
  if (list_->RecordCount() == -1 || !list_->HasAll()) list_->GotoLast();
  current_ = list_->RecordCount() != -1 ? list_->RecordCount() : list_->HighestSeen();
}

void TCustomVirtualDataset::InternalOpen() {
  readOnly_ = true;
  current_ = -1;
  // The field definitions are built from the fields, not the other way round, so at least one
  // field must exist before opening.
  if (FieldCount() == 0) throw EVirtualDatasetErr(SVirtualPersistentFields, this);
  InitFieldDefsFromFields();
  BindFields(true);
  SetBookmarkSize(4);
  list_->SetActive(true);
  // Set last: if the list fails to start, the cursor does not count as open.
  cursorOpen_ = true;
}

void TCustomVirtualDataset::InternalClose() {
  BindFields(false);
  cursorOpen_ = false;
  list_->SetActive(false);
}

// Finds the row for GetMode and prepares Buffer for it without fetching its values. At the end of
// the rows current_ stays where it was; going back past row 0 leaves it at -1. Exceptions become
// grError unless DoCheck is set or the dataset was closed.
TGetResult TCustomVirtualDataset::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  try {
    int32_t row = current_;
    switch (GetMode) {
      case gmCurrent:
        if (current_ < 0) return grBOF;
        if (list_->RecordCount() != -1 && current_ >= list_->RecordCount()) return grEOF;
        break;
      case gmNext:
        if (list_->IsEOF(current_)) return grEOF;
        row = current_ + 1;
        // While the count is unknown the next row may lie past the end.
        if (list_->RecordCount() == -1 && !list_->RowExists(row)) return grEOF;
        break;
      case gmPrior:
        row = current_ - 1;
        if (row < 0) {
          current_ = -1;
          return grBOF;
        }
        break;
    }
    current_ = row;
    TVirtualRec* r = Rec(Buffer);
    r->RowNo = row;
    r->Flag = bfCurrent;
    // Buffers are reused for other rows. Values left from the earlier row would pass for fetched
    // ones, while empty ones make GetFieldData ask the list.
    for (Variant& v : r->Values) v = Variant();
    ClearCalcFields(Buffer);
    // Runs after RowNo is set, because a calculation may read other fields and these are fetched
    // by RowNo.
    GetCalcFields(Buffer);
    return grOK;
  } catch (...) {
    // A failed fetch may have closed the dataset: its buffers are gone.
    if (DoCheck || !Active()) throw;
    return grError;
  }
}

int TCustomVirtualDataset::GetRecordCount() const {
  const int32_t count = list_->RecordCount();
  // With the count unknown, the rows seen so far stand in for it: a highest row of 29 gives 30.
  return count != -1 ? count : list_->HighestSeen() + 1;
}

int TCustomVirtualDataset::GetRecNo() const {
  TRecordBuffer b = GetActiveRecordBuffer();
  if (!b || State() == dsCalcFields || Rec(b)->Flag != bfCurrent) return -1;
  return Rec(b)->RowNo + 1;
}

void TCustomVirtualDataset::DoSetRecNo(int Value) {
  const int count = GetRecordCount();
  if (count <= 0) return;
  // Out-of-range numbers go to the nearest end: 500 in a set of 120 becomes 120, and 0 becomes 1.
  Value = std::clamp(Value, 1, count);
  if (Value == RecNo()) return;
  // Called before current_ moves, so that if it raises, the cursor stays in place.
  CheckBrowseMode();
  current_ = Value - 1;
  Resync({rmCenter});
  DoAfterScroll();
}

Variant TCustomVirtualDataset::DoGetFieldValue(TField* Field, int32_t RowNo) {
  return list_->FieldValue(Field->FieldName(), RowNo);
}

// False means null or no value. A fetched value stays in the record buffer until GetRecord or
// InternalInitRecord empties it, so repeated reads cost one fetch. Buffer may be null when only
// the null state is wanted.
bool TCustomVirtualDataset::GetFieldData(TField* Field, void* Buffer) {
  TRecordBuffer b = GetActiveRecordBuffer();
  if (!b) return false;
  TVirtualRec* r = Rec(b);
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    if (r->Calc.size() < static_cast<size_t>(Field->Offset() + Field->DataSize() + 1)) return false;
    return GetCalcFieldData(r->Calc.data(), Field, Buffer);
  }
  const int idx = Field->FieldNo() - 1;
  if (idx < 0 || idx >= static_cast<int>(r->Values.size())) return false;
  Variant& v = r->Values[static_cast<size_t>(idx)];
  if (v.IsEmpty()) {
    try {
      v = DoGetFieldValue(Field, r->RowNo);
    } catch (...) {
      // Closing frees the record buffers, so r and v must not be touched from here on; the first
      // error is the one passed on.
      Quietly([this] { Close(); });
      throw;
    }
    // An empty answer is stored as Null, or each later read would fetch it again.
    if (v.IsEmpty()) v = Variant::Null();
  }
  if (v.IsNull()) return false;
  // A blob reports only that it has a value; nothing is written to Buffer, and CreateBlobStream
  // delivers the text.
  if (Field->IsBlob()) return true;
  if (Buffer) VariantToNative(Field, v, Buffer);
  return true;
}

void TCustomVirtualDataset::SetFieldData(TField*, const void*) {
  if (State() == dsCalcFields || State() == dsInternalCalc) return;
  DatabaseError(SDataSetReadOnly, this);
}

std::unique_ptr<TStream> TCustomVirtualDataset::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  CheckActive();
  if (Mode != bmRead) DatabaseError(State() == dsEdit || State() == dsInsert ? SDataSetReadOnly : SNotEditing, this);
  auto stream = std::make_unique<TMemoryStream>();
  // A blob's row value is the provider's display text; ReadBlob gives the content.
  if (GetFieldData(Field, nullptr)) {
    TVirtualRec* r = Rec(GetActiveRecordBuffer());
    const std::string text = r->Values[static_cast<size_t>(Field->FieldNo() - 1)].AsString();
    stream->Write(text.data(), static_cast<int64_t>(text.size()));
    stream->SetPosition(0);
  }
  return stream;
}

namespace {
[[maybe_unused]] const bool virtualDatasetRegistered = [] {
  RegisterClass<TCustomVirtualDataset>("TCustomVirtualDataset", "TComponent");
  RegisterClass<TKvVDataset>("TKvVDataset", "TCustomVirtualDataset")
      .Int64(
          "ReadAhead", &TKvVDataset::ReadAhead,
          [](TKvVDataset* o, int64_t v) {
            // ReadAhead is a uint32_t but is streamed as 64 bits; a negative value or one above
            // 4294967295 would be changed silently by the cast, so it is refused.
            if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EReadError("Invalid property value");
            o->SetReadAhead(static_cast<uint32_t>(v));
          },
          30)
      .Bool("Active", &TKvVDataset::Active, &TKvVDataset::SetActive)
      .Component("Request", &TKvVDataset::Request, &TKvVDataset::SetRequest)
      .String("dsname", &TKvVDataset::dsname, &TKvVDataset::SetdsName)
      .Component("MasterSource", &TKvVDataset::MasterSource, &TKvVDataset::SetMasterSource)
      .String("AAbout_Kavlon", &TKvVDataset::AAbout_Kavlon, &TKvVDataset::SetAbout, TKVBase::GetVersion());
  return true;
}();
}  // namespace

}  // namespace kv
