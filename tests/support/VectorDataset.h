#pragma once
// A small dataset over a vector of rows, built on the record-buffer protocol:
// the test double for the data-access layer and for the units that take any
// dataset (packets, providers, data links).
//
//   TVectorDataset ds(nullptr);
//   ds.FieldDefs()->Add("ID", kv::ftInteger);
//   ds.FieldDefs()->Add("NAME", kv::ftString, 20);
//   ds.Open();
//   ds.AppendRecord({1, "one"});
//
// Rows keep the fields' native forms (blobs their bytes) and a row id that is
// the bookmark (4 bytes). Inserting puts the row before the record that was
// current, appending at the end. With Filtered on, OnFilterRecord hides rows;
// the Filter text is not evaluated. Auto-increment fields get 1, 2, ... when
// posted empty.
#include <optional>
#include <string>
#include <vector>

#include "platform/db/DataSet.h"

namespace kvtest {

class TVectorDataset : public kv::TDataSet {
public:
  explicit TVectorDataset(kv::TComponent* AOwner);
  ~TVectorDataset() override;
  std::string ClassName() const override { return "TVectorDataset"; }

  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value) { readOnly_ = Value; }
  // Stored rows, whatever the filter says.
  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Removes every row (the dataset must be closed).
  void ClearRows();

  bool GetFieldData(kv::TField* Field, void* Buffer) override;
  void SetFieldData(kv::TField* Field, const void* Buffer) override;
  std::unique_ptr<kv::TStream> CreateBlobStream(kv::TField* Field, kv::TBlobStreamMode Mode) override;
  kv::TRecordBuffer GetActiveRecordBuffer() const override;
  bool BookmarkValid(const kv::TBookmark& Bookmark) const override;

  using Values = std::vector<std::optional<std::string>>;  // per field definition

protected:
  kv::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(kv::TRecordBuffer& Buffer) override;
  void InternalInitRecord(kv::TRecordBuffer Buffer) override;
  kv::TGetResult GetRecord(kv::TRecordBuffer Buffer, kv::TGetMode GetMode, bool DoCheck) override;
  int GetRecordSize() const override;
  void GetBookmarkData(kv::TRecordBuffer Buffer, void* Data) const override;
  void SetBookmarkData(kv::TRecordBuffer Buffer, const void* Data) override;
  kv::TBookmarkFlag GetBookmarkFlag(kv::TRecordBuffer Buffer) const override;
  void SetBookmarkFlag(kv::TRecordBuffer Buffer, kv::TBookmarkFlag Value) override;
  void InternalGotoBookmark(const void* Bookmark) override;
  void InternalSetToRecord(kv::TRecordBuffer Buffer) override;
  void InternalFirst() override { cur_ = -1; }
  void InternalLast() override { cur_ = static_cast<int>(rows_.size()); }
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursorOpen_; }
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(kv::TRecordBuffer Buffer, bool Append) override;
  void ClearCalcFields(kv::TRecordBuffer Buffer) override;
  int GetRecordCount() const override;
  int GetRecNo() const override;
  void DoSetRecNo(int Value) override;
  bool GetCanModify() const override { return !readOnly_; }

private:
  struct Row {
    int32_t Id = 0;
    Values Data;
  };
  struct RecBuf;
  friend class VectorBlobStream;
  static RecBuf* Rec(kv::TRecordBuffer b) { return reinterpret_cast<RecBuf*>(b); }
  int IndexOfId(int32_t Id) const;
  void LoadRow(RecBuf* Buffer, int Index);
  bool Accept(int Index);
  int StoreNew(RecBuf* Buffer, int At);

  std::vector<Row> rows_;
  int cur_ = -1;  // -1 before the first row, rows_.size() after the last
  int32_t nextId_ = 1;
  int32_t nextAutoInc_ = 1;
  bool cursorOpen_ = false;
  bool readOnly_ = false;
  RecBuf* oldBuf_ = nullptr;   // the stored row under an edit, for OldValue
  RecBuf* scanBuf_ = nullptr;  // scratch buffer for counting filtered rows
};

}  // namespace kvtest
