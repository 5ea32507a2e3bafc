// TKvMemTable: operations on whole tables. Rows come in from any dataset
// (BatchMove), as a grouped summary of a memory dataset (GroupBy) or from a
// delimited text file (ImportFromTxt). Each restores the controls it
// disabled on the way out; rows posted before an error stay.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemTable.h"
#include "platform/classes/StringLists.h"
#include "platform/db/FieldDefs.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// An appended or edited row that an error left open is dropped.
void CancelOpenRow(TDataSet& ds) noexcept {
  Quietly([&] {
    if (ds.State() == dsInsert || ds.State() == dsEdit) ds.Cancel();
  });
}

// The fields named in a ";"-list, or none unless every name is a field.
std::vector<TField*> AllFieldsOf(TDataSet& ds, std::string_view names) {
  std::vector<TField*> result;
  size_t pos = 0;
  while (pos <= names.size()) {
    size_t end = names.find(';', pos);
    if (end == std::string_view::npos) end = names.size();
    const std::string name = Trim(std::string(names.substr(pos, end - pos)));
    if (!name.empty()) {
      TField* f = ds.FindField(name);
      if (f == nullptr) return {};
      result.push_back(f);
    }
    pos = end + 1;
  }
  return result;
}

// The pieces of a line between separators; the rest after the last one only
// when it is not empty. Quotes do not protect a separator.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) break;
    pieces.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (pos < text.size()) pieces.emplace_back(text.substr(pos));
  return pieces;
}

// A value quoted with " or ' loses its quotes (a doubled quote stands for
// one; anything after the closing quote is dropped); tab-separated values
// are taken as they stand.
std::string Unquote(const std::string& value, char separator) {
  if (separator == '\t' || value.size() < 2 || (value[0] != '"' && value[0] != '\'')) return value;
  const char quote = value[0];
  std::string result;
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] != quote) {
      result += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == quote) {
      result += quote;
      ++i;
    } else {
      break;
    }
  }
  return result;
}

}  // namespace KV_UNIT
}  // namespace

// --- BatchMove ------------------------------------------------------------------

int TKvMemTable::BatchMove(TDataSet* Source, TKvMemBatchMode Mode) {
  if (Source == nullptr || Source == this) DatabaseError(_V_BATCHSOURCE, this);
  const bool openedSource = !Source->Active();
  if (openedSource) {
    try {
      Source->Open();
    } catch (...) { DatabaseError(_V_SOURCEOPEN, this); }
  }
  Source->DisableControls();
  bool ownControlsDisabled = false;
  int count = 0;
  TScopeExit restore{[&] {
    KV_UNIT::CancelOpenRow(*this);
    Quietly([&] {
      if (Active()) First();
    });
    Quietly([&] {
      if (openedSource) Source->Close();
    });
    Quietly([&] { Source->EnableControls(); });
    if (ownControlsDisabled) Quietly([&] { EnableControls(); });
  }};
  Source->CheckBrowseMode();
  Source->First();

  if (Mode == vbmCopy || Mode == vbmCopyDef) {
    Close();
    FieldDefs()->Assign(Source->FieldDefs());
    for (int i = 0; i < FieldDefs()->Count(); ++i) {
      TFieldDef* d = FieldDefs()->Items(i);
      d->SetName(vSpaceToChar(d->Name(), '_'));
    }
    if (auto* mem = dynamic_cast<TKvMemDataset*>(Source)) {
      SetDatabase(mem->Database());
      SetUniqueFieldNames(mem->UniqueFieldNames());
      SetRangeFieldNames(mem->RangeFieldNames());
      SetIndexFieldNames(mem->IndexFieldNames());
      SetNotes(mem->Notes());
    }
  }
  Open();
  DisableControls();
  ownControlsDisabled = true;
  if (Mode == vbmCopyDef) return 0;

  // Keys: append-update needs every unique field in the source; without
  // them it appends.
  std::vector<TField*> keys;
  if (Mode == vbmAppendUpdate) keys = KV_UNIT::AllFieldsOf(*Source, UniqueFieldNames());
  const bool update = !keys.empty();
  std::vector<std::pair<TField*, TField*>> copied;  // source field, table field
  for (TField* f : Source->Fields()->List()) {
    if (std::find(keys.begin(), keys.end(), f) != keys.end()) continue;
    if (TField* target = FindField(vSpaceToChar(f->FieldName(), '_'))) copied.emplace_back(f, target);
  }

  while (!Source->Eof()) {
    bool found = false;
    if (update) {
      std::string keyText;
      for (TField* k : keys) keyText += k->AsString() + Tabulator;
      found = FindTab(UniqueFieldNames(), keyText, true);
      if (found) Edit();
    }
    if (!found) {
      Append();
      for (TField* k : keys) FieldByName(k->FieldName())->SetAsString(k->AsString());
    }
    ++count;
    for (const auto& pair : copied) {
      TField* from = pair.first;
      TField* to = pair.second;
      if (from->IsNull()) continue;
      // A value the target cannot take leaves it as it was.
      Quietly([&] { to->SetAsString(from->AsString()); });
    }
    Post();
    Source->Next();
  }
  return count;
}

// --- GroupBy --------------------------------------------------------------------

bool TKvMemTable::GroupBy(TKvMemDataset* Source, const std::string& GroupFields, const std::string& AggFields,
                          TKvMemGroupKind Kind) {
  if (Active() || Source == nullptr || !Source->Active()) return false;
  const std::vector<TField*> groups = Source->GetFieldList(GroupFields);
  const std::vector<TField*> aggs = Source->GetFieldList(AggFields);

  Source->DisableControls();
  const int recNo = Source->RecNo();
  const std::string indexNames = Source->IndexFieldNames();
  const TDataSetNotifyEvent afterScroll = Source->AfterScroll;
  const TKvMemSortOptions sortOptions = Source->SortOptions();
  TScopeExit restore{[&] {
    KV_UNIT::CancelOpenRow(*this);
    Source->AfterScroll = afterScroll;
    Quietly([&] { Source->SetSortOptions(sortOptions); });
    Quietly([&] { Source->SetIndexFieldNames(indexNames); });
    Quietly([&] { Source->SetRecNo(recNo); });
    Quietly([&] { Source->EnableControls(); });
  }};

  SetLoadMode(lmClear);
  TFieldDefs* defs = FieldDefs();
  defs->Clear();
  for (TField* f : groups) defs->Add(f->FieldName(), f->DataType(), f->Size());
  for (TField* f : aggs) {
    switch (Kind) {
      case vgkSum:
      case vgkAvg: defs->Add(f->FieldName(), ftFloat, 0); break;
      case vgkCount: defs->Add(f->FieldName(), ftInteger, 0); break;
      case vgkMin:
      case vgkMax: defs->Add(f->FieldName(), f->DataType(), f->Size()); break;
    }
  }
  Open();
  Source->AfterScroll = nullptr;

  TKvMemSortOptions options = sortOptions;
  if (Kind == vgkMax) options.Include(vsoDescendSort);
  else options.Exclude(vsoDescendSort);
  Source->SetSortOptions(options);
  std::string order = GroupFields;
  if (Kind == vgkMin || Kind == vgkMax) {
    if (order.empty() || order.back() != ';') order += ';';
    order += AggFields;
  }
  Source->SetIndexFieldNames(order);

  // Table fields in the order of the source's group and aggregate fields.
  std::vector<TField*> groupOut, aggOut;
  for (TField* f : groups) groupOut.push_back(FieldByName(f->FieldName()));
  for (TField* f : aggs) aggOut.push_back(FieldByName(f->FieldName()));
  auto sameGroup = [&] {
    for (size_t i = 0; i < groups.size(); ++i)
      if (groups[i]->AsString() != groupOut[i]->AsString()) return false;
    return true;
  };

  Source->First();
  while (!Source->Eof()) {
    Append();
    for (size_t i = 0; i < groups.size(); ++i) groupOut[i]->SetAsString(groups[i]->AsString());
    for (size_t i = 0; i < aggs.size(); ++i) aggOut[i]->SetAsString(aggs[i]->AsString());
    int rows = 1;
    Source->Next();
    while (!Source->Eof() && sameGroup()) {
      if (Kind == vgkSum || Kind == vgkAvg)
        for (size_t i = 0; i < aggs.size(); ++i) aggOut[i]->SetAsFloat(aggOut[i]->AsFloat() + aggs[i]->AsFloat());
      ++rows;
      Source->Next();
    }
    if (Kind == vgkAvg)
      for (TField* f : aggOut) f->SetAsFloat(f->AsFloat() / rows);
    else if (Kind == vgkCount)
      for (TField* f : aggOut) f->SetAsInteger(rows);
    Post();
  }
  return true;
}

// --- ImportFromTxt --------------------------------------------------------------

void TKvMemTable::ImportFromTxt(const std::string& FileName, char Separator) {
  if (!FileExists(FileName)) DatabaseError(Format(_V_OPENFILE, FileName.c_str()), this);
  CheckActive();
  CheckBrowseMode();
  TStringList lines;
  lines.LoadFromFile(FileName);
  if (lines.Count() == 0) return;

  DisableControls();
  TScopeExit restore{[&] {
    KV_UNIT::CancelOpenRow(*this);
    Quietly([&] { EnableControls(); });
  }};
  const std::vector<std::string> columns = KV_UNIT::Split(lines.Strings(0), Separator);

  // Key matching needs a column for every key field: the key text is read
  // from all of them.
  std::vector<size_t> keyColumns;
  bool keyed = false;
  if (!UniqueFieldNames().empty()) {
    keyed = true;
    for (const std::string& key : KV_UNIT::Split(UniqueFieldNames(), ';')) {
      size_t col = 0;
      while (col < columns.size() && !SameText(columns[col], key)) ++col;
      if (col == columns.size()) keyed = false;
      keyColumns.push_back(col);
    }
    keyed = keyed && !keyColumns.empty();
  }
  std::vector<TField*> targets;
  for (const std::string& name : columns) targets.push_back(FindField(name));

  for (int32_t line = 1; line < lines.Count(); ++line) {
    const std::vector<std::string> values = KV_UNIT::Split(lines.Strings(line), Separator);
    auto valueAt = [&](size_t col) {
      return col < values.size() ? KV_UNIT::Unquote(values[col], Separator) : std::string();
    };
    bool found = false;
    if (keyed) {
      std::string keyText;
      for (size_t k = 0; k < keyColumns.size(); ++k) {
        if (k > 0) keyText += Tabulator;
        keyText += valueAt(keyColumns[k]);
      }
      found = FindTab(UniqueFieldNames(), keyText, true);
    }
    if (found) Edit();
    else Append();
    for (size_t col = 0; col < targets.size(); ++col) {
      // A missing value or one the field cannot take is skipped.
      if (targets[col] == nullptr || col >= values.size()) continue;
      Quietly([&] { targets[col]->SetAsString(valueAt(col)); });
    }
    Post();
  }
}

}  // namespace kv
