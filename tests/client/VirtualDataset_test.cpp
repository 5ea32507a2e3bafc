// The virtual dataset against a real server on a loopback port: the server
// publishes a memory table of 100,000 rows and a query of the SQL layer
// under cursor names (each user gets its own providers at login), and the
// client browses them a window at a time.
#include "client/VirtualDataset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/Request.h"
#include "memtable/KvMemTable.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/DatasetLink.h"
#include "server/DatasetProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// Large enough that a jump, a Last or a step at the far end must fetch a new window instead of
// finding the row already in memory.
constexpr int kRows = 100000;
constexpr int kSmallRows = 100;
constexpr int kItems = 300;
// 8 % 3 is 2, so this row also carries a memo ("note 8") and row 9 after it has none. The browsing
// test needs both facts.
constexpr int kKoreanRow = 8;  // 1-based

// Eight Hangul syllables and two spaces take 26 bytes in UTF-8, so the text fits the 30 of the
// NAME field before and after conversion.
std::string Korean() { return Utf8ToAnsi("가상 데이터셋 한글"); }
// Tables and expectations both take their names from here, so a changed pattern stays consistent
// between them.
std::string NameOf(int id) { return id == kKoreanRow ? Korean() : "name " + std::to_string(id); }

// ID, NAME and NOTE (a memo on every third row), rows 1..aRows.
void FillTable(TKvMemTable& t, int aRows) {
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("NAME", ftString, 30);
  t.FieldDefs()->Add("NOTE", ftMemo);
  t.Open();
  t.DisableControls();
  // Rows 2, 5, 8 and so on get a memo and the others a null. IDs run without gaps from 1, so the
  // ID of a row equals its 1-based record number, which the row checks rely on.
  for (int i = 1; i <= aRows; ++i)
    t.AppendRecord(
        {Variant(i), Variant(NameOf(i)), i % 3 == 2 ? Variant("note " + std::to_string(i)) : Variant::Null()});
  // Must pair with DisableControls above, which keeps attached controls quiet while up to 100,000
  // rows are appended.
  t.EnableControls();
}

// Routes every cursor command to one provider that all users share.
class SharedLink : public TkvDatasetLink {
public:
  // The provider is borrowed, not owned, so it has to outlive every link made for it.
  SharedLink(TkvUser* aUser, TKvDatasetProvider* aProvider) : TkvDatasetLink(aUser), provider_(aProvider) {}
  // Returns false for a type that is no cursor command. For the rest it does not look at the
  // cursor name, so a client may open "any" although the shared provider was never given a dsName.
  bool Execute(const std::string& aType, TmList* aList) override {
    if (!IsCursorCommand(aType)) return false;
    provider_->HandleMessage(User(), aType, aList);
    return true;
  }

private:
  TKvDatasetProvider* provider_;
};

// The big table, the temporary directory and the SQL alias are made once for the suite, while the
// server, the clients and small_ are new for each test. A test that changes the big table or the
// SQL rows therefore has to put them back, and one that changes small_ need not.
class VirtualDatasetTest : public kvtest::MainLoopTest {
protected:
  static void SetUpTestSuite() {
    big_ = new TKvMemTable(nullptr);
    FillTable(*big_, kRows);
    dir_ = new kvtest::TempDir();
    std::ofstream(dir_->File("vds.db")).close();  // an empty file is an empty database
    // A new alias each time: the session keeps its databases open.
    static int runs = 0;
    // The counter gives VDSDB1 on the first set-up and VDSDB2 if the suite is set up again in the
    // same process, so a database still open under the old name is not picked up. ExecSql reads
    // alias_, so it must be set before the first statement.
    alias_ = "VDSDB" + std::to_string(++runs);
    TStringList params;
    params.Add("PATH=" + dir_->File("vds.db"));
    Session().AddAlias(alias_, "SQLITE", params);
    ExecSql("CREATE TABLE items (ID INTEGER PRIMARY KEY, NAME VARCHAR(40))");
    // The recursive part counts i from 1 and stops when i reaches kItems, giving rows (1, 'item
    // 1') to (300, 'item 300') in one statement.
    ExecSql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kItems) +
            ") INSERT INTO items SELECT i, 'item ' || i FROM n");
    ExecSql(
        "CREATE TABLE nullvals (ID INTEGER PRIMARY KEY, NAME VARCHAR(10), I INTEGER, F FLOAT, OK BOOLEAN, "
        "T TIME, B BIGINT)");
    // Only ID is given, so every other column of row 1 is NULL. Row 2 below holds the empty or
    // zero value of each type, for telling the two apart.
    ExecSql("INSERT INTO nullvals (ID) VALUES (1)");
    ExecSql("INSERT INTO nullvals VALUES (2, '', 0, 0, FALSE, '00:00:00', 0)");
  }
  static void TearDownTestSuite() {
    // The alias is dropped before the directory that holds its database file.
    Session().DeleteAlias(alias_);
    delete big_;
    delete dir_;
  }
  static void ExecSql(const std::string& aSql) {
    TQuery q;
    q.SetDatabaseName(alias_);
    q.SQL()->SetText(aSql);
    q.ExecSQL();
  }

  // The handlers are set before Open, so no client can log in without getting its providers. Port
  // 0 lets the system pick a free port, which NewClient reads back from engine_.
  void SetUp() override {
    FillTable(small_, kSmallRows);
    server_.SetEngine(&engine_);
    server_.ConnectProp()->SetPort(0);
    // Each user gets its own providers: "orders" over its own clone of the
    // big table, "items" over its own query, "small" and "smallnocount" over
    // clones of a 100-row table, with and without a count on open, and
    // "refused", whose OnOpen says no.
    server_.OnUserLogin = [this](TObject*, TkvUser* aUser, const std::string&, const std::string&, TkvParams*,
                                 TkvParams*, bool&, bool& aAccept) {
      aAccept = true;
      // Everything made below has this component as its owner. Handing it to the user at the end
      // ties the datasets and providers to that login.
      auto owner = std::make_unique<TComponent>(nullptr);
      auto* clone = new TKvMemTable(owner.get());
      // A clone shows the rows of big_, edits included after a refresh, but keeps its own cursor.
      // That lets each user browse without moving the others.
      clone->SetCloneDS(big_);
      AddProvider(owner.get(), "orders", clone)->SetUseDatasetRecordCount(true);
      auto* query = new TQuery(owner.get());
      query->SetDatabaseName(alias_);
      // The order makes row n the item with ID n. Without it the row checks would depend on the
      // order the database happens to return.
      query->SQL()->SetText("SELECT ID, NAME FROM items ORDER BY ID");
      AddProvider(owner.get(), "items", query)->SetCheckRecordCountOnOpen(true);
      auto* nulls = new TQuery(owner.get());
      nulls->SetDatabaseName(alias_);
      nulls->SQL()->SetText("SELECT * FROM nullvals ORDER BY ID");
      AddProvider(owner.get(), "nulls", nulls);
      auto* small = new TKvMemTable(owner.get());
      small->SetCloneDS(&small_);
      AddProvider(owner.get(), "small", small)->SetCheckRecordCountOnOpen(true);
      auto* smallNoCount = new TKvMemTable(owner.get());
      smallNoCount->SetCloneDS(&small_);
      AddProvider(owner.get(), "smallnocount", smallNoCount);
      auto* eventful = new TKvMemTable(owner.get());
      eventful->SetCloneDS(&small_);
      TKvDatasetProvider* e = AddProvider(owner.get(), "eventful", eventful);
      e->SetCheckRecordCountOnOpen(true);
      // Setting aDone makes the provider take 42 as the count, although the table has 100 rows, so
      // a test can tell that the number came from the event.
      e->OnGetRecordCount = [](TObject*, TkvUser*, int32_t& aCount, bool& aDone) {
        aCount = 42;
        aDone = true;
      };
      // Only NAME is changed, so "name 3" arrives as "xname 3" while ID comes through as stored.
      e->OnGetField = [](TObject*, TObject*, TField* aField, Variant& aValue) {
        if (aField->FieldName() == "NAME") aValue = Variant("x" + aValue.AsString());
      };
      // This provider shares the dataset of "orders", so clones_ still gets just one entry per
      // login.
      AddProvider(owner.get(), "refused", clone)->OnOpen = [](TObject*, TkvUser*, TkvParams*, TDataSet*, bool& aOK) {
        aOK = false;
      };
      {
        std::lock_guard lock(mx_);
        // Entries follow login order, so index 0 is the first client of a test. The pointers are
        // bare and valid only while the user still holds the owner.
        clones_.push_back(clone);
      }
      aUser->ProviderOwner = std::move(owner);
    };
    server_.Open();
  }
  // The clients go first, so their datasets and connections shut down while the server can still
  // hear them.
  void TearDown() override {
    clients_.clear();
    server_.Close();
  }

  // The provider belongs to aOwner. The returned pointer is there for setting options in the same
  // expression.
  static TKvDatasetProvider* AddProvider(TComponent* aOwner, const std::string& aName, TDataSet* aDataset) {
    auto* p = new TKvDatasetProvider(aOwner);
    p->SetdsName(aName);
    p->SetDataset(aDataset);
    return p;
  }

  // Members are destroyed in reverse order: the dataset goes before the request it uses, and the
  // request before its engine. The three fields are created with vds as their owner, so these
  // pointers are only shortcuts, and note stays null when no NOTE field was asked for.
  struct Client {
    TClientSockel engine{nullptr};
    TRequest request{nullptr};
    TKvVDataset vds{nullptr};
    TIntegerField* id = nullptr;
    TStringField* name = nullptr;
    TMemoField* note = nullptr;
  };

  // A connected client whose virtual dataset reads aCursor (with a NOTE
  // field unless aNote is false).
  Client& NewClient(const std::string& aCursor, bool aNote = true) {
    // Each client has its own heap object, so a reference returned earlier stays valid when
    // clients_ grows.
    auto c = std::make_unique<Client>();
    c->request.SetClientEngine(&c->engine);
    c->request.ConnectProp()->SetHost("127.0.0.1");
    c->request.ConnectProp()->SetPort(static_cast<uint32_t>(engine_.LocalPort()));
    // The number of existing clients makes the user names differ: u0, u1 and so on.
    c->request.ConnectProp()->SetUserName("u" + std::to_string(clients_.size()));
    c->request.SetWaitCursor(0);
    c->request.SetTimeOut(30);
    EXPECT_TRUE(c->request.Open(true));
    c->vds.SetName("Vds");
    c->vds.SetRequest(&c->request);
    c->vds.SetdsName(aCursor);
    // The dataset refuses to open without persistent fields, so they are attached here, before any
    // test calls Open.
    c->id = new TIntegerField(&c->vds);
    c->id->SetFieldName("ID");
    c->id->SetDataSet(&c->vds);
    c->name = new TStringField(&c->vds);
    c->name->SetFieldName("NAME");
    c->name->SetSize(30);
    c->name->SetDataSet(&c->vds);
    if (aNote) {
      c->note = new TMemoField(&c->vds);
      c->note->SetFieldName("NOTE");
      c->note->SetDataSet(&c->vds);
    }
    clients_.push_back(std::move(c));
    return *clients_.back();
  }

  // Moves to RecNo and checks the row against the server's.
  static void ExpectRow(Client& c, int aRecNo, const std::string& aName = "") {
    c.vds.SetRecNo(aRecNo);
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(c.vds.RecNo(), aRecNo);
    // Moving alone need not contact the server; reading a field fetches the window when the row is
    // outside it. The count check below therefore comes after the reads.
    EXPECT_EQ(c.id->AsInteger(), aRecNo);
    EXPECT_EQ(c.name->AsString(), aName.empty() ? NameOf(aRecNo) : aName);
    EXPECT_LE(c.vds.VirtualList()->Count(), 30);
  }

  // An index with no login yet also gives false. A test that waits for a clone to close should
  // first assert that it was active, or the wait could succeed for the wrong reason.
  bool CloneActive(size_t aIndex) {
    std::lock_guard lock(mx_);
    return aIndex < clones_.size() && clones_[aIndex]->Active();
  }

  static TKvMemTable* big_;
  static kvtest::TempDir* dir_;
  static std::string alias_;
  // Declared before the server, so it is destroyed after it. The users' clones read from this
  // table.
  TKvMemTable small_{nullptr};
  TKavlonSockel engine_{nullptr};
  TKavlon server_{nullptr};
  // Declared before shared_, so the provider is destroyed before the dataset it points to.
  std::unique_ptr<TKvMemTable> sharedDs_;
  std::unique_ptr<TKvDatasetProvider> shared_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex mx_;
  std::vector<TKvMemTable*> clones_;
};

TKvMemTable* VirtualDatasetTest::big_ = nullptr;
kvtest::TempDir* VirtualDatasetTest::dir_ = nullptr;
std::string VirtualDatasetTest::alias_;

TEST_F(VirtualDatasetTest, BrowsesAHundredThousandRowsThroughItsWindow) {
  Client& c = NewClient("orders");
  c.vds.Open();
  TkvVirtualList& list = *c.vds.VirtualList();
  EXPECT_EQ(list.FieldCount(), 3);
  EXPECT_EQ(c.vds.RealRecCount(), kRows);
  // Forward through the first 100 rows, then back to row 60.
  int expected = 1;
  // The loop ends with expected at 101 and the dataset on row 101, which is where the backward
  // walk starts.
  for (c.vds.First(); !c.vds.Eof() && expected <= 100; c.vds.Next(), ++expected) {
    ASSERT_EQ(c.id->AsInteger(), expected);
    ASSERT_EQ(c.name->AsString(), NameOf(expected));
    ASSERT_LE(list.Count(), 30);
  }
  // The first Prior goes from row 101 to row 100, which is expected - 1, and the last one reaches
  // row 60.
  for (expected = 101; expected > 60; --expected) {
    c.vds.Prior();
    ASSERT_EQ(c.id->AsInteger(), expected - 1);
    ASSERT_LE(list.Count(), 30);
  }
  c.vds.Last();
  EXPECT_EQ(c.id->AsInteger(), kRows);
  // WindowStart counts from 0: 99970 is the index of row 99971, so the window holds exactly the
  // last 30 rows.
  EXPECT_EQ(list.WindowStart(), kRows - 30);
  EXPECT_TRUE(c.vds.Eof());
  c.vds.Prior();
  EXPECT_EQ(c.id->AsInteger(), kRows - 1);
  // A jump to the middle fetches one window centred on it.
  ExpectRow(c, 50000);
  // Row 50000 has index 49999. Half a window back plus one gives 49985, so the window covers
  // indexes 49985 to 50014.
  EXPECT_EQ(list.WindowStart(), 50000 - 1 - 15 + 1);
  c.vds.SetIndex(0);
  EXPECT_EQ(c.id->AsInteger(), 1);
  // Indexes run from 0 to kRows - 1, so kRows itself is the first one out of range.
  EXPECT_THROW(c.vds.SetIndex(kRows), EVirtualDatasetErr);
  // A Korean text, and a memo's display text and content.
  ExpectRow(c, kKoreanRow);
  // Capitals mark a memo with content and "(Memo)" an empty one. The row carries only this marker;
  // ReadBlob gets the text itself.
  EXPECT_EQ(c.note->AsString(), "(MEMO)");
  TMemoryStream blob;
  c.vds.ReadBlob("NOTE", blob);
  EXPECT_EQ(std::string(static_cast<const char*>(blob.Memory()), static_cast<size_t>(blob.Size())), "note 8");
  c.vds.Next();
  EXPECT_EQ(c.note->AsString(), "(Memo)");  // no memo on this row
  // The server changes a row; a refresh shows it.
  big_->SetRecNo(kKoreanRow);
  big_->Edit();
  big_->FieldByName("NAME")->SetAsString("changed");
  big_->Post();
  c.vds.Refresh();
  ExpectRow(c, kKoreanRow, "changed");
  // The table is shared by the suite, so the original name is put back for later tests.
  big_->Edit();
  big_->FieldByName("NAME")->SetAsString(Korean());
  big_->Post();
  // The dataset is read-only.
  EXPECT_THROW(c.vds.Edit(), EDatabaseError);
  EXPECT_THROW(c.note->LoadFromFile("/dev/null"), EDatabaseError);
  // Closing sends "ds_close" without waiting; the server closes its dataset.
  ASSERT_TRUE(CloneActive(0));
  c.vds.Close();
  EXPECT_FALSE(list.Active());
  // Because the close is not answered, the server may handle it a little later, so its state is
  // polled and not checked once.
  EXPECT_TRUE(kvtest::Eventually([&] { return !CloneActive(0); }, 20s));
}

TEST_F(VirtualDatasetTest, BrowsesAQueryOfTheSqlLayer) {
  // The items table has no NOTE column, so the client gets no such field.
  Client& c = NewClient("items", false);
  c.vds.Open();
  EXPECT_EQ(c.vds.RealRecCount(), kItems);  // counted on open
  int expected = 1;
  for (c.vds.First(); !c.vds.Eof(); c.vds.Next(), ++expected) {
    ASSERT_EQ(c.id->AsInteger(), expected);
    ASSERT_EQ(c.name->AsString(), "item " + std::to_string(expected));
    ASSERT_LE(c.vds.VirtualList()->Count(), 30);
  }
  // The counter ends one past the last row, which shows that Eof came after exactly 300 rows,
  // neither early nor late.
  EXPECT_EQ(expected, kItems + 1);
  ExecSql("UPDATE items SET NAME = 'renamed' WHERE ID = 150");
  ExecSql("DELETE FROM items WHERE ID > 290");
  c.vds.Refresh();
  // The refresh must fetch a new count as well as new rows: 300 less the ten with IDs 291 to 300.
  EXPECT_EQ(c.vds.RealRecCount(), 290);
  ExpectRow(c, 150, "renamed");
  c.vds.Last();
  EXPECT_EQ(c.id->AsInteger(), 290);
  // This and the next statement restore the renamed row and the ten deleted ones, since the table
  // serves the whole suite.
  ExecSql("UPDATE items SET NAME = 'item 150' WHERE ID = 150");
  ExecSql(
      "WITH RECURSIVE n(i) AS (SELECT 291 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO items SELECT i, 'item ' || i FROM n");
}

// The window a row read fetches, over 100 rows with ReadAhead 30.
struct WindowCase {
  const char* name;
  const char* cursor;
  // Runs on the freshly opened list, before the window is checked.
  std::function<void(TkvVirtualList&)> act;
  // The index of the first row held (from 0), the number of rows held, and the record count the
  // list knows, where -1 means not known yet.
  int start, rows, count;
};

TEST_F(VirtualDatasetTest, WindowEdgeCases) {
  const std::vector<WindowCase> cases = {
      {"row 50 of 100", "small",
       [](TkvVirtualList& l) {
         // Argument 50 is an index. Taking 14 rows before it gives a window from 36 to 65, which
         // lies fully inside the table.
         Variant r;
         l.GetValue(50, r);
       },
       36, 30, 100},
      {"row 95 of 100", "small",
       [](TkvVirtualList& l) {
         // Centring would start at 81 and run past the end, so with a known count of 100 the
         // window is moved back to 70 and stays full.
         Variant r;
         l.GetValue(95, r);
       },
       70, 30, 100},
      {"last", "small", [](TkvVirtualList& l) { l.GotoLast(); }, 70, 30, 100},
      {"open, count unknown", "smallnocount", [](TkvVirtualList&) {}, 0, 30, -1},
      {"row 95, count unknown", "smallnocount",
       [](TkvVirtualList& l) {
         // With no count there is nothing to move back from, so the window starts at 95 - 14 = 81
         // and only indexes 81 to 99 arrive. Those 19 rows reveal the count, 81 + 19 = 100. Asking
         // for index 120 in the next case starts at 106, gets no rows and still learns the count.
         Variant r;
         l.GetValue(95, r);
       },
       81, 19, 100},
      {"past the end, count unknown", "smallnocount", [](TkvVirtualList& l) { EXPECT_FALSE(l.RowExists(120)); }, 106, 0,
       100},
      {"next page", "small", [](TkvVirtualList& l) { l.NextPage(); }, 1, 30, 100},
  };
  Client& c = NewClient("small");
  for (const WindowCase& w : cases) {
    SCOPED_TRACE(w.name);
    c.vds.SetdsName(w.cursor);
    c.vds.Open();
    TkvVirtualList& l = *c.vds.VirtualList();
    w.act(l);
    EXPECT_EQ(l.WindowStart(), w.start);
    EXPECT_EQ(l.Count(), w.rows);
    EXPECT_EQ(l.RecordCount(), w.count);
    // IDs start at 1 and indexes at 0, hence the + 1. An empty window has no value to compare.
    if (w.rows > 0) { EXPECT_EQ(l.FieldValue("ID", w.start), Variant(w.start + 1)); }
    // Closing lets the next case switch the cursor name and start from a new window.
    c.vds.Close();
  }
  // With the count unknown the dataset stops at the real end.
  c.vds.SetdsName("smallnocount");
  c.vds.Open();
  // While the count is unknown, the dataset reports the 30 fetched rows plus one, leaving room to
  // move on to a row that may exist.
  EXPECT_EQ(c.vds.RecordCount(), 31);
  int n = 0;
  for (c.vds.First(); !c.vds.Eof(); c.vds.Next()) ++n;
  EXPECT_EQ(n, kSmallRows);
  // Walking to the end has revealed the real count, which replaces the estimate.
  EXPECT_EQ(c.vds.RecordCount(), kSmallRows);
  EXPECT_TRUE(c.vds.Active());
}

TEST_F(VirtualDatasetTest, ClientsWithTheirOwnProvidersKeepTheirOwnPlaces) {
  Client& a = NewClient("orders");
  Client& b = NewClient("orders");
  a.vds.Open();
  b.vds.Open();
  ExpectRow(a, 500);
  ExpectRow(b, 20);
  a.vds.Next();
  b.vds.Next();
  EXPECT_EQ(a.id->AsInteger(), 501);
  EXPECT_EQ(b.id->AsInteger(), 21);
  ExpectRow(a, 70000);
  a.vds.Close();
  // Waiting until the first clone has closed gives meaning to the check on the second: the close
  // has been handled by then and did not touch it.
  ASSERT_TRUE(kvtest::Eventually([&] { return !CloneActive(0); }, 20s));
  // The other client's cursor is still open.
  EXPECT_TRUE(CloneActive(1));
  ExpectRow(b, 90000);
  b.vds.Last();
  EXPECT_EQ(b.id->AsInteger(), kRows);
}

TEST_F(VirtualDatasetTest, ClientsSharingOneProviderSendTheirPlaceWithEveryFetch) {
  sharedDs_ = std::make_unique<TKvMemTable>(nullptr);
  sharedDs_->SetCloneDS(big_);
  shared_ = std::make_unique<TKvDatasetProvider>(nullptr);
  shared_->SetDataset(sharedDs_.get());
  shared_->SetUseDatasetRecordCount(true);
  // Set before either client logs in, so both users get a link to the same provider.
  server_.DatasetLinkFactory = [this](TkvUser* aUser) { return std::make_unique<SharedLink>(aUser, shared_.get()); };
  Client& a = NewClient("any");
  Client& b = NewClient("any");
  a.vds.Open();
  b.vds.Open();
  // The server's one cursor moves for both; each fetch names its rows.
  ExpectRow(a, 1000);
  ExpectRow(b, 10);
  ExpectRow(a, 2000);
  ExpectRow(b, 60000);
  // The shared cursor was last used for b, around row 60000. Getting 2001 shows that a's next row
  // comes from a's own place.
  a.vds.Next();
  EXPECT_EQ(a.id->AsInteger(), 2001);
  b.vds.Prior();
  EXPECT_EQ(b.id->AsInteger(), 59999);
  a.vds.Last();
  EXPECT_EQ(a.id->AsInteger(), kRows);
  ExpectRow(b, 30000);
}

TEST_F(VirtualDatasetTest, RefusalsAndFailures) {
  // No provider has this name, so the login succeeds and only opening the cursor fails.
  Client& c = NewClient("nobody");
  // An unknown cursor name.
  std::string error = kvtest::ErrorOf([&] { c.vds.Open(); });
  EXPECT_NE(error.find("ErrorCode: 11221"), std::string::npos) << error;
  EXPECT_NE(error.find("ServerError:Invalid cursor name"), std::string::npos) << error;
  EXPECT_FALSE(c.vds.Active());
  // A provider whose OnOpen says no.
  c.vds.SetdsName("refused");
  error = kvtest::ErrorOf([&] { c.vds.Open(); });
  EXPECT_NE(error.find("ServerError:Can not open cursor-User stopped opening dataset"), std::string::npos) << error;
  // Without persistent fields.
  TKvVDataset bare(nullptr);
  bare.SetName("Bare");
  bare.SetRequest(&c.request);
  bare.SetdsName("orders");
  // "orders" is a valid cursor on a working connection, which leaves the missing fields as the
  // reason for the refusal.
  EXPECT_EQ(kvtest::ErrorOf([&] { bare.Open(); }), "Bare: Dataset can only be used with persistent fields.");
  // The server goes away mid-browse: the next fetch fails at once, not by
  // time-out, and the dataset closes.
  c.vds.SetdsName("orders");
  c.vds.Open();
  ExpectRow(c, 10);
  server_.Close();
  // Row 40000 is far outside the window around row 10, so it cannot be served from memory. The
  // move itself passes; the field read below needs the fetch and throws.
  c.vds.SetRecNo(40000);
  EXPECT_THROW(c.id->AsInteger(), Exception);
  EXPECT_FALSE(c.request.TimedOut());
  EXPECT_FALSE(c.vds.Active());
}

// The cursor commands on the wire, as another client would send them.
TEST_F(VirtualDatasetTest, CursorCommandsOnTheWire) {
  Client& c = NewClient("small");
  std::string cursor = "SMALL";  // cursor names ignore letter case
  // Sends one command and waits for the reply with the same ID; the result tells success from
  // refusal. The cursor name is captured by reference, so assigning to cursor redirects later
  // calls.
  auto call = [&](const std::string& aType, std::function<void(TmList&)> fill, TmList& reply) {
    TRequestScope scope(c.request);
    TmList& l = *c.request.RequestList();
    // The request's list is reused between calls, so items of the previous command must be dropped
    // first.
    l.Clear();
    const int32_t id = c.request.NewID();
    l.WriteInteger("ID", id);
    l.WriteString("TYPE", aType);
    l.WriteString("SQL", cursor);
    if (fill) fill(l);
    return c.request.SendAndWait(&reply, id, 0);
  };
  TmList reply;
  ASSERT_TRUE(call("DS_OPEN", nullptr, reply));
  EXPECT_EQ(reply.ReadInteger("RECCNT", 0), kSmallRows);
  // Every name ends with a line break, the last one included, and the order is that of the values
  // in each row array.
  EXPECT_EQ(reply.ReadString("FIELDS", ""), "ID\r\nNAME\r\nNOTE\r\n");
  ASSERT_TRUE(call(
      "ds_record",
      [](TmList& l) {
        // RECNO -1 asks for the last rows: with 30 to read from 100, the reply holds IDs 71 to
        // 100.
        l.WriteInteger("RECNO", -1);
        l.WriteInteger("READCOUNT", 30);
      },
      reply));
  EXPECT_EQ(reply.ReadInteger("READCOUNT", 0), 30);
  // Each row is an array item named by its place in the reply, "0" to "29", and element 0 is its
  // ID.
  EXPECT_EQ(reply.ReadArray("0", Variant()).GetElement(0), Variant(71));
  EXPECT_EQ(reply.ReadArray("29", Variant()).GetElement(0), Variant(100));
  EXPECT_EQ(reply.ReadInteger("RECCNT", 0), kSmallRows);
  EXPECT_TRUE(reply.ReadBoolean("EOF", false));
  ASSERT_TRUE(call(
      "ds_record",
      [](TmList& l) {
        // Other record numbers count from 0, so 10 with five rows gives IDs 11 to 15.
        l.WriteInteger("RECNO", 10);
        l.WriteInteger("READCOUNT", 5);
      },
      reply));
  EXPECT_EQ(reply.ReadArray("4", Variant()).GetElement(0), Variant(15));
  // ID 11 has a memo (11 % 3 is 2) and ID 12 has none.
  EXPECT_EQ(reply.ReadArray("0", Variant()).GetElement(2), Variant("(MEMO)"));
  EXPECT_EQ(reply.ReadArray("1", Variant()).GetElement(2), Variant("(Memo)"));
  // Opening again counts from the first row and leaves the reader's place.
  ASSERT_TRUE(call("ds_open", nullptr, reply));
  EXPECT_EQ(reply.ReadInteger("RECCNT", 0), kSmallRows);
  ASSERT_TRUE(call(
      "ds_record", [](TmList& l) { l.WriteInteger("READCOUNT", 2); }, reply));
  // Without RECNO, reading goes on where it stopped. The last row read was 15, so 16 comes next
  // even though the cursor was opened again in between.
  EXPECT_EQ(reply.ReadArray("0", Variant()).GetElement(0), Variant(16));
  // Blobs: the content, and the refusals.
  ASSERT_TRUE(call(
      "ds_blob",
      [](TmList& l) {
        l.WriteInteger("RECNO", 1);
        l.WriteString("FIELD", "note");
      },
      reply));
  TMemoryStream data;
  reply.ReadStream("DATA", data);
  // RECNO 1 is the second row, whose ID is 2. The field name was sent in lower case and still
  // matched.
  EXPECT_EQ(std::string(static_cast<const char*>(data.Memory()), static_cast<size_t>(data.Size())), "note 2");
  // Four requests that must be refused alike: a negative record number other than -1, an empty
  // field name, an unknown field, and a field that is no blob.
  for (auto fill : std::vector<std::function<void(TmList&)>>{[](TmList& l) {
                                                               l.WriteInteger("RECNO", -2);
                                                               l.WriteString("FIELD", "NOTE");
                                                             },
                                                             [](TmList& l) { l.WriteString("FIELD", ""); },
                                                             [](TmList& l) { l.WriteString("FIELD", "NOPE"); },
                                                             [](TmList& l) { l.WriteString("FIELD", "ID"); }}) {
    EXPECT_FALSE(call("ds_blob", fill, reply));
    EXPECT_EQ(reply.ReadInteger("ERRCODE", 0), 11221);
    EXPECT_EQ(reply.ReadString("MSG", ""), "Invalid blob request");
  }
  // The provider's events give the count and may change values.
  cursor = "eventful";
  ASSERT_TRUE(call("ds_open", nullptr, reply));
  EXPECT_EQ(reply.ReadInteger("RECCNT", 0), 42);
  // Back to "small" for the ds_refresh at the end, which must reach the cursor that is closed just
  // before it.
  cursor = "small";
  c.vds.SetdsName("eventful");
  c.vds.Open();
  c.vds.SetRecNo(3);
  EXPECT_EQ(c.name->AsString(), "xname 3");
  EXPECT_EQ(c.id->AsInteger(), 3);
  c.vds.Close();
  // "ds_close" has no reply; after it the cursor is closed.
  {
    TmList close(&c.request);
    close.WriteInteger("ID", c.request.NewID());
    close.WriteString("TYPE", "ds_close");
    close.WriteString("SQL", "small");
    c.request.SendData(close);
  }
  // Both commands travel on one connection, so the close is handled before this refresh and no
  // polling is needed.
  EXPECT_FALSE(call("ds_refresh", nullptr, reply));
  EXPECT_EQ(reply.ReadString("MSG", ""), "Dataset is not opened");
}

TEST_F(VirtualDatasetTest, MasterMovesResyncTheDetail) {
  Client& c = NewClient("small");
  TKvMemTable master(nullptr);
  FillTable(master, 3);
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  c.vds.SetMasterSource(&source);
  c.vds.Open();
  ExpectRow(c, 5);
  // A refetch renews the window; the record buffers keep what they showed
  // until the dataset resyncs, here because its master moved.
  small_.SetRecNo(5);
  small_.Edit();
  small_.FieldByName("NAME")->SetAsString("renamed");
  small_.Post();
  c.vds.Refetch();
  // The fetched window already holds "renamed", but the current record's buffer was filled before
  // that.
  EXPECT_EQ(c.name->AsString(), "name 5");
  master.Next();
  // The resync renews the buffers without leaving the current row.
  EXPECT_EQ(c.vds.RecNo(), 5);
  EXPECT_EQ(c.name->AsString(), "renamed");
  // The source and the master are locals, destroyed before TearDown frees the client, so the
  // dataset must let go of them here.
  c.vds.SetMasterSource(nullptr);
}

// A NULL of a SQL query reads as null, and 0, false and midnight as values.
TEST_F(VirtualDatasetTest, NullsOfTheSqlLayerStayNull) {
  Client& c = NewClient("nulls", false);
  std::vector<TField*> fields;
  auto add = [&](TField* f, const char* aName) {
    f->SetFieldName(aName);
    f->SetDataSet(&c.vds);
    fields.push_back(f);
  };
  // The order matters: the checks below pick I, OK and B as fields 0, 2 and 4.
  add(new TIntegerField(&c.vds), "I");
  add(new TFloatField(&c.vds), "F");
  add(new TBooleanField(&c.vds), "OK");
  add(new TTimeField(&c.vds), "T");
  add(new TLargeintField(&c.vds), "B");
  c.vds.Open();
  c.vds.SetRecNo(1);
  EXPECT_TRUE(c.name->IsNull());
  for (TField* f : fields) EXPECT_TRUE(f->IsNull()) << f->FieldName();
  c.vds.SetRecNo(2);
  for (TField* f : fields) EXPECT_FALSE(f->IsNull()) << f->FieldName();
  EXPECT_EQ(fields[0]->AsInteger(), 0);
  EXPECT_FALSE(fields[2]->AsBoolean());
  EXPECT_EQ(fields[4]->AsString(), "0");
}

TEST_F(VirtualDatasetTest, ServerValuesIntoFieldBuffers) {
  // A text longer than its field is cut to the field's size.
  Client& c = NewClient("small", false);
  // The size is set before Open. With room for 4, "name 12" arrives as "name".
  c.name->SetSize(4);
  c.vds.Open();
  ExpectRow(c, 12, "name");
  c.vds.Close();
  // A field type the dataset cannot fill.
  Client& g = NewClient("small", false);
  auto* guid = new TGuidField(&g.vds);
  guid->SetFieldName("NOTE");
  guid->SetDataSet(&g.vds);
  g.vds.Open();
  // Row 2 has a memo, so there is a value to convert. Opening with the unsuitable field succeeds,
  // and the error comes only when it is read.
  g.vds.SetRecNo(2);
  EXPECT_EQ(kvtest::ErrorOf([&] { guid->AsString(); }), "Vds: Unsupported field type (Guid) in field NOTE.");
}

TEST(VirtualDatasetForms, PublishedProperties) {
  auto provider = ReadForm(
      "object Orders: TKvDatasetProvider\n"
      "  dsName = 'orders'\n"
      "  CheckRecordCountOnOpen = True\n"
      "  UseDatasetRecordCount = True\n"
      "end\n");
  // The form reader returns a general component, so the cast also checks that the class name in
  // the text created the right type.
  auto* p = dynamic_cast<TKvDatasetProvider*>(provider.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->dsName(), "orders");
  EXPECT_TRUE(p->CheckRecordCountOnOpen());
  EXPECT_TRUE(p->UseDatasetRecordCount());
  EXPECT_EQ(p->AAbout_Kavlon(), "Kavlon v3.2");
  auto vds = ReadForm("object V: TKvVDataset\n  ReadAhead = 50\n  dsname = 'orders'\nend\n");
  auto* v = dynamic_cast<TKvVDataset*>(vds.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ReadAhead(), 50u);
  EXPECT_EQ(v->dsname(), "orders");
  TKvVDataset fresh(nullptr);
  // A property still at its default is left out of the saved text. NewClient never sets ReadAhead,
  // so the 30-row windows in the tests above come from that default.
  EXPECT_EQ(SaveForm(&fresh).find("ReadAhead"), std::string::npos);
}

}  // namespace
