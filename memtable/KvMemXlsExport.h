#pragma once
// Turns the rows of a dataset into a spreadsheet workbook: the visible,
// non-blob fields are written as tab-separated text (TextFileName: the
// target's name and ".txt", in a folder of its own in the temporary folder;
// a file beside the target is left alone), which the spreadsheet program
// then opens, formats (first row bold, cells shrink to fit, columns fitted)
// and saves as the target. The text file and its folder are removed
// afterwards.
//
// The text file: a line of the fields' display labels, then one line per
// row; every value enclosed in double quotes with inner ones doubled,
// values separated by a tab, every line ended by CR LF.
#include <string>

#include "memtable/KvMemExport.h"

namespace kv {

class TKvMemXLSConverter : public TKvMemExporter {
public:
  using TKvMemExporter::TKvMemExporter;
  std::string ClassName() const override { return "TKvMemXLSConverter"; }

  // The whole export. Raises a database error naming the dataset: without a
  // dataset; "Cannot load Microsoft Excel" when the program cannot be
  // started (before any file is written); "Error when exporting data to
  // Microsoft Excel" when one of its steps fails. Progress 10, 55, 70, 85,
  // 95 and, when all went well, 100.
  void XLSToFile(const std::string& FileName);
  const std::string& TextFileName() const { return textFileName_; }
  // Writes the text file to TextFileName, opening the dataset when closed.
  void ConvertToCsv();

protected:
  void PrepareHeader(std::string& Line);
  void PrepareRow(std::string& Line);

private:
  std::string textFileName_;
};

}  // namespace kv
