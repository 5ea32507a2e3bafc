#pragma once
// The memory table: the memory dataset that applications create. It says
// where the rows come from when it opens: a new empty table built from its
// FieldDefs (lmClear), a saved-table file (lmFile), the records of another
// open memory dataset that it shares as a clone (lmClone), or a saved-table
// image in a stream (lmStream). Applying its updates saves it to its file.
// The file road (KvMemTableFile.cpp): LoadFromFile, LoadFromStream,
// CreateTable, DeleteTable, RenameTable and the saving of changes. The
// operations on whole tables (KvMemTableOps.cpp): BatchMove, GroupBy and
// ImportFromTxt.
#include <string>

#include "memtable/KvMemDataset.h"

namespace kv {

enum TKvMemLoadMode : uint8_t { lmClear, lmFile, lmClone, lmStream };

// How BatchMove takes the source's rows: append them all, update the row of
// the same unique key (else append), take the source's structure and then
// append, or take the structure only.
enum TKvMemBatchMode : uint8_t { vbmAppend, vbmAppendUpdate, vbmCopy, vbmCopyDef };

enum TKvMemGroupKind : uint8_t { vgkSum, vgkMin, vgkMax, vgkAvg, vgkCount };

class TKvMemTable : public TKvMemDataset {
public:
  explicit TKvMemTable(TComponent* AOwner);
  ~TKvMemTable() override;
  std::string ClassName() const override { return "TKvMemTable"; }

  const std::string& FileName() const { return fileName_; }
  // A changed name closes an open table; LoadMode becomes lmFile or lmClear.
  void SetFileName(const std::string& Value);
  TKvMemLoadMode LoadMode() const { return loadMode_; }
  // A changed mode closes an open table.
  void SetLoadMode(TKvMemLoadMode Value);
  TKvMemDataset* CloneDS() const { return cloneDS_; }
  // A changed source closes an open table; LoadMode becomes lmClone or lmClear.
  void SetCloneDS(TKvMemDataset* Value);
  // Closes when open, then opens as a clone of Source.
  void LoadFromCursor(TKvMemDataset* Source);
  // Closes when open, sets FileName (so lmFile) and opens the file.
  void LoadFromFile(const std::string& FileName);
  // Closes when open and opens from the image at the stream's position; the
  // stream is read past the image and stays the caller's.
  void LoadFromStream(TStream& Stream);
  // The table's file: a name without a folder part lies in the folder of the
  // table's memory database; otherwise FileName as it stands.
  std::string GetFullTableName() const;
  // Writes an empty table of FieldDefs (protected when Password is set) to
  // the table's file, with the backup rule of SaveOptions. The table must be
  // closed and stays closed.
  void CreateTable();
  // Deletes the table's file (not its backup). The table must be closed and
  // the file must exist.
  void DeleteTable();
  // Moves the table's file to NewName, replacing a file of that name, and
  // takes NewName as FileName. Both names of one file only change FileName.
  void RenameTable(const std::string& NewName);

  // Copies Source's rows in by Mode (opening Source for the run when it is
  // closed) and returns the number of rows appended or updated.
  int BatchMove(TDataSet* Source, TKvMemBatchMode Mode);
  // Builds this (closed) table as a summary of the open Source: one row per
  // group of equal GroupFields with the AggFields summed, averaged, counted,
  // or the first value of the group in ascending (vgkMin) or descending
  // (vgkMax) order. False, doing nothing, when this table is open or Source
  // is not. Source's order, position and AfterScroll are restored.
  bool GroupBy(TKvMemDataset* Source, const std::string& GroupFields, const std::string& AggFields,
               TKvMemGroupKind Kind);
  // Reads a delimited text file into the open table: a header line of column
  // names, then one row per line, updating the row of the same unique key
  // when every UniqueFieldNames field has a column.
  void ImportFromTxt(const std::string& FileName, char Separator);

  // The notes kept in the table's image; the table must be open, and writing
  // counts as one unsaved change.
  std::string TableNotes() const;
  void SetTableNotes(const std::string& Value);
  // Sets the auto-increment counter (never below the largest value present);
  // the table must be open, and an open edit is posted first.
  void SetLastAutoInc(int32_t Value);

  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool Value) { storeDefs_ = Value; }
  bool FieldDefsStored() const;
  // An empty table opened from its field definitions keeps NULL apart from
  // 0, false, midnight and the empty text (null flags), as rows of a SQL
  // database need where they are passed on (a relaying server); off, the
  // memory table's rule holds: an all-zero value is empty. Set while closed.
  bool KeepNulls() const { return keepNulls_; }
  void SetKeepNulls(bool Value) { keepNulls_ = Value; }

  // The field-description block of a saved-table image for the definitions:
  // per definition "XXX." + name (blanks made "_") + " " + type letter (+ the
  // size for a long text) + #$12; then #$14.
  static std::string PrepareLayoutStr(const TFieldDefs& Defs);

  void Notification(TComponent* AComponent, TOperation Operation) override;
  // With a database that has a folder, FileName keeps only its name part.
  void SetDatabase(TKvMemDatabase* Value) override;
  // A clone's commit or cancel also takes its source off the database's
  // updated list: the shared records were saved or restored.
  void CancelUpdates() override;
  void CommitUpdates() override;

protected:
  // Definitions changed: they belong in the form only for a table built from them.
  void DefChanged(TObject* Sender) override;
  void InternalLoadData() override;
  void InternalPostChanges() override;
  void DestroyCursor() override;
  void InternalClose() override;
  // Only file and stream tables reload on refresh. A table built in memory
  // has no source (reloading would build it empty again), and a clone's load
  // only registers it with its source, so neither may cancel the edits open
  // on the shared records.
  bool RefreshReloads() const override { return loadMode_ == lmFile || loadMode_ == lmStream; }

private:
  // The opens and the save of lmClear, lmFile and lmStream (KvMemTableFile.cpp).
  void LoadEmptyImage();
  void LoadFileImage();
  void LoadStreamImage();
  // Saves unsaved changes of a file table, or of a clone of one, to its file.
  void SaveChangesToFile();
  void LeaveSourceUpdated();
  // Where a table name leads: a bare name goes into the database folder.
  std::string FullNameOf(const std::string& Name) const;
  TStream* loadStream_ = nullptr;  // only while LoadFromStream opens

  std::string fileName_;
  TKvMemLoadMode loadMode_ = lmClear;
  bool storeDefs_ = false;
  bool keepNulls_ = false;
  TKvMemDataset* cloneDS_ = nullptr;
};

}  // namespace kv
