#pragma once
// The record store of one memory table: its field layout, its stored records
// with their change status and undo copies, the auto-increment counter, and
// the operations that post, delete, undo, commit, compare and sort records.
// It knows nothing of datasets: a memory dataset keeps its own visible list
// of record pointers over Records and calls the cursor for every change.
//
// Records never leave Records except through Clear: deleted records wait for
// a commit, and absent ones (an inserted record deleted or cancelled, a
// deleted one after commit) stay as empty tombstones, so record pointers held
// as bookmarks stay valid until Clear. Operations report failures through a
// Boolean and an error text from the message table, never by raising.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "memtable/KvMemImage.h"  // saved-table image types
#include "memtable/KvMemPages.h"
#include "memtable/KvMemSlots.h"
#include "memtable/KvMemTbl.h"

namespace kv {

class TFieldDefs;

using TDestroyCursorRecEvent = std::function<void(void*& RecordData)>;
using TCursorCallbackEvent = std::function<void(int Percent)>;
using TCursorFilterEvent = std::function<void(TKvMemCursor* Sender, PKvMemRecord pRec, bool& Accept)>;

class TKvMemCursor {
public:
  TKvMemCursor() = default;
  ~TKvMemCursor();
  TKvMemCursor(const TKvMemCursor&) = delete;
  TKvMemCursor& operator=(const TKvMemCursor&) = delete;

  // --- layout -------------------------------------------------------------
  const std::string& Layout() const { return layout_; }
  void SetLayout(std::string Value) { layout_ = std::move(Value); }
  int32_t LayoutLength() const { return static_cast<int32_t>(layout_.size()); }
  int32_t FieldCount() const { return fieldCount_; }
  void SetFieldCount(int32_t Value) { fieldCount_ = Value; }
  int32_t RecordSize() const { return recordSize_; }

  // Builds FieldInfos and RecordSize from Layout and FieldCount. Records of
  // the previous layout are freed first (they cannot outlive their fields).
  // The first auto-increment field's name becomes AutoIncFieldName when that
  // is still empty. False with "Error in buffer structure (field description
  // section)" for a malformed layout; the cursor then has no fields.
  bool InitFieldDefs(std::string& Error);
  // Fills platform field definitions from the layout: cleared, then one per
  // field in layout order with its name, platform type and Length as size.
  void FillFieldDefs(TFieldDefs& Defs) const;

  const TKvMemFieldInfos& FieldInfos() const { return fieldInfos_; }
  // Where the null-flag words start in a record (see NullFlagsMark); -1 for
  // a layout without them. Bit i (of byte i / 8) is set while field i is NULL.
  int32_t NullFlagsOffset() const { return nullFlagsOffset_; }
  // The first field of the name, ASCII case ignored; nullptr when none.
  TKvMemField* FindFieldInfo(std::string_view Name) const { return FindMemField(fieldInfos_, Name); }
  // nullptr for an index outside 0 .. GetFieldCount() - 1.
  TKvMemField* GetFieldInfo(int Index) const;
  // The position of a field of this layout (its null-flag bit); -1 when none.
  int FieldIndex(const TKvMemField* Field) const;
  // Whether a field of this layout is NULL in a buffer: only a layout with
  // null flags tells; without them every slot is a value here.
  bool IsNullIn(const uint8_t* Buffer, const TKvMemField* Field) const;
  // CompareRec over two buffers of this layout (case as given); with null
  // flags a NULL comes before every value and equals NULL, as SQL orders and
  // matches keys, instead of comparing its zero bytes.
  int CompareKeys(const uint8_t* A, const uint8_t* B, const TKvMemFieldList& Fields, int Count,
                  bool CaseInsensitive = false) const;
  int GetFieldCount() const { return static_cast<int>(fieldInfos_.size()); }

  // --- record buffers of this layout --------------------------------------
  // A zero-filled buffer of RecordSize bytes; give it back with ClearData.
  uint8_t* AllocBuf() const { return AllocRecBuf(recordSize_); }
  void ClearBuf(uint8_t* Buffer) const { ClearRecBuf(Buffer, fieldInfos_); }
  void ClearData(uint8_t*& Buffer) const { FreeRecBuf(Buffer, fieldInfos_); }
  void CopyRecordBuf(const uint8_t* Source, uint8_t* Target) const { CopyRecBuf(Source, Target, fieldInfos_); }

  // --- records ------------------------------------------------------------
  // Every stored record in store order, tombstones included.
  PKvMemRecord GetData(int Index) const { return records_.at(static_cast<size_t>(Index)).get(); }
  int GetRecordCount() const { return static_cast<int>(records_.size()); }
  // Appends a record of the given status with a zero-filled Data and no undo
  // copy, for loaders (which post unmodified records); no auto-increment.
  PKvMemRecord NewRecord(TKvMemUpdStatus Status = vusUnmodified);
  // NewRecord for bulk loaders: the record and its Data come from the load
  // pages, as do the blocks of LoadBlock; all go back together with Clear.
  PKvMemRecord NewPagedRecord(TKvMemUpdStatus Status);
  // A zero-filled block for a paged record's pointer slot (see KvMemPages.h).
  char* LoadBlock(size_t Size) { return pages_.Alloc(Size); }
  // Room for Count more records, ahead of a load that knows its count.
  void ReserveRecords(size_t Count) { records_.reserve(records_.size() + Count); }

  // Frees every record from the last to the first (OnDestroyRecord releases
  // each non-null UserData) and resets LastAutoInc; WithFields also drops the
  // layout, the fields, AutoIncFieldName and the protection block.
  void Clear(bool WithFields);

  // Makes the undo copy before a record's first change since the last
  // commit; true when it exists afterwards. False for none, deleted or absent.
  bool CreateUndoCopy(PKvMemRecord Record);
  // Posts a buffer (deep copy) into Record, or into a new inserted record
  // when Record is null; a new record of a table with an auto-increment
  // field gets LastAutoInc + 1 there, whatever the buffer held.
  bool SaveRecord(const uint8_t* Buffer, PKvMemRecord Record, std::string& Error);
  // An inserted record becomes absent at once; an unmodified or modified
  // one becomes deleted and keeps its data and undo copy.
  bool DeleteRecord(PKvMemRecord Record, std::string& Error);
  // Puts the undo copy back, if any; the record becomes unmodified.
  void UndoRecord(PKvMemRecord Record);
  // True when a record changed (its status, its undo copy or its presence).
  bool CommitUpdates();
  void CancelUpdates();
  // CommitUpdates for one record: deleted becomes absent, any other status
  // unmodified without an undo copy.
  void CommitRecord(PKvMemRecord Record);

  // True when a live record other than Record holds the buffer's values in
  // the named fields (";"-separated; unknown names and blob kinds skipped),
  // compared case-sensitively; an empty list compares every field.
  bool CheckDuplicate(const uint8_t* Buffer, const TKvMemRecord* Record, std::string_view FieldNames) const;

  // The text of a field of a record, from Data or, when OldValue is asked
  // and one exists, from Undo; empty for an absent record.
  void GetFieldText(const TKvMemField& Field, const TKvMemRecord& Record, std::string& Text, bool FixedFormat,
                    bool OldValue) const;

  // --- auto-increment -----------------------------------------------------
  int32_t LastAutoInc() const { return lastAutoInc_; }
  const std::string& AutoIncFieldName() const { return autoIncFieldName_; }
  void SetAutoIncFieldName(std::string Value) { autoIncFieldName_ = std::move(Value); }
  TKvMemField* AutoIncField() const { return autoIncField_; }
  // With an auto-increment field: Records is sorted ascending by it and
  // LastAutoInc becomes the larger of the last record's value and Minimum.
  void SetLastAutoInc(int32_t Minimum);

  // --- sorting --------------------------------------------------------------
  // Sorts Records by the named fields (";"-separated; unknown names and blob
  // kinds skipped; no usable name leaves the order). The order is stable,
  // absent records come first, and SortDescending reverses every key.
  void Sort(std::string_view FieldNames, bool CaseInsensitive);
  // Sorts a list of this cursor's records with the current SortFields and
  // flags, as Sort does; a dataset uses it for its visible list.
  void SortRecordList(std::vector<PKvMemRecord>& List) const;
  // The record comparator under the current SortFields and flags: absent
  // records first, then field by field with CompareBuf (a NULL first where
  // the layout has null flags), each result negated when SortDescending is set.
  int CompareRecords(const TKvMemRecord* A, const TKvMemRecord* B) const;

  TKvMemFieldList& SortFields() { return sortFields_; }
  const TKvMemFieldList& SortFields() const { return sortFields_; }
  bool SortCaseInsensitive() const { return sortCaseInsensitive_; }
  void SetSortCaseInsensitive(bool Value) { sortCaseInsensitive_ = Value; }
  bool SortDescending() const { return sortDescending_; }
  void SetSortDescending(bool Value) { sortDescending_ = Value; }

  // --- table image settings and notes (the image itself is elsewhere) ------
  bool IgnoreLoadErrors() const { return ignoreLoadErrors_; }
  void SetIgnoreLoadErrors(bool Value) { ignoreLoadErrors_ = Value; }
  bool LoadFilterActive() const { return loadFilterActive_; }
  void SetLoadFilterActive(bool Value) { loadFilterActive_ = Value; }
  const std::string& Password() const { return password_; }
  // The old password is wiped before it is replaced.
  void SetPassword(std::string Value);
  std::array<uint8_t, 40>& ProtectionBlock() { return protectionBlock_; }
  const std::array<uint8_t, 40>& ProtectionBlock() const { return protectionBlock_; }
  bool Protected() const { return protected_; }
  void SetProtected(bool Value) { protected_ = Value; }
  const std::string& Notes() const { return notes_; }
  void SetNotes(std::string Value) { notes_ = std::move(Value); }

  TDestroyCursorRecEvent OnDestroyRecord;
  TCursorCallbackEvent OnCallback;
  TCursorFilterEvent OnLoadFilter;

private:
  // Whether the record is one of Records (by identity, never dereferenced).
  bool HasRecord(const TKvMemRecord* Record) const;
  void ForgetMembers();
  // Frees a record's buffers and user data; it becomes an absent tombstone.
  void MakeAbsent(TKvMemRecord& Record);
  void ReleaseUserData(TKvMemRecord& Record);
  // Stable sort of Records by `fields`, absent records first.
  void SortRecords(const TKvMemFieldList& fields, bool caseInsensitive, bool descending);
  // MemSortOrder, with the layout's null flags where it has them.
  std::vector<uint32_t> SortOrder(const std::vector<const TKvMemRecord*>& Records, const TKvMemFieldList& Fields,
                                  bool CaseInsensitive, bool Descending) const;

  // Paged records go back with their pages, which outlive them.
  struct RecordDelete {
    void operator()(TKvMemRecord* r) const {
      if (!r->Paged) delete r;
    }
  };
  using RecordPtr = std::unique_ptr<TKvMemRecord, RecordDelete>;
  PKvMemRecord AppendRecord(RecordPtr Record, TKvMemUpdStatus Status, uint8_t* Data);
  // Loaded records and their blocks, apart: a pass over the records then
  // reads fewer memory lines.
  TKvMemPages recordPages_, pages_;
  std::vector<RecordPtr> records_;
  // HasRecord's set over records_[0 .. membersSynced_), filled as it is
  // asked for; emptied whenever records_ changes other than by appending.
  mutable std::unordered_set<const TKvMemRecord*> members_;
  mutable size_t membersSynced_ = 0;
  TKvMemFieldInfos fieldInfos_;
  TKvMemFieldList sortFields_;
  bool sortCaseInsensitive_ = false;
  bool sortDescending_ = false;
  std::string layout_;
  int32_t fieldCount_ = 0;
  int32_t recordSize_ = 0;
  int32_t nullFlagsOffset_ = -1;
  bool ignoreLoadErrors_ = false;
  bool loadFilterActive_ = false;
  std::string password_;
  std::array<uint8_t, 40> protectionBlock_{};
  bool protected_ = false;
  int32_t lastAutoInc_ = 0;
  std::string autoIncFieldName_;
  TKvMemField* autoIncField_ = nullptr;
  std::string notes_;

  // ===== saved-table image (defined in KvMemImage.cpp; layout in KvMemImage.h) =====
public:
  // Writes the image at the stream's position and leaves the position at its
  // end; returns its total length. Protected (and Protected() set) when
  // Password is not empty, with a new GUID in ProtectionBlock. Deleted and
  // absent records are left out. Raises EDatabaseError (named after Owner)
  // before writing anything when a text, a blob, the notes or the whole
  // image is beyond what LoadFromStream reads back, or there are no fields.
  int32_t SaveToStream(TStream& Stream, const TComponent* Owner = nullptr);
  // The image into a file: savSortOnIndex sorts Records by SortFieldNames
  // first; savAutoBackup keeps the old file under ImageBackupName; the file
  // is replaced through a temporary file (ReplaceFileContent, which also
  // runs BeforeRename).
  void SaveToFile(const std::string& FileName, TKvMemSaveOptions Options, std::string_view SortFieldNames,
                  bool CaseInsensitive, const TComponent* Owner = nullptr,
                  const std::function<void(const std::string& TempName)>& BeforeRename = {});
  // Reads the header, the protection block and the layout, and builds the
  // fields. False with Error set on failure: the text of an "E" image,
  // "Invalid password. Table cannot be open", "Buffer structure corruption!"
  // or the layout error. A protected image is opened through
  // OnCheckPassword, or, when that is unassigned, by Password alone; the
  // password that opened it becomes Password.
  bool LoadStruFromStream(TStream& Stream, std::string& Error, int32_t& RecordCount);
  // Reads a whole image; on failure the cursor is cleared with its layout
  // (IgnoreLoadErrors keeps what was read after a good header) and Error
  // tells why. The stream is left after the last byte read.
  bool LoadFromStream(TStream& Stream, std::string& Error);
  // LoadStruFromStream alone; on failure the cursor is cleared with its
  // layout. The layout text is dropped in both cases (a later save writes
  // one built from the fields).
  bool LoadFieldInfo(TStream& Stream, std::string& Error);
  // Reads one clear record at the stream's position and appends it (unless
  // OnLoadFilter, when LoadFilterActive, rejects it). False with Error set
  // when the record is malformed or cut off.
  bool AddNewRecord(TStream& Stream, std::string& Error);
  // Size estimate of the next image, to presize buffers.
  int64_t CalcStreamSize() const;

  TImagePasswordEvent OnCheckPassword;
  TImageGuidEvent OnNewGuid;

private:
  // How each field's stored value is read, in layout order (PlanLoad).
  enum class LoadKind : uint8_t { Fixed, Text, Blob };
  struct LoadSlot {
    const TKvMemField* Field;
    int32_t Offset;
    uint16_t Limit;  // largest map byte
    LoadKind Kind;
  };
  void PlanLoad();
  // Paged: the record and its blocks come from the load pages.
  template <class In>
  bool ReadRecord(In& Input, std::string& Error, bool Paged);
  template <class In>
  bool LoadRecords(In& Input, int32_t RecordCount, std::string& Error);
  // Layout as written: the stored text, or one built from the fields.
  std::string ImageLayout() const;
  std::vector<uint8_t> mapScratch_;
  std::vector<LoadSlot> loadPlan_;
  // ===== end of saved-table image =====
};

// Where a sort reads NULL: the null-flag words of the records and each sort
// field's bit in them. Without flags (Offset -1) every slot is a value.
struct TKvMemSortNulls {
  int32_t Offset = -1;
  std::vector<int> Bits;  // per sort field; -1 for a field without a bit
  bool IsNull(const uint8_t* data, size_t field) const {
    return Offset >= 0 && Bits[field] >= 0 && RecNullFlag(data, Offset, Bits[field]);
  }
};

// The sort order of a list of records: the positions of `records` in sorted
// order. Stable; records without data (absent) come first in their order;
// a NULL orders before every value and equals NULL; `descending` reverses
// every key comparison.
std::vector<uint32_t> MemSortOrder(const std::vector<const TKvMemRecord*>& records, const TKvMemFieldList& fields,
                                   bool caseInsensitive, bool descending, const TKvMemSortNulls& nulls = {});

}  // namespace kv
