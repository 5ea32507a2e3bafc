/*
 * Converts a dataset into rowset XML held as a list of lines, then copies that list to a file or a
 * stream. XMLToFile and XMLToStream both run ConvertToXML, which opens the dataset, checks the
 * field names, clears the list and appends the prolog, the schema, the rows and the closing tags
 * in that order. The Prepare methods append to this shared list, so they rely on that order and on
 * a dataset being set.
 */
#include "memtable/KvMemXmlExport.h"

#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {

// A name that can stand as an attribute name in a document with namespaces:
// a letter or "_" first, then letters, digits, ".", "-" or "_"; bytes above
// 127 are taken as letters of the text's code page.
bool IsXmlName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes above 127 would compare as negative and
    // fail the 0x80 test.
    const auto c = static_cast<unsigned char>(s[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    const bool other = (c >= '0' && c <= '9') || c == '.' || c == '-';
    // Digits, "." and "-" pass only after the first character: "A1" is accepted, "1A" is not. A
    // blank or a colon is refused anywhere.
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The data-type line of a field, empty for the types the schema leaves open.
std::string DataTypeLine(const TField& f) {
  switch (f.DataType()) {
    case ftString: return "<s:datatype dt:type=\"string\" dt:maxLength=" + Quoted(IntToStr(f.Size())) + "/>";
    case ftSmallint: return R"(<s:datatype dt:type="i2" dt:maxLength="2" rs:precision="5" rs:fixedlength="true"/>)";
    case ftInteger:
    case ftAutoInc:
    case ftLargeint: return R"(<s:datatype dt:type="int" dt:maxLength="4" rs:precision="10" rs:fixedlength="true"/>)";
    case ftWord: return R"(<s:datatype dt:type="ui2" dt:maxLength="2" rs:precision="5" rs:fixedlength="true"/>)";
    case ftBoolean: return R"(<s:datatype dt:type="boolean"/>)";
    case ftFloat: return R"(<s:datatype dt:type="float" dt:maxLength="8" rs:precision="19" rs:fixedlength="true"/>)";
    case ftCurrency:
      return R"(<s:datatype dt:type="i8" rs:dbtype="currency" dt:maxLength="8" rs:precision="19" )"
             R"(rs:fixedlength="true"/>)";
    case ftDate: return R"(<s:datatype dt:type="date"/>)";
    case ftTime: return R"(<s:datatype dt:type="time.iso8601"/>)";
    case ftDateTime: return R"(<s:datatype dt:type="datetime.iso8601"/>)";
    default: return {};
  }
}

// These types are skipped in the rows only; PrepareSchema still declares their columns.
bool LeftOutOfRows(TFieldType t) { return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo; }

}  // namespace

TKvMemXMLConverter::TKvMemXMLConverter(TComponent* AOwner)
    : TKvMemExporter(AOwner), lines_(std::make_unique<TStringList>()) {}

std::string TKvMemXMLConverter::XMLstr(std::string_view s) {
  // The ampersand must go first: replaced later, it would also hit the entities made here, turning
  // "<" into "&amp;lt;".
  std::string r = StringReplaceAll(s, "&", "&amp;");
  r = StringReplaceAll(r, "\"", "&quot;");
  r = StringReplaceAll(r, "<", "&lt;");
  return StringReplaceAll(r, ">", "&gt;");
}

void TKvMemXMLConverter::XMLToFile(const std::string& FileName) {
  if (!Dataset() || FileName.empty()) return;
  // Converting before the file is created means that a refused field name raises while the target
  // is still untouched.
  ConvertToXML();
  const std::string text = lines_->Text();
  TFileStream file(FileName, fmCreate);
  file.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TKvMemXMLConverter::XMLToStream(TStream* Stream) {
  if (!Dataset() || !Stream) return;
  ConvertToXML();
  const std::string text = lines_->Text();
  Stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TKvMemXMLConverter::ConvertToXML() {
  TDataSet* ds = Dataset();
  if (!ds) return;
  if (!ds->Active()) ds->Open();
  // PrepareRow writes field names unescaped as attribute names, so each must be checked here. The
  // dataset is opened first, and afterwards it stays open with its cursor at the end.
  for (TField* f : ds->Fields()->List())
    if (!IsXmlName(f->FieldName()))
      DatabaseError(Format("Field name '%s' cannot be written as an XML name", f->FieldName().c_str()), ds);
  lines_->Clear();
  PrepareHeader();
  PrepareSchema();
  lines_->Add("<rs:data>");
  TRowProgress progress(OnCallback, ds->RecordCount());
  ds->First();
  while (!ds->Eof()) {
    PrepareRow();
    ds->Next();
    progress.RowDone();
  }
  lines_->Add("</rs:data>");
  lines_->Add("</xml>");
}

void TKvMemXMLConverter::PrepareHeader() {
  lines_->Add("<?xml version=\"1.0\" encoding=" + Quoted(encoding_) + "?>");
  lines_->Add("<xml xmlns:s=\"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882\"");
  lines_->Add("xmlns:dt=\"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882\"");
  lines_->Add("xmlns:rs=\"urn:schemas-microsoft-com:rowset\"");
  // Closes the start tag begun three lines earlier. The fragment must match the Schema id written
  // by PrepareSchema, which ties the z: rows to their description.
  lines_->Add("xmlns:z=\"#RowsetSchema\">");
}

void TKvMemXMLConverter::PrepareSchema() {
  lines_->Add("<s:Schema id=\"RowsetSchema\">");
  lines_->Add("<s:ElementType name=\"row\" content=\"eltOnly\">");
  for (TField* f : Dataset()->Fields()->List()) PrepareFieldDef(f);
  lines_->Add("</s:ElementType>");
  lines_->Add("</s:Schema>");
}

void TKvMemXMLConverter::PrepareFieldDef(TField* Field) {
  const std::string name = XMLstr(Field->FieldName());
  lines_->Add("<s:AttributeType name=" + Quoted(name) + " rs:number=" + Quoted(IntToStr(Field->Index())));
  lines_->Add("rs:basetable=" + Quoted(XMLstr(origin_)) + " rs:basecolumn=" + Quoted(name) + " rs:maybenull=\"true\">");
  const std::string type = DataTypeLine(*Field);
  // A type without a data-type line leaves the AttributeType element with no child.
  if (!type.empty()) lines_->Add(type);
  lines_->Add("</s:AttributeType>");
}

void TKvMemXMLConverter::PrepareRow() {
  std::string line = "<z:row";
  for (TField* f : Dataset()->Fields()->List()) {
    if (LeftOutOfRows(f->DataType())) continue;
    // A null gives an empty attribute, just as an empty text does. Fields ID = 7 and NAME = A&B
    // give ID="7" NAME="A&amp;B".
    line += " " + f->FieldName() + "=" + Quoted(f->IsNull() ? std::string() : XMLstr(f->AsString()));
  }
  lines_->Add(line + "/>");
}

namespace {
// Runs during static initialisation. The two default texts repeat the member initialisers in the
// class, so change them together.
[[maybe_unused]] const bool xmlConverterRegistered = [] {
  RegisterClass<TKvMemXMLConverter>("TKvMemXMLConverter", "TComponent")
      .Component("Dataset", &TKvMemXMLConverter::Dataset, &TKvMemXMLConverter::SetDataset)
      .String("Origin", &TKvMemXMLConverter::Origin, &TKvMemXMLConverter::SetOrigin, "Table")
      .String("Encoding", &TKvMemXMLConverter::Encoding, &TKvMemXMLConverter::SetEncoding, "windows-1252");
  return true;
}();
}  // namespace

}  // namespace kv
