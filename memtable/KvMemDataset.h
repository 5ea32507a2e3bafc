#pragma once
// The memory table engine's dataset: a TDataSet over a TKvMemCursor.
//
// It implements the record-buffer protocol over the cursor's records, keeps
// its own visible list of record pointers (filtered, ranged and in index
// order), posts edits into the cursor, counts unsaved changes (NeedToSave)
// and offers blob streams, default values, record copying, emptying,
// refreshing, text export, cached updates and master-detail links.
//
// The class is abstract: a descendant (TKvMemTable) says where the records
// come from (InternalLoadData), how changes are saved (InternalPostChanges)
// and how the cursor is released (DestroyCursor).
//
// Sources. The members are split over several files:
//   KvMemDataset.cpp         buffers, navigation, editing, clones, export
//   KvMemDatasetCached.cpp   cached updates and the master link
//   KvMemDatasetImage.cpp    loading and saving the table image, the password
//   KvMemDatasetKeys.cpp     key buffers, the visible list, key searches,
//                            ranges, Locate/Lookup, filters, FindFirst/Next
//                            and the record-set helpers (section "keys" below)
//
// Record buffer: the cursor's slots (RecordSize bytes), the calculated-field
// area (CalcFieldsSize bytes), then a TKvMemRecInfo. The bookmark is the
// record pointer. Records never leave the cursor except when it is cleared,
// so a bookmark of a record that was deleted and committed still names a
// (now absent) record and is simply not found in the visible list.
//
// Clones share the cursor of their source. After anything that frees or
// reloads records every dataset on the cursor rebuilds its visible list
// before it reads again (CursorChanged), so no dataset reads freed data.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VarRec.h"
#include "memtable/KvMemCursor.h"
#include "memtable/KvMemLex.h"
#include "memtable/KvMemTbl.h"
#include "platform/db/DataLinks.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/Extended.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TKvMemDataset;
class TKvMemDatabase;  // the memory database a dataset may belong to

enum TKvMemSortOption { vsoCaseInsensitive, vsoDescendSort };
using TKvMemSortOptions = TSet<TKvMemSortOption>;

// The platform's update status of a record.
enum TUpdateStatus { usUnmodified, usModified, usInserted, usDeleted };

enum TKeyIndex { kiIndex, kiSearch, kiRangeStart, kiRangeEnd };
inline constexpr int KeyIndexCount = 4;

using TCallbackEvent = std::function<void(TKvMemDataset* Sender, int Percent)>;
using TDestroyRecDataEvent = std::function<void(TKvMemDataset* Sender, void*& RecordData)>;

// The filter conditions are created and freed by the filter unit; the
// deleter travels with the pointer, so this header needs no complete type.
using TKvMemFilterPtr = std::unique_ptr<TKvMemFilterList, void (*)(TKvMemFilterList*)>;

// One key of the dataset: the key values in their slots and the fields they
// are compared over.
struct TKvMemKeyBuffer {
  uint8_t* Buffer = nullptr;  // RecordSize bytes from the cursor (AllocBuf / ClearData)
  TKeyIndex Index = kiIndex;
  TKvMemFieldList Fields;           // the key's engine fields, in key order
  std::vector<TField*> DataFields;  // the same fields as the dataset's fields
  bool Exclusive = false;           // a range bound that excludes equal keys
  int32_t FieldCount = 0;           // leading key fields that take part in comparisons
  // The first key field whose value did not convert; the key then matches no
  // record while that field takes part in comparisons. -1 for none.
  int32_t NoMatchField = -1;
};

// The block at the end of every record buffer.
struct TKvMemRecInfo {
  PKvMemRecord Record = nullptr;  // also the bookmark
  uint8_t BookmarkFlag = 0;       // a TBookmarkFlag
  int32_t RecordNumber = 0;       // 1-based; -1 for a new record
};

// The detail side of a master-detail relationship. Like the platform's
// master link, except that a record change of the master is followed only
// when the master is a memory dataset.
class TKvMemMasterLink : public TMasterDataLink {
public:
  explicit TKvMemMasterLink(TKvMemDataset* DataSet);
  std::string ClassName() const override { return "TKvMemMasterLink"; }

protected:
  void RecordChanged(TField* Field) override;
};

// The stream of a blob field of the dataset's active record buffer. A
// modified stream stores its bytes into the buffer when it is destroyed.
class TKvMemBlobStream : public TMemoryStream {
public:
  TKvMemBlobStream(TField* Field, TBlobStreamMode Mode);
  ~TKvMemBlobStream() override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Writing in place and truncating are changes too (refused when reading).
  uint8_t* ReserveWrite(int64_t count) override;
  void SetSize(int64_t newSize) override;

  TField* Field() const { return field_; }
  TKvMemDataset* DataSet() const { return dataSet_; }
  int FieldNo() const { return fieldNo_; }
  bool Modified() const { return modified_; }

private:
  TField* field_;
  TKvMemDataset* dataSet_;
  int fieldNo_;
  bool modified_ = false;
  TBlobStreamMode mode_;
};

class TKvMemDataset : public TDataSet {
public:
  explicit TKvMemDataset(TComponent* AOwner);
  ~TKvMemDataset() override;
  std::string ClassName() const override { return "TKvMemDataset"; }

  // --- the store ------------------------------------------------------------
  TKvMemCursor* Cursor() const { return cursor_; }
  bool Opened() const { return opened_; }
  // Milliseconds the last open took; the size of the last loaded stream.
  uint32_t OpenTime() const { return openTime_; }
  int32_t StreamSize() const { return streamSize_; }

  // --- published settings ---------------------------------------------------
  const std::string& Origin() const { return origin_; }
  virtual void SetOrigin(const std::string& Value);
  // Every field's Origin := Origin.
  virtual void SetOriginToFields();
  const std::string& Notes() const { return notes_; }
  void SetNotes(const std::string& Value) { notes_ = Value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value);
  bool ReadOnlyAccess() const { return readOnlyAccess_; }
  void SetReadOnlyAccess(bool Value) { readOnlyAccess_ = Value; }
  bool IgnoreLoadErrors() const { return ignoreLoadErrors_; }
  void SetIgnoreLoadErrors(bool Value) { ignoreLoadErrors_ = Value; }
  bool UniqueCheck() const { return uniqueCheck_; }
  void SetUniqueCheck(bool Value) { uniqueCheck_ = Value; }
  const std::string& UniqueFieldNames() const { return uniqueFieldNames_; }
  void SetUniqueFieldNames(const std::string& Value) { uniqueFieldNames_ = Value; }
  // The open cursor's password (the one that opened its image, which the
  // engine session may have found), else the stored one.
  const std::string& GetPassword() const;
  const std::string& Password() const { return GetPassword(); }
  // A non-empty password is remembered by the engine session, an empty one
  // makes it forget the old one. On an open dataset the cursor takes it too
  // (the next save is protected or plain accordingly), and it counts as one
  // unsaved change (no event).
  void SetPassword(const std::string& Value);
  TKvMemSaveOptions SaveOptions() const { return saveOptions_; }
  void SetSaveOptions(TKvMemSaveOptions Value) { saveOptions_ = Value; }
  // False while a client table has its events switched off: fields are then
  // not validated on assignment.
  bool EventsEnabled() const { return eventsEnabled_; }
  void SetEventsEnabled(bool Value) { eventsEnabled_ = Value; }
  bool ShowDeleted() const { return showDeleted_; }
  void SetShowDeleted(bool Value);
  TKvMemDatabase* Database() const { return database_; }
  // A different database closes the dataset first.
  virtual void SetDatabase(TKvMemDatabase* Value);
  // A database being destroyed is forgotten, and an open dataset closed.
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // --- changes ----------------------------------------------------------------
  int32_t ChangeCount() const { return changeCount_; }
  bool GetNeedToSave() const { return changeCount_ > 0; }
  bool NeedToSave() const { return GetNeedToSave(); }

  // --- record operations --------------------------------------------------------
  // Frees every record (the layout stays); the change counter is untouched.
  void EmptyTable();
  // Appends a record holding the current record's values, except the fields
  // named in UniqueFieldNames; it stays in insert state for the caller to post.
  void CopyRecord();
  // True when another live record holds the active buffer's values in the fields.
  bool CheckDuplicate(std::string_view FieldNames);
  // Commits the active record alone; the change counter is untouched.
  void CommitRecord();
  // True unless the field exists, there are visible records and its value
  // equals its old value.
  bool IsChanged(std::string_view FieldName);
  // Whether the field's value in the active record differs from its old
  // value (Value() against OldValue()), compared as stored without making
  // either value; a calculated or lookup field is compared by its values.
  bool FieldChanged(TField* Field);
  bool ExistField(std::string_view FieldName) const;
  // The current record's user data; nullptr without a current record.
  void* GetRecordData() const;
  void SetRecordData(void* Data);
  static std::string GetVersion();
  // One line of labels, then one per visible record (blob fields skipped);
  // with a separator other than the tab every item is quoted.
  void ExportToTxt(const std::string& FileName, char Separator);
  // The exporters over this dataset (KvMemDatasetExport.cpp): an XML rowset
  // document naming Encoding, with Origin as its table; a dBASE file, its
  // text in the OEM code page when ToOEM; a spreadsheet workbook. Progress
  // goes to OnCallback; the current record stays where it was.
  void ExportToXML(const std::string& FileName, const std::string& Encoding);
  void ExportToDBF(const std::string& FileName, bool ToOEM);
  void ExportToExcel(const std::string& FileName);

  // --- the saved-table image (KvMemDatasetImage.cpp) ------------------------------
  // The cursor's image into the file, with SaveOptions (savSortOnIndex sorts the
  // records by IndexFieldNames first, savAutoBackup keeps the old file under
  // its ".~d" name) through a temporary file renamed into place; nothing
  // without a cursor.
  void SaveToFile(const std::string& FileName);
  // The cursor's image at the stream's position; its length, 0 without a cursor.
  int32_t SaveMemStream(TStream& Stream);
  // The cursor's image size estimate; the dataset must be active.
  int64_t GetStreamSize() const;
  // Runs between writing a saved file's temporary copy and renaming it over
  // the file (tests simulate a crash there); raising leaves the file as it was.
  std::function<void(const std::string& TempName)> OnBeforeRename;

  // --- clones -------------------------------------------------------------------
  // Registers a clone once and gives it this dataset's cursor.
  void AddClone(TKvMemDataset* Clone);
  // Unregisters a clone and takes the cursor from it.
  void RemoveClone(TKvMemDataset* Clone);
  int GetCloneCount() const { return static_cast<int>(clones_.size()); }
  TKvMemDataset* Clones(int Index) const { return clones_.at(static_cast<size_t>(Index)); }
  // The dataset whose cursor this one shares; nullptr for a source.
  TKvMemDataset* CloneSource() const { return cloneSource_; }

  // --- record-buffer protocol (public parts) --------------------------------------
  bool GetFieldData(TField* Field, void* Buffer) override;
  bool GetFieldData(int FieldNo, void* Buffer);
  void SetFieldData(TField* Field, const void* Buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  TRecordBuffer GetActiveRecordBuffer() const override;
  bool BookmarkValid(const TBookmark& Bookmark) const override;
  int CompareBookmarks(const TBookmark& A, const TBookmark& B) const override;
  TUpdateStatus UpdateStatus() const;
  // The record an active buffer (or any record buffer of this dataset) shows.
  PKvMemRecord BufferRecord(TRecordBuffer Buffer) const;

  // For bulk loaders that put new records (with their status and stored
  // size) straight into the cursor: they count as one posted change, and this
  // dataset and its clones show them.
  void RecordsAdded();

  // For a dataset whose open brings its rows, from its InternalOpen once this
  // class's has made the cursor and the fields, before the open completes:
  // AddRecords puts the rows into the cursor (in bulk, or each through
  // AppendOpeningRecord); they count as unchanged and the view is built once
  // they are all in, so the open shows them from its first event on.
  void LoadWhileOpening(const std::function<void()>& AddRecords);
  // One record of such a load: Fill writes its values through the fields,
  // then it is saved as a posted insert is (default and master values,
  // required fields, unique check), with no dataset or field event.
  void AppendOpeningRecord(const std::function<void()>& Fill);

  // --- cached updates and master-detail -------------------------------------------
  // Posts an open edit, then saves the changes (InternalPostChanges).
  virtual void ApplyLocalUpdates();
  virtual void CancelUpdates();
  virtual void CommitUpdates();
  // Puts the active record back to its values at the last commit.
  void RevertRecord();
  virtual void MasterChanged(TObject* Sender);
  void MasterDisabled(TObject* Sender);
  // Sets the detail range from the master's current values. Runs on open and
  // refresh too, while Opened is false: the range must then only be stored
  // and the visible list filled, without moving or notifying.
  void CheckMasterRange();
  TKvMemMasterLink* MasterLink() const { return masterLink_.get(); }
  const std::string& GetMasterFields() const;
  void SetMasterFields(const std::string& Value);
  const std::string& MasterFields() const { return GetMasterFields(); }
  TDataSource* GetDataSource() const;
  // Refuses a circular link and a master that is not a memory dataset.
  void SetDataSource(TDataSource* Value);
  TDataSource* MasterSource() const { return GetDataSource(); }
  void SetMasterSource(TDataSource* Value) { SetDataSource(Value); }

  // --- keys, ranges, searches and filters (KvMemDatasetKeys.cpp) -------------------
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& Value);
  const std::string& RangeFieldNames() const { return rangeFieldNames_; }
  void SetRangeFieldNames(const std::string& Value);
  TKvMemSortOptions SortOptions() const { return sortOptions_; }
  void SetSortOptions(TKvMemSortOptions Value);
  bool Sorted() const { return sorted_; }
  bool RangeActive() const { return rangeActive_; }

  void SetKey();
  void EditKey();
  void SetRangeStart();
  void EditRangeStart();
  void SetRangeEnd();
  void EditRangeEnd();
  bool GetKeyExclusive() const;
  void SetKeyExclusive(bool Value);
  bool KeyExclusive() const { return GetKeyExclusive(); }
  int GetKeyFieldCount() const;
  void SetKeyFieldCount(int Value);
  int KeyFieldCount() const { return GetKeyFieldCount(); }
  bool GotoKey();
  void GotoNearest();
  bool FindKey(std::span<const TVarRec> KeyValues);
  void FindNearest(std::span<const TVarRec> KeyValues);
  bool Find(std::string_view FieldNames, std::span<const TVarRec> Values, bool FromStart);
  bool FindTab(std::string_view FieldNames, std::string_view TabText, bool FromStart);
  // True when a binary search over the visible list is allowed for the names.
  bool FastSeek(std::string_view FieldNames) const;
  void SetRange(std::span<const TVarRec> StartValues, std::span<const TVarRec> EndValues);
  void SetRange(std::string_view StartText, std::string_view EndText);
  void ApplyRange();
  void CancelRange();
  TField* GetIndexField(int Index) const;
  void SetIndexField(int Index, TField* Value);
  int GetIndexFieldCount() const;
  int GetRangeFieldCount() const;
  bool Locate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options) override;
  Variant Lookup(std::string_view KeyFields, const Variant& KeyValues, std::string_view ResultFields) override;
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }
  virtual bool FindRecord(bool Restart, bool GoForward);
  // A changed filter option or OnFilterRecord rebuilds a filtered view.
  void SetFilterOptions(TFilterOptions Value) override;
  void SetOnFilterRecord(const TFilterRecordEvent& Value) override;
  bool Like(std::string_view FieldName, std::string_view Text, bool FromStart, bool PrefixOnly);
  Extended GetSum(std::string_view FieldName);
  // The current record's values of the fields, each followed by a tab.
  std::string GetTabValues(std::string_view FieldNames);
  std::string GetListRecValues(std::string_view FieldName, std::string_view Separator);
  void GotoCurrent(TKvMemDataset* Other);
  void SetListOfFields(std::string_view FieldNames, std::span<const TVarRec> Values);
  // The record under test while OnFilterRecord or OnFindRecord runs.
  PKvMemRecord FilterRecordPtr() const { return filterRecord_; }
  // Whether the last FindFirst/FindNext/FindPrior/FindLast found a record.
  bool Found() const { return found_; }

  // --- events -------------------------------------------------------------------
  TDestroyRecDataEvent OnDestroyRecordData;
  TFilterRecordEvent OnFindRecord;
  // Fires when the change counter leaves or reaches 0.
  TNotifyEvent OnNeedToSaveChange;
  TCallbackEvent OnCallback;
  void DoCallback(int Percent);
  void DoDestroyRec(void*& RecordData);

protected:
  // --- what a descendant supplies -------------------------------------------------
  // Fills or creates the cursor (SetOwnedCursor, or AddClone on a source).
  virtual void InternalLoadData() = 0;
  virtual void InternalPostChanges() = 0;
  // Releases the cursor (ReleaseCursor); a clone never frees a shared cursor.
  virtual void DestroyCursor() = 0;
  // Whether a refresh reloads the records through InternalLoadData. A table
  // whose records exist only in its cursor answers false: its refresh keeps
  // them and only rebuilds the view.
  virtual bool RefreshReloads() const { return true; }

  // Loads the cursor from an image: from the stream's start, or from its
  // position when KeepPosition is set; the stream stays the caller's. Without
  // a cursor a new one is made (and freed again when the load fails); a
  // reload keeps the cursor object, which clones may share, and keeps its
  // fields when the load fails or the image has other fields. A failure
  // raises "Error opening table: " + the reason.
  void InternalLoad(TStream& Stream, bool KeepPosition);
  // The image of a cursor into a file as SaveToFile writes it.
  void SaveCursorToFile(TKvMemCursor& Cursor, const std::string& FileName);

  // Cursor ownership for descendants.
  void SetOwnedCursor(std::unique_ptr<TKvMemCursor> Cursor);
  // Forgets the cursor; frees it when this dataset owns it.
  void ReleaseCursor();
  bool OwnsCursor() const { return ownedCursor_ != nullptr; }
  void SetStreamSize(int32_t Value) { streamSize_ = Value; }
  // Lets every other dataset on this dataset's cursor (source and clones)
  // drop records that were freed or reloaded and show changed values.
  void CursorChanged();
  // Cancels the open edits and inserts of the other datasets on the cursor;
  // runs before the cursor is cleared or reloaded.
  void CancelOtherEdits();
  // Closes and unregisters every clone without raising (destruction).
  void DetachClones() noexcept;
  // Rebuilds the visible list without events, keeping the current record
  // when it is still visible, and resyncs when browsing.
  void ReloadVisible();
  // The view after a refresh: the master's range, the index key and the
  // visible list (empty without records). Runs while Opened is false.
  void FillRefreshedView();

  // --- change counter -------------------------------------------------------------
  void IncChangeCount();
  // Never below 0; OnNeedToSaveChange when it reaches 0.
  void DecChangeCount();
  // := 0 with OnNeedToSaveChange when it was above 0.
  void ResetChangeCount();

  // --- TDataSet protocol ------------------------------------------------------------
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
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalPost() override;
  void InternalDelete() override;
  void InternalHandleException() override;
  void InternalInitFieldDefs() override;
  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void ClearCalcFields(TRecordBuffer Buffer) override;
  int GetRecordCount() const override;
  int GetRecNo() const override;
  void DoSetRecNo(int Value) override;
  bool GetCanModify() const override;
  void SetFiltered(bool Value) override;
  void SetFilterText(const std::string& Value) override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoOnNewRecord() override;

  // Default values, the master's key values, then the OnNewRecord handler.
  void NewRecordValues();
  // Posting: a new record from the buffer / the buffer into its record.
  void InsertRec(TRecordBuffer Buffer);
  // The unique check and the save of a new record; the saved record.
  PKvMemRecord SaveNewRecord(TRecordBuffer Buffer);
  void ModifyRec(TRecordBuffer Buffer);
  TKvMemRecInfo& RecInfo(TRecordBuffer Buffer) const;
  // The engine field of a platform data field; nullptr when none.
  TKvMemField* MemField(const TField* Field) const;
  // Position of a record in VisibleRecords (Hint: a likely position); -1 when absent.
  int IndexOfVisible(const TKvMemRecord* Record, int Hint = -1) const;

  // --- the visible list (KvMemDatasetKeys.cpp) ---------------------------------------
  // Fills VisibleRecords from the cursor without events: binds the filter
  // conditions when filtered, takes every record that is neither absent nor
  // hidden (deleted without ShowDeleted, outside an active range, rejected
  // by the filter conditions or OnFilterRecord), sorts by the kiIndex key
  // and sets Sorted. Leaves CurrentIndex alone.
  void FillVisibleList();
  // The same with the filter switched as given instead of by Filtered (for
  // switching the filter, whose list is built before the property changes).
  void FillVisibleList(bool UseFilter);
  // FillVisibleList with the notifications of a rebuild (browse check,
  // scroll events, controls disabled), then the current record kept or the
  // first one taken (GoFirst).
  void SortRecords(bool GoFirst);
  // Key buffers: allocated on open, freed on close (and re-initialised).
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void InitKeyBuffer(TKeyIndex Index, std::string_view FieldNames = {});
  // Find and FindTab: the search key filled by SetValues, looked up from the
  // start or after the active record.
  bool FindBy(std::string_view FieldNames, bool FromStart, const std::function<void()>& SetValues);
  // The set-key state on key buffer Index, emptied first when Clear is set.
  void EnterKeyState(TKeyIndex Index, bool Clear);
  void SetKeyFields(TKeyIndex Index, std::span<const TVarRec> Values);
  void SetKeyFields(TKeyIndex Index, std::string_view TabText);
  // Positions in VisibleRecords; -1 when nothing is found.
  int InternalFind(int From, bool Fast);
  int InternalFindNearest(int From);
  bool InternalLocate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options, bool FromStart);
  // A record is inside the active range.
  bool RecordInRange(const TKvMemRecord& Record) const;
  // A record passes the filter conditions and OnFilterRecord.
  bool AcceptRecord(PKvMemRecord Record);

  // --- state shared with the "keys" members ---------------------------------------------
  TKvMemCursor* cursor_ = nullptr;
  int32_t currentIndex_ = -1;
  std::vector<PKvMemRecord> visibleRecords_;
  std::array<TKvMemKeyBuffer, KeyIndexCount> keyBuffers_;
  TKvMemKeyBuffer* currentKey_ = nullptr;
  TKvMemFilterPtr filter_{nullptr, nullptr};
  PKvMemRecord filterRecord_ = nullptr;
  // The record buffer of AppendOpeningRecord while its values are written.
  TRecordBuffer openingRecord_ = nullptr;
  std::string indexFieldNames_, rangeFieldNames_;
  TKvMemSortOptions sortOptions_;
  bool sorted_ = false;
  bool rangeActive_ = false;
  bool showDeleted_ = false;
  bool opened_ = false;
  bool found_ = false;

private:
  friend class TKvMemBlobStream;
  int CalcAreaOffset() const { return recordSize_; }
  // The record-info block holds a pointer: it starts on the pointer's alignment.
  int RecInfoOffset() const {
    constexpr int align = static_cast<int>(alignof(TKvMemRecInfo));
    return (recordSize_ + CalcFieldsSize() + align - 1) / align * align;
  }
  int BufferSize() const { return RecInfoOffset() + static_cast<int>(sizeof(TKvMemRecInfo)); }
  // The group of datasets sharing this dataset's cursor.
  TKvMemDataset* CloneRoot();
  void CollectGroup(std::vector<TKvMemDataset*>& Group);
  // Out of the database's open and updated lists (close, destruction).
  void LeaveDatabaseLists();
  void StoreBlob(TField* Field, std::string_view Bytes);

  std::unique_ptr<TKvMemCursor> ownedCursor_;
  std::vector<TKvMemDataset*> clones_;
  TKvMemDataset* cloneSource_ = nullptr;
  std::unique_ptr<TKvMemMasterLink> masterLink_;
  TKvMemDatabase* database_ = nullptr;
  int32_t recordSize_ = 0;
  int32_t changeCount_ = 0;
  uint32_t openTime_ = 0;
  int32_t streamSize_ = 0;
  std::string origin_, notes_, uniqueFieldNames_, password_;
  TKvMemSaveOptions saveOptions_;
  bool readOnly_ = false;
  bool readOnlyAccess_ = false;
  bool ignoreLoadErrors_ = false;
  bool uniqueCheck_ = false;
  bool eventsEnabled_ = true;
  // The open edit made the record's undo copy (so cancel drops it again).
  bool editMadeUndo_ = false;
  // Set while ~TKvMemDataset closes: the descendant's overrides are gone.
  bool inBaseDestructor_ = false;
  // Set while a dying source closes this clone: its BeforeClose handler may
  // not keep it open on a cursor that is about to be freed.
  bool forcedClose_ = false;
};

}  // namespace kv
