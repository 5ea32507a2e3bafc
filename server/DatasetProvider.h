#pragma once
// The form-dataset provider: publishes any dataset of the data-access layer
// under a cursor name (dsName). Clients read it a window of rows at a time
// through the cursor commands, which each user's dataset link hands to the
// provider of that name:
//
//   "ds_open"     opens the dataset (OnOpen may refuse); replies BOF, EOF,
//                 RECCNT and FIELDS (the field names, each ended by CR LF)
//   "ds_record"   positions at RECNO (0-based; -1 the last READCOUNT rows;
//                 absent: on from the current record) and replies the rows
//                 as items "0", "1", ... (a Variant array each), BOF, EOF,
//                 RECCNT and READCOUNT
//   "ds_refresh"  refreshes the dataset; replies BOF, EOF and RECCNT
//   "ds_blob"     replies DATA, the content of the blob FIELD at RECNO
//   "ds_close"    closes the dataset; no reply
//
// Every command runs under the provider's lock, so users that share one
// provider take turns and share its cursor position and record count.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/KvParams.h"
#include "core/WireCodes.h"
#include "platform/app/CriticalSections.h"
#include "platform/classes/Component.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TDataSet;
class TField;
class TmList;
class TkvUser;

inline constexpr const char* kDsInvalidCursor = "Invalid cursor name";
inline constexpr const char* kDsNotOpened = "Dataset is not opened";
inline constexpr const char* kDsInvalidBlob = "Invalid blob request";
inline constexpr const char* kDsCanNotOpen = "Can not open cursor-";
inline constexpr const char* kDsUserStopped = "User stopped opening dataset";
inline constexpr int32_t kDsErrorCode = kErrCursor;

using TkvOnGetRecordCount = std::function<void(TObject* Sender, TkvUser* aUser, int32_t& ARecCount, bool& aDone)>;
using TkvOnGetField = std::function<void(TObject* Sender, TObject* aUser, TField* aField, Variant& Value)>;
using TkvOnMoveRecIndex =
    std::function<void(TObject* Sender, TObject* aUser, TDataSet* ADataset, int32_t& aIndex, bool& aDone)>;
using TkvOnOpen =
    std::function<void(TObject* Sender, TkvUser* aUser, TkvParams* aParams, TDataSet* aDataset, bool& aOK)>;

class TKvDatasetProvider : public TComponent {
public:
  explicit TKvDatasetProvider(TComponent* AOwner);
  ~TKvDatasetProvider() override;
  std::string ClassName() const override { return "TKvDatasetProvider"; }

  // ---- published ----
  TDataSet* Dataset() const { return dataset_; }
  void SetDataset(TDataSet* Value);
  const std::string& dsName() const { return dsName_; }
  void SetdsName(const std::string& Value) { dsName_ = Value; }
  std::string AAbout_Kavlon() const;
  void SetAbout(const std::string&) {}
  bool CheckRecordCountOnOpen() const { return checkRecordCountOnOpen_; }
  void SetCheckRecordCountOnOpen(bool Value) { checkRecordCountOnOpen_ = Value; }
  bool UseDatasetRecordCount() const { return useDatasetRecordCount_; }
  void SetUseDatasetRecordCount(bool Value) { useDatasetRecordCount_ = Value; }

  TkvOnGetRecordCount OnGetRecordCount;
  TkvOnGetField OnGetField;
  TkvOnMoveRecIndex OnMoveRecIndex;
  TkvOnOpen OnOpen;

  // Runs a cursor command (letter case ignored) under the provider's lock
  // and returns True; False for any other command.
  bool HandleMessage(TkvUser* aUser, const std::string& Command, TmList* List);

  // The record count as the last command left it (-1: unknown).
  int32_t RecordCount() const { return recordCount_; }
  // The field names of the last open, in field order.
  const std::vector<std::string>& FieldNames() const { return fieldNames_; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  virtual void DoOpenDataset(TkvUser* aUser, TmList* List);
  virtual void DoGetRecord(TkvUser* aUser, TmList* List);
  virtual void DoRefresh(TkvUser* aUser, TmList* List);
  virtual void DoReadBlob(TkvUser* aUser, TmList* List);
  virtual void DoCloseDataset(TkvUser* aUser);
  // Fills the record count; without Force a known count is kept.
  void GetRecordCount(TkvUser* aUser, bool Force);

private:
  // The records counted from the first, the dataset's position kept.
  int32_t CountRecords();
  // Moves to the 0-based record Index from the first (OnMoveRecIndex may do it).
  void MoveToIndex(TkvUser* aUser, int32_t Index);
  bool DatasetOpen(TkvUser* aUser);
  void SendReply(TkvUser* aUser, TmList* aReply);

  TCriticalSection lock_;
  std::string dsName_;
  TDataSet* dataset_ = nullptr;
  int32_t recordCount_ = -1;
  std::vector<std::string> fieldNames_;
  bool noCount_ = false;
  bool checkRecordCountOnOpen_ = false;
  bool useDatasetRecordCount_ = false;
};

}  // namespace kv
