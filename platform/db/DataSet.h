#pragma once
// The dataset base of the data-access layer. A descendant supplies a cursor
// through the record-buffer protocol (the protected virtuals below); the base
// keeps a window of record buffers over it and gives navigation, editing,
// the dataset events, fields, calculated and lookup fields, bookmarks,
// Locate/Lookup and filtering on top.
//
// Record buffers are blocks the descendant allocates (AllocRecordBuffer) and
// lays out as it likes; calculated and lookup fields live in a calculated-field
// area of CalcFieldsSize() bytes that the descendant places in its buffer and
// reaches through GetCalcFieldData/SetCalcFieldData (per field a flag byte at
// Field->Offset(), then DataSize bytes of value).
//
// Data links: every event goes through DataEvent to the registered
// TDataEventListener objects (data sources); while controls are disabled only
// their DataEventWhileDisabled hook hears it (detail links must still follow).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Component.h"
#include "platform/db/DBConsts.h"
#include "platform/db/FieldDefs.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/Variant.h"

namespace kv {

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};
KV_DECLARE_ENUM_INFO(TDataSetState);

enum TDataEvent {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange
};
KV_DECLARE_ENUM_INFO(TDataEvent);

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction { daFail, daAbort, daRetry };
enum TResyncMode { rmExact, rmCenter };
using TResyncModes = TSet<TResyncMode>;
enum TLocateOption { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption>;
enum TFilterOption { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TSet<TFilterOption>;

using TRecordBuffer = uint8_t*;
// A bookmark's bytes (BookmarkSize of them); empty for none.
using TBookmark = std::vector<uint8_t>;

class TDataSet;

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* DataSet, EDatabaseError& E, TDataAction& Action)>;
using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;

// The hook that data sources implement to hear a dataset's events.
class TDataEventListener {
public:
  virtual ~TDataEventListener() = default;
  virtual void DataEvent(TDataEvent Event, intptr_t Info) = 0;
  // Heard while the dataset's controls are disabled (detail links follow there).
  virtual void DataEventWhileDisabled(TDataEvent /*Event*/, intptr_t /*Info*/) {}
  // Record buffers the listener's controls need at once (the window size).
  virtual int BufferCount() const { return 0; }
};

class TDataSet : public TComponent {
public:
  explicit TDataSet(TComponent* AOwner);
  ~TDataSet() override;
  std::string ClassName() const override { return "TDataSet"; }

  // --- Opening and closing ---
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // --- Fields ---
  TFieldDefs* FieldDefs() const { return fieldDefs_.get(); }
  // Fills the definitions from the cursor (InternalInitFieldDefs).
  void InitFieldDefs();
  TFields* Fields() const { return fields_.get(); }
  int FieldCount() const { return fields_->Count(); }
  TField* FindField(std::string_view FieldName) const { return fields_->FindField(FieldName); }
  TField* FieldByName(std::string_view FieldName) const { return fields_->FieldByName(FieldName); }
  TField* FieldByNumber(int FieldNo) const { return fields_->FieldByNumber(FieldNo); }
  // The fields named in a ";"-separated list, in the list's order; an unknown
  // (or empty) name raises "Field '%s' not found".
  void GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const;
  std::vector<TField*> GetFieldList(std::string_view FieldNames) const;
  void GetFieldNames(std::vector<std::string>& List) const;
  // One field's value, or a Variant array of the values of a ";"-list.
  Variant FieldValues(std::string_view FieldNames) const;
  void SetFieldValues(std::string_view FieldNames, const Variant& Value);
  // True when the fields were created from the definitions at open.
  bool DefaultFields() const { return defaultFields_; }
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool Value) { autoCalcFields_ = Value; }
  int CalcFieldsSize() const { return calcFieldsSize_; }

  // --- Navigation ---
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves Distance records; returns the distance actually moved.
  int MoveBy(int Distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && bof_ && eof_; }
  int RecNo() const { return GetRecNo(); }
  void SetRecNo(int Value) { DoSetRecNo(Value); }
  int RecordCount() const { return GetRecordCount(); }
  int RecordSize() const { return GetRecordSize(); }

  // --- Editing ---
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  void Refresh();
  // Appends (Append true) or inserts a whole record from a Variant per field.
  void InsertRecord(const std::vector<Variant>& Values);
  void AppendRecord(const std::vector<Variant>& Values);
  void SetFields(const std::vector<Variant>& Values);
  // Writes pending control edits (deUpdateRecord).
  void UpdateRecord();
  // Posts a modified edit, cancels an unmodified one.
  void CheckBrowseMode();
  void CheckActive() const;
  void CheckInactive() const;
  bool Modified() const { return modified_; }
  void SetModified(bool Value) { modified_ = Value; }
  bool CanModify() const { return GetCanModify(); }

  // --- Positions ---
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& Bookmark);
  TBookmark Bookmark() const { return GetBookmark(); }
  void SetBookmark(const TBookmark& Value) { GotoBookmark(Value); }
  void FreeBookmark(TBookmark& Bookmark) { Bookmark.clear(); }
  virtual bool BookmarkValid(const TBookmark& /*Bookmark*/) const { return false; }
  // Negative, 0 or positive; the base treats two empty bookmarks as equal,
  // an empty one as the smaller and otherwise compares the bytes.
  virtual int CompareBookmarks(const TBookmark& A, const TBookmark& B) const;
  bool BookmarkAvailable() const;
  // Rebuilds the window around the cursor's current record.
  virtual void Resync(TResyncModes Mode);
  // Puts the cursor on the active record / forgets where it is.
  void UpdateCursorPos();
  void CursorPosChanged() { currentRecord_ = -1; }

  // --- Searching and filtering ---
  virtual bool Locate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options);
  virtual Variant Lookup(std::string_view KeyFields, const Variant& KeyValues, std::string_view ResultFields);
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& Value) { SetFilterText(Value); }
  bool Filtered() const { return filtered_; }
  void SetFilteredProp(bool Value) { SetFiltered(Value); }
  TFilterOptions FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(TFilterOptions Value);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(const TFilterRecordEvent& Value);

  // --- Controls and data links ---
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ != 0; }
  void AddDataEventListener(TDataEventListener* Listener);
  void RemoveDataEventListener(TDataEventListener* Listener);
  // Sends an event to the fields' side (modified flag, calculated fields) and
  // to the listeners.
  virtual void DataEvent(TDataEvent Event, intptr_t Info);
  // Re-reads how many buffers the listeners need.
  void UpdateBufferCount();
  int BufferCount() const { return bufferCount_; }
  int ActiveRecord() const { return activeRecord_; }
  int BufferedRecordCount() const { return recordCount_; }

  // --- Field data (the descendant implements these two) ---
  // Copies the field's value from the state's record buffer into Buffer
  // (DataSize bytes; may be null); false when the value is null.
  virtual bool GetFieldData(TField* Field, void* Buffer) = 0;
  // Stores Buffer (DataSize bytes; null clears) into the state's record buffer.
  virtual void SetFieldData(TField* Field, const void* Buffer) = 0;
  // The stream of a blob field's bytes in the state's record buffer; bmWrite
  // starts empty; a writing stream stores its bytes when destroyed. The base
  // raises "Field '%s' cannot be read or written as a blob".
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
  // The buffer whose values the fields show in the present state; null when none.
  virtual TRecordBuffer GetActiveRecordBuffer() const;
  TRecordBuffer ActiveBuffer() const;
  TRecordBuffer CalcBuffer() const { return calcBuffer_; }

  // --- Events, in the platform's order ---
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit, AfterEdit,
      BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeRefresh, AfterRefresh,
      BeforeScroll, AfterScroll, OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;
  // OnFilterRecord is the 24th; it is read and set through its property above.

  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  // --- The record-buffer protocol ---
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
  virtual int GetRecordSize() const = 0;
  virtual void GetBookmarkData(TRecordBuffer Buffer, void* Data) const = 0;
  virtual void SetBookmarkData(TRecordBuffer Buffer, const void* Data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  virtual void InternalGotoBookmark(const void* Bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalPost();  // checks the required fields
  virtual void InternalDelete() = 0;
  // Called inside a catch block by descendants; the base does nothing.
  virtual void InternalHandleException() {}
  // Post (Commit) or Cancel in the set-key state; the base returns to browse.
  virtual void PostKeyBuffer(bool Commit);
  virtual void InternalInitFieldDefs() {}
  virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append);
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  virtual void ClearCalcFields(TRecordBuffer /*Buffer*/) {}
  virtual void InitRecord(TRecordBuffer Buffer);
  virtual int GetRecordCount() const { return -1; }
  virtual int GetRecNo() const { return -1; }
  virtual void DoSetRecNo(int /*Value*/) {}
  virtual bool GetCanModify() const { return true; }
  virtual void SetFiltered(bool Value);
  virtual void SetFilterText(const std::string& Value);
  virtual void CheckFieldCompatibility(TField* Field, TFieldDef* FieldDef);

  // --- Event hooks (fire the events; descendants add checks) ---
  // The field definitions changed (added, removed, edited or cleared).
  virtual void DefChanged(TObject* /*Sender*/) {}
  virtual void DoBeforeOpen() {
    if (BeforeOpen) BeforeOpen(this);
  }
  virtual void DoAfterOpen();
  virtual void DoBeforeClose() {
    if (BeforeClose) BeforeClose(this);
  }
  virtual void DoAfterClose() {
    if (AfterClose) AfterClose(this);
  }
  virtual void DoBeforeInsert() {
    if (BeforeInsert) BeforeInsert(this);
  }
  virtual void DoAfterInsert() {
    if (AfterInsert) AfterInsert(this);
  }
  virtual void DoBeforeEdit() {
    if (BeforeEdit) BeforeEdit(this);
  }
  virtual void DoAfterEdit() {
    if (AfterEdit) AfterEdit(this);
  }
  virtual void DoBeforePost() {
    if (BeforePost) BeforePost(this);
  }
  virtual void DoAfterPost() {
    if (AfterPost) AfterPost(this);
  }
  virtual void DoBeforeCancel() {
    if (BeforeCancel) BeforeCancel(this);
  }
  virtual void DoAfterCancel() {
    if (AfterCancel) AfterCancel(this);
  }
  virtual void DoBeforeDelete() {
    if (BeforeDelete) BeforeDelete(this);
  }
  virtual void DoAfterDelete() {
    if (AfterDelete) AfterDelete(this);
  }
  virtual void DoBeforeRefresh() {
    if (BeforeRefresh) BeforeRefresh(this);
  }
  virtual void DoAfterRefresh() {
    if (AfterRefresh) AfterRefresh(this);
  }
  virtual void DoBeforeScroll() {
    if (BeforeScroll) BeforeScroll(this);
  }
  virtual void DoAfterScroll() {
    if (AfterScroll) AfterScroll(this);
  }
  virtual void DoOnNewRecord() {
    if (OnNewRecord) OnNewRecord(this);
  }
  virtual void DoOnCalcFields() {
    if (OnCalcFields) OnCalcFields(this);
  }

  // --- Helpers for descendants ---
  void SetState(TDataSetState Value);
  // Temporary states (calculating, filtering, old value ...) send no events.
  TDataSetState SetTempState(TDataSetState Value);
  void RestoreState(TDataSetState Value);
  // Creates a field per definition (owner: this dataset).
  void CreateFields();
  void DestroyFields();  // frees the fields this dataset owns
  // Binds the fields to the definitions (field numbers, calculated-field
  // offsets); an unknown persistent data field raises "Field '%s' not found".
  void BindFields(bool Binding);
  void InitFieldDefsFromFields();
  // Computes calculated and lookup fields of Buffer (state dsCalcFields).
  void GetCalcFields(TRecordBuffer Buffer);
  virtual void CalculateFields(TRecordBuffer Buffer);
  // Runs OnFilterRecord with Buffer as the state's buffer; true when accepted.
  bool FilterRecord(TRecordBuffer Buffer);
  // The calculated-field area helpers (see the top of this file).
  static bool GetCalcFieldData(const uint8_t* CalcArea, const TField* Field, void* Buffer);
  static void SetCalcFieldData(uint8_t* CalcArea, const TField* Field, const void* Buffer);
  int BookmarkSize() const { return bookmarkSize_; }
  void SetBookmarkSize(int Value) { bookmarkSize_ = Value; }
  TRecordBuffer TempBuffer() const { return tempBuffer_; }
  TRecordBuffer FilterBuffer() const { return filterBuffer_; }
  // Window internals for descendants that re-position (SetRecNo, key searches).
  void ClearBuffers();
  int GetNextRecords();
  int GetPriorRecords();
  bool GetNextRecord();
  bool GetPriorRecord();
  void SetCurrentRecord(int Index);
  TRecordBuffer Buffers(int Index) const { return buffers_[static_cast<size_t>(Index)]; }
  // Runs an operation, asking the error event what to do when it raises EDatabaseError.
  void CheckOperation(const std::function<void()>& Operation, const TDataSetErrorEvent& ErrorEvent);
  void CheckCanModifyDataSet() const;
  void CheckRequiredFields();
  void SetBufferCount(int Value);
  // Every descendant's destructor calls this first: it closes the dataset
  // (without events) while the protocol overrides still exist.
  void CloseForDestroy();

private:
  friend class TField;
  friend class TFieldDefs;
  void ActivateBuffers();
  void MoveBuffer(int CurIndex, int NewIndex);
  void AllocBuffers(int Count);
  void FreeBuffers();
  void BeginInsertAppend();
  void EndInsertAppend();
  void OpenCursor();
  void CloseCursor();
  void NotifyListeners(TDataEvent Event, intptr_t Info);
  void UpdateCalcFields(TField* Field);
  // Scans the cursor's records from the first for the key values; the found
  // record is left in the temporary buffer and under the cursor.
  bool ScanFor(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options);

  std::unique_ptr<TFieldDefs> fieldDefs_;
  std::unique_ptr<TFields> fields_;
  std::vector<TRecordBuffer> buffers_;  // bufferCount_ + 1; the last is the spare
  TRecordBuffer calcBuffer_ = nullptr;
  TRecordBuffer tempBuffer_ = nullptr;
  TRecordBuffer filterBuffer_ = nullptr;
  std::vector<TDataEventListener*> listeners_;
  TDataSetState state_ = dsInactive;
  TDataSetState disableState_ = dsInactive;
  TDataEvent enableEvent_ = deDataSetChange;
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  int disableCount_ = 0;
  int tempDepth_ = 0;
  int calcFieldsSize_ = 0;
  int bookmarkSize_ = 0;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  bool defaultFields_ = false;
  bool autoCalcFields_ = true;
  bool filtered_ = false;
  std::string filterText_;
  TFilterOptions filterOptions_;
  TFilterRecordEvent onFilterRecord_;
};

}  // namespace kv
