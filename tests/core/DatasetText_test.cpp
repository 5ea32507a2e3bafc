/*
 * Checks the conversion of a dataset to quoted, comma-separated text and the reading of such text
 * into a list of values. The text starts with a scheme, one quoted line per field, then a record
 * count and the records. Read lets the tests compare parsed values as one string.
 */
#include "core/DatasetText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/DateTime.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::TVectorDataset;

namespace {

// Brackets around each value make empty values and their number visible: "[]" is one empty value,
// "" is none.
std::string Read(const std::string& text) {
  TStringList list;
  ReadCSV(text, &list);
  std::string s;
  for (int32_t i = 0; i < list.Count(); ++i) s += "[" + list.Strings(i) + "]";
  return s;
}

}  // namespace

TEST(DatasetTextTest, TheExampleTextAndItsValuesBack) {
  TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("ID", ftInteger);
  ds.FieldDefs()->Add("NAME", ftString, 20);
  ds.Open();
  ds.AppendRecord({1, "Kim"});
  ds.AppendRecord({2, "Say \"hi\""});
  const std::string text = DatasetToStr(&ds);
  EXPECT_EQ(text,
            "\"FIELDS=2\"\r\n\"ID,int,4\"\r\n\"NAME,string,21\"\r\n\"RECORDS=2\"\r\n"
            "\"1\",\"Kim\"\r\n\"2\",\"Say \"\"hi\"\"\"");
  EXPECT_TRUE(ds.Eof());
  // The scheme lines are quoted too and would be read as values, so the text is cut at the first
  // record.
  EXPECT_EQ(Read(text.substr(text.find("\"1\""))), "[1][Kim][2][Say \"hi\"]");
}

TEST(DatasetTextTest, TypeWordsValueTextsAndAnEmptyDataset) {
  TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("SI", ftSmallint);
  ds.FieldDefs()->Add("BC", ftBCD);
  ds.FieldDefs()->Add("DT", ftDateTime);
  ds.FieldDefs()->Add("OK", ftBoolean);
  ds.FieldDefs()->Add("BL", ftBlob);
  ds.Open();
  EXPECT_EQ(SchemeToStr(&ds, false),
            "\"FIELDS=5\"\r\n\"SI,shot,2\"\r\n\"BC,unknown,34\"\r\n\"DT,datetime,8\"\r\n\"OK,bool,2\"\r\n"
            "\"BL,blob,0\"");
  // With no records the text ends in a line break after the count; with records there is none
  // after the last.
  EXPECT_EQ(DatasetToStr(&ds), SchemeToStr(&ds, true) + "\r\n\"RECORDS=0\"\r\n");
  ds.AppendRecord({-2, 1.5, TDateTime(EncodeDate(2024, 2, 29).Val + 0.75), false, "q\"b"});
  const std::string text = DatasetToStr(&ds);
  // Skips RECORDS=1, its closing quote and the line break, 9 + 1 + 2 = 12 characters. The time of
  // 0.75 days is dropped from the date.
  EXPECT_EQ(text.substr(text.find("RECORDS=1") + 12), "\"-2\",\"1.5\",\"20240229\",\"F\",\"q\"\"b\"");
}

TEST(DatasetTextTest, ReadCsvEdgeCases) {
  // Text outside quotes is ignored, a doubled quote stands for one, and a value whose quote never
  // closes is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no quotes", ""},
      {"  x \"first\" , \"second\"", "[first][second]"},
      {"\"a\",\"\",\"b\"", "[a][][b]"},
      {"\"\"", "[]"},
      {"\"a\"\"b\"", "[a\"b]"},
      {"\"done\"", "[done]"},
      {"\"open", ""},
      {"\"a\"\r\n\"b\",\"c", "[a][b]"},
  };
  for (const auto& [text, values] : cases) EXPECT_EQ(Read(text), values) << text;
  TStringList list;
  // Reading adds to the list and does not clear it.
  list.Add("kept");
  ReadCSV("\"x\"", &list);
  EXPECT_EQ(list.Count(), 2);
}
