/*
 * Exports small tables to rowset XML and checks the result as exact text, as parsed XML and as
 * progress callbacks. A dataset is filled, handed over with SetDataset and converted by
 * ConvertToXML, XMLToFile or XMLToStream; ExportToXML starts from the table itself. The conversion
 * moves the dataset's cursor, so the position matters to the tests. Reading the XML back needs the
 * xmllint program at /usr/bin.
 */
#include "memtable/KvMemXmlExport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memtable/KvMemDbfExport.h"
#include "memtable/KvMemTable.h"
#include "memtable/KvMemXlsExport.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/DateTime.h"
#include "tests/memtable/ExportTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::RunProgram;
using kvtest::TempDir;

namespace {

// A table of every field type the memory table keeps: one row of values and
// one row of nulls.
std::unique_ptr<TKvMemTable> EveryTypeTable() {
  // Thirteen fields, numbered from 0 in the order they are added, so L is 4, NOTE is 11 and PIC is
  // 12. The tests rely on these positions and on the total, so a new field changes their expected
  // numbers.
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->SetName("People");
  auto* d = t->FieldDefs();
  d->Add("ID", ftAutoInc);
  d->Add("NAME", ftString, 30);
  d->Add("SI", ftSmallint);
  d->Add("I", ftInteger);
  d->Add("L", ftLargeint);
  d->Add("B", ftBoolean);
  d->Add("F", ftFloat);
  d->Add("C", ftCurrency);
  d->Add("D", ftDate);
  d->Add("T", ftTime);
  d->Add("DT", ftDateTime);
  d->Add("NOTE", ftMemo);
  d->Add("PIC", ftBlob);
  t->Open();
  t->Append();
  t->FieldByName("NAME")->SetAsString("a<b&\"c\"");
  t->FieldByName("SI")->SetAsInteger(-7);
  t->FieldByName("I")->SetAsInteger(123456);
  t->FieldByName("L")->SetAsLargeInt(9000000000LL);
  t->FieldByName("B")->SetAsBoolean(true);
  t->FieldByName("F")->SetAsFloat(2.5);
  t->FieldByName("C")->SetAsFloat(12.25);
  t->FieldByName("D")->SetAsDateTime(EncodeDate(2004, 1, 2));
  t->FieldByName("T")->SetAsDateTime(EncodeTime(13, 14, 15, 0));
  t->FieldByName("DT")->SetAsDateTime(TDateTime(EncodeDate(2004, 1, 2) + EncodeTime(13, 14, 15, 0)));
  t->FieldByName("NOTE")->SetAsString("memo <not> in rows");
  // The explicit length keeps the zero byte at the front; built from a plain C string the value
  // would be empty.
  t->FieldByName("PIC")->SetAsString(std::string("\x00\x01\x02", 3));
  t->Post();
  t->Append();
  t->FieldByName("NAME")->SetAsString(Utf8ToAnsi("한국어 <텍스트>"));
  t->Post();
  t->Append();
  t->Post();  // nulls but the id
  return t;
}

// A dataset that cannot tell its record count.
class TUncountedDataset : public kvtest::TVectorDataset {
public:
  using TVectorDataset::TVectorDataset;

protected:
  int GetRecordCount() const override { return -1; }
};

std::string XPath(const std::string& file, const std::string& expr) {
  std::string out = RunProgram({"/usr/bin/xmllint", "--xpath", expr, file}).Output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(KvMemXmlExport, DocumentIsWellFormedAndHoldsSchemaAndRows) {
  TempDir dir;
  auto t = EveryTypeTable();
  t->SetOrigin("PEOPLE");
  const std::string file = dir.File("people.xml");
  // Leaves the cursor on row 3, a known position to compare with after the export has walked
  // through the rows.
  t->Last();
  t->ExportToXML(file, "CP949");
  EXPECT_EQ(t->RecNo(), 3);  // back where it was

  const kvtest::ProgramResult lint = RunProgram({"/usr/bin/xmllint", "--noout", file});
  ASSERT_EQ(lint.ExitCode, 0) << lint.Output;

  const std::string text = kvtest::ReadText(file);
  EXPECT_EQ(text.substr(0, 40), "<?xml version=\"1.0\" encoding=\"CP949\"?>\r\n");
  EXPECT_EQ(text.substr(text.size() - 20), "</rs:data>\r\n</xml>\r\n");
  // A 64-bit integer is declared as a 4-byte int; a memo has no type line.
  EXPECT_NE(text.find("<s:AttributeType name=\"L\" rs:number=\"4\"\r\n"
                      "rs:basetable=\"PEOPLE\" rs:basecolumn=\"L\" rs:maybenull=\"true\">\r\n"
                      "<s:datatype dt:type=\"int\" dt:maxLength=\"4\" rs:precision=\"10\" rs:fixedlength=\"true\"/>\r\n"
                      "</s:AttributeType>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("<s:AttributeType name=\"NOTE\" rs:number=\"11\"\r\n"
                      "rs:basetable=\"PEOPLE\" rs:basecolumn=\"NOTE\" rs:maybenull=\"true\">\r\n"
                      "</s:AttributeType>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("<s:datatype dt:type=\"string\" dt:maxLength=\"30\"/>"), std::string::npos);
  EXPECT_NE(text.find("NAME=\"a&lt;b&amp;&quot;c&quot;\""), std::string::npos);

  // What a reader gets back: the values, the Korean text, nulls as empty
  // values, no memo or blob attributes.
  const std::string row = "//*[local-name()='row']";
  // The row elements carry the z namespace prefix, so the path matches on local-name(); a bare
  // "row" would find nothing.
  EXPECT_EQ(XPath(file, "count(" + row + ")"), "3");
  EXPECT_EQ(XPath(file, "string(" + row + "[1]/@NAME)"), "a<b&\"c\"");
  EXPECT_EQ(XPath(file, "string(" + row + "[2]/@NAME)"), "한국어 <텍스트>");
  EXPECT_EQ(XPath(file, "string(" + row + "[1]/@L)"), "9000000000");
  t->First();
  EXPECT_EQ(XPath(file, "string(" + row + "[1]/@C)"), t->FieldByName("C")->AsString());
  t->Last();
  EXPECT_TRUE(t->FieldByName("NAME")->IsNull());
  // Thirteen fields less the memo and the blob leave 11 attributes, even in a row where just the
  // ID has a value.
  EXPECT_EQ(XPath(file, "count(" + row + "[3]/@*)"), "11");
  EXPECT_EQ(XPath(file, "string(" + row + "[3]/@NAME)"), "");
  // string() gives an empty text for a missing attribute too; the count proves that NAME is there
  // with an empty value.
  EXPECT_EQ(XPath(file, "count(" + row + "[3]/@NAME)"), "1");
  EXPECT_EQ(XPath(file, "count(" + row + "/@NOTE | " + row + "/@PIC)"), "0");
  EXPECT_EQ(XPath(file, "count(//*[local-name()='AttributeType'])"), "13");
}

// Pins the whole output byte for byte, line ends included. Nothing sets an encoding, an origin or
// a dataset name, so the text shows the defaults: windows-1252 and the table name Table.
TEST(KvMemXmlExport, ExactLinesOfASmallTable) {
  kvtest::TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("N", ftInteger);
  ds.FieldDefs()->Add("W", ftWord);
  ds.Open();
  ds.AppendRecord({Variant(1), Variant(2)});
  TKvMemXMLConverter c(nullptr);
  c.SetDataset(&ds);
  TMemoryStream m;
  m.WriteBuffer("~", 1);  // written at the stream's position
  c.XMLToStream(&m);
  m.SetPosition(0);
  const kvtest::Bytes b = kvtest::StreamBytes(m);
  const std::string text(b.begin(), b.end());
  EXPECT_EQ(text,
            "~<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n"
            "<xml xmlns:s=\"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882\"\r\n"
            "xmlns:dt=\"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882\"\r\n"
            "xmlns:rs=\"urn:schemas-microsoft-com:rowset\"\r\n"
            "xmlns:z=\"#RowsetSchema\">\r\n"
            "<s:Schema id=\"RowsetSchema\">\r\n"
            "<s:ElementType name=\"row\" content=\"eltOnly\">\r\n"
            "<s:AttributeType name=\"N\" rs:number=\"0\"\r\n"
            "rs:basetable=\"Table\" rs:basecolumn=\"N\" rs:maybenull=\"true\">\r\n"
            "<s:datatype dt:type=\"int\" dt:maxLength=\"4\" rs:precision=\"10\" rs:fixedlength=\"true\"/>\r\n"
            "</s:AttributeType>\r\n"
            "<s:AttributeType name=\"W\" rs:number=\"1\"\r\n"
            "rs:basetable=\"Table\" rs:basecolumn=\"W\" rs:maybenull=\"true\">\r\n"
            "<s:datatype dt:type=\"ui2\" dt:maxLength=\"2\" rs:precision=\"5\" rs:fixedlength=\"true\"/>\r\n"
            "</s:AttributeType>\r\n"
            "</s:ElementType>\r\n"
            "</s:Schema>\r\n"
            "<rs:data>\r\n"
            "<z:row N=\"1\" W=\"2\"/>\r\n"
            "</rs:data>\r\n"
            "</xml>\r\n");
}

// The ampersand has to be replaced before the other characters. Done last, it would hit the
// ampersands just inserted: < would become &lt; and then &amp;lt;.
TEST(KvMemXmlExport, XmlStrEscapesInOrder) {
  EXPECT_EQ(TKvMemXMLConverter::XMLstr("a<b&\"c\""), "a&lt;b&amp;&quot;c&quot;");
  EXPECT_EQ(TKvMemXMLConverter::XMLstr("&amp; > '\t"), "&amp;amp; &gt; '\t");
}

// Progress after each row: rounded half to even, reported when it changes.
TEST(KvMemXmlExport, ProgressCases) {
  struct Case {
    int rows;
    bool countKnown;
    std::vector<int> expectFirst;  // the first calls
    size_t expectCalls;
  };
  // With 3 rows the shares are 33.3, 66.7 and 100, reported as 33, 67 and 100. With 200 rows the
  // first gives 0.5, rounded to 0 and not reported; row 2 gives 1, row 3 gives 1.5, rounded to 2,
  // and row 4 gives 2 again, so 100 calls remain.
  const Case cases[] = {
      {0, true, {}, 0},  {3, true, {33, 67, 100}, 3}, {200, true, {1, 2, 3}, 100}, {1000, true, {1, 2, 3}, 100},
      {5, false, {}, 0},  // an unknown count reports nothing rather than divide by it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, count known " << c.countKnown);
    std::unique_ptr<kvtest::TVectorDataset> ds =
        c.countKnown ? std::make_unique<kvtest::TVectorDataset>(nullptr) : std::make_unique<TUncountedDataset>(nullptr);
    ds->FieldDefs()->Add("N", ftInteger);
    ds->Open();
    std::vector<int> calls;
    int firstOneAt = 0;
    for (int i = 0; i < c.rows; ++i) ds->AppendRecord({Variant(i)});
    TKvMemXMLConverter x(nullptr);
    x.SetDataset(ds.get());
    x.OnCallback = [&](int p) {
      calls.push_back(p);
      // The callback runs after the cursor has moved on, so RecNo is one past the row it reports.
      // With 1000 rows the value 1 first comes at row 6 (0.6), when RecNo is 7.
      if (p == 1 && !firstOneAt) firstOneAt = ds->RecNo() - 1;  // the row just written
    };
    x.ConvertToXML();
    EXPECT_EQ(calls.size(), c.expectCalls);
    for (size_t i = 0; i < c.expectFirst.size(); ++i) EXPECT_EQ(calls.at(i), c.expectFirst[i]);
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1], calls[i]);
    if (!calls.empty()) { EXPECT_EQ(calls.back(), 100); }
    if (c.rows == 1000) {
      EXPECT_EQ(firstOneAt, 6);  // 5 rows give 0.5, which rounds to 0
    }
    if (c.rows == 200) {
      std::vector<int> all;
      for (int i = 1; i <= 100; ++i) all.push_back(i);
      EXPECT_EQ(calls, all);
    }
    // One field gives 16 lines around the rows: 5 up to the end of the xml tag, 2 opening the
    // schema, 4 for the field, 2 closing the schema, 1 opening the data and 2 at the end.
    EXPECT_EQ(x.Lines()->Count(), 16 + c.rows);
  }
}

// A missing dataset, an empty file name and a null stream are accepted in silence. The zero line
// count shows that these calls also stop before converting anything.
TEST(KvMemXmlExport, NothingWithoutDatasetOrName) {
  TempDir dir;
  TKvMemXMLConverter c(nullptr);
  c.XMLToFile(dir.File("a.xml"));
  c.XMLToStream(nullptr);
  auto t = EveryTypeTable();
  c.SetDataset(t.get());
  c.XMLToFile("");
  c.XMLToStream(nullptr);
  EXPECT_FALSE(FileExists(dir.File("a.xml")));
  EXPECT_EQ(c.Lines()->Count(), 0);
  // The dataset going away clears the reference.
  t.reset();
  EXPECT_EQ(c.Dataset(), nullptr);
}

// Field names become attribute names in the row elements, where escaping is not possible, so a bad
// name stops the export. The cases cover a blank, a leading digit, a colon, a quote and an angle
// bracket.
TEST(KvMemXmlExport, FieldNameThatIsNoXmlNameRaisesBeforeWriting) {
  TempDir dir;
  for (const char* name : {"A B", "1ST", "a:b", "x\"y", "a<b"}) {
    SCOPED_TRACE(name);
    kvtest::TVectorDataset ds(nullptr);
    ds.SetName("Orders");
    ds.FieldDefs()->Add(name, ftInteger);
    ds.Open();
    TKvMemXMLConverter c(nullptr);
    c.SetDataset(&ds);
    EXPECT_EQ(kvtest::ErrorOf([&] { c.XMLToFile(dir.File("x.xml")); }),
              std::string("Orders: Field name '") + name + "' cannot be written as an XML name");
    EXPECT_FALSE(FileExists(dir.File("x.xml")));
  }
  // Names that pass: an underscore may lead, dots, hyphens and digits may follow, and Korean
  // letters in the ANSI code page are accepted.
  kvtest::TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("_a.b-1", ftInteger);
  ds.FieldDefs()->Add(Utf8ToAnsi("이름"), ftInteger);
  ds.Open();
  TKvMemXMLConverter c(nullptr);
  c.SetDataset(&ds);
  c.ConvertToXML();
  // Twelve fixed lines plus four for each of the two fields give 20; there are no rows.
  EXPECT_EQ(c.Lines()->Count(), 20);
}

// The exporters' published settings, read from a form and left out of one
// at their defaults.
TEST(KvMemXmlExport, PublishedPropertiesOfTheExporters) {
  // ReadForm picks the class by the name in the text, so the casts check that lookup before the
  // property values are read.
  auto xml = ReadForm("object X: TKvMemXMLConverter\n  Origin = 'ORDERS'\n  Encoding = 'UTF-8'\nend\n");
  auto* x = dynamic_cast<TKvMemXMLConverter*>(xml.get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Origin(), "ORDERS");
  EXPECT_EQ(x->Encoding(), "UTF-8");
  auto dbf = ReadForm("object D: TKvMemDBFConverter\n  ToOEM = False\nend\n");
  auto* d = dynamic_cast<TKvMemDBFConverter*>(dbf.get());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->ToOEM());
  EXPECT_NE(dynamic_cast<TKvMemXLSConverter*>(ReadForm("object S: TKvMemXLSConverter\nend\n").get()), nullptr);
  TKvMemXMLConverter freshXml(nullptr);
  TKvMemDBFConverter freshDbf(nullptr);
  const std::string saved = SaveForm(&freshXml) + SaveForm(&freshDbf);
  for (const char* name : {"Origin", "Encoding", "ToOEM", "Dataset"}) EXPECT_EQ(saved.find(name), std::string::npos);
}
