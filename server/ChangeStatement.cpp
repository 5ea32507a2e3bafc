/*
 * Turns one change item into the text of an UPDATE, INSERT or DELETE statement.
 * ChangeItemStatement splits the key fields and checks the names before it builds any text, then
 * composes the WHERE clause from the keys and the rest from the item's records. Values stay out of
 * the text: the caller binds them, and Keys and ValueParam give it the parameter names used here.
 */
#include "server/ChangeStatement.h"

#include "core/KvRecords.h"
#include "core/WireCodes.h"
#include "platform/rtl/AnsiStrings.h"
#include "sql/SqlDriver.h"

namespace kv {

namespace {
std::string JoinParts(const std::vector<std::string>& aParts, const char* aSeparator) {
  std::string out;
  for (size_t i = 0; i < aParts.size(); ++i) out += (i ? aSeparator : "") + aParts[i];
  return out;
}
}  // namespace

std::vector<std::string> SplitKeyFields(const std::string& aKeys) {
  std::vector<std::string> keys;
  size_t start = 0;
  for (size_t at = aKeys.find(';'); at != std::string::npos; at = aKeys.find(';', start)) {
    keys.push_back(aKeys.substr(start, at - start));
    start = at + 1;
  }
  // "ID;NO" gives ID and NO, "ID;" gives just ID, and "ID;;NO" keeps the empty middle name for
  // CheckIdentifier to judge.
  if (!Trim(aKeys.substr(start)).empty()) keys.push_back(aKeys.substr(start));
  return keys;
}

bool TChangeStatement::IsKey(const std::string& aName) const {
  for (const std::string& key : Keys)
    if (SameText(key, aName)) return true;
  return false;
}

std::string TChangeStatement::ValueParam(const std::string& aField, bool aUpdate) const {
  // WHERE already uses :ID for the key value that finds the row, so an update that changes the key
  // needs a second name, :NEW_ID.
  return (aUpdate && IsKey(aField) ? "NEW_" : "") + aField;
}

TChangeStatement ChangeItemStatement(const TKvRecords& aItem,
                                     const std::function<std::string(const std::string&)>& aQuote) {
  TChangeStatement s;
  const uint8_t kind = aItem.UpdateKind;
  if (kind != kChangeModified && kind != kChangeInserted && kind != kChangeDeleted) return s;
  s.Keys = SplitKeyFields(aItem.KeyFields);
  CheckIdentifier(aItem.TableName);
  for (const std::string& key : s.Keys) CheckIdentifier(key);
  for (int32_t f = 0; f < aItem.Count(); ++f) CheckIdentifier(aItem.GetRecords(f)->FieldName);

  std::vector<std::string> where;
  for (const std::string& key : s.Keys) where.push_back(aQuote(key) + " = :" + key);
  const std::string table = aQuote(aItem.TableName);
  if (kind == kChangeModified) {
    std::vector<std::string> set;
    for (int32_t f = 0; f < aItem.Count(); ++f) {
      const TKvRecord* r = aItem.GetRecords(f);
      set.push_back(aQuote(r->FieldName) + " = " +
                    (r->Value.IsNull() ? "NULL" : ":" + s.ValueParam(r->FieldName, true)));
    }
    s.Text = "UPDATE " + table + " SET " + JoinParts(set, ", ") + " WHERE " + JoinParts(where, " and ");
  } else if (kind == kChangeInserted) {
    std::vector<std::string> fields, values;
    for (int32_t f = 0; f < aItem.Count(); ++f) {
      const TKvRecord* r = aItem.GetRecords(f);
      // Skipped in both lists at once, so columns and parameters stay paired: ID = 5 with a Null
      // NAME gives one column and :ID.
      if (r->Value.IsNull()) continue;
      fields.push_back(aQuote(r->FieldName));
      values.push_back(":" + r->FieldName);
    }
    s.Text = "INSERT INTO " + table + " ( " + JoinParts(fields, ",") + ") VALUES (" + JoinParts(values, ", ") + ")";
  } else {
    s.Text = "DELETE FROM " + table + " WHERE " + JoinParts(where, " and ");
  }
  return s;
}

}  // namespace kv
