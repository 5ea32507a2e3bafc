// The bulk load of dataset packets into memory tables: for every packet it
// gives the table the record-by-record road gives (the same values, stored
// bytes, statuses, order and errors), falls back to that road for what it
// does not take, and reads what a decoder written from the packet's byte
// layout reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/StreamProcs.h"
#include "core/VariantCodec.h"
#include "memtable/KvMemCursor.h"
#include "memtable/KvMemPacket.h"
#include "memtable/KvMemSlots.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"
#include "tests/support/VectorDataset.h"

using namespace kv;

namespace {

struct FieldSpec {
  std::string Name;
  TFieldType Type;
  int32_t Size;
  bool Required = false;
};

// A packet written value by value: the head, then each record's values as
// (type byte, Variant) pairs.
void WritePacket(TStream& s, const std::vector<FieldSpec>& fields, const std::vector<std::vector<Variant>>& rows,
                 int32_t count = -1) {
  WriteStreamInt(s, count < 0 ? static_cast<int32_t>(rows.size()) : count);
  WriteStreamInt(s, static_cast<int32_t>(rows.size()));
  WriteStreamInt(s, static_cast<int32_t>(fields.size()));
  std::string names;
  for (const FieldSpec& f : fields) {
    WriteStreamStr(s, f.Name);
    WriteStreamInt(s, f.Type);
    WriteStreamBool(s, f.Required);
    WriteStreamInt(s, f.Size);
    names += f.Name + "\r\n";
  }
  WriteStreamStr(s, names);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      s.WriteUInt8(static_cast<uint8_t>(fields[i].Type));
      SaveVariantToStream(row[i], s);
    }
  s.SetPosition(0);
}

// Everything the table shows and keeps: per visible record its status,
// stored size and each field's null flag and text, and the cursor's record
// bytes (texts behind pointers by value).
std::string Snapshot(TMemTbl& t) {
  std::string out = "count " + std::to_string(t.RecordCount()) + (t.NeedToSave() ? " pending" : "") + "\n";
  TKvMemCursor* c = t.Cursor();
  for (int i = 0; c && i < c->GetRecordCount(); ++i) {
    PKvMemRecord r = c->GetData(i);
    out += "status " + std::to_string(r->Status) + " size " + std::to_string(r->StoredSize) + ":";
    if (!r->Data) {
      out += " absent\n";
      continue;
    }
    for (const auto& f : c->FieldInfos()) {
      const uint8_t* slot = r->Data + f->Offset;
      if (f->FieldType == vftString) out += " [" + std::string(SlotLongStr(slot)) + "]";
      else if (IsBlobType(f->FieldType)) out += " <" + std::string(SlotBlobBytes(slot)) + ">";
      else out += " " + std::string(reinterpret_cast<const char*>(slot), f->Size);
    }
    out += "\n";
  }
  for (TField* f : t.Fields()->List()) {
    out += f->FieldName() + " tag " + std::to_string(f->Tag());
    if (auto* b = dynamic_cast<TBlobField*>(f)) out += b->Modified() ? " modified" : " unmodified";
    out += "\n";
  }
  if (!t.Active()) return out + "closed\n";
  // The table's saved image, byte for byte.
  TMemoryStream image;
  t.SaveMemStream(image);
  out += "image " + std::string(static_cast<const char*>(image.Memory()), static_cast<size_t>(image.Size())) + "\n";
  t.First();
  while (!t.Eof()) {
    for (TField* f : t.Fields()->List()) out += f->IsNull() ? " null" : " '" + f->AsString() + "'";
    out += "\n";
    t.Next();
  }
  return out;
}

// The table after a load by one road, or the error it raised.
std::string LoadBy(bool bulk, TMemoryStream& packet, const std::function<void(TMemTbl&)>& prepare, bool rebuild) {
  TMemTbl t(nullptr);
  if (prepare) prepare(t);
  packet.SetPosition(0);
  std::string error;
  try {
    LoadKvDBFromStream(&t, packet, rebuild, bulk);
  } catch (const std::exception& e) { error = std::string("raised: ") + e.what() + "\n"; }
  return error + "at " + std::to_string(packet.Position()) + "\n" + Snapshot(t);
}

const std::vector<FieldSpec> kPlain = {{"ID", ftInteger, 0},
                                       {"BIG", ftLargeint, 0},
                                       {"NAME", ftString, 6},
                                       {"NOTE", ftString, 60},
                                       {"AMOUNT", ftFloat, 0}};

// Every field type a packet carries, in the value forms the writers give
// them (a BCD amount travels as currency, a word as a 32-bit integer, an
// SQL time-stamp as a date-time, an auto-increment as an integer).
const std::vector<FieldSpec> kEveryType = {{"ID", ftInteger, 0},     {"FLAG", ftBoolean, 0},  {"DAY", ftDate, 0},
                                           {"AT", ftTime, 0},        {"WHEN", ftDateTime, 0}, {"PRICE", ftCurrency, 0},
                                           {"SMALL", ftSmallint, 0}, {"COUNT", ftWord, 0},    {"AMOUNT", ftBCD, 4},
                                           {"SEQ", ftAutoInc, 0},    {"DATA", ftBlob, 0},     {"MEMO", ftMemo, 0},
                                           {"PIC", ftGraphic, 0},    {"FMT", ftFmtMemo, 0},   {"BIG", ftLargeint, 0},
                                           {"RATE", ftFloat, 0},     {"CODE", ftString, 8},   {"NOTE", ftString, 60}};

std::vector<std::vector<Variant>> EveryTypeRows() {
  const Variant null = Variant::Null();
  const auto cur = [](double v) { return Variant(Currency::FromDouble(v)); };
  const auto blob = [](std::string_view b) { return Variant::ByteArray(b.data(), b.size()); };
  const std::string longText(70, 'z');
  return {
      {1, true, TDateTime(45000.0), TDateTime(0.5), TDateTime(45000.25), cur(12.34), 7, 30000, cur(1.5), 10,
       blob(std::string_view("ab\0c", 4)), blob("memo text"), blob("\x89PNG"), blob("fmt"), "9000000000", 2.5, "code",
       longText},
      {null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null},
      // Zeros and the edges of each type: a zero time or Boolean is a value.
      {0, false, TDateTime(-693593.0), TDateTime(0.0), TDateTime(0.0), cur(0), -32768, 0, cur(0), 0, "", "", null, "",
       "0", 0.0, "", ""},
      {-5, true, TDateTime(45000.75), TDateTime(0.99999), TDateTime(-1.5), cur(-0.0001), 32767, 1,
       cur(-922337203685477.0), int32_t{-2147483647 - 1}, "bytes as text", std::string("m\0m", 3), blob(longText), "f",
       "-1", -1e-300, "abcdefghij", std::string("x\0y", 3)},
      // Small integers as the value codec's own 16-bit kind.
      {int16_t{3}, true, TDateTime(2958465.0), TDateTime(0.25), TDateTime(2958465.99), 7, int16_t{-3}, int16_t{9},
       cur(2), int16_t{4}, null, "\xC7\xD1\xB1\xDB", null, null, 5, int16_t{6}, "\xC7\xD1", "\xB0\xA1"},
  };
}

// A persistent field of the table.
template <class F>
F* OwnField(TMemTbl& t, const char* name, int32_t size = 0) {
  auto* f = new F(&t);
  f->SetFieldName(name);
  if (size > 0) f->SetSize(size);
  f->SetDataSet(&t);
  return f;
}

struct Case {
  const char* name;
  std::vector<FieldSpec> fields;
  std::vector<std::vector<Variant>> rows;
  std::function<void(TMemTbl&)> prepare;  // for a load into the table's own fields
};

std::vector<Case> Cases() {
  const Variant null = Variant::Null();
  const std::string longText(80, 'x');
  std::vector<Case> cases;
  cases.push_back({"plain values and nulls",
                   kPlain,
                   {{1, "9000000000", "ann", "a note", 1.5},
                    {2, "", "", "", 0.0},
                    {null, null, null, null, null},
                    {-7, "-12", "abcdefgh", longText, -2.25},
                    {0, "0", std::string("a\0b", 3), std::string("x\0y", 3), 1e300}},
                   {}});
  cases.push_back({"no rows", kPlain, {}, {}});
  // Korean texts travel as CP949 bytes ("\xC7\xD1\xB1\xDB" is two syllables).
  cases.push_back({"Korean texts",
                   kPlain,
                   {{1, "1", "\xC7\xD1\xB1\xDB", "\xB0\xA1\xB3\xAA\xB4\xD9 \xC7\xD1\xB1\xDB", 1.0},
                    {2, "2", "\xC7\xD1\xB1\xDB\xC7\xD1", longText + "\xC7\xD1", 2.0}},
                   {}});
  // Large integers as texts: the short plain ones, the edges and the other
  // spellings the field takes.
  cases.push_back({"large integers",
                   kPlain,
                   {{1, "9223372036854775807", "a", "b", 1.0},
                    {2, "-9223372036854775808", "a", "b", 1.0},
                    {3, "999999999999999999", "a", "b", 1.0},
                    {4, "-999999999999999999", "a", "b", 1.0},
                    {5, "1000000000000000000", "a", "b", 1.0},
                    {6, " 12", "a", "b", 1.0},
                    {7, "+5", "a", "b", 1.0},
                    {8, "$FF", "a", "b", 1.0},
                    {9, "0x10", "a", "b", 1.0},
                    {10, "-0", "a", "b", 1.0},
                    {11, "007", "a", "b", 1.0}},
                   {}});
  cases.push_back({"a large integer beyond 64 bits", kPlain, {{1, "9223372036854775808", "a", "b", 1.0}}, {}});
  cases.push_back({"a lone minus", kPlain, {{1, "-", "a", "b", 1.0}}, {}});
  cases.push_back({"one name twice",
                   {{"ID", ftInteger, 0}, {"NAME", ftString, 6}, {"NAME", ftString, 6}},
                   {{1, "first", "second"}, {2, "abcdef", "x"}},
                   [](TMemTbl& t) {
                     t.FieldDefs()->Add("ID", ftInteger);
                     t.FieldDefs()->Add("NAME", ftString, 6);
                   }});
  // Values the bulk road leaves to the other road, each in a packet of its own.
  cases.push_back({"a text that is no number", kPlain, {{1, "12", "a", "b", 1.0}, {2, "12x", "a", "b", 1.0}}, {}});
  cases.push_back({"an integer for a float field", kPlain, {{1, "1", "a", "b", 3}}, {}});
  cases.push_back({"a float for an integer field", kPlain, {{2.5, "1", "a", "b", 1.0}}, {}});
  // Every field type a packet carries, with the values servers send for it.
  const Variant bytes = Variant::ByteArray("ab\0c", 4);
  cases.push_back({"every field type", kEveryType, EveryTypeRows(), {}});
  // Values the bulk road leaves to the other road, which converts or refuses them.
  const auto one = [&](size_t column, Variant value) {
    std::vector<Variant> row = EveryTypeRows()[0];
    row[column] = std::move(value);
    return std::vector<std::vector<Variant>>{EveryTypeRows()[0], row};
  };
  cases.push_back({"a small integer out of range", kEveryType, one(6, 40000), {}});
  cases.push_back({"a word below zero", kEveryType, one(7, -1), {}});
  cases.push_back({"a word beyond 16 bits", kEveryType, one(7, 65536), {}});
  cases.push_back({"a word beyond the small integer the table keeps", kEveryType, one(7, 65535), {}});
  cases.push_back({"a date before the first day", kEveryType, one(2, TDateTime(-700000.0)), {}});
  cases.push_back({"a date as text", kEveryType, one(2, "2024-01-02"), {}});
  cases.push_back({"a number for a Boolean", kEveryType, one(1, 1), {}});
  cases.push_back({"a float for a date", kEveryType, one(4, 45000.5), {}});
  cases.push_back({"a Boolean for a number", kEveryType, one(0, true), {}});
  cases.push_back({"bytes for a number", kEveryType, one(0, bytes), {}});
  cases.push_back({"a text for a Boolean", kEveryType, one(1, "True"), {}});
  // A required field left empty is refused when the record is posted.
  const auto requiredText = [](TMemTbl& t) {
    OwnField<TIntegerField>(t, "ID");
    OwnField<TStringField>(t, "NOTE", 60)->SetRequired(true);
  };
  const auto requiredFields = [](TMemTbl& t) {
    OwnField<TIntegerField>(t, "ID");
    OwnField<TDateField>(t, "DAY")->SetRequired(true);
    OwnField<TStringField>(t, "NOTE", 60)->SetRequired(true);
  };
  const std::vector<FieldSpec> requiredSpec = {{"ID", ftInteger, 0}, {"DAY", ftDate, 0}, {"NOTE", ftString, 60}};
  cases.push_back({"an empty required text",
                   {{"ID", ftInteger, 0}, {"NOTE", ftString, 60}},
                   {{1, "a"}, {2, ""}, {3, "c"}},
                   requiredText});
  cases.push_back(
      {"an empty required date", requiredSpec, {{1, TDateTime(45000.0), "a"}, {2, null, "b"}}, requiredFields});
  cases.push_back({"required fields given values",
                   requiredSpec,
                   {{0, TDateTime(45000.0), "a"}, {null, TDateTime(45001.0), "b"}},
                   requiredFields});
  // Every type into the table's own fields, narrower or of another type.
  cases.push_back({"every type into persistent fields", kEveryType, EveryTypeRows(), [](TMemTbl& t) {
                     t.FieldDefs()->Add("ID", ftLargeint);
                     t.FieldDefs()->Add("FLAG", ftBoolean);
                     t.FieldDefs()->Add("DAY", ftDateTime);
                     t.FieldDefs()->Add("AT", ftTime);
                     t.FieldDefs()->Add("WHEN", ftDate);
                     t.FieldDefs()->Add("PRICE", ftFloat);
                     t.FieldDefs()->Add("SMALL", ftInteger);
                     t.FieldDefs()->Add("COUNT", ftWord);
                     t.FieldDefs()->Add("DATA", ftMemo);
                     t.FieldDefs()->Add("MEMO", ftBlob);
                     t.FieldDefs()->Add("CODE", ftString, 3);
                   }});
  cases.push_back({"an auto-increment field", kEveryType, EveryTypeRows(), [](TMemTbl& t) {
                     t.FieldDefs()->Add("ID", ftAutoInc);
                     t.FieldDefs()->Add("NAME", ftString, 10);
                   }});
  // Into the table's own fields: names it lacks are dropped, narrower texts cut.
  cases.push_back({"into persistent fields",
                   {{"ID", ftInteger, 0}, {"GONE", ftString, 10}, {"NAME", ftString, 20}, {"NOTE", ftString, 60}},
                   {{1, "dropped", "a long name here", "n"}, {2, null, "b", null}},
                   [](TMemTbl& t) {
                     t.FieldDefs()->Add("ID", ftInteger);
                     t.FieldDefs()->Add("NAME", ftString, 4);
                     t.FieldDefs()->Add("NOTE", ftString, 50);
                     t.FieldDefs()->Add("EXTRA", ftInteger);
                   }});
  // Persistent fields: only they take values.
  cases.push_back({"a default value", kPlain, {{1, "1", "a", "b", 1.0}}, [](TMemTbl& t) {
                     auto* id = new TIntegerField(&t);
                     id->SetFieldName("ID");
                     id->SetDataSet(&t);
                     auto* qty = new TIntegerField(&t);
                     qty->SetFieldName("QTY");
                     qty->SetDataSet(&t);
                     qty->SetDefaultExpression("5");
                   }});
  cases.push_back(
      {"a field with a handler", kPlain, {{1, "1", "a", "b", 1.0}, {2, "2", "b", "c", 2.0}}, [](TMemTbl& t) {
         auto* id = new TIntegerField(&t);
         id->SetFieldName("ID");
         id->SetDataSet(&t);
         id->OnChange = [](TField* f) { f->SetTag(f->Tag() + 1); };
         auto* name = new TStringField(&t);
         name->SetFieldName("NAME");
         name->SetSize(6);
         name->SetDataSet(&t);
       }});
  cases.push_back(
      {"an index", kPlain, {{3, "1", "c", "z", 1.0}, {1, "2", "a", "y", 2.0}, {2, "3", "b", "x", 3.0}}, [](TMemTbl& t) {
         t.SetIndexFieldNames("NAME");
       }});
  return cases;
}

}  // namespace

TEST(KvMemPacketBulk, GivesWhatRecordByRecordGives) {
  for (const Case& c : Cases()) {
    TMemoryStream packet;
    WritePacket(packet, c.fields, c.rows);
    const std::string name = c.name;
    const bool rebuild =
        !c.prepare || (name != "into persistent fields" && name != "one name twice" &&
                       name != "every type into persistent fields" && name != "an auto-increment field");
    const std::string slow = LoadBy(false, packet, c.prepare, rebuild);
    const std::string fast = LoadBy(true, packet, c.prepare, rebuild);
    EXPECT_EQ(fast, slow) << c.name;
  }
}

// A load large enough for pages of every size, the last ones in huge pages
// where the system has them: every value and NULL lands as the
// record-by-record road puts it, across the pages' ends.
TEST(KvMemPacketBulk, ALargeLoadGivesWhatRecordByRecordGives) {
  const Variant null = Variant::Null();
  std::vector<std::vector<Variant>> rows;
  for (int i = 0; i < 60000; ++i)
    rows.push_back({i % 7 == 3 ? null : Variant(i), i % 11 == 5 ? null : Variant(std::to_string(int64_t{i} << 20)),
                    "n" + std::to_string(i % 1000),
                    i % 5 == 1 ? null : Variant(std::string(static_cast<size_t>(i % 61), static_cast<char>('a' + i % 26))),
                    i % 9 == 2 ? null : Variant(i * 0.5)});
  TMemoryStream packet;
  WritePacket(packet, kPlain, rows);
  const std::string slow = LoadBy(false, packet, {}, true);
  const std::string fast = LoadBy(true, packet, {}, true);
  EXPECT_EQ(fast.size(), slow.size());
  EXPECT_TRUE(fast == slow);  // too long to print
  // A NULL text, and a NULL number (an empty slot, read as 0 without null flags).
  EXPECT_NE(fast.find("\n '1' '1048576' 'n1' null '0.5'\n"), std::string::npos);
  EXPECT_NE(fast.find("\n '0' '3145728' 'n3' 'ddd' '1.5'\n"), std::string::npos);
}

// Every field type goes the bulk road: its records live in the load's pages,
// which the record-by-record road never uses.
TEST(KvMemPacketBulk, TakesEveryFieldType) {
  TMemoryStream packet;
  WritePacket(packet, kEveryType, EveryTypeRows());
  for (const bool bulk : {true, false}) {
    TMemTbl t(nullptr);
    packet.SetPosition(0);
    LoadKvDBFromStream(&t, packet, true, bulk);
    ASSERT_EQ(t.RecordCount(), static_cast<int>(EveryTypeRows().size()));
    for (int i = 0; i < t.Cursor()->GetRecordCount(); ++i) EXPECT_EQ(t.Cursor()->GetData(i)->Paged, bulk) << i;
  }
}

// Loaded records live in the load's pages: editing, deleting and adding
// records afterwards gives what it gives after the other road.
TEST(KvMemPacketBulk, LoadedRecordsChangeLikeAnyOther) {
  const std::string longText(70, 'y');
  TMemoryStream packet;
  WritePacket(packet, kPlain,
              {{1, "5", "ann", "short", 1.0}, {2, "6", "bob", longText, 2.0}, {3, "7", "cy", "third", 3.0}});
  auto changed = [&](bool bulk) {
    TMemTbl t(nullptr);
    packet.SetPosition(0);
    LoadKvDBFromStream(&t, packet, true, bulk);
    t.First();
    t.Edit();
    t.FieldByName("NOTE")->SetAsString(longText + "z");
    t.FieldByName("NAME")->SetAsString("annie");
    t.Post();
    t.Next();
    t.Delete();
    t.Append();
    t.FieldByName("ID")->SetAsInteger(4);
    t.FieldByName("NOTE")->SetAsString("new");
    t.Post();
    t.Last();
    t.Edit();
    t.FieldByName("NOTE")->Clear();
    t.Post();
    std::string out = Snapshot(t);
    t.CancelUpdates();
    out += Snapshot(t);
    t.Close();
    return out;
  };
  EXPECT_EQ(changed(true), changed(false));
}

TEST(KvMemPacketBulk, FaultyPacketsFailAsRecordByRecord) {
  struct Cut {
    const char* name;
    std::function<void(TMemoryStream&)> spoil;
  };
  const std::vector<Cut> cuts = {
      {"cut in the last value", [](TMemoryStream& s) { s.SetSize(s.Size() - 2); }},
      {"cut after a type byte", [](TMemoryStream& s) { s.SetSize(s.Size() - 8); }},
      {"a text longer than the bytes left",
       [](TMemoryStream& s) {
         // The last value's length word (its text is "end").
         const int64_t at = s.Size() - 3 - 4;
         s.SetPosition(at);
         s.WriteUInt32(1000);
       }},
  };
  for (const Cut& cut : cuts) {
    TMemoryStream packet;
    WritePacket(packet, {{"ID", ftInteger, 0}, {"NOTE", ftString, 60}}, {{1, "one"}, {2, "two"}, {3, "end"}});
    cut.spoil(packet);
    const std::string slow = LoadBy(false, packet, {}, true);
    const std::string fast = LoadBy(true, packet, {}, true);
    EXPECT_EQ(fast, slow) << cut.name;
    EXPECT_NE(fast.find("raised"), std::string::npos) << cut.name;
  }
}

namespace {

// A reader of the packet written from its byte layout alone: per record, per
// value, the text of an integer, float or text value, or nullopt for null.
using Row = std::vector<std::optional<std::string>>;

struct LayoutReader {
  const uint8_t* p;
  const uint8_t* end;
  template <class T>
  T Take() {
    if (end - p < static_cast<std::ptrdiff_t>(sizeof(T))) throw std::runtime_error("short packet");
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  std::string Text() {
    const uint32_t n = Take<uint32_t>();
    if (static_cast<uint32_t>(end - p) < n) throw std::runtime_error("short text");
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

std::vector<Row> ReadByLayout(TMemoryStream& s) {
  LayoutReader in{static_cast<const uint8_t*>(s.Memory()), static_cast<const uint8_t*>(s.Memory()) + s.Size()};
  const int32_t records = in.Take<int32_t>();
  in.Take<int32_t>();  // total
  const int32_t fields = in.Take<int32_t>();
  for (int32_t i = 0; i < fields; ++i) {
    in.Text();
    in.Take<int32_t>();
    in.Take<uint8_t>();
    in.Take<int32_t>();
  }
  in.Text();  // the names, CR LF after each
  std::vector<Row> rows;
  for (int32_t r = 0; r < records; ++r) {
    Row row;
    for (int32_t f = 0; f < fields; ++f) {
      in.Take<uint8_t>();
      switch (in.Take<uint32_t>()) {
        case 1: row.push_back(std::nullopt); break;                        // Null
        case 3: row.push_back(std::to_string(in.Take<int32_t>())); break;  // 32-bit integer
        case 5: row.push_back(std::to_string(in.Take<double>())); break;   // double
        case 0x100: row.push_back(in.Text()); break;                       // text
        default: throw std::runtime_error("value kind not in this test");
      }
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// A packet as a server writes it (from a dataset), read by the bulk road and
// by the layout reader: the same rows.
TEST(KvMemPacketBulk, AgreesWithAReaderOfTheByteLayout) {
  kvtest::TVectorDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("BIG", ftLargeint);
  src.FieldDefs()->Add("NAME", ftString, 8);
  src.FieldDefs()->Add("NOTE", ftString, 60);
  src.FieldDefs()->Add("AMOUNT", ftFloat);
  src.Open();
  for (int i = 1; i <= 300; ++i)
    src.AppendRecord({i, std::to_string(int64_t{1} << (i % 60)), "n" + std::to_string(i),
                      i % 7 == 0 ? Variant::Null() : Variant(std::string(static_cast<size_t>(i % 50), 'q')), i * 0.25});
  TMemoryStream packet;
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, packet, 0, 0, "", true));
  const std::vector<Row> expected = ReadByLayout(packet);
  ASSERT_EQ(expected.size(), 300u);

  TMemTbl t(nullptr);
  packet.SetPosition(0);
  ASSERT_TRUE(LoadKvDBFromStream(&t, packet, true));
  EXPECT_EQ(packet.Position(), packet.Size());
  ASSERT_EQ(t.RecordCount(), 300);
  EXPECT_FALSE(t.NeedToSave());
  t.First();
  for (const Row& row : expected) {
    ASSERT_FALSE(t.Eof());
    for (size_t f = 0; f < row.size(); ++f) {
      TField* field = t.Fields()->Fields(static_cast<int>(f));
      // An empty text and a null both leave the slot empty.
      if (!row[f] || row[f]->empty()) {
        EXPECT_TRUE(field->IsNull()) << field->FieldName();
      } else if (field->DataType() == ftFloat) {
        EXPECT_EQ(std::to_string(field->AsFloat()), *row[f]);
      } else {
        EXPECT_EQ(field->AsString(), *row[f]) << field->FieldName();
      }
    }
    t.Next();
  }
}
