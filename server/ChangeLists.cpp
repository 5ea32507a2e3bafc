// The provider's change-list kinds: one change list ("POSTCHANGES"), a bulk
// of change lists ("APPLYUPDBULK") and a bulk of statements ("EXECSQLBULK"),
// and the generic way of applying change items by editing a dataset.
#include <cstdint>
#include <exception>
#include <string>

#include "core/FieldValues.h"
#include "core/KvRecords.h"
#include "core/MessageList.h"
#include "core/VariantCodec.h"
#include "platform/rtl/Exceptions.h"
#include "server/DataProvider.h"
#include "server/User.h"

namespace kv {

namespace {

bool ChgDebug(TkvUser* aUser) { return aUser->Options()->DebugMode(); }

// The message of the exception being handled.
std::string ChgWhat() {
  try {
    throw;
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "";
  }
}

// An element of a change entry as a whole number. Client bytes: a value
// outside 32 bits is refused rather than cut down to one that fits.
int32_t ChgInteger(const Variant& aEntry, int32_t aIndex) {
  const int64_t value = aEntry.GetElement(aIndex).AsInt64();
  if (value < INT32_MIN || value > INT32_MAX) throw EReadError(SReadError);
  return static_cast<int32_t>(value);
}

// The entries of DATA as change items, in order; any malformed entry raises
// before an item reaches the provider.
void ChgReadItems(TmList& aData, const std::string& aTableName, const std::string& aKeyFields, TObjectList& aItems) {
  TMemoryStream fields;
  for (int32_t i = 0; i < aData.Count(); ++i) {
    const Variant entry = aData.AsArray(i);
    if (entry.IsNull()) continue;
    auto item = std::make_unique<TKvRecords>();
    const int32_t code = ChgInteger(entry, 0);
    if (code != 3) {
      fields.Clear();
      VarAsStream(entry.GetElement(3), fields);
      fields.SetPosition(0);
      item->ReadRecords(fields, ChgInteger(entry, 2), true);
    }
    item->UpdateKind = code >= 1 && code <= 3 ? static_cast<uint8_t>(code) : 0;
    item->TableName = aTableName;
    item->KeyFields = aKeyFields;
    item->KeyValues = entry.GetElement(1);
    aItems.Add(item.get());
    item.release();
  }
}

// Bulk part aIndex: the framed message list in the stream item named by its
// number. A missing or malformed part raises: an empty list would read as
// a part applied.
void ChgLoadPart(TmList& aList, int32_t aIndex, TMemoryStream& aStream, TmList& aPart) {
  aStream.Clear();
  aList.ReadStream(std::to_string(aIndex), aStream);
  aStream.SetPosition(0);
  if (!aPart.LoadFromStream(aStream)) throw EReadError(SReadError);
}

// Stores an item's field records into the record being edited or appended
// and posts it; a failure cancels the record so the dataset stays usable.
void ChgStoreAndPost(TDataSet* aDataset, const TKvRecords& aItem, bool aNullClears) {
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
    ChgReadItems(*data, tableName, keyFields, items);
  }
  if (items.Count() == 0) {
    R.Result = true;
    return;
  }
  if (transact) StartTransaction(aUser);
  try {
    R.Result = DoUpdateData(aUser, &items, &params);
    if (transact) {
      if (R.Result)
        Commit(aUser);
      else
        RollBack(aUser);
    }
  } catch (...) {
    PutErrResult(R, "Can not update data \"" + tableName + "\" -" + ChgWhat(), 11270);
    if (transact) RollBack(aUser);
    if (ChgDebug(aUser)) throw;
  }
}

void TKvCustomDataProvider::DoPostChangesBulk(TkvUser* aUser, TmList* aList, TkvResult& R) {
  const bool useTrans = aList->ReadBoolean("TRANSACT", false) && SupportTransaction();
  const int32_t count = aList->ReadInteger("DSCOUNT", 0);
  TMemoryStream stream;
  TPooledList part;
  R.Result = true;
  if (useTrans) StartTransaction(aUser);
  try {
    for (int32_t i = 0; i < count; ++i) {
      ChgLoadPart(*aList, i, stream, *part);
      // Under the bulk's transaction a part's own TRANSACT would commit the
      // earlier parts early: the bulk's transaction holds them all.
      TkvResult partResult;
      PostChangeList(aUser, part.get(), partResult, !useTrans);
      if (!partResult.Result) {
        R = partResult;
        break;
      }
    }
    if (useTrans) {
      if (R.Result)
        Commit(aUser);
      else
        RollBack(aUser);
    }
  } catch (...) {
    const std::string message = ChgWhat();
    if (useTrans) RollBack(aUser);
    PutErrResult(R, "Can not update data. " + message, 11270);
  }
}

void TKvCustomDataProvider::DoExecSQLBulk(TkvUser* aUser, TmList* aList, TkvResult& R) {
  PutErrResult(R, "", 0);
  const bool useTrans = aList->ReadBoolean("TRANSACT", false) && SupportTransaction();
  const int32_t count = aList->ReadInteger("DSCOUNT", 0);
  TMemoryStream stream;
  TPooledList part;
  R.Result = true;
  if (useTrans) StartTransaction(aUser);
  try {
    for (int32_t i = 0; i < count; ++i) {
      ChgLoadPart(*aList, i, stream, *part);
      ExecUpdateSQL(aUser, part.get(), R);
      if (!R.Result) break;
    }
    if (useTrans) {
      if (R.Result)
        Commit(aUser);
      else
        RollBack(aUser);
    }
  } catch (const std::exception& E) {
    if (useTrans) RollBack(aUser);
    PutErrResult(R, "Can not execute SQL." + std::string(E.what()), 11215);
    if (ChgDebug(aUser)) throw;
  }
}

bool TKvCustomDataProvider::UpdateFromDeltaStream(TkvUser* aUser, TStream& aStream) {
  if (aStream.Size() == 0) return true;
  try {
    TPooledList list;
    aStream.SetPosition(0);
    if (!list->LoadFromStream(aStream)) throw EReadError(SReadError);
    TkvResult R;
    DoPostChanges(aUser, list.get(), R);
    return R.Result;
  } catch (const std::exception&) {
    if (ChgDebug(aUser)) throw;
    return false;
  }
}

bool TKvCustomDataProvider::UpdateBaseTable(TkvUser* aUser, TDataSet* aDataset, TObject* aItems, TkvParams*) {
  auto* items = dynamic_cast<TObjectList*>(aItems);
  if (!items) throw EInvalidCast("Invalid class typecast");
  aDataset->Open();
  for (int32_t i = 0; i < items->Count(); ++i) {
    auto* item = dynamic_cast<TKvRecords*>(items->GetObject(i));
    if (!item) throw EInvalidCast("Invalid class typecast");
    switch (item->UpdateKind) {
      case 1:
        if (!FindKey(aUser, aDataset, item->KeyFields, item->KeyValues)) {
          if (FailOnNoRecordToEdit()) return false;
          break;
        }
        aDataset->Edit();
        ChgStoreAndPost(aDataset, *item, true);
        break;
      case 2:
        aDataset->Append();
        ChgStoreAndPost(aDataset, *item, false);
        break;
      case 3:
        if (FindKey(aUser, aDataset, item->KeyFields, item->KeyValues)) aDataset->Delete();
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace kv
