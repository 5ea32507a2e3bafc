#pragma once
// The virtual dataset: a read-only dataset over a TkvVirtualList. It shows a
// dataset that a server publishes under a cursor name without copying it:
// only the list's window of rows is held, and a row outside it is fetched
// when the dataset needs it. Fields must be persistent (created before
// open); their values are fetched once per record buffer and kept there.
//
// Record buffer: the row number and the bookmark flag, then one Variant per
// field (Empty until fetched) and the calculated-field area. The bookmark is
// the row number (4 bytes).
#include <cstdint>
#include <memory>
#include <string>

#include "client/VirtualList.h"
#include "core/KvParams.h"
#include "platform/db/DataLinks.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

class TCustomRequest;
class TCustomVirtualDataset;

inline constexpr const char* SVirtualPersistentFields = "Dataset can only be used with persistent fields.";
inline constexpr const char* SVirtualIndexRange = "Index out of range";
inline constexpr const char* SVirtualUnsupportedType = "Unsupported field type (%s) in field %s.";

// The virtual dataset's own exception: "<dataset name>: <message>" when a
// dataset is given, else the message alone.
class EVirtualDatasetErr : public Exception {
public:
  explicit EVirtualDatasetErr(const std::string& Message, const TComponent* Dataset = nullptr);
  std::string ClassName() const override { return "EVirtualDatasetErr"; }
};

// Follows the master dataset: the detail resyncs when the master moves,
// changes or stops (nothing is fetched with the master's values).
class TKvVirtualMasterDataLink : public TMasterDataLink {
public:
  explicit TKvVirtualMasterDataLink(TCustomVirtualDataset* DataSet);
  std::string ClassName() const override { return "TKvVirtualMasterDataLink"; }

protected:
  // Any change of the master's record counts: the detail names no fields.
  void RecordChanged(TField* Field) override;
};

class TCustomVirtualDataset : public TDataSet {
public:
  explicit TCustomVirtualDataset(TComponent* AOwner);
  ~TCustomVirtualDataset() override;
  std::string ClassName() const override { return "TCustomVirtualDataset"; }

  TCustomRequest* Request() const { return request_; }
  void SetRequest(TCustomRequest* Value);
  const std::string& dsname() const { return list_->dsName(); }
  void SetdsName(const std::string& Value);
  uint32_t ReadAhead() const { return static_cast<uint32_t>(list_->ReadAhead()); }
  void SetReadAhead(uint32_t Value) { list_->SetReadAhead(static_cast<int32_t>(Value)); }
  TDataSource* MasterSource() const { return masterLink_->DataSource(); }
  void SetMasterSource(TDataSource* Value) { masterLink_->SetDataSource(Value); }
  std::string AAbout_Kavlon() const;
  void SetAbout(const std::string&) {}
  // Sent with "ds_open" when it holds parameters.
  TkvParams* Params() const { return params_.get(); }
  TkvVirtualList* VirtualList() const { return list_.get(); }

  // The list's record count, -1 while unknown.
  int32_t RealRecCount() const { return list_->RecordCount(); }
  // Fetches the current window again after the server refreshed its dataset.
  void Refetch();
  // The content of a blob field of the current row.
  void ReadBlob(const std::string& FieldName, TStream& Stream);
  // Moves to the 0-based row Index (EVirtualDatasetErr "Index out of range"
  // outside 0 .. record count - 1).
  void SetIndex(int32_t Index);

  bool GetFieldData(TField* Field, void* Buffer) override;
  void SetFieldData(TField* Field, const void* Buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  bool BookmarkValid(const TBookmark& Bookmark) const override;
  int CompareBookmarks(const TBookmark& A, const TBookmark& B) const override;

  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& Buffer) override;
  void InternalInitRecord(TRecordBuffer Buffer) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
  int GetRecordSize() const override;
  void GetBookmarkData(TRecordBuffer Buffer, void* Data) const override;
  void SetBookmarkData(TRecordBuffer Buffer, const void* Data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) const override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void InternalGotoBookmark(const void* Bookmark) override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalOpen() override;
  void InternalClose() override;
  // Refresh asks the server to refresh and fetches the window again.
  void InternalRefresh() override { list_->Refresh(); }
  bool IsCursorOpen() const override { return cursorOpen_; }
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalAddRecord(TRecordBuffer, bool) override {}
  void ClearCalcFields(TRecordBuffer Buffer) override;
  int GetRecordCount() const override;
  int GetRecNo() const override;
  void DoSetRecNo(int Value) override;
  bool GetCanModify() const override { return !readOnly_; }

  // The value of a field in row RowNo, as the list holds it.
  virtual Variant DoGetFieldValue(TField* Field, int32_t RowNo);

private:
  struct TVirtualRec;
  static TVirtualRec* Rec(TRecordBuffer b) { return reinterpret_cast<TVirtualRec*>(b); }
  void MasterChanged();

  TCustomRequest* request_ = nullptr;
  std::unique_ptr<TkvParams> params_;
  std::unique_ptr<TkvVirtualList> list_;
  std::unique_ptr<TKvVirtualMasterDataLink> masterLink_;
  int32_t current_ = -1;
  bool readOnly_ = false;
  bool cursorOpen_ = false;
};

class TKvVDataset : public TCustomVirtualDataset {
public:
  using TCustomVirtualDataset::TCustomVirtualDataset;
  std::string ClassName() const override { return "TKvVDataset"; }
};

}  // namespace kv
