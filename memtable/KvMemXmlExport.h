#pragma once
// Writes the rows of a dataset as an XML rowset document: a schema part that
// describes every field, then one z:row element per row. The document is
// built as lines in memory, then written with CR LF after every line; the
// bytes of the texts are written as they are (Encoding only names them in
// the declaration).
#include <memory>
#include <string>
#include <string_view>

#include "memtable/KvMemExport.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TKvMemXMLConverter : public TKvMemExporter {
public:
  explicit TKvMemXMLConverter(TComponent* AOwner);
  std::string ClassName() const override { return "TKvMemXMLConverter"; }

  // The document of the last conversion.
  TStringList* Lines() const { return lines_.get(); }
  // The table name written as rs:basetable ("Table").
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& Value) { origin_ = Value; }
  // The encoding named in the declaration ("windows-1252").
  const std::string& Encoding() const { return encoding_; }
  void SetEncoding(const std::string& Value) { encoding_ = Value; }

  // Build the document and write it; nothing without a dataset, a name or a
  // stream. The stream gets it at its position.
  void XMLToFile(const std::string& FileName);
  void XMLToStream(TStream* Stream);
  // Builds the document into Lines, opening the dataset when it is closed.
  // A field name that cannot be an XML attribute name raises a database
  // error naming the dataset before Lines changes.
  void ConvertToXML();

  // The text escaped for an attribute value: & " < > become entities.
  static std::string XMLstr(std::string_view s);

protected:
  void PrepareHeader();
  void PrepareSchema();
  void PrepareFieldDef(TField* Field);
  void PrepareRow();

private:
  std::unique_ptr<TStringList> lines_;
  std::string origin_ = "Table";
  std::string encoding_ = "windows-1252";
};

}  // namespace kv
