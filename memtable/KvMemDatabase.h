#pragma once
// The memory database: the folder of a group of memory tables and the
// registry of its open datasets and of those with unsaved changes, which it
// posts or cancels together. It also lists the table files of its folder and
// rewrites a table file with a new structure.
//
// Datasets register on open and leave on close; they join the updated list
// when their change counter leaves 0 and leave it on commit or cancel. The
// lists never own their datasets.
#include <string>
#include <vector>

#include "platform/classes/Component.h"
#include "platform/classes/StringLists.h"
#include "platform/db/FieldTypes.h"

namespace kv {

class TKvMemDataset;
class TKvMemSession;

// One line of a restructure list: NewName=OldName,TypeName,Size.
struct TDefFld {
  std::string NewName;
  std::string OldName;  // the old field whose text is copied; empty copies nothing
  TFieldType FieldType = ftString;
  int32_t Size = 0;
};

class TKvMemDatabase : public TComponent {
public:
  explicit TKvMemDatabase(TComponent* AOwner);
  ~TKvMemDatabase() override;
  std::string ClassName() const override { return "TKvMemDatabase"; }

  // The folder of the tables; a non-empty value always ends in a separator.
  const std::string& DatabasePath() const { return databasePath_; }
  void SetDatabasePath(const std::string& Value);
  // Kept for forms; the engine does not read it.
  const std::string& DateFormat() const { return dateFormat_; }
  void SetDateFormat(const std::string& Value) { dateFormat_ = Value; }
  // Where a table name leads: a name without a folder part lies in
  // DatabasePath; an empty name stays empty.
  std::string FullTableName(const std::string& Name) const;

  // --- the open datasets and those with unsaved changes -----------------------
  // The index of the dataset, added when absent.
  int Add(TKvMemDataset* DataSet);
  void Remove(TKvMemDataset* DataSet);
  int AddUpdated(TKvMemDataset* DataSet);
  void DeleteUpdated(TKvMemDataset* DataSet);
  int GetDataSetCount() const { return static_cast<int>(dataSets_.size()); }
  int GetUpdatedCount() const { return static_cast<int>(updated_.size()); }
  // nullptr for an index outside the list.
  TKvMemDataset* GetDataSet(int Index) const;
  TKvMemDataset* GetUpdatedDataSet(int Index) const;

  // Closes every open dataset, the latest opened first (so clones close before
  // their sources); every close is tried, and the first error is raised after.
  void Close();
  // Saves the changes of the given datasets (none: every updated one) and
  // commits them all once every save succeeded. Nothing when no dataset has
  // changes. Every dataset must belong to this database, checked before any
  // is saved.
  void PostChanges(const std::vector<TKvMemDataset*>& DataSets = {});
  // Cancels the changes of the given datasets (none: every updated one), the
  // last first.
  void CancelUpdates(const std::vector<TKvMemDataset*>& DataSets = {});

  // Rewrites the table file TableName of the folder with the structure of
  // FieldList (lines NewName=OldName,TypeName,Size), copying the old fields'
  // text values. The old file stays as the backup; a protected table stays
  // protected with its password.
  void Restructure(const std::string& TableName, const TStrings& FieldList);
  // Parses a restructure list; raises on a malformed line.
  std::vector<TDefFld> ParseFieldList(const TStrings& FieldList) const;

  // Adds the names of the folder's entries that match Pattern (a file mask,
  // folders included) to List, cut before the first "." unless Extensions.
  void GetTableNames(const std::string& Pattern, bool Extensions, TStrings& List) const;

private:
  friend class TKvMemSession;
  // The datasets of the set, every one checked to belong to this database.
  std::vector<TKvMemDataset*> CheckedSet(const std::vector<TKvMemDataset*>& DataSets) const;

  std::vector<TKvMemDataset*> dataSets_;
  std::vector<TKvMemDataset*> updated_;
  std::string databasePath_;
  std::string dateFormat_ = "mm/dd/yyyy";
  // The session that knows this database; cleared when the session ends first.
  TKvMemSession* session_ = nullptr;
};

}  // namespace kv
