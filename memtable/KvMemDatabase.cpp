#include "memtable/KvMemDatabase.h"

#include <fnmatch.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemField.h"
#include "memtable/KvMemSession.h"
#include "memtable/KvMemTable.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

int IndexOf(std::vector<TKvMemDataset*>& List, TKvMemDataset* DataSet, bool AddWhenAbsent) {
  auto it = std::find(List.begin(), List.end(), DataSet);
  if (it != List.end()) return static_cast<int>(it - List.begin());
  if (!AddWhenAbsent) return -1;
  List.push_back(DataSet);
  return static_cast<int>(List.size()) - 1;
}

TKvMemDataset* Item(const std::vector<TKvMemDataset*>& List, int Index) {
  return Index >= 0 && Index < static_cast<int>(List.size()) ? List[static_cast<size_t>(Index)] : nullptr;
}

}  // namespace KV_UNIT
}  // namespace

TKvMemDatabase::TKvMemDatabase(TComponent* AOwner) : TComponent(AOwner), session_(&KvMemDB()) { session_->Add(this); }

TKvMemDatabase::~TKvMemDatabase() {
  // A dataset that refused to close learns of the end through its free
  // notification and forgets this database.
  Quietly([&] { Close(); });
  dataSets_.clear();
  updated_.clear();
  if (session_) session_->Delete(this);
}

void TKvMemDatabase::SetDatabasePath(const std::string& Value) {
  if (Value != databasePath_) databasePath_ = IncludeTrailingPathDelimiter(Value);
}

std::string TKvMemDatabase::FullTableName(const std::string& Name) const {
  // No name is no file, not the folder itself.
  if (Name.empty()) return Name;
  return ExtractFilePath(Name).empty() ? databasePath_ + Name : Name;
}

int TKvMemDatabase::Add(TKvMemDataset* DataSet) { return KV_UNIT::IndexOf(dataSets_, DataSet, true); }

void TKvMemDatabase::Remove(TKvMemDataset* DataSet) { std::erase(dataSets_, DataSet); }

int TKvMemDatabase::AddUpdated(TKvMemDataset* DataSet) { return KV_UNIT::IndexOf(updated_, DataSet, true); }

void TKvMemDatabase::DeleteUpdated(TKvMemDataset* DataSet) { std::erase(updated_, DataSet); }

TKvMemDataset* TKvMemDatabase::GetDataSet(int Index) const { return KV_UNIT::Item(dataSets_, Index); }

TKvMemDataset* TKvMemDatabase::GetUpdatedDataSet(int Index) const { return KV_UNIT::Item(updated_, Index); }

void TKvMemDatabase::Close() {
  // Each close takes the dataset out of the list: walk a copy. Clones open
  // after their sources, so the latest opened closes first.
  const std::vector<TKvMemDataset*> list = dataSets_;
  std::exception_ptr first;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (KV_UNIT::IndexOf(dataSets_, *it, false) < 0) continue;  // a handler freed it meanwhile
    try {
      (*it)->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  dataSets_.clear();
}

std::vector<TKvMemDataset*> TKvMemDatabase::CheckedSet(const std::vector<TKvMemDataset*>& DataSets) const {
  std::vector<TKvMemDataset*> set = DataSets.empty() ? updated_ : DataSets;
  for (TKvMemDataset* ds : set)
    if (ds == nullptr || ds->Database() != this) DatabaseError(Format(_V_WRONGDATASET, ds ? ds->Name().c_str() : ""));
  return set;
}

void TKvMemDatabase::PostChanges(const std::vector<TKvMemDataset*>& DataSets) {
  if (updated_.empty()) return;
  // Every dataset is checked before any is saved; a failed save commits none.
  // Each commit takes its dataset out of the updated list: walk a copy.
  const std::vector<TKvMemDataset*> set = CheckedSet(DataSets);
  for (TKvMemDataset* ds : set) {
    if (ds->State() == dsEdit || ds->State() == dsInsert) ds->Post();
    ds->ApplyLocalUpdates();
  }
  for (TKvMemDataset* ds : set) ds->CommitUpdates();
}

void TKvMemDatabase::CancelUpdates(const std::vector<TKvMemDataset*>& DataSets) {
  const std::vector<TKvMemDataset*> set = CheckedSet(DataSets);
  for (auto it = set.rbegin(); it != set.rend(); ++it) (*it)->CancelUpdates();
}

std::vector<TDefFld> TKvMemDatabase::ParseFieldList(const TStrings& FieldList) const {
  std::vector<TDefFld> defs;
  defs.reserve(static_cast<size_t>(FieldList.Count()));
  for (int32_t i = 0; i < FieldList.Count(); ++i) {
    const std::string line = FieldList.Strings(i);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) DatabaseError(_V_RESTRLISTERROR, this);
    TDefFld d;
    d.NewName = line.substr(0, eq);
    // OldName,TypeName,Size: each may be empty or left off at the end.
    std::string parts[3];
    size_t start = eq + 1;
    for (int p = 0; p < 3 && start <= line.size(); ++p) {
      const size_t comma = line.find(',', start);
      parts[p] = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? line.size() + 1 : comma + 1;
    }
    d.OldName = parts[0];
    if (!parts[1].empty()) d.FieldType = GetFldType2(parts[1]);
    if (!parts[2].empty()) {
      int64_t size = 0;
      if (!TryStrToInt64(parts[2], size) || size < INT32_MIN || size > INT32_MAX)
        DatabaseError(_V_RESTRLISTERROR, this);
      d.Size = static_cast<int32_t>(size);
    }
    defs.push_back(std::move(d));
  }
  return defs;
}

void TKvMemDatabase::Restructure(const std::string& TableName, const TStrings& FieldList) {
  if (FieldList.Count() == 0 || TableName.empty()) DatabaseError(_V_RESTRNODATA, this);
  const std::vector<TDefFld> defs = ParseFieldList(FieldList);

  // Both tables go with this scope, also after an error.
  auto oldTable = std::make_unique<TKvMemTable>(nullptr);
  oldTable->SetDatabase(this);
  oldTable->SetFileName(TableName);
  oldTable->Open();

  auto newTable = std::make_unique<TKvMemTable>(nullptr);
  for (const TDefFld& d : defs) newTable->FieldDefs()->Add(d.NewName, d.FieldType, d.Size, false);
  newTable->SetSaveOptions(TKvMemSaveOptions{savAutoBackup});
  // A protected table stays protected: the new image takes the old password.
  newTable->SetPassword(oldTable->Password());
  newTable->Open();

  for (oldTable->First(); !oldTable->Eof(); oldTable->Next()) {
    newTable->Append();
    for (const TDefFld& d : defs)
      if (!d.OldName.empty())
        newTable->FieldByName(d.NewName)->SetAsString(oldTable->FieldByName(d.OldName)->AsString());
    newTable->Post();
  }
  // The file that was read is the one rewritten.
  newTable->SaveToFile(oldTable->GetFullTableName());
}

void TKvMemDatabase::GetTableNames(const std::string& Pattern, bool Extensions, TStrings& List) const {
  const std::string mask = databasePath_ + Pattern;
  std::string folder = ExtractFilePath(mask);
  const std::string pattern = ExtractFileName(mask);
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    if (!Extensions) name = name.substr(0, name.find('.'));
    List.Add(name);
  }
}

}  // namespace kv
