// TKvMemTable: the file road. Every open except a clone's goes through the
// table image loader: an empty table as an empty image built in memory, a
// file read whole into memory, or a caller's stream.
#include <filesystem>
#include <memory>
#include <system_error>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemDatabase.h"
#include "memtable/KvMemLayout.h"
#include "memtable/KvMemTable.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {

// A plain image without records: length, "S", 0 records, the field count,
// the layout's length and the layout.
void WriteEmptyImage(TStream& s, const TFieldDefs& defs, bool keepNulls) {
  std::string layout = TKvMemTable::PrepareLayoutStr(defs);
  int32_t fields = defs.Count();
  if (keepNulls) {
    layout = WithNullFlags(layout, fields);
    fields += NullFlagsWords(fields);
  }
  s.WriteInt32(17 + static_cast<int32_t>(layout.size()));
  s.WriteBuffer("S", 1);
  s.WriteInt32(0);
  s.WriteInt32(fields);
  s.WriteInt32(static_cast<int32_t>(layout.size()));
  s.WriteBuffer(layout.data(), static_cast<int64_t>(layout.size()));
}

}  // namespace

void TKvMemTable::LoadEmptyImage() {
  if (FieldDefs()->Count() == 0) DatabaseError(_V_OPENEMPTY, this);
  TMemoryStream image;
  WriteEmptyImage(image, *FieldDefs(), keepNulls_);
  InternalLoad(image, false);
}

void TKvMemTable::LoadFileImage() {
  const std::string name = GetFullTableName();
  if (name.empty() || !FileExists(name)) DatabaseError(Format(_V_OPENFILE, name.c_str()), this);
  // Read as it is loaded, in pieces, not copied whole first.
  TFileStream image(name, fmOpenRead | fmShareDenyWrite);
  InternalLoad(image, false);
}

void TKvMemTable::LoadStreamImage() {
  if (loadStream_ == nullptr) DatabaseError(_V_STREAMNOTEXIST, this);
  InternalLoad(*loadStream_, true);
}

void TKvMemTable::LoadFromFile(const std::string& FileName) {
  if (Active()) Close();
  SetFileName(FileName);
  Open();
}

void TKvMemTable::LoadFromStream(TStream& Stream) {
  if (Active()) Close();
  SetLoadMode(lmStream);
  loadStream_ = &Stream;
  try {
    Open();
  } catch (...) {
    loadStream_ = nullptr;
    throw;
  }
  loadStream_ = nullptr;
}

std::string TKvMemTable::FullNameOf(const std::string& Name) const {
  return Database() ? Database()->FullTableName(Name) : Name;
}

std::string TKvMemTable::GetFullTableName() const { return FullNameOf(fileName_); }

void TKvMemTable::DeleteTable() {
  CheckInactive();
  const std::string name = GetFullTableName();
  if (name.empty() || !FileExists(name)) DatabaseError(Format(_V_OPENFILE, name.c_str()), this);
  if (!DeleteFile(name)) DatabaseError(Format(_V_OPENFILE, name.c_str()), this);
}

void TKvMemTable::RenameTable(const std::string& NewName) {
  CheckInactive();
  const std::string oldName = GetFullTableName();
  if (oldName.empty() || !FileExists(oldName)) DatabaseError(Format(_V_OPENFILE, oldName.c_str()), this);
  const std::string newName = FullNameOf(NewName);
  std::error_code ec;
  // Deleting the target first would delete the table itself when both names
  // lead to one file; one rename replaces the target atomically.
  if (!std::filesystem::equivalent(oldName, newName, ec)) {
    std::filesystem::rename(oldName, newName, ec);
    if (ec) DatabaseError(Format(_V_OPENFILE, newName.c_str()), this);
  }
  SetFileName(NewName);
}

void TKvMemTable::CreateTable() {
  CheckInactive();
  if (FieldDefs()->Count() == 0) DatabaseError(_V_OPENEMPTY, this);
  // The empty table is built in a cursor of its own: the table itself never opens.
  TKvMemCursor empty;
  TMemoryStream image;
  WriteEmptyImage(image, *FieldDefs(), keepNulls_);
  image.SetPosition(0);
  std::string error;
  if (!empty.LoadFromStream(image, error)) DatabaseError(_V_OPENTABLE + error, this);
  const std::string name = GetFullTableName();
  if (name.empty()) DatabaseError(Format(_V_OPENFILE, ""), this);
  empty.SetPassword(Password());
  SaveCursorToFile(empty, name);
}

void TKvMemTable::SaveChangesToFile() {
  if (!NeedToSave() || Cursor() == nullptr) return;
  TKvMemTable* target = nullptr;
  if (loadMode_ == lmFile) target = this;
  else if (loadMode_ == lmClone) target = dynamic_cast<TKvMemTable*>(cloneDS_);
  if (target == nullptr) return;
  const std::string name = target->GetFullTableName();
  if (name.empty()) return;
  SaveToFile(name);
  // Sorting on save reorders the shared records: every dataset on them shows
  // them again (the source of a clone among them).
  if (SaveOptions().Contains(savSortOnIndex)) {
    ReloadVisible();
    CursorChanged();
  }
}

}  // namespace kv
