/*
 * Writes a dataset as lines of double-quoted items and picks the quoted values out of such a text.
 * DatasetToStr puts the lines of SchemeToStr first, then the record count, then the records with
 * their values in field order. ReadCSV knows nothing of that layout: it gives one flat list, so
 * its caller must know how many values make a record.
 */
#include "core/DatasetText.h"

#include "platform/db/Fields.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

const char* TypeWord(TFieldType type) {
  switch (type) {
    case ftString: return "string";
    case ftSmallint: return "shot";
    case ftInteger: return "int";
    case ftWord: return "uint";
    case ftBoolean: return "bool";
    case ftFloat: return "double";
    case ftCurrency: return "currency";
    case ftDate: return "date";
    case ftTime: return "time";
    case ftDateTime: return "datetime";
    case ftAutoInc: return "autoinc";
    case ftBlob: return "blob";
    case ftMemo: return "memo";
    case ftGraphic: return "graphic";
    default: return "unknown";
  }
}

std::string DoubleQuotes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

std::string FieldValue(TField* f) {
  if (dynamic_cast<TStringField*>(f) || dynamic_cast<TMemoField*>(f)) return DoubleQuotes(f->AsString());
  // Only the date is written; the time of day is lost.
  if (dynamic_cast<TDateTimeField*>(f)) return FormatDateTime("YYYYMMDD", f->AsDateTime());
  if (dynamic_cast<TNumericField*>(f)) return f->AsString();
  if (dynamic_cast<TBooleanField*>(f)) return f->AsBoolean() ? "T" : "F";
  if (dynamic_cast<TBlobField*>(f)) return DoubleQuotes(f->AsString());
  // Field kinds not matched above become an empty item, which keeps the later columns in place.
  return {};
}

}  // namespace KV_UNIT
}  // namespace

std::string SchemeToStr(TDataSet* aDataset, bool) {
  std::string s = "\"FIELDS=" + std::to_string(aDataset->FieldCount()) + "\"\r\n";
  const std::vector<TField*>& fields = aDataset->Fields()->List();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) s += "\r\n";
    s += "\"" + fields[i]->FieldName() + "," + KV_UNIT::TypeWord(fields[i]->DataType()) + "," +
         std::to_string(fields[i]->DataSize()) + "\"";
  }
  return s;
}

std::string DatasetToStr(TDataSet* aDataset) {
  const std::string scheme = SchemeToStr(aDataset, true);
  // Collected apart from the scheme because the records line before it needs a count known only
  // after the loop.
  std::string body;
  int count = 0;
  aDataset->DisableControls();
  try {
    for (aDataset->First(); !aDataset->Eof(); aDataset->Next()) {
      if (++count > 1) body += "\r\n";
      bool first = true;
      for (TField* f : aDataset->Fields()->List()) {
        if (!first) body += ",";
        first = false;
        body += "\"" + KV_UNIT::FieldValue(f) + "\"";
      }
    }
  } catch (...) {
    // Pairs with DisableControls on the failure path, so the controls do not stay disabled.
    aDataset->EnableControls();
    throw;
  }
  aDataset->EnableControls();
  return scheme + "\r\n\"RECORDS=" + std::to_string(count) + "\"\r\n" + body;
}

void ReadCSV(const std::string& aText, TStrings* aList) {
  size_t i = aText.find('"');
  if (i == std::string::npos) return;
  bool inside = true;
  std::string value;
  for (++i; i < aText.size(); ++i) {
    const char c = aText[i];
    if (!inside) {
      if (c == '"') {
        value.clear();
        inside = true;
      }
      continue;
    }
    if (c != '"') {
      // A quote as the last character has to be tested first, as the next test looks one character
      // ahead.
      value += c;
    } else if (i + 1 == aText.size()) {
      aList->Add(value);
      return;
    } else if (aText[i + 1] == '"') {
      value += '"';
      // Steps over the second quote of a pair so that it does not end the value: "a""b","c" gives
      // a"b and then c.
      ++i;
    } else {
      aList->Add(value);
      value.clear();
      inside = false;
    }
  }
}

}  // namespace kv
