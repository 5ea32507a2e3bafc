// The provider's change-list kinds: one change list ("POSTCHANGES"), a bulk
// of change lists ("APPLYUPDBULK") and a bulk of statements ("EXECSQLBULK"),
// and the generic way of applying change items by editing a dataset.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "core/ChangeEntry.h"
#include "core/FieldValues.h"
#include "core/KvRecords.h"
#include "core/MessageList.h"
#include "core/VariantCodec.h"
#include "core/WireCodes.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "sql/SqlDriver.h"
#include "server/DataProvider.h"
#include "server/ServerProps.h"
#include "server/User.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

bool Debug(TkvUser* aUser) { return aUser->Options()->DebugMode(); }

// The entries of DATA as change items, in order; any malformed entry raises
// before an item reaches the provider.
void ReadItems(TmList& aData, const std::string& aTableName, const std::string& aKeyFields, TObjectList& aItems) {
  for (int32_t i = 0; i < aData.Count(); ++i) {
    const Variant entry = aData.AsArray(i);
    if (entry.IsNull()) continue;
    auto item = std::make_unique<TKvRecords>();
    ReadChangeEntry(entry, *item);
    item->TableName = aTableName;
    item->KeyFields = aKeyFields;
    aItems.Add(item.get());
    item.release();
  }
}

// What one framed list of the user may inflate to (the server's bound of a
// frame after the login).
int64_t InflateLimit(TkvUser* aUser) {
  TKavlon* server = aUser ? aUser->Server() : nullptr;
  return server ? server->PacketOptions()->InflateLimit(true) : 0;
}

// Runs aRun on the bulk's parts in order until one answers False. Part i is
// the framed message list in the stream item named by its number; a missing
// or malformed part raises, since an empty list would read as applied.
void RunParts(TkvUser* aUser, TmList& aList, const std::function<bool(TmList&)>& aRun) {
  const int32_t count = aList.ReadInteger("DSCOUNT", 0);
  TMemoryStream stream;
  TmList part;
  // A compressed part is bounded like the frame that carried it.
  part.InflateLimit = InflateLimit(aUser);
  part.TightenInflateLimit(aList.InflateLimit);
  for (int32_t i = 0; i < count; ++i) {
    stream.Clear();
    aList.ReadStream(std::to_string(i), stream);
    stream.SetPosition(0);
    if (!part.LoadFromStream(stream)) throw EReadError(SReadError);
    if (!aRun(part)) return;
  }
}

// Opens the transaction of a change kind: one that will write, which a
// database may hand the write access at once.
void BeginTransaction(TKvCustomDataProvider& aProvider, TkvUser* aUser) {
  TSqlWritingTransaction writing;
  aProvider.StartTransaction(aUser);
}

// Ends a transaction the change kinds opened themselves.
void EndTransaction(TKvCustomDataProvider& aProvider, TkvUser* aUser, bool aCommit) {
  if (aCommit) aProvider.Commit(aUser);
  else aProvider.RollBack(aUser);
}

// Stores an item's field records into the record being edited or appended
// and posts it: a Null clears its field in an edited record and leaves an
// appended one's default. A failure cancels the record so the dataset stays
// usable (it may go back to a handler's pool).
void StoreAndPost(TDataSet* aDataset, const TKvRecords& aItem, bool aNullClears) {
  try {
    for (int32_t i = 0; i < aItem.Count(); ++i) {
      const TKvRecord* field = aItem.GetRecords(i);
      if (aNullClears || !field->Value.IsNull()) VarAsField(field->Value, DBF(aDataset, field->FieldName));
    }
    aDataset->Post();
  } catch (...) {
    aDataset->Cancel();
    throw;
  }
}

}  // namespace KV_UNIT
}  // namespace

void TKvCustomDataProvider::ExecPostChanges(TkvUser* aUser, TmList* aList, TkvResult& R) {
  DoPostChanges(aUser, aList, R);
}

void TKvCustomDataProvider::DoPostChanges(TkvUser* aUser, TmList* aList, TkvResult& R) {
  PostChangeList(aUser, aList, R, true);
}

void TKvCustomDataProvider::PostChangeList(TkvUser* aUser, TmList* aList, TkvResult& R, bool aOwnTransaction) {
  PutErrResult(R, "", 0);
  const std::string keyFields = aList->ReadString("INDEXFIELDS", "");
  const std::string tableName = aList->ReadString("TABLENAME", "");
  const bool transact = aOwnTransaction && aList->ReadBoolean("TRANSACT", false);
  TkvParams params;
  params.ReadFromTmList("PARAMS", *aList);
  TObjectList items(true);
  {
    TPooledList data;
    if (aList->Find("DATA") && !aList->ReadList("DATA", *data)) throw EReadError(SReadError);
    KV_UNIT::ReadItems(*data, tableName, keyFields, items);
  }
  if (items.Count() == 0) {
    R.Result = true;
    return;
  }
  if (transact) KV_UNIT::BeginTransaction(*this, aUser);
  try {
    R.Result = DoUpdateData(aUser, &items, &params);
    if (transact) KV_UNIT::EndTransaction(*this, aUser, R.Result);
  } catch (...) {
    PutErrResult(R, "Can not update data \"" + tableName + "\" -" + HandledMessage(), kErrUpdateData);
    if (transact) RollBack(aUser);
    if (KV_UNIT::Debug(aUser)) throw;
  }
}

void TKvCustomDataProvider::DoPostChangesBulk(TkvUser* aUser, TmList* aList, TkvResult& R) {
  const bool useTrans = aList->ReadBoolean("TRANSACT", false) && SupportTransaction();
  R.Result = true;
  if (useTrans) KV_UNIT::BeginTransaction(*this, aUser);
  try {
    KV_UNIT::RunParts(aUser, *aList, [&](TmList& aPart) {
      // Under the bulk's transaction a part's own TRANSACT would commit the
      // earlier parts early: the bulk's transaction holds them all.
      TkvResult partResult;
      PostChangeList(aUser, &aPart, partResult, !useTrans);
      if (!partResult.Result) R = partResult;
      return partResult.Result;
    });
    if (useTrans) KV_UNIT::EndTransaction(*this, aUser, R.Result);
  } catch (...) {
    const std::string message = HandledMessage();
    if (useTrans) RollBack(aUser);
    if (!PutInflateRefusal(R)) PutErrResult(R, "Can not update data. " + message, kErrUpdateData);
  }
}

void TKvCustomDataProvider::DoExecSQLBulk(TkvUser* aUser, TmList* aList, TkvResult& R) {
  PutErrResult(R, "", 0);
  const bool useTrans = aList->ReadBoolean("TRANSACT", false) && SupportTransaction();
  R.Result = true;
  if (useTrans) KV_UNIT::BeginTransaction(*this, aUser);
  try {
    KV_UNIT::RunParts(aUser, *aList, [&](TmList& aPart) {
      ExecUpdateSQL(aUser, &aPart, R);
      return R.Result;
    });
    if (useTrans) KV_UNIT::EndTransaction(*this, aUser, R.Result);
  } catch (const std::exception& E) {
    if (useTrans) RollBack(aUser);
    if (!PutInflateRefusal(R)) PutErrResult(R, "Can not execute SQL." + std::string(E.what()), kErrExecSQL);
    if (KV_UNIT::Debug(aUser)) throw;
  }
}

bool TKvCustomDataProvider::UpdateFromDeltaStream(TkvUser* aUser, TStream& aStream) {
  if (aStream.Size() == 0) return true;
  try {
    TmList list;
    list.InflateLimit = KV_UNIT::InflateLimit(aUser);
    aStream.SetPosition(0);
    if (!list.LoadFromStream(aStream)) throw EReadError(SReadError);
    TkvResult R;
    DoPostChanges(aUser, &list, R);
    return R.Result;
  } catch (const std::exception&) {
    if (KV_UNIT::Debug(aUser)) throw;
    return false;
  }
}

bool TKvCustomDataProvider::UpdateBaseTable(TkvUser* aUser, TDataSet* aDataset, TObject* aItems, TkvParams*) {
  auto* items = CheckedCast<TObjectList>(aItems);
  aDataset->Open();
  return ApplyByEditing(aUser, aDataset, *items, "");
}

bool TKvCustomDataProvider::ApplyByEditing(TkvUser* aUser, TDataSet* aDataset, const TObjectList& aItems,
                                           const std::string& aKeyFields) {
  for (int32_t i = 0; i < aItems.Count(); ++i) {
    auto* item = CheckedCast<TKvRecords>(aItems.GetObject(i));
    const std::string& keys = aKeyFields.empty() ? item->KeyFields : aKeyFields;
    switch (item->UpdateKind) {
      case kChangeModified:
        if (!FindKey(aUser, aDataset, keys, item->KeyValues)) {
          if (FailOnNoRecordToEdit()) return false;
          break;
        }
        aDataset->Edit();
        KV_UNIT::StoreAndPost(aDataset, *item, true);
        break;
      case kChangeInserted:
        aDataset->Append();
        KV_UNIT::StoreAndPost(aDataset, *item, false);
        break;
      case kChangeDeleted:
        if (FindKey(aUser, aDataset, keys, item->KeyValues)) aDataset->Delete();
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace kv
