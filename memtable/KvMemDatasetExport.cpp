// TKvMemDataset: the export calls, handing the dataset to the exporters.
#include "memtable/KvMemDataset.h"
#include "memtable/KvMemDbfExport.h"
#include "memtable/KvMemXlsExport.h"
#include "memtable/KvMemXmlExport.h"

namespace kv {

namespace {

// Runs one export with the controls off, back at the same record number
// afterwards, also after a failure.
template <class TConverter, class F>
void RunExport(TKvMemDataset& ds, F run) {
  ds.CheckActive();
  TConverter converter(nullptr);
  converter.SetDataset(&ds);
  if (ds.OnCallback) converter.OnCallback = [&ds](int Percent) { ds.DoCallback(Percent); };
  ds.DisableControls();
  const int recNo = ds.RecNo();
  try {
    run(converter);
  } catch (...) {
    if (recNo > 0) ds.SetRecNo(recNo);
    ds.EnableControls();
    throw;
  }
  if (recNo > 0) ds.SetRecNo(recNo);
  ds.EnableControls();
}

}  // namespace

void TKvMemDataset::ExportToXML(const std::string& FileName, const std::string& Encoding) {
  RunExport<TKvMemXMLConverter>(*this, [&](TKvMemXMLConverter& c) {
    c.SetOrigin(Origin());
    c.SetEncoding(Encoding);
    c.XMLToFile(FileName);
  });
}

void TKvMemDataset::ExportToDBF(const std::string& FileName, bool ToOEM) {
  RunExport<TKvMemDBFConverter>(*this, [&](TKvMemDBFConverter& c) {
    c.SetToOEM(ToOEM);
    c.DBFToFile(FileName);
  });
}

void TKvMemDataset::ExportToExcel(const std::string& FileName) {
  RunExport<TKvMemXLSConverter>(*this, [&](TKvMemXLSConverter& c) { c.XLSToFile(FileName); });
}

}  // namespace kv
