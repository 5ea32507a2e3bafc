#include "memtable/KvMemCursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "memtable/KvMemLayout.h"
#include "platform/db/FieldDefs.h"
#include "tests/memtable/MemTestSupport.h"

using namespace kv;

namespace {

// A table with a counter, a long and a short text, a number, a float, a flag
// and a blob; records are loaded or posted from "ID|NAME|CODE|QTY|PRICE|DONE".
class CursorTest : public ::testing::Test {
protected:
  TKvMemCursor c;
  std::vector<intptr_t> destroyed;  // user data released, in order

  void SetUp() override {
    c.SetLayout(
        kvtest::LayoutText({"T.ID a", "T.NAME s20", "T.CODE 5", "T.QTY i", "T.PRICE f", "T.DONE b", "T.PIC o"}));
    c.SetFieldCount(7);
    std::string error;
    ASSERT_TRUE(c.InitFieldDefs(error)) << error;
    c.OnDestroyRecord = [this](void*& data) {
      destroyed.push_back(reinterpret_cast<intptr_t>(data));
      data = nullptr;
    };
  }

  TKvMemField& F(const char* name) { return *c.FindFieldInfo(name); }

  // Fills a buffer from "|"-separated texts in layout order (missing ones stay empty).
  void Fill(uint8_t* buf, std::string_view values) {
    size_t field = 0, pos = 0;
    while (pos <= values.size() && field < c.FieldInfos().size()) {
      size_t end = std::min(values.find('|', pos), values.size());
      const TKvMemField& f = *c.FieldInfos()[field++];
      AssignBufFromStr(buf + f.Offset, values.substr(pos, end - pos), f);
      pos = end + 1;
    }
  }
  PKvMemRecord Load(std::string_view values) {
    PKvMemRecord r = c.NewRecord(vusUnmodified);
    Fill(r->Data, values);
    CalcRecSize(*r, c.FieldInfos());  // as a loader does
    return r;
  }
  PKvMemRecord Post(std::string_view values) {
    TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
    Fill(b.Data(), values);
    std::string error;
    EXPECT_TRUE(c.SaveRecord(b.Data(), nullptr, error)) << error;
    return c.GetData(c.GetRecordCount() - 1);
  }
  // The dataset's edit: undo copy before the change, then the post.
  bool Edit(PKvMemRecord r, const char* field, std::string_view text, std::string& error) {
    c.CreateUndoCopy(r);
    TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
    if (r->Data) c.CopyRecordBuf(r->Data, b.Data());
    AssignBufFromStr(b.Data() + F(field).Offset, text, F(field));
    return c.SaveRecord(b.Data(), r, error);
  }
  std::string Text(const TKvMemRecord* r, const char* field, bool old = false) {
    std::string t;
    c.GetFieldText(F(field), *r, t, true, old);
    return t;
  }
  // The ID values of every record in store order; absent records read "-".
  std::string Ids() {
    std::string s;
    for (int i = 0; i < c.GetRecordCount(); ++i) {
      const TKvMemRecord* r = c.GetData(i);
      s += (s.empty() ? "" : ",") + (r->Data ? Text(r, "ID") : std::string("-"));
    }
    return s;
  }
};

TEST_F(CursorTest, LayoutInAndFieldDefinitionsOut) {
  EXPECT_EQ(c.GetFieldCount(), 7);
  EXPECT_EQ(c.RecordSize(), 4 + SIZECHAR + 6 + 4 + 8 + 2 + SIZEBLOB);
  EXPECT_EQ(c.AutoIncFieldName(), "ID");
  EXPECT_EQ(c.FindFieldInfo("name"), c.GetFieldInfo(1));
  EXPECT_EQ(c.FindFieldInfo("nope"), nullptr);
  EXPECT_EQ(c.GetFieldInfo(-1), nullptr);
  EXPECT_EQ(c.GetFieldInfo(7), nullptr);

  TFieldDefs defs(nullptr);
  defs.Add("OLD", ftString, 3);
  c.FillFieldDefs(defs);
  ASSERT_EQ(defs.Count(), 7);
  const std::pair<const char*, TFieldType> expected[] = {{"ID", ftAutoInc},  {"NAME", ftString}, {"CODE", ftString},
                                                         {"QTY", ftInteger}, {"PRICE", ftFloat}, {"DONE", ftBoolean},
                                                         {"PIC", ftBlob}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(defs.Items(i)->Name(), expected[i].first);
    EXPECT_EQ(defs.Items(i)->DataType(), expected[i].second) << expected[i].first;
    EXPECT_FALSE(defs.Items(i)->Required());
  }
  EXPECT_EQ(defs.Items(1)->Size(), 20);
  EXPECT_EQ(defs.Items(2)->Size(), 5);

  // A new layout frees the records of the old one; a bad one leaves no fields.
  Post("|a");
  c.SetLayout(kvtest::LayoutText({"T.X i", "T.Y !"}));
  c.SetFieldCount(2);
  std::string error;
  EXPECT_FALSE(c.InitFieldDefs(error));
  EXPECT_EQ(error, "Error in buffer structure (field description section)");
  EXPECT_EQ(c.GetFieldCount(), 0);
  EXPECT_EQ(c.GetRecordCount(), 0);
}

TEST_F(CursorTest, ClearFreesLastToFirstAndWithFieldsDropsTheLayout) {
  for (intptr_t tag : {1, 2, 3}) Post("|x")->UserData = reinterpret_cast<void*>(tag);
  Post("|no user data");
  c.Clear(false);
  EXPECT_EQ(destroyed, (std::vector<intptr_t>{3, 2, 1}));
  EXPECT_EQ(c.GetRecordCount(), 0);
  EXPECT_EQ(c.LastAutoInc(), 0);
  EXPECT_EQ(c.GetFieldCount(), 7);
  c.Clear(true);
  EXPECT_EQ(c.GetFieldCount(), 0);
  EXPECT_EQ(c.LayoutLength(), 0);
  EXPECT_EQ(c.AutoIncFieldName(), "");
}

// Each case runs steps on one record that starts loaded ("L", unmodified,
// NAME=orig) or posted ("P", inserted); "E1"/"E2" edit NAME to v1/v2, "D"
// deletes, "U" undoes, "C" commits, "X" cancels all.
struct StatusCase {
  const char* steps;
  TKvMemUpdStatus status;
  const char* name;  // NAME afterwards, nullptr when the record holds no data
  const char* old;   // NAME of the undo copy, nullptr when there is none
};

TEST_F(CursorTest, StatusTransitionsAndUndo) {
  const StatusCase cases[] = {
      {"L E1", vusModified, "v1", "orig"},
      {"L E1 E2", vusModified, "v2", "orig"},  // the second edit keeps the first undo copy
      {"L E1 E2 X", vusUnmodified, "orig", nullptr},
      {"L E1 E2 U", vusUnmodified, "orig", nullptr},
      {"L E1 E2 C", vusUnmodified, "v2", nullptr},
      {"L D", vusDeleted, "orig", nullptr},
      {"L D U", vusUnmodified, "orig", nullptr},
      {"L D X", vusUnmodified, "orig", nullptr},
      {"L E1 D", vusDeleted, "v1", "orig"},
      {"L E1 D X", vusUnmodified, "orig", nullptr},
      {"L D C", vusAbsent, nullptr, nullptr},
      {"P", vusInserted, "orig", nullptr},
      {"P E1 E2", vusInserted, "v2", "orig"},
      {"P C", vusUnmodified, "orig", nullptr},
      {"P E1 C", vusUnmodified, "v1", nullptr},
      {"P D", vusAbsent, nullptr, nullptr},
      {"P E1 X", vusAbsent, nullptr, nullptr},
  };
  for (const StatusCase& tc : cases) {
    SCOPED_TRACE(tc.steps);
    c.Clear(false);
    destroyed.clear();
    Load("|neighbour");
    PKvMemRecord r = nullptr;
    std::string error;
    std::string steps = tc.steps;
    for (size_t pos = 0; pos < steps.size();) {
      const size_t end = std::min(steps.find(' ', pos), steps.size());
      const std::string step = steps.substr(pos, end - pos);
      pos = end + 1;
      bool ok = true;
      if (step == "L") r = Load("7|orig");
      else if (step == "P") r = Post("|orig");
      else if (step == "E1") ok = Edit(r, "NAME", "v1", error);
      else if (step == "E2") ok = Edit(r, "NAME", "v2", error);
      else if (step == "D") ok = c.DeleteRecord(r, error);
      else if (step == "U") c.UndoRecord(r);
      else if (step == "C") c.CommitUpdates();
      else if (step == "X") c.CancelUpdates();
      ASSERT_TRUE(ok) << step << ": " << error;
      if (step == "L" || step == "P") r->UserData = reinterpret_cast<void*>(intptr_t{42});
    }
    EXPECT_EQ(r->Status, tc.status);
    EXPECT_EQ(c.GetRecordCount(), 2);  // tombstones stay counted
    if (tc.name) {
      ASSERT_NE(r->Data, nullptr);
      EXPECT_EQ(Text(r, "NAME"), tc.name);
      EXPECT_EQ(r->StoredSize, CalcStoredSize(r->Data, c.FieldInfos()));
    } else {
      EXPECT_EQ(r->Data, nullptr);
      EXPECT_EQ(r->UserData, nullptr);
      EXPECT_EQ(destroyed, std::vector<intptr_t>{42});  // released when the record went
    }
    if (tc.old) {
      ASSERT_NE(r->Undo, nullptr);
      EXPECT_EQ(Text(r, "NAME", true), tc.old);
    } else {
      EXPECT_EQ(r->Undo, nullptr);
    }
    EXPECT_EQ(c.GetData(0)->Status, vusUnmodified);  // the neighbour is untouched
    EXPECT_EQ(Text(c.GetData(0), "NAME"), "neighbour");
  }
}

TEST_F(CursorTest, RefusedChangesReportTheirMessage) {
  TKvMemCursor other;
  other.SetLayout(c.Layout());
  other.SetFieldCount(c.FieldCount());
  std::string error;
  ASSERT_TRUE(other.InitFieldDefs(error));
  PKvMemRecord foreign = other.NewRecord();
  PKvMemRecord gone = Load("1|a");
  PKvMemRecord deleted = Load("2|b");
  ASSERT_TRUE(c.DeleteRecord(gone, error));
  c.CommitUpdates();
  ASSERT_TRUE(c.DeleteRecord(deleted, error));

  TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
  struct Case {
    PKvMemRecord record;
    const char* message;
  } cases[] = {{foreign, "Record is not found"},
               {gone, "Record has been deleted"},
               {deleted, "Record has been deleted"}};
  for (const Case& tc : cases) {
    error = "stale";
    EXPECT_FALSE(c.SaveRecord(b.Data(), tc.record, error));
    EXPECT_EQ(error, tc.message);
    error = "stale";
    EXPECT_FALSE(c.DeleteRecord(tc.record, error));
    EXPECT_EQ(error, tc.message);
    EXPECT_FALSE(c.CreateUndoCopy(tc.record == foreign ? nullptr : tc.record));
  }
  EXPECT_FALSE(c.DeleteRecord(nullptr, error));
  EXPECT_EQ(error, "Record is not found");
  c.UndoRecord(gone);  // a tombstone stays one
  EXPECT_EQ(gone->Status, vusAbsent);
}

TEST_F(CursorTest, PostIsADeepCopy) {
  TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
  Fill(b.Data(), "|kept|AB|3");
  SetSlotBlobBytes(b.Slot(F("PIC")), std::string("\0\1", 2));
  std::string error;
  ASSERT_TRUE(c.SaveRecord(b.Data(), nullptr, error));
  b.Clear();
  const TKvMemRecord* r = c.GetData(0);
  EXPECT_EQ(Text(r, "NAME"), "kept");
  EXPECT_EQ(SlotBlobBytes(r->Data + F("PIC").Offset), std::string("\0\1", 2));
}

TEST_F(CursorTest, AutoIncrementOverridesThePostedValue) {
  EXPECT_EQ(Text(Post("99|a"), "ID"), "1");
  EXPECT_EQ(Text(Post("-5|b"), "ID"), "2");
  // Editing keeps the value the caller posts: only new records are numbered.
  std::string error;
  ASSERT_TRUE(Edit(c.GetData(0), "ID", "50", error));
  EXPECT_EQ(Text(c.GetData(0), "ID"), "50");
  EXPECT_EQ(c.LastAutoInc(), 2);

  c.SetLastAutoInc(10);
  EXPECT_EQ(c.LastAutoInc(), 50);  // the largest value present wins over the minimum
  c.SetLastAutoInc(70);
  EXPECT_EQ(Text(Post("|c"), "ID"), "71");

  // At the counter's end a new record is refused rather than numbered twice.
  c.Clear(false);
  Load(std::to_string(std::numeric_limits<int32_t>::max()));
  c.SetLastAutoInc(0);
  TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
  EXPECT_FALSE(c.SaveRecord(b.Data(), nullptr, error));
  EXPECT_EQ(error, "Key violation");
  EXPECT_EQ(c.GetRecordCount(), 1);
}

// A large table finds its own records by a set: records added after it was
// built, a re-sorted table and a refilled one are all still known, and a
// record of another table is still refused.
TEST_F(CursorTest, ALargeTableKnowsItsOwnRecords) {
  TKvMemCursor other;
  other.SetLayout(c.Layout());
  other.SetFieldCount(c.FieldCount());
  std::string error;
  ASSERT_TRUE(other.InitFieldDefs(error));
  PKvMemRecord foreign = other.NewRecord();
  auto fill = [&](int from) {
    for (int i = from; i < from + 200; ++i) Load(std::to_string(i) + "|n");
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i : {0, c.GetRecordCount() / 2, c.GetRecordCount() - 1}) {
      PKvMemRecord r = c.GetData(i);
      EXPECT_TRUE(Edit(r, "NAME", "edited", error)) << error;
    }
    TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
    EXPECT_FALSE(c.SaveRecord(b.Data(), foreign, error));
    EXPECT_EQ(error, "Record is not found");
    EXPECT_FALSE(c.DeleteRecord(foreign, error));
  };
  fill(1000);
  check("loaded");
  PKvMemRecord added = Post("|added");  // counter 1: first after the sort
  c.SetLastAutoInc(0);                  // sorts the records
  EXPECT_EQ(c.GetData(0), added);
  EXPECT_TRUE(Edit(added, "NAME", "again", error)) << error;
  check("after an append and a sort");
  EXPECT_TRUE(c.DeleteRecord(added, error)) << error;
  c.Clear(false);
  fill(5000);
  check("refilled");
}

TEST_F(CursorTest, SetLastAutoIncSortsByTheCounterAndSkipsTombstones) {
  for (const char* v : {"5|e", "3|c", "9|i", "4|d"}) Load(v);
  std::string error;
  PKvMemRecord gone = Post("|x");  // 1, then made absent
  ASSERT_TRUE(c.DeleteRecord(gone, error));
  c.SetLastAutoInc(0);
  EXPECT_EQ(Ids(), "-,3,4,5,9");
  EXPECT_EQ(c.LastAutoInc(), 9);

  // Without a counter field nothing happens.
  TKvMemCursor plain;
  plain.SetLayout(kvtest::LayoutText({"T.N i"}));
  plain.SetFieldCount(1);
  ASSERT_TRUE(plain.InitFieldDefs(error));
  SlotSet<int32_t>(plain.NewRecord()->Data, 8);
  plain.SetLastAutoInc(3);
  EXPECT_EQ(plain.LastAutoInc(), 0);
  EXPECT_EQ(plain.AutoIncField(), nullptr);
}

struct SortCase {
  const char* fields;
  bool caseInsensitive;
  bool descending;
  const char* ids;  // order afterwards
};

TEST_F(CursorTest, SortsByKeysInOrder) {
  // ID|NAME|CODE|QTY|PRICE|DONE
  for (const char* v : {"1|b|z|2|1.5|false", "2|A|y|2|-3|true", "3|a|x|1|-0|false", "4|B|w|1|0|true",
                        "5|a|v|2|2.5|false", "6||u|3|7|true", "7|abcdefghZ|t|3|1|false", "8|abcdefghA|s|3|1|true"})
    Load(v);
  const SortCase cases[] = {
      {"NAME", false, false, "6,2,4,3,5,8,7,1"},     // no text first, then by bytes; ties keep store order
      {"NAME", true, false, "6,2,3,5,8,7,1,4"},      // letters folded
      {"NAME;QTY", true, false, "6,3,2,5,8,7,4,1"},  // QTY breaks ties of NAME only
      {"NAME;QTY", true, true, "1,4,7,8,2,5,3,6"},   // both reversed, ties stable
      {"qty;code", false, false, "4,3,5,2,1,8,7,6"},      {"QTY;CODE", false, true, "6,7,8,1,2,5,3,4"},
      {"PRICE", false, false, "2,3,4,7,8,1,5,6"},          // -0 and 0 are equal
      {"DONE;ID", false, false, "2,4,6,8,1,3,5,7"},        // true sorts first
      {"NOPE;PIC", false, false, "1,2,3,4,5,6,7,8"},       // no usable field: order kept
      {" code ; nope ", false, false, "8,7,6,5,4,3,2,1"},  // names trimmed, unknown skipped
  };
  for (const SortCase& tc : cases) {
    SCOPED_TRACE(tc.fields);
    c.Sort("ID", false);
    c.SetSortDescending(tc.descending);
    c.Sort(tc.fields, tc.caseInsensitive);
    EXPECT_EQ(Ids(), tc.ids);
    EXPECT_TRUE(c.SortFields().empty());
    c.SetSortDescending(false);
  }
}

TEST_F(CursorTest, SortPutsTombstonesFirstAndNaNBeforeNumbers) {
  std::string error;
  for (const char* v : {"1|||1|2", "2|||1|-1", "3|||1|1", "4|||1|0"}) Load(v);
  SlotSet<double>(c.GetData(2)->Data + F("PRICE").Offset, std::nan(""));
  ASSERT_TRUE(c.DeleteRecord(Post(""), error));  // a tombstone
  for (bool descending : {false, true}) {
    c.SetSortDescending(descending);
    c.Sort("PRICE", false);
    EXPECT_EQ(Ids(), descending ? "-,1,4,2,3" : "-,3,2,4,1");
  }
}

// The sort's fast keys must agree with the plain comparator: random records
// over every sortable kind, sorted by one and two keys in both directions,
// must come out ordered by CompareRecords and stable.
// With null flags in the layout (a SQL dataset's table) a NULL orders
// before every value whatever the field's kind, and NULLs tie.
TEST_F(CursorTest, SortAgreesWithTheComparator) {
  for (bool withNulls : {false, true}) {
    SCOPED_TRACE(withNulls ? "with null flags" : "without null flags");
    TKvMemCursor t;
    const std::string layout =
        kvtest::LayoutText({"T.POS i", "T.S l", "T.E e", "T.F f", "T.B b", "T.D d", "T.SS 9", "T.LS s12", "T.M m"});
    t.SetLayout(withNulls ? WithNullFlags(layout, 9) : layout);
    t.SetFieldCount(withNulls ? 10 : 9);
    std::string error;
    ASSERT_TRUE(t.InitFieldDefs(error));
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* words[] = {"",          "a",  "A",  "ab", "abcdefgh", "abcdefgH", "abcdefghi",
                           "ABCDEFGHI", "zz", "Zz", "0",  "10",       "9"};
    for (int i = 0; i < 600; ++i) {
      PKvMemRecord r = t.NewRecord();
      auto slot = [&](int f) { return r->Data + t.GetFieldInfo(f)->Offset; };
      SlotSet<int32_t>(slot(0), i);
      SlotSet<int16_t>(slot(1), static_cast<int16_t>(pick(5) - 2));
      SlotSet<int64_t>(slot(2), pick(3) == 0 ? std::numeric_limits<int64_t>::min() : pick(4) - 2);
      const double fl[] = {std::nan(""), -1.5, -0.0, 0.0, 2.0, -INFINITY, INFINITY};
      SlotSet<double>(slot(3), fl[pick(7)]);
      SlotSet<int16_t>(slot(4), static_cast<int16_t>(pick(3) - 1));
      SlotSet<int32_t>(slot(5), pick(4));
      for (int f = 6; f <= 8; ++f) {
        const int w = pick(14);  // 13 is a null long text or memo
        if (w < 13) AssignBufFromStr(slot(f), words[w], *t.GetFieldInfo(f));
      }
      // A NULL keeps the bytes of a value, which must not count.
      if (withNulls)
        for (int f = 1; f <= 8; ++f)
          if (pick(5) == 0) SetRecNullFlag(r->Data, t.NullFlagsOffset(), f, true);
      if (pick(20) == 0) r->Status = vusDeleted;
    }
    for (int i = 0; i < 600; i += 37) {
      PKvMemRecord r = t.GetData(i);
      r->Status = vusInserted;
      std::string e;
      ASSERT_TRUE(t.DeleteRecord(r, e));  // tombstones among them
    }
    t.GetFieldInfo(6)->Numeric = 1;  // a right-aligned digits key
    const char* keys[] = {"S", "E", "F", "B", "D", "SS", "LS", "M", "LS;F", "B;SS", "F;E;S", "M;D"};
    for (const char* k : keys)
      for (bool ci : {false, true})
        for (bool desc : {false, true}) {
          SCOPED_TRACE(std::string(k) + (ci ? " ci" : "") + (desc ? " desc" : ""));
          t.Sort("POS", false);
          t.SetSortDescending(desc);
          t.Sort(k, ci);
          // Check with the comparator under the same settings.
          GetFldInfoList(t.FieldInfos(), t.SortFields(), k);
          t.SetSortCaseInsensitive(ci);
          std::vector<PKvMemRecord> list;
          for (int i = 0; i < t.GetRecordCount(); ++i) list.push_back(t.GetData(i));
          for (size_t i = 1; i < list.size(); ++i) {
            const int r = t.CompareRecords(list[i - 1], list[i]);
            ASSERT_LE(r, 0) << "at " << i;
            if (r == 0 && list[i]->Data && list[i - 1]->Data) {
              ASSERT_LT(SlotGet<int32_t>(list[i - 1]->Data), SlotGet<int32_t>(list[i]->Data)) << "unstable at " << i;
            }
          }
          // The dataset's list sort gives the same order.
          std::vector<PKvMemRecord> shuffled = list;
          std::shuffle(shuffled.begin(), shuffled.end(), rng);
          std::sort(shuffled.begin(), shuffled.end(), [](PKvMemRecord a, PKvMemRecord b) {
            return a->Data && b->Data ? SlotGet<int32_t>(a->Data) < SlotGet<int32_t>(b->Data) : !a->Data && b->Data;
          });
          t.SortRecordList(shuffled);
          for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->Data) { ASSERT_EQ(shuffled[i], list[i]) << "at " << i; }
          t.SortFields().clear();
          t.SetSortDescending(false);
        }
  }
}

struct DupCase {
  const char* fields;
  const char* values;  // the posted buffer
  bool excludeSecond;  // the buffer is an edit of the second record
  bool duplicate;
};

TEST_F(CursorTest, CheckDuplicate) {
  Load("1|abc|X|5");
  Load("2|abd|Y|6");
  Load("3|zzz|Z|7")->Status = vusDeleted;
  std::string error;
  ASSERT_TRUE(c.DeleteRecord(Post("|absent"), error));
  const DupCase cases[] = {
      {"NAME", "9|abc", false, true},          {"NAME", "9|ABC", false, false},  // compared case-sensitively
      {"NAME", "9|abd", true, false},      // the edited record is not its own duplicate
      {"NAME", "9|zzz", false, false},     // deleted records do not count
      {"NAME", "9|absent", false, false},  // nor absent ones
      {"NAME;QTY", "9|abc|Q|6", false, false}, {"NAME;QTY", "9|abd|Q|6", false, true},
      {"NOPE;PIC", "9|new", false, true},  // no usable field: every other live record is equal
      {"NOPE;PIC", "9|new", true, true},       {"", "1|abc|X|5", false, true},  // an empty list compares every field
      {"", "1|abc|X|6", false, false},
  };
  for (const DupCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.fields) + " " + tc.values);
    TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
    Fill(b.Data(), tc.values);
    EXPECT_EQ(c.CheckDuplicate(b.Data(), tc.excludeSecond ? c.GetData(1) : nullptr, tc.fields), tc.duplicate);
  }
  // With one live record that is the edited one, nothing is a duplicate.
  c.Clear(false);
  PKvMemRecord only = Load("1|abc");
  TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
  EXPECT_FALSE(c.CheckDuplicate(b.Data(), only, "NOPE"));
}

TEST_F(CursorTest, FieldTextReadsDataOrTheUndoCopy) {
  PKvMemRecord r = Load("4|name|AB|12|1.25|true");
  std::string error;
  ASSERT_TRUE(Edit(r, "QTY", "13", error));
  const std::pair<const char*, const char*> now[] = {{"ID", "4"},         {"NAME", "name"},  {"CODE", "AB"},
                                                     {"QTY", "13"},       {"PRICE", "1.25"}, {"DONE", "Yes"},
                                                     {"PIC", "Not Found"}};
  for (const auto& [field, text] : now) EXPECT_EQ(Text(r, field), text) << field;
  EXPECT_EQ(Text(r, "QTY", true), "12");
  EXPECT_EQ(Text(Load("5"), "QTY", true), "0");  // no undo copy: the current value
}

}  // namespace
