#pragma once
// Automation of a spreadsheet program: the calls an exporter makes on the
// program's application object, one method per call, in the program's own
// terms. The real program behind the class name "Excel.Application" is
// LibreOffice Calc run headless (CalcAutomation.h); tests put a fake in its
// place with SetAutomationFactory.
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/Exceptions.h"

namespace kv {

// A failed automation call, or a program that cannot be started.
KV_DECLARE_EXCEPTION(EOleError, Exception);

// A running spreadsheet program, never visible. Each call raises EOleError
// when the program refuses it. Destroying the object releases the program;
// one that did not get Quit is ended then.
class TSpreadsheetAutomation {
public:
  virtual ~TSpreadsheetAutomation() = default;
  // Workbooks.OpenText: opens a delimited text file as the active workbook.
  // Origin 2 is the ANSI code page; DataType 1 is delimited text;
  // TextQualifier 1 the double quote, 2 the apostrophe, 3 none.
  virtual void OpenText(const std::string& FileName, int Origin, int StartRow, int DataType, int TextQualifier,
                        bool ConsecutiveDelimiter, bool Tab, bool Semicolon, bool Comma, bool Space, bool Other) = 0;
  // ActiveWorkbook.ActiveSheet.Range(Cell1, Cell2).Select.
  virtual void SelectRange(const std::string& Cell1, const std::string& Cell2) = 0;
  // ActiveCell.EntireRow.Font.Bold.
  virtual void SetActiveRowBold(bool Value) = 0;
  // ActiveSheet.Cells.ShrinkToFit.
  virtual void SetCellsShrinkToFit(bool Value) = 0;
  // ActiveSheet.Columns.AutoFit.
  virtual void AutoFitColumns() = 0;
  // ActiveWorkbook.SaveAs; FileFormat 43 (or 56) is the binary workbook of
  // the 97 format.
  virtual void SaveAs(const std::string& FileName, int FileFormat) = 0;
  // ActiveWorkbook.Close.
  virtual void CloseWorkbook(bool SaveChanges) = 0;
  // Application.Quit.
  virtual void Quit() = 0;
};

// Makes the application object of a class name; EOleError when there is no
// such program or it does not start.
using TAutomationFactory = std::function<std::unique_ptr<TSpreadsheetAutomation>(const std::string& ClassName)>;

std::unique_ptr<TSpreadsheetAutomation> CreateOleObject(const std::string& ClassName);
// Replaces the factory (nullptr restores the real programs); returns the old one.
TAutomationFactory SetAutomationFactory(TAutomationFactory Factory);

}  // namespace kv
