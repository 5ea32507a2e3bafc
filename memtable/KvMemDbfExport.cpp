/*
 * Writes the rows of a dataset as a dBASE table, to a .DBF file or to a stream. Both entry points
 * build the whole image in memory through ConvertToDBF, which writes the header, then one
 * fixed-width record per row, and finally patches the row count and header length into the header.
 * PrepareHeader must run before PrepareRow, because it fills fields_ with the letter, width and
 * decimals that each record is then laid out by. toOEM_ governs both the conversion of text and
 * the code page byte in the header, so the two agree.
 */
#include "memtable/KvMemDbfExport.h"

#include <charconv>
#include <cstring>

#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

constexpr int kDescriptorSize = 32;
// Field widths are kept and written as a single byte, so a string field of size 300 is declared,
// and its text cut, at 254.
constexpr int kMaxCharWidth = 254;

// A code page without an entry gives 0.
uint8_t CodePageByte(int codePage) {
  switch (codePage) {
    case 437: return 0x01;
    case 620: return 0x69;
    case 737: return 0x6A;
    case 850: return 0x02;
    case 852: return 0x64;
    case 857: return 0x6B;
    case 861: return 0x67;
    case 865: return 0x66;
    case 866: return 0x65;
    case 895: return 0x68;
    case 1250: return 0xC8;
    case 1251: return 0xC9;
    case 1252: return 0x03;
    case 1253: return 0xCB;
    case 1254: return 0xCA;
    default: return 0x00;
  }
}

// Cut to width, or padded with blanks on the right or on the left.
std::string PadRight(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

std::string PadLeft(const std::string& s, size_t width) {
  if (s.size() >= width) return s.substr(0, width);
  return std::string(width - s.size(), ' ') + s;
}

// "0.0000" with "." whatever the locale.
std::string FixedFour(double v) {
  if (v == 0) v = 0;  // no "-0.0000"
  // The largest double has 309 integer digits; with sign, point and four decimals that is 315
  // characters, so the buffer holds any finite value.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string TwoDigits(int v) { return Format("%02d", v); }

}  // namespace

uint8_t TKvMemDBFConverter::CodePageNum() const {
  return CodePageByte(CodePageNumber(toOEM_ ? OemCodePage : AnsiCodePage));
}

void TKvMemDBFConverter::DBFToFile(const std::string& FileName) {
  // The extension is compared without regard to case, so "a.dbf" passes; any other extension
  // returns silently and no file is written.
  if (!Dataset() || FileName.empty() || !SameText(ExtractFileExt(FileName), ".DBF")) return;
  TMemoryStream image;
  ConvertToDBF(image);
  image.SaveToFile(FileName);
}

void TKvMemDBFConverter::DBFToStream(TStream* Stream) {
  if (!Dataset() || !Stream) return;
  // Built aside and written in one piece, so that the header can be patched
  // after the rows whatever the stream's position.
  TMemoryStream image;
  // If the conversion throws, nothing has reached the caller's stream yet.
  ConvertToDBF(image);
  image.SetPosition(0);
  Stream->CopyFrom(image, 0);
}

void TKvMemDBFConverter::ConvertToDBF(TStream& Stream) {
  TDataSet* ds = Dataset();
  if (!ds) return;
  // A closed dataset is opened here and stays open afterwards; the loop below also leaves its
  // cursor at the end.
  if (!ds->Active()) ds->Open();
  // The patches below are relative to this position, so the table need not begin at offset 0 of
  // the stream.
  const int64_t start = Stream.Position();
  fields_.clear();
  // fields_ holds plain TField pointers, so it is emptied on every way out, exceptions included,
  // and none outlive the export.
  TScopeExit forget{[this] { fields_.clear(); }};
  PrepareHeader(Stream);
  const int64_t headerEnd = Stream.Position();

  TRowProgress progress(OnCallback, ds->RecordCount());
  uint32_t rows = 0;
  ds->First();
  while (!ds->Eof()) {
    PrepareRow(Stream);
    ++rows;
    ds->Next();
    progress.RowDone();
  }
  // The count is that of the rows written; a dataset may not know its own.
  if (rows > 0) Stream.WriteUInt8(0x1A);
  const int64_t end = Stream.Position();
  // Both values are known only now; the position then goes back to the end so that later writes do
  // not overwrite the header.
  Stream.SetPosition(start + 4);
  Stream.WriteUInt32(rows);
  Stream.SetPosition(start + 8);
  // The cast loses nothing, since PrepareHeader refuses header lengths above 65535.
  Stream.WriteUInt16(static_cast<uint16_t>(headerEnd - start));
  Stream.SetPosition(end);
}

void TKvMemDBFConverter::PrepareHeader(TStream& Stream) {
  TDataSet* ds = Dataset();
  // Starts at 1 for the deletion flag: fields of width 10 and 20 make a record of 31 bytes.
  int64_t recordLength = 1;
  for (TField* f : ds->Fields()->List()) {
    // The preset of ten characters stands for types not listed below; blobs and memos change only
    // the letter and keep width 10.
    TDbfField d{f, 'C', 10, 0};
    switch (f->DataType()) {
      case ftString:
        d.Width = static_cast<uint8_t>(f->Size() < kMaxCharWidth ? (f->Size() > 0 ? f->Size() : 0) : kMaxCharWidth);
        break;
      case ftSmallint:
      case ftWord: d = {f, 'N', 5, 0}; break;
      case ftInteger:
      case ftAutoInc: d = {f, 'N', 10, 0}; break;
      case ftBoolean: d = {f, 'L', 1, 0}; break;
      case ftFloat:
      case ftCurrency: d = {f, 'N', 16, 4}; break;
      case ftDate: d = {f, 'D', 8, 0}; break;
      case ftTime: d = {f, 'C', 8, 0}; break;
      case ftDateTime: d = {f, 'C', 19, 0}; break;
      case ftBlob:
      case ftGraphic: d.Letter = 'P'; break;
      case ftMemo:
      case ftFmtMemo: d.Letter = 'M'; break;
      default: break;
    }
    recordLength += d.Width;
    fields_.push_back(d);
  }
  // One block for the table, one per field and the closing 0x0D: two fields give 32 + 64 + 1 = 97
  // bytes.
  const int64_t headerLength = kDescriptorSize + kDescriptorSize * static_cast<int64_t>(fields_.size()) + 1;
  // Both lengths go into 16-bit header slots. The check comes before the first write, so a refused
  // table leaves the stream untouched; the header limit allows 2046 fields.
  if (recordLength > UINT16_MAX || headerLength > UINT16_MAX)
    DatabaseError(Format("Record too long for a dBASE file (%lld fields, %lld bytes)",
                         static_cast<long long>(fields_.size()), static_cast<long long>(recordLength)),
                  ds);

  int year = 0, month = 0, day = 0;
  DecodeDate(Date(), year, month, day);
  uint8_t head[kDescriptorSize] = {};
  head[0] = 3;
  // The year is stored as an offset from 1900, so 2024 becomes 124.
  head[1] = static_cast<uint8_t>(year - 1900);
  head[2] = static_cast<uint8_t>(month);
  head[3] = static_cast<uint8_t>(day);
  // 4: the record count and 8: the header length, patched after the rows.
  head[10] = static_cast<uint8_t>(recordLength);
  head[11] = static_cast<uint8_t>(recordLength >> 8);
  head[29] = CodePageNum();
  Stream.WriteBuffer(head, sizeof head);

  uint32_t offset = 1;  // after the deletion flag
  for (const TDbfField& d : fields_) {
    uint8_t desc[kDescriptorSize] = {};
    // Ten bytes at most, which leaves byte 10 of the zeroed descriptor as the terminator of the
    // name.
    const std::string name = d.Field->FieldName().substr(0, 10);
    std::memcpy(desc, name.data(), name.size());
    desc[11] = static_cast<uint8_t>(d.Letter);
    // Low byte first. With widths 10 and 20 the fields start at offsets 1 and 11.
    for (int i = 0; i < 4; ++i) desc[12 + i] = static_cast<uint8_t>(offset >> (8 * i));
    desc[16] = d.Width;
    desc[17] = d.Decimals;
    desc[18] = d.Letter == 'M' || d.Letter == 'P' ? 4 : 0;
    Stream.WriteBuffer(desc, sizeof desc);
    offset += d.Width;
  }
  Stream.WriteUInt8(0x0D);
}

// Builds the record in memory in the order of fields_; its length must equal the record length in
// the header, since readers find rows by multiplying.
void TKvMemDBFConverter::PrepareRow(TStream& Stream) {
  // The leading blank is the deletion flag and marks the row as not deleted.
  std::string row = " ";
  // Null gives an empty string, which the padding turns into a blank field. Conversion comes
  // before padding, so the width counts the converted bytes.
  auto text = [this](const TField* f) {
    const std::string s = Trim(f->IsNull() ? std::string() : f->AsString());
    return toOEM_ ? AnsiToOem(s) : s;
  };
  for (const TDbfField& d : fields_) {
    const TField* f = d.Field;
    const size_t before = row.size();
    // These values remain for a null field: a null date is written as 18991230 and a null time as
    // 00:00:00.
    int y = 1899, mo = 12, dd = 30, h = 0, mi = 0, s = 0, ms = 0;
    const TFieldType type = f->DataType();
    if ((type == ftDate || type == ftTime || type == ftDateTime) && !f->IsNull()) {
      DecodeDate(f->AsDateTime(), y, mo, dd);
      DecodeTime(f->AsDateTime(), h, mi, s, ms);
    }
    switch (type) {
      case ftString: row += PadRight(text(f), d.Width); break;
      case ftSmallint:
      case ftWord:
      case ftInteger:
      case ftAutoInc: row += PadLeft(text(f), d.Width); break;
      // Null counts as false.
      case ftBoolean: row += !f->IsNull() && f->AsBoolean() ? "T" : "F"; break;
      case ftFloat:
      // Null is written as zero: "0.0000" preceded by ten blanks to fill the 16 columns.
      case ftCurrency: row += PadLeft(FixedFour(f->IsNull() ? 0.0 : f->AsFloat()), d.Width); break;
      case ftDate: row += Format("%04d", y) + TwoDigits(mo) + TwoDigits(dd); break;
      case ftTime: row += TwoDigits(h) + ":" + TwoDigits(mi) + ":" + TwoDigits(s); break;
      case ftDateTime:
        row += TwoDigits(dd) + "." + TwoDigits(mo) + "." + Format("%04d", y) + " " + TwoDigits(h) + ":" +
               TwoDigits(mi) + ":" + TwoDigits(s);
        break;
      default:
        // Blobs, memos and bytes have no text a dBASE field could hold.
        if (f->IsBlob() || type == ftBytes || type == ftVarBytes) row += std::string(d.Width, ' ');
        else row += PadRight(text(f), d.Width);
        break;
    }
    row.resize(before + d.Width, ' ');  // a date beyond year 9999 must not shift the record
  }
  Stream.WriteBuffer(row.data(), static_cast<int64_t>(row.size()));
}

namespace {
// The variable exists only for its initializer, which registers the class and its two published
// properties during static initialization.
[[maybe_unused]] const bool dbfConverterRegistered = [] {
  RegisterClass<TKvMemDBFConverter>("TKvMemDBFConverter", "TComponent")
      .Component("Dataset", &TKvMemDBFConverter::Dataset, &TKvMemDBFConverter::SetDataset)
      .Bool("ToOEM", &TKvMemDBFConverter::ToOEM, &TKvMemDBFConverter::SetToOEM, true);
  return true;
}();
}  // namespace

}  // namespace kv
