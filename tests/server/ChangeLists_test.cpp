// Change lists through real logged-in users over the fake engine: a client
// table's changes applied to the server's table, transactions around a list
// and around bulks of lists and statements, the error replies, and malformed
// entries refused before anything is applied.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/KvParams.h"
#include "core/KvRecords.h"
#include "core/StreamProcs.h"
#include "core/VariantCodec.h"
#include "memtable/KvMemDS.h"
#include "memtable/KvMemTable.h"
#include "platform/rtl/Exceptions.h"
#include "server/DataProvider.h"
#include "tests/server/ServerTestSupport.h"

namespace kv {
namespace {

using Fill = std::function<void(TmList&)>;

// Applies change lists to its memory tables by editing them. A transaction
// is the tables' pending changes: Commit keeps them, RollBack cancels them.
class ChangeProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
  ~ChangeProvider() override { ClearSessionBuffer(); }

  std::map<std::string, TKvMemTable*> Tables;
  std::vector<std::string> Calls;
  bool Transactions = true;
  bool FailStart = false;

  void DoCreateDatabase(TkvUser* aUser, const std::string&, const std::string&) override {
    aUser->Session = std::make_unique<TObject>();
    aUser->Database = std::make_unique<TObject>();
  }
  bool DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams* aParams) override {
    auto* items = static_cast<TObjectList*>(aItems);
    auto* first = static_cast<TKvRecords*>(items->GetObject(0));
    Calls.push_back("update " + first->TableName + " " + std::to_string(items->Count()) + " items " +
                    std::to_string(aParams->Count()) + " params");
    auto it = Tables.find(first->TableName);
    if (it == Tables.end()) throw Exception("no table " + first->TableName);
    return UpdateBaseTable(aUser, it->second, aItems, aParams);
  }
  // "delete N" deletes the record with ID N; "boom" raises.
  void ExecSQL(TkvUser*, TkvParams*, const std::string& aSQL, int32_t& aRows) override {
    Calls.push_back("exec " + aSQL);
    if (aSQL == "boom") throw Exception("boom");
    TKvMemTable* t = Tables.begin()->second;
    aRows = t->Locate("ID", std::stoi(aSQL.substr(7)), {}) ? 1 : 0;
    if (aRows) t->Delete();
  }
  bool SupportTransaction() override { return Transactions; }
  bool isInTransaction(TkvUser*) override { return false; }
  void StartTransaction(TkvUser*) override {
    Calls.push_back("start");
    if (FailStart) throw Exception("no start");
    for (auto& [name, t] : Tables) t->CommitUpdates();
  }
  void Commit(TkvUser*) override {
    Calls.push_back("commit");
    for (auto& [name, t] : Tables) t->CommitUpdates();
  }
  void RollBack(TkvUser*) override {
    Calls.push_back("rollback");
    for (auto& [name, t] : Tables) t->CancelUpdates();
  }
};

// One field record of a change entry: name, field type, value.
struct FieldRec {
  std::string name;
  TFieldType type;
  Variant value;
};

// A change entry as a client writes it.
Variant Entry(int8_t aCode, int aKey, const std::vector<FieldRec>& aFields = {}) {
  const Variant keys = Variant::ArrayOf({Variant(aKey)});
  if (aCode == 3) return Variant::ArrayOf({Variant(aCode), keys, Variant(int32_t(0))});
  TMemoryStream bytes;
  for (const FieldRec& f : aFields) {
    WriteStreamStr(bytes, f.name);
    const uint8_t type = static_cast<uint8_t>(f.type);
    bytes.WriteBuffer(&type, 1);
    SaveVariantToStream(f.value, bytes);
  }
  return Variant::ArrayOf({Variant(aCode), keys, Variant(static_cast<int32_t>(aFields.size())), StreamAsVar(bytes)});
}

// The bytes of a framed message list, as a bulk part.
void WritePart(TmList& aBulk, int aIndex, TmList& aPart) {
  TMemoryStream s;
  aPart.SaveToStream(s);
  s.SetPosition(0);
  aBulk.WriteStream(std::to_string(aIndex), &s);
}

class ChangeListTest : public kvtest::ServerTest {
protected:
  void SetUp() override {
    for (TKvMemTable* t : {static_cast<TKvMemTable*>(&orders), static_cast<TKvMemTable*>(&client)}) {
      t->FieldDefs()->Add("ID", ftInteger);
      t->FieldDefs()->Add("NAME", ftString, 20);
      t->Open();
      for (int i = 1; i <= 5; ++i)
        t->AppendRecord({Variant(i), Variant(std::string(1, static_cast<char>('a' + i - 1)))});
      t->CommitUpdates();
    }
    client.SetkeyField("ID");
    client.SetTableName("orders");
    provider.Tables["orders"] = &orders;
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.ConnectProp()->SetOpenLogin(true);
    server.Open();
    user = engine.Accept();
    auto r = One("LOGIN", [](TmList& l) { l.WriteString("USERNAME", "ann"); });
    ASSERT_TRUE(r->ReadBoolean("RESULT", false)) << r->ReadString("MSG", "");
  }
  void TearDown() override {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }

  std::vector<std::unique_ptr<TmList>> Ask(const char* aType, const Fill& aFill) {
    return kvtest::AskUser(engine, user.get(), aType, aFill);
  }
  std::unique_ptr<TmList> One(const char* aType, const Fill& aFill) {
    return kvtest::OneReply(engine, user.get(), aType, aFill);
  }
  // RESULT, ERRCODE and MSG in one text ("-" for an absent item).
  std::string Outcome(const char* aType, const Fill& aFill) {
    auto r = One(aType, aFill);
    return std::string(r->ReadBoolean("RESULT", false) ? "T" : "F") + " " +
           (r->Find("ERRCODE") ? std::to_string(r->ReadInteger("ERRCODE", 0)) : "-") + " " + r->ReadString("MSG", "-");
  }
  // "1a 2b ..." in table order; "_" for a null name.
  static std::string Rows(TKvMemTable& t) {
    std::string s;
    for (t.First(); !t.Eof(); t.Next()) {
      TField* name = t.FieldByName("NAME");
      s += (s.empty() ? "" : " ") + t.FieldByName("ID")->AsString() + (name->IsNull() ? "_" : name->AsString());
    }
    return s;
  }
  void SetName(int aId, const char* aName) {
    ASSERT_TRUE(client.Locate("ID", aId, {}));
    client.Edit();
    client.FieldByName("NAME")->SetAsString(aName);
    client.Post();
  }
  // A "POSTCHANGES" body for the orders table.
  static Fill Changes(const std::vector<Variant>& aEntries, bool aTransact = false) {
    return [=](TmList& l) {
      l.WriteString("TABLENAME", "orders");
      l.WriteString("INDEXFIELDS", "ID");
      l.WriteBoolean("TRANSACT", aTransact);
      TmList data;
      for (size_t i = 0; i < aEntries.size(); ++i) data.WriteArray(std::to_string(i), aEntries[i]);
      l.WriteList("DATA", data);
    };
  }
  static Variant Named(int8_t aCode, int aKey, const char* aName) {
    return Entry(aCode, aKey, {{"NAME", ftString, Variant(aName)}});
  }

  TKvMemTable orders{nullptr};
  TMemTbl client{nullptr};
  ChangeProvider provider{nullptr};
  std::shared_ptr<TkvUser> user;
};

// ---- one change list -----------------------------------------------------------------

TEST_F(ChangeListTest, ClientTableChangesReachTheServerTable) {
  SetName(2, "x");
  ASSERT_TRUE(client.Locate("ID", 3, {}));
  client.Delete();
  client.AppendRecord({Variant(6), Variant("f")});
  SetName(5, "y");
  TmList changes;
  ASSERT_TRUE(client.GetChanges(changes));

  EXPECT_EQ(Outcome("POSTCHANGES",
                    [&](TmList& l) {
                      l.WriteString("TABLENAME", client.TableName());
                      l.WriteString("INDEXFIELDS", client.KeyField());
                      TkvParams params;
                      params.AddParams("P", Variant(1), ptInput);
                      params.AddToTmList("PARAMS", l);
                      l.WriteList("DATA", changes);
                    }),
            "T - -");
  EXPECT_EQ(Rows(orders), Rows(client));
  EXPECT_EQ(Rows(orders), "1a 2x 4d 5y 6f");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"update orders 4 items 1 params"}));
}

TEST_F(ChangeListTest, NullsAndMissingRecords) {
  // A Null clears a modified field; an inserted field given Null stays unset.
  EXPECT_EQ(Outcome("POSTCHANGES",
                    Changes({Entry(1, 2, {{"NAME", ftString, Variant::Null()}}),
                             Entry(2, 0, {{"ID", ftInteger, Variant(7)}, {"NAME", ftString, Variant::Null()}}),
                             Variant::Null()})),
            "T - -");
  EXPECT_EQ(Rows(orders), "1a 2_ 3c 4d 5e 7_");

  // A modified record that is gone: skipped, or the list stops with False.
  provider.SetFailOnNoRecordToEdit(false);
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 99, "q"), Named(1, 1, "z"), Entry(3, 98)})), "T - -");
  EXPECT_EQ(Rows(orders), "1z 2_ 3c 4d 5e 7_");
  provider.SetFailOnNoRecordToEdit(true);
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 99, "q"), Named(1, 1, "w")})), "F 0 -");
  EXPECT_EQ(Rows(orders), "1z 2_ 3c 4d 5e 7_");

  // No entries: True, without a transaction or an update.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({}, true)), "T - -");
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Variant::Null()}, true)), "T - -");
  EXPECT_EQ(Outcome("POSTCHANGES", [](TmList&) {}), "T - -");
  EXPECT_TRUE(provider.Calls.empty());
}

TEST_F(ChangeListTest, TransactCommitsOrRollsBackTheWholeList) {
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 1, "p"), Entry(3, 2)}, true)), "T - -");
  EXPECT_EQ(Rows(orders), "1p 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", "update orders 2 items 0 params", "commit"}));

  // A failing item rolls back the items before it.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 3, "r"), Entry(1, 4, {{"NOPE", ftString, Variant("s")}})}, true)),
            "F 11270 Can not update data \"orders\" -Field 'NOPE' not found");
  EXPECT_EQ(Rows(orders), "1p 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", "update orders 2 items 0 params", "rollback"}));

  // Not applied (a record to edit is gone): rolled back too.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 3, "r"), Named(1, 2, "gone")}, true)), "F 0 -");
  EXPECT_EQ(Rows(orders), "1p 3c 4d 5e");
  EXPECT_EQ(provider.Calls.back(), "rollback");

  // A transaction that cannot start: the dispatcher's failure, nothing to roll back.
  provider.Calls.clear();
  provider.FailStart = true;
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 3, "r")}, true)),
            "F 11213 Failed to finish database work - no start");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start"}));

  // Without TRANSACT a failure keeps what was applied before it.
  EXPECT_EQ(Outcome("POSTCHANGES", Changes({Named(1, 3, "r"), Entry(1, 4, {{"NOPE", ftString, Variant("s")}})})),
            "F 11270 Can not update data \"orders\" -Field 'NOPE' not found");
  EXPECT_EQ(Rows(orders), "1p 3r 4d 5e");
}

TEST_F(ChangeListTest, MalformedEntriesAreRefusedBeforeAnythingIsApplied) {
  const Variant good = Named(1, 1, "changed");
  const Variant oneField = Named(1, 2, "x");
  const std::vector<uint8_t> bytes = VarAsBytes(oneField.GetElement(3));
  const Variant keys = oneField.GetElement(1);
  auto with = [&](const Variant& count, const Variant& fields) {
    return Variant::ArrayOf({Variant(int8_t(1)), keys, count, fields});
  };
  const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  std::vector<uint8_t> badType = bytes;
  badType[4 + 4] = 200;  // the type byte after the name "NAME"
  const std::pair<const char*, Fill> cases[] = {
      {"count beyond the bytes", Changes({good, with(Variant(int32_t(5)), Variant::ByteArray(bytes))})},
      {"negative count", Changes({good, with(Variant(int32_t(-1)), Variant::ByteArray(bytes))})},
      {"count past 32 bits", Changes({good, with(Variant(int64_t(1) << 32 | 1), Variant::ByteArray(bytes))})},
      {"truncated record", Changes({good, with(Variant(int32_t(1)), Variant::ByteArray(cut))})},
      {"unknown field type", Changes({good, with(Variant(int32_t(1)), Variant::ByteArray(badType))})},
      {"records not bytes", Changes({good, with(Variant(int32_t(1)), Variant("NAME"))})},
      {"entry too short", Changes({good, Variant::ArrayOf({Variant(int8_t(1)), keys})})},
      {"entry no array", Changes({good, Variant(int32_t(1))})},
      {"DATA no list", [](TmList& l) { l.WriteString("DATA", "x"); }},
  };
  for (const auto& [what, fill] : cases) {
    const std::string outcome = Outcome("POSTCHANGES", fill);
    EXPECT_EQ(outcome.rfind("F 11213 Failed to finish database work - ", 0), 0u) << what << ": " << outcome;
  }
  EXPECT_EQ(Rows(orders), "1a 2b 3c 4d 5e");
  EXPECT_TRUE(provider.Calls.empty());
}

TEST_F(ChangeListTest, ReadOnlyUserIsRefusedWithOneReply) {
  TmList part;
  Changes({Named(1, 1, "z")})(part);
  user->UserInfo().ReadOnly = true;
  for (const char* type : {"POSTCHANGES", "APPLYUPDBULK", "EXECSQLBULK"}) {
    auto r = Ask(type, [&](TmList& l) {
      Changes({Named(1, 1, "z")})(l);
      l.WriteInteger("DSCOUNT", 1);
      WritePart(l, 0, part);
    });
    ASSERT_EQ(r.size(), 1u) << type;
    EXPECT_FALSE(r[0]->ReadBoolean("RESULT", true));
    EXPECT_EQ(r[0]->ReadInteger("ERRCODE", 0), 11201);
    EXPECT_EQ(r[0]->ReadString("MSG", ""), "Failed to apply updates");
  }
  EXPECT_EQ(Rows(orders), "1a 2b 3c 4d 5e");
  EXPECT_TRUE(provider.Calls.empty());
}

TEST_F(ChangeListTest, DeltaStreamAppliesAFramedList) {
  TMemoryStream empty;
  EXPECT_TRUE(provider.UpdateFromDeltaStream(user.get(), empty));
  TmList list;
  Changes({Named(1, 1, "z")})(list);
  TMemoryStream framed;
  list.SaveToStream(framed);
  EXPECT_TRUE(provider.UpdateFromDeltaStream(user.get(), framed));
  EXPECT_EQ(Rows(orders), "1z 2b 3c 4d 5e");
  TMemoryStream garbage;
  garbage.WriteBuffer("not a frame", 11);
  EXPECT_FALSE(provider.UpdateFromDeltaStream(user.get(), garbage));
  Changes({Entry(1, 1, {{"NOPE", ftString, Variant("s")}})})(list);
  framed.Clear();
  list.SaveToStream(framed);
  EXPECT_FALSE(provider.UpdateFromDeltaStream(user.get(), framed));
}

// ---- bulks -------------------------------------------------------------------------------

// A list loaded from an item of a request (a change list, a part of a bulk,
// a part's change list) inflates no further than the request's frame may:
// past the server's bound it is refused as an invalid packet and nothing is
// applied; within it, it is applied.
TEST_F(ChangeListTest, NestedListsInflateOnlyWithinTheServersBound) {
  server.PacketOptions()->SetMaxInflate(100000);
  // Compressed whatever its size, with aPad bytes of text that compress to
  // almost nothing.
  auto packed = [](TmList& aList, size_t aPad) {
    aList.Compress = true;
    aList.MinCompressSize = 0;
    if (aPad) aList.WriteString("PAD", std::string(aPad, 'x'));
  };
  auto part = [](TmList& aBulk, TmList& aPart) {
    aBulk.WriteInteger("DSCOUNT", 1);
    WritePart(aBulk, 0, aPart);
  };
  struct Case {
    const char* name;
    const char* type;
    size_t within;  // a pad the bound lets through
    std::function<void(TmList&, size_t)> fill;
  };
  const std::vector<Case> cases = {
      {"change list", "POSTCHANGES", 0,
       [&](TmList& l, size_t aPad) {
         Changes({Named(1, 1, "p")})(l);
         TmList data;
         l.ReadList("DATA", data);
         packed(data, aPad);
         l.WriteList("DATA", data);
       }},
      {"bulk part", "APPLYUPDBULK", 50000,
       [&](TmList& l, size_t aPad) {
         TmList p;
         Changes({Named(1, 2, "q")}, true)(p);
         packed(p, aPad);
         part(l, p);
       }},
      {"bulk part's change list", "APPLYUPDBULK", 0,
       [&](TmList& l, size_t aPad) {
         TmList p;
         Changes({Named(1, 3, "r")})(p);
         TmList data;
         p.ReadList("DATA", data);
         packed(data, aPad);
         p.WriteList("DATA", data);
         part(l, p);
       }},
      {"statement part", "EXECSQLBULK", 50000,
       [&](TmList& l, size_t aPad) {
         TmList p;
         p.WriteString("SQL", "delete 5");
         packed(p, aPad);
         part(l, p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Rows(orders);
    EXPECT_EQ(Outcome(c.type, [&](TmList& l) { c.fill(l, 200000); }), "F 99102 Invalid packet received");
    EXPECT_EQ(Rows(orders), before);
    EXPECT_EQ(Outcome(c.type, [&](TmList& l) { c.fill(l, c.within); }).substr(0, 1), "T");
    EXPECT_NE(Rows(orders), before);
  }
  EXPECT_EQ(Rows(orders), "1p 2q 3r 4d");
}

TEST_F(ChangeListTest, ApplyBulkHoldsItsPartsInOneTransaction) {
  // Each part asks for its own transaction too; the bulk's one holds them all.
  auto bulk = [&](const std::vector<std::vector<Variant>>& aParts, bool aTransact, int aCount = -1) {
    return [=](TmList& l) {
      l.WriteBoolean("TRANSACT", aTransact);
      l.WriteInteger("DSCOUNT", aCount < 0 ? static_cast<int>(aParts.size()) : aCount);
      for (size_t i = 0; i < aParts.size(); ++i) {
        TmList part;
        Changes(aParts[i], true)(part);
        WritePart(l, static_cast<int>(i), part);
      }
    };
  };
  const Variant bad = Entry(1, 4, {{"NOPE", ftString, Variant("s")}});
  const std::string update1 = "update orders 1 items 0 params";

  EXPECT_EQ(Outcome("APPLYUPDBULK", bulk({}, false)), "T - -");
  EXPECT_TRUE(provider.Calls.empty());

  EXPECT_EQ(Outcome("APPLYUPDBULK", bulk({{Named(1, 1, "p")}, {Entry(3, 2)}}, true)), "T - -");
  EXPECT_EQ(Rows(orders), "1p 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", update1, update1, "commit"}));

  // A failing part rolls the earlier parts back; the parts after it are not read.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("APPLYUPDBULK", bulk({{Named(1, 3, "r")}, {bad}, {Named(1, 5, "t")}}, true)),
            "F 11270 Can not update data \"orders\" -Field 'NOPE' not found");
  EXPECT_EQ(Rows(orders), "1p 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", update1, update1, "rollback"}));

  // A missing or malformed part fails the bulk and rolls it back.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("APPLYUPDBULK", bulk({{Named(1, 3, "r")}}, true, 2)),
            "F 11270 Can not update data. Stream read error");
  EXPECT_EQ(Rows(orders), "1p 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", update1, "rollback"}));
  EXPECT_EQ(Outcome("APPLYUPDBULK",
                    [](TmList& l) {
                      l.WriteInteger("DSCOUNT", 1);
                      l.WriteString("0", "not a frame");
                    }),
            "F 11270 Can not update data. Incompatible data type");

  // Without the provider's transactions the parts run one by one, each on
  // its own: a failing part keeps the earlier ones.
  provider.Transactions = false;
  provider.Calls.clear();
  EXPECT_EQ(Outcome("APPLYUPDBULK", bulk({{Named(1, 3, "r")}, {bad}}, true)),
            "F 11270 Can not update data \"orders\" -Field 'NOPE' not found");
  EXPECT_EQ(Rows(orders), "1p 3r 4d 5e");
}

TEST_F(ChangeListTest, ExecBulkRunsStatementsInOneTransaction) {
  auto bulk = [](const std::vector<std::string>& aSQL, bool aTransact, int aCount = -1) {
    return [=](TmList& l) {
      l.WriteBoolean("TRANSACT", aTransact);
      l.WriteInteger("DSCOUNT", aCount < 0 ? static_cast<int>(aSQL.size()) : aCount);
      for (size_t i = 0; i < aSQL.size(); ++i) {
        TmList part;
        part.WriteString("SQL", aSQL[i]);
        WritePart(l, static_cast<int>(i), part);
      }
    };
  };
  auto r = One("EXECSQLBULK", bulk({}, false));
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_FALSE(r->Find("DATA"));
  EXPECT_TRUE(provider.Calls.empty());

  // The reply is the last statement's.
  r = One("EXECSQLBULK", bulk({"delete 1", "delete 9"}, true));
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(r->ReadInteger("DATA", -1), 0);
  EXPECT_EQ(Rows(orders), "2b 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", "exec delete 1", "exec delete 9", "commit"}));

  // A failing statement rolls the earlier ones back and answers its failure.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("EXECSQLBULK", bulk({"delete 2", "boom", "delete 3"}, true)), "F 11215 Can not execute SQL.boom");
  EXPECT_EQ(Rows(orders), "2b 3c 4d 5e");
  EXPECT_EQ(provider.Calls, (std::vector<std::string>{"start", "exec delete 2", "exec boom", "rollback"}));

  // A missing part.
  provider.Calls.clear();
  EXPECT_EQ(Outcome("EXECSQLBULK", bulk({"delete 2"}, true, 2)), "F 11215 Can not execute SQL.Stream read error");
  EXPECT_EQ(Rows(orders), "2b 3c 4d 5e");
  EXPECT_EQ(provider.Calls.back(), "rollback");
}

}  // namespace
}  // namespace kv
