#include "memtable/KvMemXlsExport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DBConsts.h"
#include "platform/ole/SpreadsheetAutomation.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/Streams.h"

namespace kv {

namespace {

constexpr const char* kCannotLoad = "Cannot load Microsoft Excel";
constexpr const char* kExportFailed = "Error when exporting data to Microsoft Excel";

bool TakesPart(const TField* f) { return f->Visible() && !f->IsBlob(); }

// A folder of our own (mode 0700) in the system's temporary folder for the
// intermediate text file: a file beside the target is neither replaced nor
// removed, and nobody else can plant or read the text.
std::string PrivateFolder() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::string name = (base.empty() ? std::filesystem::path("/tmp") : base).string() + "/kvxls-XXXXXX";
  if (ec || !::mkdtemp(name.data()))
    throw EFCreateError(
        Format("Cannot create file \"%s\". %s", name.c_str(), ec ? ec.message().c_str() : std::strerror(errno)));
  return name;
}

// Joins the quoted items with tabs.
template <class F>
void BuildLine(TDataSet& ds, std::string& Line, F text) {
  Line.clear();
  for (TField* f : ds.Fields()->List())
    if (TakesPart(f)) Line += QuotedStr(text(f), '"') + '\t';
  if (!Line.empty()) Line.pop_back();
}

}  // namespace

void TKvMemXLSConverter::PrepareHeader(std::string& Line) {
  BuildLine(*Dataset(), Line, [](TField* f) { return f->DisplayLabel(); });
}

void TKvMemXLSConverter::PrepareRow(std::string& Line) {
  BuildLine(*Dataset(), Line, [](TField* f) { return f->AsString(); });
}

void TKvMemXLSConverter::ConvertToCsv() {
  TDataSet* ds = Dataset();
  if (!ds) return;
  if (!ds->Active()) ds->Open();
  std::string text, line;
  PrepareHeader(line);
  text += line + "\r\n";
  ds->First();
  while (!ds->Eof()) {
    PrepareRow(line);
    text += line + "\r\n";
    ds->Next();
  }
  // Made afresh and only by us: a name planted beforehand (a link) is
  // removed, not followed.
  ::unlink(textFileName_.c_str());
  const int fd = ::open(textFileName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw EFCreateError(Format("Cannot create file \"%s\". %s", textFileName_.c_str(), std::strerror(errno)));
  TFileStream file(fd, textFileName_);
  file.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TKvMemXLSConverter::XLSToFile(const std::string& FileName) {
  TDataSet* ds = Dataset();
  if (!ds) DatabaseError("Missing Dataset property", this);
  std::unique_ptr<TSpreadsheetAutomation> app;
  try {
    app = CreateOleObject("Excel.Application");
  } catch (const std::exception&) { DatabaseError(kCannotLoad, ds); }
  DoCallback(10);
  std::string folder;
  {
    TScopeExit cleanup{[&] {
      if (!folder.empty()) {
        ::unlink(textFileName_.c_str());
        ::rmdir(folder.c_str());
      }
      Quietly([&] { app->Quit(); });  // else it is ended when released
      app.reset();
    }};
    // Its errors pass unchanged, as the text file's do.
    folder = PrivateFolder();
    // The target's name and ".txt": the program names the sheet after it.
    textFileName_ = folder + "/" + ExtractFileName(FileName) + ".txt";
    ConvertToCsv();
    DoCallback(55);
    try {
      app->OpenText(textFileName_, 2, 1, 1, 1, false, true, false, false, false, false);
      DoCallback(70);
      app->SelectRange("A1", "A1");
      app->SetActiveRowBold(true);
      app->SetCellsShrinkToFit(true);
      app->AutoFitColumns();
      DoCallback(85);
      app->SaveAs(FileName, 43);
      DoCallback(95);
      app->CloseWorkbook(false);
    } catch (const std::exception&) { DatabaseError(kExportFailed, ds); }
  }
  DoCallback(100);
}

namespace {
[[maybe_unused]] const bool xlsConverterRegistered = [] {
  RegisterClass<TKvMemXLSConverter>("TKvMemXLSConverter", "TComponent")
      .Component("Dataset", &TKvMemXLSConverter::Dataset, &TKvMemXLSConverter::SetDataset);
  return true;
}();
}  // namespace

}  // namespace kv
