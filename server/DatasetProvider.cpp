/*
 * Serves one dataset to users through text commands that work on the dataset's single cursor.
 * HandleMessage takes the lock and picks a Do method; the reading ones first pass DatasetOpen,
 * then fill the user's reply list and hand it to SendReply. Cursor position, record count and
 * field names belong to the provider, not to a user, so one user's command can change where
 * another's continues. The reading commands need an active dataset, which ds_open provides.
 */
#include "server/DatasetProvider.h"

#include <climits>

#include "core/KvBase.h"
#include "core/MessageList.h"
#include "core/StreamPool.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"
#include "server/User.h"

namespace kv {

TKvDatasetProvider::TKvDatasetProvider(TComponent* AOwner) : TComponent(AOwner) {}

TKvDatasetProvider::~TKvDatasetProvider() { SetDataset(nullptr); }

void TKvDatasetProvider::SetDataset(TDataSet* Value) { SetComponentRef(this, dataset_, Value); }

std::string TKvDatasetProvider::AAbout_Kavlon() const { return TKVBase::GetVersion(); }

void TKvDatasetProvider::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == dataset_) dataset_ = nullptr;
}

// The lock spans the whole command, including the event handlers and the sending of the reply, so
// a slow handler holds up the provider's other users.
bool TKvDatasetProvider::HandleMessage(TkvUser* aUser, const std::string& Command, TmList* List) {
  TLock lock(lock_);
  if (SameText(Command, "ds_open")) DoOpenDataset(aUser, List);
  else if (SameText(Command, "ds_record")) DoGetRecord(aUser, List);
  else if (SameText(Command, "ds_refresh")) DoRefresh(aUser, List);
  else if (SameText(Command, "ds_blob")) DoReadBlob(aUser, List);
  else if (SameText(Command, "ds_close")) DoCloseDataset(aUser);
  else return false;
  return true;
}

bool TKvDatasetProvider::DatasetOpen(TkvUser* aUser) {
  if (dataset_ && dataset_->Active()) return true;
  aUser->SendResult(false, kDsNotOpened, kDsErrorCode);
  return false;
}

void TKvDatasetProvider::SendReply(TkvUser* aUser, TmList* aReply) {
  if (!aUser->Send(aReply)) aUser->SendResult(false, "Max packet limit exceeded", kErrMaxPacket);
}

int32_t TKvDatasetProvider::CountRecords() {
  TDataSet& ds = *dataset_;
  if (ds.IsEmpty()) return 0;
  // Counting walks from the first record; the reader's place is put back so
  // that a read without RECNO goes on where the last one stopped.
  const bool atBof = ds.Bof(), atEof = ds.Eof();
  const TBookmark mark = ds.GetBookmark();
  ds.First();
  // MoveBy returns the steps it took, and the starting row is not one of them: with 5 rows it
  // moves 4, and 4 + 1 gives 5.
  const int32_t count = ds.MoveBy(INT_MAX) + 1;
  // Eof is tested first, so a cursor that had run off the end is put back there and DoGetRecord
  // still reports EOF as true after counting.
  if (atEof) ds.Last();
  else if (atBof || mark.empty()) ds.First();
  else ds.GotoBookmark(mark);
  return count;
}

void TKvDatasetProvider::GetRecordCount(TkvUser* aUser, bool Force) {
  if (!Force && recordCount_ != -1) return;
  bool done = false;
  if (OnGetRecordCount) OnGetRecordCount(this, aUser, recordCount_, done);
  if (done) return;
  if (useDatasetRecordCount_) recordCount_ = dataset_->RecordCount();
  else if (noCount_) recordCount_ = -1;
  else {
    // Reset first, so an exception while counting leaves the count unknown instead of stale.
    recordCount_ = -1;
    recordCount_ = CountRecords();
  }
}

void TKvDatasetProvider::MoveToIndex(TkvUser* aUser, int32_t Index) {
  dataset_->First();
  // Zero and negative indexes stay on the first record, and the handler is not asked.
  if (Index < 1) return;
  bool done = false;
  if (OnMoveRecIndex) OnMoveRecIndex(this, aUser, dataset_, Index, done);
  if (!done) dataset_->MoveBy(Index);
}

void TKvDatasetProvider::DoOpenDataset(TkvUser* aUser, TmList* List) {
  recordCount_ = -1;
  TkvParams params;
  try {
    params.ReadFromTmList("PARAMS", *List);
    bool ok = true;
    if (OnOpen) OnOpen(this, aUser, &params, dataset_, ok);
    if (!ok) throw Exception(kDsUserStopped);
    // Checked after OnOpen, so the handler can still assign a dataset. Both throws end in the
    // catch below and reach the user as the can-not-open reply.
    if (!dataset_) throw Exception("Dataset is not assigned");
    dataset_->Open();
  } catch (const std::exception& e) {
    aUser->SendResult(false, std::string(kDsCanNotOpen) + e.what(), kDsErrorCode);
    return;
  }
  Quietly([&] {
    noCount_ = List->ReadBoolean("MODE", false);
    TmList* reply = aUser->ReplyList();
    aUser->PrepareResult(reply, true);
    reply->WriteBoolean("BOF", true);
    reply->WriteBoolean("EOF", dataset_->Eof());
    // With neither flag set, RECCNT goes out as -1 and counting is left to a ds_record that
    // reaches the end.
    if (useDatasetRecordCount_ || checkRecordCountOnOpen_) GetRecordCount(aUser, true);
    fieldNames_.clear();
    std::string fields;
    for (TField* f : dataset_->Fields()->List()) {
      fieldNames_.push_back(f->FieldName());
      fields += f->FieldName() + "\r\n";
    }
    reply->WriteInteger("RECCNT", recordCount_);
    reply->WriteString("FIELDS", fields);
    SendReply(aUser, reply);
  });
}

void TKvDatasetProvider::DoGetRecord(TkvUser* aUser, TmList* List) {
  if (!DatasetOpen(aUser)) return;
  Quietly([&] {
    TDataSet& ds = *dataset_;
    // -2 stands for a missing RECNO and matches neither branch below, so reading goes on from the
    // current row.
    const int32_t start = List->ReadInteger("RECNO", -2);
    const int32_t wanted = List->ReadInteger("READCOUNT", 1);
    List->ReadInteger("COUNT", 0);
    if (start >= 0) {
      MoveToIndex(aUser, start);
    } else if (start == -1) {
      ds.Last();
      recordCount_ = ds.RecordCount();
      // The window is the last READCOUNT rows: with 10 rows and 3 wanted, Last and two steps back
      // start it at the eighth. A dataset no longer than the window is sent from its first row.
      if (recordCount_ <= wanted) ds.First();
      else if (wanted > 1) ds.MoveBy(-(wanted - 1));
      else if (wanted == 1) {
        // Last leaves the dataset past its end: step back onto the last row.
        ds.Prior();
        ds.Next();
      }
    }
    TmList* reply = aUser->ReplyList();
    aUser->PrepareResult(reply, true);
    // BOF is taken before the rows are read and describes the window's start; EOF is written after
    // the loop and describes its end.
    reply->WriteBoolean("BOF", ds.Bof());
    const std::vector<TField*>& fields = ds.Fields()->List();
    const int32_t last = static_cast<int32_t>(fields.size()) - 1;
    int32_t sent = 0;
    // A negative READCOUNT reads to the end; 0 sends no rows.
    while (!ds.Eof() && (wanted < 0 || sent < wanted)) {
      Variant row = Variant::CreateArray(0, last, varVariant);
      for (int32_t i = 0; i <= last; ++i) {
        TField* f = fields[static_cast<size_t>(i)];
        // A blob travels here as its display text, its content being left to ds_blob. OnGetField
        // may then replace the value.
        Variant value = f->IsBlob() ? Variant(f->DisplayText()) : f->Value();
        if (OnGetField) OnGetField(this, aUser, f, value);
        row.PutElement(i, value);
      }
      reply->WriteArray(std::to_string(sent), row);
      ds.Next();
      ++sent;
    }
    if (ds.Eof() && recordCount_ == -1) recordCount_ = useDatasetRecordCount_ ? ds.RecordCount() : CountRecords();
    reply->WriteInteger("RECCNT", recordCount_);
    reply->WriteBoolean("EOF", ds.Eof());
    reply->WriteInteger("READCOUNT", sent);
    SendReply(aUser, reply);
  });
}

void TKvDatasetProvider::DoRefresh(TkvUser* aUser, TmList* /*List*/) {
  if (!DatasetOpen(aUser)) return;
  Quietly([&] {
    dataset_->Refresh();
    TmList* reply = aUser->ReplyList();
    aUser->PrepareResult(reply, true);
    reply->WriteBoolean("BOF", dataset_->Bof());
    reply->WriteBoolean("EOF", dataset_->Eof());
    // Refreshing can change the number of rows, so the count is taken again or marked unknown.
    if (useDatasetRecordCount_ || checkRecordCountOnOpen_) GetRecordCount(aUser, true);
    else recordCount_ = -1;
    reply->WriteInteger("RECCNT", recordCount_);
    SendReply(aUser, reply);
  });
}

void TKvDatasetProvider::DoReadBlob(TkvUser* aUser, TmList* List) {
  if (!DatasetOpen(aUser)) return;
  Quietly([&] {
    const int32_t recNo = List->ReadInteger("RECNO", -1);
    const std::string name = List->ReadString("FIELD", "");
    auto* field = name.empty() ? nullptr : dynamic_cast<TBlobField*>(dataset_->FindField(name));
    // Only a blob field has content to send.
    if (recNo < -1 || !field) {
      aUser->SendResult(false, kDsInvalidBlob, kDsErrorCode);
      return;
    }
    // The cursor is not put back afterwards, so a following ds_record without RECNO continues from
    // this record.
    MoveToIndex(aUser, recNo);
    TPooledStream data;
    field->SaveToStream(*data);
    // SaveToStream leaves the position behind the bytes it wrote, so the stream is rewound before
    // WriteStream gets it.
    data->SetPosition(0);
    TmList* reply = aUser->ReplyList();
    aUser->PrepareResult(reply, true);
    reply->WriteStream("DATA", data.get());
    SendReply(aUser, reply);
  });
}

void TKvDatasetProvider::DoCloseDataset(TkvUser*) {
  if (dataset_) dataset_->Close();
}

namespace {
// The constant exists for its initialiser, which registers the class during static initialisation.
// Writing AAbout_Kavlon has no effect, since SetAbout ignores its argument.
[[maybe_unused]] const bool datasetProviderRegistered = [] {
  RegisterClass<TKvDatasetProvider>("TKvDatasetProvider", "TComponent")
      .Component("Dataset", &TKvDatasetProvider::Dataset, &TKvDatasetProvider::SetDataset)
      .String("dsName", &TKvDatasetProvider::dsName, &TKvDatasetProvider::SetdsName)
      .String("AAbout_Kavlon", &TKvDatasetProvider::AAbout_Kavlon, &TKvDatasetProvider::SetAbout, TKVBase::GetVersion())
      .Bool("CheckRecordCountOnOpen", &TKvDatasetProvider::CheckRecordCountOnOpen,
            &TKvDatasetProvider::SetCheckRecordCountOnOpen)
      .Bool("UseDatasetRecordCount", &TKvDatasetProvider::UseDatasetRecordCount,
            &TKvDatasetProvider::SetUseDatasetRecordCount);
  return true;
}();
}  // namespace

}  // namespace kv
