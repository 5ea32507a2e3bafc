#pragma once
// Writes the rows of a dataset as a dBASE III table (version byte 3, no memo
// file). Text is converted to the OEM code page (setting OemCodePage) and
// that code page declared when ToOEM is set, else written as it is with the
// ANSI code page declared.
//
// Layout (little-endian): 0 version 3; 1-3 today as years since 1900, month,
// day; 4 int32 record count; 8 uint16 header length (32 + 32 per field + 1);
// 10 uint16 record length (1 + the field widths); 12 16 zero bytes; 28 0;
// 29 code-page byte; 30 two zero bytes; 32 one 32-byte descriptor per field
// (name cut to 10 characters and zero-filled to 11, type letter, int32
// offset in the record, width, decimals, 4 for "M" and "P", 13 zero bytes);
// 0x0D; the rows (a blank deletion flag, then every field exactly as wide as
// its descriptor says); 0x1A when there are rows.
#include <cstdint>
#include <string>
#include <vector>

#include "memtable/KvMemExport.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TKvMemDBFConverter : public TKvMemExporter {
public:
  explicit TKvMemDBFConverter(TComponent* AOwner) : TKvMemExporter(AOwner) {}
  std::string ClassName() const override { return "TKvMemDBFConverter"; }

  bool ToOEM() const { return toOEM_; }
  void SetToOEM(bool Value) { toOEM_ = Value; }

  // Builds the file in memory and saves it; nothing without a dataset or
  // when the name's extension is not ".DBF" in any case.
  void DBFToFile(const std::string& FileName);
  // Writes the file into the stream at its position; nothing without a
  // dataset or a stream.
  void DBFToStream(TStream* Stream);
  // The writer: opens the dataset when it is closed. A record longer than a
  // dBASE file can declare raises a database error naming the dataset before
  // anything is written.
  void ConvertToDBF(TStream& Stream);
  // The header's code-page byte for the code page in use.
  uint8_t CodePageNum() const;

protected:
  // One field as the file declares it.
  struct TDbfField {
    TField* Field;
    char Letter;
    uint8_t Width;
    uint8_t Decimals;
  };
  void PrepareHeader(TStream& Stream);
  void PrepareRow(TStream& Stream);

private:
  bool toOEM_ = true;
  std::vector<TDbfField> fields_;  // of the conversion under way
};

}  // namespace kv
