/*
 * Checks the DBF export by reading the written bytes back with a small parser of its own. Export
 * runs a dataset through the converter into a memory stream and hands the bytes to ReadDbf, which
 * takes header, field descriptors and rows apart with the help of Le. The tests then compare the
 * parsed parts with expected values, while the tests about file names and over-long records look
 * at whether a file appears. The code-page test changes the process-wide code pages and puts them
 * back when it is done.
 */
#include "memtable/KvMemDbfExport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memtable/KvMemTable.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/DateTime.h"
#include "tests/memtable/ExportTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::TempDir;

namespace {

// A dBASE III file read from its layout alone.
struct DbfField {
  std::string Name;
  char Type = 0;
  // Counted from the start of the record, whose byte 0 is the deletion mark, so the first field
  // sits at 1.
  uint32_t Offset = 0;
  int Width = 0, Decimals = 0, Flag = 0;
};

struct DbfFile {
  int Version = 0, Year = 0, Month = 0, Day = 0, CodePage = 0;
  uint32_t Count = 0;
  int HeaderLength = 0, RecordLength = 0;
  std::vector<DbfField> Fields;
  std::vector<std::vector<std::string>> Rows;  // field texts, as wide as declared
  // The first byte of each record; a blank marks a live one.
  std::vector<char> Deleted;
  // True when exactly one byte, 0x1A, follows the last record.
  bool EndMark = false;
  size_t Size = 0;
};

// Reads n bytes, low byte first: 02 01 with n = 2 gives 0x0102, or 258. n may be at most 4 because
// v has 32 bits. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended over the
// higher ones, and at() throws if the data ends too early.
uint32_t Le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b.at(at + i))) << (8 * i);
  return v;
}

// Parses front to back, since the record offsets depend on the header read first. The expectations
// inside do not stop the parse, so a wrong header still yields a result that the calling test can
// report on.
DbfFile ReadDbf(const std::string& b) {
  DbfFile f;
  f.Size = b.size();
  f.Version = static_cast<uint8_t>(b.at(0));
  f.Year = 1900 + static_cast<uint8_t>(b[1]);
  f.Month = b[2];
  f.Day = b[3];
  f.Count = Le(b, 4, 4);
  f.HeaderLength = static_cast<int>(Le(b, 8, 2));
  f.RecordLength = static_cast<int>(Le(b, 10, 2));
  f.CodePage = static_cast<uint8_t>(b[29]);
  EXPECT_EQ(b.substr(12, 16), std::string(16, '\0'));
  // Descriptors are 32 bytes each and end at a 0x0D byte. at() throws if that byte is missing, so
  // the loop cannot run past the data.
  for (size_t at = 32; b.at(at) != 0x0D; at += 32) {
    DbfField d;
    d.Name = b.substr(at, 11);
    // The name fills 11 bytes and is padded with zeros; cutting at the first zero leaves the bare
    // name for comparison.
    d.Name.resize(std::strlen(d.Name.c_str()));
    d.Type = b[at + 11];
    d.Offset = Le(b, at + 12, 4);
    d.Width = static_cast<uint8_t>(b[at + 16]);
    d.Decimals = static_cast<uint8_t>(b[at + 17]);
    d.Flag = static_cast<uint8_t>(b[at + 18]);
    EXPECT_EQ(b.substr(at + 19, 13), std::string(13, '\0'));
    f.Fields.push_back(d);
  }
  EXPECT_EQ(f.HeaderLength, static_cast<int>(32 + 32 * f.Fields.size() + 1));
  for (uint32_t r = 0; r < f.Count; ++r) {
    // The cast widens the product to size_t before multiplying, so a large count does not overflow
    // 32 bits.
    const size_t at = f.HeaderLength + static_cast<size_t>(r) * f.RecordLength;
    f.Deleted.push_back(b.at(at));
    std::vector<std::string> row;
    for (const DbfField& d : f.Fields) row.push_back(b.substr(at + d.Offset, d.Width));
    f.Rows.push_back(row);
  }
  const size_t end = f.HeaderLength + static_cast<size_t>(f.Count) * f.RecordLength;
  f.EndMark = b.size() == end + 1 && b.back() == 0x1A;
  EXPECT_TRUE(b.size() == end || f.EndMark) << "trailing bytes";
  return f;
}

// Goes through the stream rather than a file, so no file name or extension plays a part.
DbfFile Export(TDataSet& ds, bool toOEM = true) {
  TKvMemDBFConverter c(nullptr);
  c.SetDataset(&ds);
  c.SetToOEM(toOEM);
  TMemoryStream m;
  c.DBFToStream(&m);
  const kvtest::Bytes b = kvtest::StreamBytes(m);
  return ReadDbf(std::string(b.begin(), b.end()));
}

// A dataset that cannot tell its record count.
class TUncountedDataset : public kvtest::TVectorDataset {
public:
  using TVectorDataset::TVectorDataset;

protected:
  // RecordCount() returns this -1 even when rows exist, so an export that relied on it could not
  // write the right count.
  int GetRecordCount() const override { return -1; }
};

}  // namespace

TEST(KvMemDbfExport, LayoutTypesWidthsAndValues) {
  TempDir dir;
  TKvMemTable t(nullptr);
  auto* d = t.FieldDefs();
  d->Add("ID", ftAutoInc);
  d->Add("NAME", ftString, 12);
  d->Add("SI", ftSmallint);
  d->Add("I", ftInteger);
  d->Add("B", ftBoolean);
  d->Add("PRICE", ftFloat);
  d->Add("CASH", ftCurrency);
  d->Add("BORN", ftDate);
  d->Add("AT", ftTime);
  d->Add("STAMP", ftDateTime);
  d->Add("BIG", ftLargeint);
  d->Add("NOTE", ftMemo);
  d->Add("PIC", ftGraphic);
  d->Add("CUSTOMERNUMBER", ftInteger);
  t.Open();
  // The empty first value leaves ID to the table's counter, which is why the exported row shows 1
  // there.
  t.AppendRecord({Variant(), Variant(Utf8ToAnsi("홍길동")), Variant(-5), Variant(1234567), Variant(true), Variant(-2.5),
                  Variant(7.125), Variant(TDateTime(EncodeDate(2004, 1, 2))),
                  Variant(TDateTime(EncodeTime(13, 14, 15, 0))),
                  Variant(TDateTime(EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 58, 0))), Variant(int64_t{42}),
                  Variant("memo"), Variant(), Variant(7)});
  // A record without any values, to show that nulls still fill their full width.
  t.AppendRecord({});
  const std::string file = dir.File("people.Dbf");
  t.ExportToDBF(file, true);

  const DbfFile f = ReadDbf(kvtest::ReadText(file));
  int y = 0, m = 0, dd = 0;
  // The header carries the day of the export, so the expected date comes from the clock.
  DecodeDate(Date(), y, m, dd);
  EXPECT_EQ(f.Version, 3);
  EXPECT_EQ(f.Year, y);
  EXPECT_EQ(f.Month, m);
  EXPECT_EQ(f.Day, dd);
  EXPECT_EQ(f.Count, 2u);
  EXPECT_EQ(f.CodePage, 0);  // CP949 has no byte of its own
  EXPECT_TRUE(f.EndMark);
  struct Want {
    const char* name;
    char type;
    int width, decimals;
  };
  // CUSTOMERNUMBER is cut to ten characters, BIG is exported as text, and NAME keeps its declared
  // width of 12.
  const Want want[] = {{"ID", 'N', 10, 0},  {"NAME", 'C', 12, 0},      {"SI", 'N', 5, 0},    {"I", 'N', 10, 0},
                       {"B", 'L', 1, 0},    {"PRICE", 'N', 16, 4},     {"CASH", 'N', 16, 4}, {"BORN", 'D', 8, 0},
                       {"AT", 'C', 8, 0},   {"STAMP", 'C', 19, 0},     {"BIG", 'C', 10, 0},  {"NOTE", 'M', 10, 0},
                       {"PIC", 'P', 10, 0}, {"CUSTOMERNU", 'N', 10, 0}};
  ASSERT_EQ(f.Fields.size(), std::size(want));
  // Starts at 1 to skip the deletion mark. The widths add up to 145, so the running offset ends at
  // 146, which must equal the record length.
  uint32_t offset = 1;
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(f.Fields[i].Name, want[i].name);
    EXPECT_EQ(f.Fields[i].Type, want[i].type);
    EXPECT_EQ(f.Fields[i].Width, want[i].width);
    EXPECT_EQ(f.Fields[i].Decimals, want[i].decimals);
    EXPECT_EQ(f.Fields[i].Flag, want[i].type == 'M' || want[i].type == 'P' ? 4 : 0);
    EXPECT_EQ(f.Fields[i].Offset, offset);
    offset += static_cast<uint32_t>(want[i].width);
  }
  EXPECT_EQ(f.RecordLength, static_cast<int>(offset));
  EXPECT_EQ(f.Deleted, (std::vector<char>{' ', ' '}));
  // Numbers are padded on the left, texts on the right. The three syllables take six bytes, so six
  // blanks fill NAME to 12. NOTE comes out blank although the record holds "memo".
  EXPECT_EQ(f.Rows[0], (std::vector<std::string>{"         1", Utf8ToAnsi("홍길동") + "      ", "   -5", "   1234567",
                                                 "T", "         -2.5000", "          7.1250", "20040102", "13:14:15",
                                                 "31.12.1999 23:59:58", "42        ", std::string(10, ' '),
                                                 std::string(10, ' '), "         7"}));
  EXPECT_EQ(f.Rows[1][1], std::string(12, ' '));
}

// How values are cut and padded, one field at a time.
TEST(KvMemDbfExport, CutAndPaddingCases) {
  struct Case {
    const char* what;
    TFieldType type;
    int size;
    Variant value;  // Null: a null field
    // Its length is also the width expected of the field, as the record length is checked against
    // it.
    std::string text;
  };
  const Variant null = Variant::Null();
  // Worked cases: 3.14159 becomes 3.1416 behind ten blanks, 16 characters in all. 1e20 has 21
  // digits and keeps the first 16, and -32768 needs six characters but gets five, leaving -3276.
  // Null dates come out as day zero, 30 December 1899, and null numbers differ by type: floats
  // show 0.0000, integers stay blank.
  const Case cases[] = {
      {"long text is cut", ftString, 5, Variant("abcdefg"), "abcde"},
      {"text is trimmed, then padded", ftString, 5, Variant(" ab "), "ab   "},
      {"null text", ftString, 5, null, "     "},
      {"float to four decimals", ftFloat, 0, Variant(3.14159), "          3.1416"},
      {"null float", ftFloat, 0, null, "          0.0000"},
      {"negative zero", ftFloat, 0, Variant(-0.0), "          0.0000"},
      {"too wide for the field", ftFloat, 0, Variant(1e20), "1000000000000000"},
      {"null currency", ftCurrency, 0, null, "          0.0000"},
      {"smallint that does not fit", ftSmallint, 0, Variant(-32768), "-3276"},
      {"null smallint", ftSmallint, 0, null, "     "},
      {"null integer", ftInteger, 0, null, "          "},
      {"word", ftWord, 0, Variant(65535), "65535"},
      {"false", ftBoolean, 0, Variant(false), "F"},
      {"null boolean", ftBoolean, 0, null, "F"},
      {"date", ftDate, 0, Variant(TDateTime(EncodeDate(2004, 1, 2))), "20040102"},
      {"null date", ftDate, 0, null, "18991230"},
      {"null time", ftTime, 0, null, "00:00:00"},
      {"null date and time", ftDateTime, 0, null, "30.12.1899 00:00:00"},
      {"wider than a field can be", ftString, 300, Variant(std::string(300, 'x')), std::string(254, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new dataset for each case, so the one field always starts at offset 1.
    kvtest::TVectorDataset ds(nullptr);
    ds.FieldDefs()->Add("V", c.type, c.size);
    ds.Open();
    ds.AppendRecord({c.value});
    const DbfFile f = Export(ds);
    ASSERT_EQ(f.Rows.size(), 1u);
    EXPECT_EQ(f.Rows[0][0], c.text);
    EXPECT_EQ(f.RecordLength, 1 + static_cast<int>(c.text.size()));
  }
}

TEST(KvMemDbfExport, EmptyTableHasNoEndMark) {
  kvtest::TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("A", ftInteger);
  ds.FieldDefs()->Add("B", ftString, 3);
  ds.Open();
  int calls = 0;
  TKvMemDBFConverter c(nullptr);
  c.SetDataset(&ds);
  c.OnCallback = [&](int) { ++calls; };
  TMemoryStream m;
  c.DBFToStream(&m);
  const kvtest::Bytes b = kvtest::StreamBytes(m);
  const DbfFile f = ReadDbf(std::string(b.begin(), b.end()));
  EXPECT_EQ(f.Count, 0u);
  EXPECT_FALSE(f.EndMark);
  // With no rows the file stops right after the header.
  EXPECT_EQ(f.Size, static_cast<size_t>(f.HeaderLength));
  // The fixed part, two descriptors of 32 bytes and the closing 0x0D.
  EXPECT_EQ(f.HeaderLength, 32 + 64 + 1);
  // Progress is not reported when there is nothing to write.
  EXPECT_EQ(calls, 0);
}

// The header counts the rows written, whatever the dataset says of itself.
TEST(KvMemDbfExport, UnknownRecordCountStillGivesTheRowsWritten) {
  TUncountedDataset ds(nullptr);
  ds.FieldDefs()->Add("A", ftInteger);
  ds.Open();
  for (int i = 0; i < 3; ++i) ds.AppendRecord({Variant(i)});
  // Makes sure the override is in effect; without it the test would prove nothing.
  ASSERT_EQ(ds.RecordCount(), -1);
  const DbfFile f = Export(ds);
  EXPECT_EQ(f.Count, 3u);
  EXPECT_TRUE(f.EndMark);
  EXPECT_EQ(f.Rows[2][0], "         2");
}

TEST(KvMemDbfExport, RecordLongerThanTheFormatRaisesBeforeWriting) {
  kvtest::TVectorDataset ds(nullptr);
  ds.SetName("Wide");
  // The record length is a two-byte number, at most 65535. 258 such fields would still fit with
  // 65533 bytes, so 259 is the smallest count that does not.
  for (int i = 0; i < 259; ++i) ds.FieldDefs()->Add("F" + std::to_string(i), ftString, 254);
  ds.Open();
  TempDir dir;
  TKvMemDBFConverter c(nullptr);
  c.SetDataset(&ds);
  // 1 + 259 x 254 = 65787 bytes a record
  EXPECT_EQ(kvtest::ErrorOf([&] { c.DBFToFile(dir.File("wide.dbf")); }).rfind("Wide: ", 0), 0u);
  EXPECT_FALSE(FileExists(dir.File("wide.dbf")));
}

// A missing dataset or a wrong extension makes DBFToFile return without a file and without an
// exception.
TEST(KvMemDbfExport, FileNeedsTheDbfExtension) {
  TempDir dir;
  kvtest::TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("A", ftInteger);
  ds.Open();
  TKvMemDBFConverter c(nullptr);
  c.DBFToFile(dir.File("none.dbf"));  // no dataset
  c.SetDataset(&ds);
  for (const char* name : {"a.txt", "a.dbf.bak", "dbf", ""}) c.DBFToFile(name[0] ? dir.File(name) : "");
  EXPECT_FALSE(FileExists(dir.File("none.dbf")));
  EXPECT_FALSE(FileExists(dir.File("a.txt")));
  EXPECT_FALSE(FileExists(dir.File("a.dbf.bak")));
  // The extension is compared without regard to case.
  c.DBFToFile(dir.File("a.dBf"));
  EXPECT_TRUE(FileExists(dir.File("a.dBf")));
}

// The code-page byte follows the code page the text is written in.
TEST(KvMemDbfExport, CodePageByteAndOemConversion) {
  // Both settings are shared by the whole process, so they are kept here and restored after the
  // loop for later tests.
  const std::string savedAnsi = AnsiCodePage, savedOem = OemCodePage;
  kvtest::TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("S", ftString, 4);
  ds.FieldDefs()->Add("N", ftInteger);
  ds.Open();
  ds.AppendRecord({Variant("\xE9t\xE9"), Variant(5)});  // été in code page 1252
  struct Case {
    const char* ansi;
    const char* oem;
    bool toOEM;
    int byte;
    std::string text;
  };
  // Without OEM conversion the bytes stay as they are and the code-page byte follows the ANSI
  // page. With it, é changes from E9 to 82 in CP437 and CP850, and the byte follows the OEM page.
  const Case cases[] = {
      {"CP949", "CP949", true, 0x00, "\xE9t\xE9 "},   {"CP1252", "CP437", false, 0x03, "\xE9t\xE9 "},
      {"CP1252", "CP437", true, 0x01, "\x82t\x82 "},  {"WINDOWS-1252", "CP850", true, 0x02, "\x82t\x82 "},
      {"CP1251", "CP866", false, 0xC9, "\xE9t\xE9 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ansi << " " << c.oem << " " << c.toOEM);
    AnsiCodePage = c.ansi;
    OemCodePage = c.oem;
    TKvMemDBFConverter conv(nullptr);
    conv.SetToOEM(c.toOEM);
    // The number depends on the two code pages and the flag, so it can be asked before a dataset
    // is set.
    EXPECT_EQ(conv.CodePageNum(), c.byte);
    const DbfFile f = Export(ds, c.toOEM);
    EXPECT_EQ(f.CodePage, c.byte);
    EXPECT_EQ(f.Rows.at(0).at(0), c.text);
  }
  AnsiCodePage = savedAnsi;
  OemCodePage = savedOem;
}
