// The session pool behind the provider over the database engine layer, served
// over the socket engine under the thread models: lending per request,
// transactions that keep their item, time-outs, users that leave inside a
// transaction. Each case makes its own tables (a SQLite file; the main path
// also in a schema of a throw-away PostgreSQL cluster).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/SessionPool.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/PgCluster.h"

namespace kv {
namespace {

using kvtest::WireClient;

void Exec(const std::string& aAlias, const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// The keys of the rows in "items", in order, as "1,2,".
std::string Keys(const std::string& aAlias) {
  TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText("SELECT id FROM items ORDER BY id");
  q.Open();
  std::string out;
  for (q.First(); !q.Eof(); q.Next()) out += q.Fields()->Fields(0)->AsString() + ",";
  return out;
}

std::string Outcome(TmList* r) {
  if (!r) return "no reply";
  return std::string(r->ReadBoolean("RESULT", false) ? "T" : "F") + " " +
         (r->Find("ERRCODE") ? std::to_string(r->ReadInteger("ERRCODE", 0)) : "-") + " " + r->ReadString("MSG", "-");
}

// Holds requests of the named users inside the provider (their item
// borrowed) until they are let go, and records which item each request had.
class Gate {
public:
  void Hold(const std::string& aName) {
    std::lock_guard lock(mx_);
    held_.insert(aName);
  }
  void Open(const std::string& aName) {
    std::lock_guard lock(mx_);
    held_.erase(aName);
    cv_.notify_all();
  }
  void Pass(TkvUser* aUser) {
    const std::string name = aUser->UserInfo().UserName;
    std::unique_lock lock(mx_);
    items_[name].insert(aUser->PooledSession);
    ++inside_[name];
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.count(name); });
  }
  // Waits until aName's request is inside.
  bool Inside(const std::string& aName) {
    std::unique_lock lock(mx_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_[aName] > 0; });
  }
  std::set<TObject*> Items(const std::string& aName) {
    std::lock_guard lock(mx_);
    return items_[aName];
  }

private:
  std::mutex mx_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, int> inside_;
  std::map<std::string, std::set<TObject*>> items_;
};

// A socket server whose provider lends sessions from a pool of aCount items.
class PoolRig {
public:
  PoolRig(const std::string& aAlias, TkvThreadModel aModel, uint16_t aCount) : alias(aAlias), net({aModel, false}) {
    provider.SetDefaultDatabase(aAlias);
    pool.SetPoolCount(aCount);
    provider.SetSessionPool(&pool);
    provider.OnBeforeWork = [this](TObject*, TObject* aUser) { gate.Pass(static_cast<TkvUser*>(aUser)); };
    net.server->DBProp()->SetDataprovider(&provider);
    net.server->DBProp()->SetUseDB(true);
  }
  ~PoolRig() {
    net.server->Close();
    net.server->DBProp()->SetDataprovider(nullptr);
  }

  void Open() {
    net.Open();
    ASSERT_EQ(pool.Count(), pool.PoolCount());
  }
  std::unique_ptr<WireClient> Login(const std::string& aName) {
    auto client = std::make_unique<WireClient>(net.Port());
    EXPECT_EQ(Outcome(client->Login(aName, net.passwords[aName]).get()).substr(0, 1), "T") << aName;
    return client;
  }
  static void Sql(TmList& l, const std::string& aSql) { l.WriteString("SQL", aSql); }
  std::unique_ptr<TmList> Count(WireClient& c, std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    return c.Ask(
        "QUERY", [](TmList& l) { Sql(l, "SELECT COUNT(*) AS n FROM items"); }, aLimit);
  }
  std::unique_ptr<TmList> Insert(WireClient& c, int aId) {
    return c.Ask("EXECSQL", [aId](TmList& l) { Sql(l, "INSERT INTO items VALUES (" + std::to_string(aId) + ")"); });
  }

  std::string alias;
  Gate gate;
  TKvBDEDataProvider provider{nullptr};
  TKvSessionPool pool{nullptr};
  kvtest::LoopbackServer net;  // goes first: the server closes while provider and pool are whole
};

void MakeItems(const std::string& aAlias) {
  Exec(aAlias, "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  Exec(aAlias, "INSERT INTO items VALUES (1), (2)");
}

// Three users and two items: the third request waits for the first item that
// comes back, while the second is still lent.
void ThreeUsersTwoItems(const std::string& aAlias, TkvThreadModel aModel) {
  PoolRig rig(aAlias, aModel, 2);
  rig.Open();
  auto alice = rig.Login("alice");
  auto bob = rig.Login("bob");
  auto carol = rig.Login("carol");
  rig.gate.Hold("alice");
  rig.gate.Hold("bob");
  std::future<std::unique_ptr<TmList>> a = std::async(std::launch::async, [&] { return rig.Count(*alice); });
  std::future<std::unique_ptr<TmList>> b = std::async(std::launch::async, [&] { return rig.Count(*bob); });
  ASSERT_TRUE(rig.gate.Inside("alice"));
  ASSERT_TRUE(rig.gate.Inside("bob"));
  std::future<std::unique_ptr<TmList>> c = std::async(std::launch::async, [&] { return rig.Count(*carol); });
  ASSERT_TRUE(kvtest::Eventually([&] { return rig.pool.Waiting() == 1; }));
  rig.gate.Open("alice");
  auto carolReply = c.get();
  EXPECT_EQ(Outcome(carolReply.get()), "T - -");
  EXPECT_EQ(carolReply->ReadInteger("TOTALCOUNT", -1), 1);
  // Carol got the item Alice gave back; Bob still holds his.
  EXPECT_EQ(rig.gate.Items("carol"), rig.gate.Items("alice"));
  EXPECT_NE(rig.gate.Items("carol"), rig.gate.Items("bob"));
  rig.gate.Open("bob");
  EXPECT_EQ(Outcome(a.get().get()), "T - -");
  EXPECT_EQ(Outcome(b.get().get()), "T - -");
}

// A transaction keeps its item across requests; others are served from the
// rest, and never get that item.
void TransactionKeepsItem(const std::string& aAlias, TkvThreadModel aModel) {
  PoolRig rig(aAlias, aModel, 2);
  rig.Open();
  auto alice = rig.Login("alice");
  auto bob = rig.Login("bob");
  EXPECT_EQ(Outcome(alice->Ask("STARTTRANSACTION").get()), "T - -");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 3).get()), "T - -");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Outcome(rig.Count(*bob).get()), "T - -");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 4).get()), "T - -");
  EXPECT_EQ(Outcome(alice->Ask("INTRANSACTION").get()), "T - -");
  EXPECT_EQ(Outcome(alice->Ask("COMMIT").get()), "T - -");
  EXPECT_EQ(rig.gate.Items("alice").size(), 1u);
  EXPECT_FALSE(rig.gate.Items("bob").count(*rig.gate.Items("alice").begin()));
  EXPECT_EQ(Keys(aAlias), "1,2,3,4,");
  if (aModel == tmSingleSession) return;  // a held request would stop the main thread
  // After the commit the item is lent to anyone again.
  rig.gate.Hold("bob");
  auto b = std::async(std::launch::async, [&] { return rig.Count(*bob); });
  ASSERT_TRUE(rig.gate.Inside("bob"));
  EXPECT_EQ(Outcome(rig.Count(*alice).get()), "T - -");
  rig.gate.Open("bob");
  EXPECT_EQ(Outcome(b.get().get()), "T - -");
}

// ---- SQLite ------------------------------------------------------------------------

class SessionPoolTest : public kvtest::MainLoopTest {
protected:
  void SetUp() override {
    static int n = 0;
    alias = "spool" + std::to_string(++n);
    char pattern[] = "/tmp/kvspoolXXXXXX";
    dir = ::mkdtemp(pattern);
    const std::string file = dir + "/" + alias + ".db";
    std::ofstream(file).close();
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias(alias, "SQLITE", params);
    MakeItems(alias);
  }
  void TearDown() override {
    Session().DeleteAlias(alias);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string alias;
};

TEST_F(SessionPoolTest, ThirdUserWaitsForAnItemOnWorkers) {
  for (TkvThreadModel model : {tmSingleThread, tmThreadPooling}) {
    SCOPED_TRACE(EnumInfo<TkvThreadModel>().NameOf(model));
    ThreeUsersTwoItems(alias, model);
  }
}

TEST_F(SessionPoolTest, TransactionKeepsItsItem) {
  for (TkvThreadModel model : {tmSingleThread, tmThreadPooling, tmSingleSession}) {
    SCOPED_TRACE(EnumInfo<TkvThreadModel>().NameOf(model));
    Exec(alias, "DELETE FROM items WHERE id > 2");
    TransactionKeepsItem(alias, model);
  }
}

// On the main thread a borrow tries once: the items can only come back through
// requests that thread would run.
TEST_F(SessionPoolTest, SingleSessionThirdUserFailsAtOnce) {
  PoolRig rig(alias, tmSingleSession, 2);
  rig.Open();
  auto alice = rig.Login("alice");
  auto bob = rig.Login("bob");
  auto carol = rig.Login("carol");
  EXPECT_EQ(Outcome(alice->Ask("STARTTRANSACTION").get()), "T - -");
  EXPECT_EQ(Outcome(bob->Ask("STARTTRANSACTION").get()), "T - -");
  // Well within AssignTimeout (20 s): no wait.
  EXPECT_EQ(Outcome(rig.Count(*carol, std::chrono::seconds(10)).get()), "F 11202 Database asssigment error");
  EXPECT_EQ(Outcome(alice->Ask("ROLLBACK").get()), "T - -");
  EXPECT_EQ(Outcome(rig.Count(*carol).get()), "T - -");
  EXPECT_EQ(Outcome(bob->Ask("COMMIT").get()), "T - -");
}

TEST_F(SessionPoolTest, IdleTransactionIsRolledBack) {
  PoolRig rig(alias, tmThreadPooling, 1);
  rig.pool.SetTransactionTimeout(1);
  std::promise<TkvUser*> timedOut;
  rig.pool.OnTransactionTimeout = [&](TObject* Sender, TSessionItem* aItem) {
    EXPECT_EQ(Sender, &rig.pool);
    EXPECT_FALSE(aItem->InTransaction());
    timedOut.set_value(aItem->Owner());
    return true;
  };
  rig.Open();
  auto alice = rig.Login("alice");
  EXPECT_EQ(Outcome(alice->Ask("STARTTRANSACTION").get()), "T - -");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 7).get()), "T - -");
  auto f = timedOut.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get()->UserInfo().UserName, "alice");
  EXPECT_EQ(Keys(alias), "1,2,");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 8).get()), "F 11202 Database asssigment error");
  // The item came back with that answer.
  EXPECT_EQ(Outcome(rig.Insert(*alice, 8).get()), "T - -");
  EXPECT_EQ(Keys(alias), "1,2,8,");
}

// With the time counting during requests, an expired transaction is still
// rolled back only between the owner's requests, never during one.
TEST_F(SessionPoolTest, TimeOutRollbackWaitsForTheOwnersRequest) {
  PoolRig rig(alias, tmThreadPooling, 1);
  rig.pool.SetTransactionTimeout(1);
  rig.pool.SetEnableTransactionTimeoutOnWorking(true);
  // The hold limit is longer and starts later: once it fires, the
  // transaction's limit has passed during the held request.
  rig.pool.SetSessionTimeout(2);
  std::promise<void> held, timedOut;
  rig.pool.OnSessionTimeout = [&](TObject*, TSessionItem*) {
    held.set_value();
    return true;
  };
  rig.pool.OnTransactionTimeout = [&](TObject*, TSessionItem*) {
    timedOut.set_value();
    return true;
  };
  rig.Open();
  auto alice = rig.Login("alice");
  EXPECT_EQ(Outcome(alice->Ask("STARTTRANSACTION").get()), "T - -");
  rig.gate.Hold("alice");
  auto a = std::async(std::launch::async, [&] { return rig.Insert(*alice, 12); });
  ASSERT_TRUE(rig.gate.Inside("alice"));
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto rolledBack = timedOut.get_future();
  EXPECT_EQ(rolledBack.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(rig.pool.Items(0)->InTransaction());
  rig.gate.Open("alice");
  EXPECT_EQ(Outcome(a.get().get()), "T - -");
  ASSERT_EQ(rolledBack.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(Keys(alias), "1,2,");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 13).get()), "F 11202 Database asssigment error");
}

TEST_F(SessionPoolTest, ItemHeldTooLongFiresItsEvent) {
  PoolRig rig(alias, tmThreadPooling, 1);
  rig.pool.SetSessionTimeout(1);
  std::promise<void> fired;
  rig.pool.OnSessionTimeout = [&](TObject*, TSessionItem* aItem) {
    EXPECT_TRUE(Application().IsMainThread());
    EXPECT_FALSE(aItem->Holding());
    fired.set_value();
    return true;
  };
  rig.Open();
  ASSERT_TRUE(rig.pool.Items(0)->HasHoldTimer());
  auto alice = rig.Login("alice");
  rig.gate.Hold("alice");
  auto a = std::async(std::launch::async, [&] { return rig.Count(*alice); });
  ASSERT_TRUE(rig.gate.Inside("alice"));
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  rig.gate.Open("alice");
  EXPECT_EQ(Outcome(a.get().get()), "T - -");
}

// A user that leaves inside a transaction gives its item back rolled back;
// the item's objects are freed once, by the pool.
TEST_F(SessionPoolTest, UserLeavingInsideATransaction) {
  for (TkvThreadModel model : {tmSingleThread, tmThreadPooling, tmSingleSession}) {
    SCOPED_TRACE(EnumInfo<TkvThreadModel>().NameOf(model));
    int disconnected = 0;
    {
      PoolRig rig(alias, model, 1);
      std::promise<void> collected;
      rig.pool.OnCollectSession = [&](TObject*, TObject* aUser) {
        if (static_cast<TkvUser*>(aUser)->UserInfo().UserName == "alice") collected.set_value();
      };
      rig.pool.OnDisconnectSession = [&](TObject* aDatabase, TObject*, TObject*) {
        EXPECT_NE(aDatabase, nullptr);
        ++disconnected;
      };
      rig.Open();
      auto alice = rig.Login("alice");
      EXPECT_EQ(Outcome(alice->Ask("STARTTRANSACTION").get()), "T - -");
      EXPECT_EQ(Outcome(rig.Insert(*alice, 9).get()), "T - -");
      alice->Close();
      ASSERT_EQ(collected.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(Keys(alias), "1,2,");
      // The item forgets the user that left.
      EXPECT_TRUE(kvtest::Eventually([&] { return rig.pool.Items(0)->Owner() == nullptr; }));
      auto bob = rig.Login("bob");
      EXPECT_EQ(Outcome(rig.Insert(*bob, 10).get()), "T - -");
    }
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(Keys(alias), "1,2,10,");
    Exec(alias, "DELETE FROM items WHERE id > 2");
  }
}

// Events of the items' transactions decide, and a stopped pool lends nothing.
TEST_F(SessionPoolTest, TransactionEventsAndStoppedPool) {
  PoolRig rig(alias, tmThreadPooling, 1);
  std::vector<std::string> calls;
  std::mutex mx;
  auto record = [&](const char* aName) {
    return [&, aName](TObject*, TSessionItem* aItem) {
      std::lock_guard lock(mx);
      calls.push_back(std::string(aName) + (aItem->Owner() ? " " + aItem->Owner()->UserInfo().UserName : ""));
      return true;
    };
  };
  rig.pool.OnStartTransaction = record("start");
  rig.pool.OnCommit = record("commit");
  rig.pool.OnRollBack = record("rollback");
  int created = 0;
  rig.pool.OnCreateSession = [&](TObject* Sender, TObject* aDatabase, TObject* aSession, TObject*) {
    EXPECT_EQ(Sender, &rig.pool);
    EXPECT_NE(aDatabase, nullptr);
    EXPECT_NE(aSession, nullptr);
    ++created;
  };
  rig.Open();
  EXPECT_EQ(created, 1);
  auto alice = rig.Login("alice");
  // Nothing to end without an item.
  EXPECT_EQ(Outcome(alice->Ask("COMMIT").get()), "F 11202 Database asssigment error");
  EXPECT_EQ(Outcome(alice->Ask("STARTTRANSACTION").get()), "T - -");
  EXPECT_EQ(Outcome(alice->Ask("ROLLBACK").get()), "T - -");
  EXPECT_EQ(calls, (std::vector<std::string>{"start alice", "rollback alice"}));

  rig.pool.SetActive(false);
  EXPECT_EQ(Outcome(rig.Count(*alice).get()), "F 11213 Failed to finish database work - SessionPool is not started");
  rig.pool.SetActive(true);
  EXPECT_EQ(Outcome(rig.Count(*alice).get()), "T - -");
}

// A read-only user's requests on a pooled session run read-only; the next
// user gets the session with its own rights.
TEST_F(SessionPoolTest, ReadOnlyUserOnAPooledSession) {
  PoolRig rig(alias, tmThreadPooling, 1);
  auto check = rig.net.server->OnUserLogin;
  rig.net.server->OnUserLogin = [check](TObject* Sender, TkvUser* aUser, const std::string& aName,
                                        const std::string& aPassword, TkvParams* a, TkvParams* b, bool& aUseDB,
                                        bool& aAccept) {
    check(Sender, aUser, aName, aPassword, a, b, aUseDB, aAccept);
    aUser->UserInfo().ReadOnly = aName == "carol";
  };
  rig.Open();
  auto alice = rig.Login("alice");
  auto carol = rig.Login("carol");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 5).get()), "T - -");
  EXPECT_EQ(Outcome(rig.Insert(*carol, 6).get()), "F 99104 Failed to SQL Update");
  auto r = carol->Ask("QUERY", [](TmList& l) { l.WriteString("SQL", "DELETE FROM items"); });
  EXPECT_EQ(Outcome(r.get()).substr(0, 7), "F 11221") << Outcome(r.get());
  EXPECT_EQ(Outcome(rig.Count(*carol).get()), "T - -");
  EXPECT_EQ(Outcome(rig.Insert(*alice, 7).get()), "T - -");
  EXPECT_EQ(Keys(alias), "1,2,5,7,");
}

// ---- without a server --------------------------------------------------------------

TEST(SessionPool, PropertiesAndForms) {
  TKvSessionPool pool(nullptr);
  EXPECT_TRUE(pool.Active());
  EXPECT_EQ(pool.PoolCount(), 1);
  EXPECT_EQ(pool.AssignTimeout(), 20);
  EXPECT_EQ(pool.TransactionTimeout(), 20);
  EXPECT_EQ(pool.SessionTimeout(), 0);
  EXPECT_FALSE(pool.SessionOnRequest());
  EXPECT_FALSE(pool.EnableTransactionTimeoutOnWorking());
  try {
    pool.SetPoolCount(0);
    FAIL() << "PoolCount 0 accepted";
  } catch (const KvException& E) { EXPECT_STREQ(E.what(), "PoolCount must be greater than 0"); }
  EXPECT_EQ(pool.PoolCount(), 1);

  // No item yet: AssignTimeout 0 gives nil at once; a stopped pool raises.
  TkvUser user;
  pool.SetAssignTimeout(0);
  EXPECT_EQ(pool.Borrow(&user), nullptr);
  pool.SetActive(false);
  try {
    pool.Borrow(&user);
    FAIL() << "a stopped pool lent";
  } catch (const KvException& E) { EXPECT_STREQ(E.what(), "SessionPool is not started"); }
  EXPECT_THROW(pool.BorrowPrior(&user), KvException);

  const std::string form =
      "object Root: TComponent\n"
      "  object Pool1: TKvSessionPool\n"
      "    Active = False\n    DatabaseName = 'orders'\n    PoolCount = 4\n    AssignTimeout = 5\n"
      "    TransactionTimeout = 30\n    SessionTimeout = 7\n    SessionOnRequest = True\n"
      "    EnableTransactionTimeoutOnWorking = True\n"
      "  end\n"
      "  object Provider1: TKvBDEDataProvider\n    SessionPool = Pool1\n  end\n"
      "end\n";
  std::unique_ptr<TComponent> root = ReadForm(form);
  auto* read = dynamic_cast<TKvSessionPool*>(root->FindComponent("Pool1"));
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->Active());
  EXPECT_EQ(read->DatabaseName(), "orders");
  EXPECT_EQ(read->PoolCount(), 4);
  EXPECT_EQ(read->AssignTimeout(), 5);
  EXPECT_EQ(read->TransactionTimeout(), 30);
  EXPECT_EQ(read->SessionTimeout(), 7);
  EXPECT_TRUE(read->SessionOnRequest());
  EXPECT_TRUE(read->EnableTransactionTimeoutOnWorking());
  auto* provider = dynamic_cast<TKvBDEDataProvider*>(root->FindComponent("Provider1"));
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->SessionPool(), read);
  const std::string saved = SaveForm(root.get());
  EXPECT_NE(saved.find("PoolCount = 4"), std::string::npos) << saved;
  EXPECT_NE(saved.find("SessionPool = Pool1"), std::string::npos) << saved;
  EXPECT_EQ(SaveForm(ReadForm(saved).get()), saved);
  EXPECT_ANY_THROW(ReadForm("object P: TKvSessionPool\n  PoolCount = 0\nend\n"));
}

// Lending without a server: a borrower on a worker waits for a give-back; an
// item in a transaction goes only to its owner, through BorrowPrior.
TEST(SessionPool, LendingAndTransactionsOfItems) {
  TKvSessionPool pool(nullptr);
  pool.SetAssignTimeout(20);
  TSessionItem* item = pool.AddItem();
  EXPECT_FALSE(item->HasHoldTimer());
  TkvUser ann, bob;
  ASSERT_EQ(pool.Borrow(&ann), item);
  EXPECT_TRUE(item->Holding());
  EXPECT_EQ(item->Owner(), &ann);
  // This thread counts as the main thread (no loop runs): one attempt.
  EXPECT_EQ(pool.Borrow(&bob), nullptr);
  auto waiting = std::async(std::launch::async, [&] { return pool.Borrow(&bob); });
  ASSERT_TRUE(kvtest::Eventually([&] { return pool.Waiting() == 1; }));
  pool.Back(item);
  EXPECT_EQ(waiting.get(), item);
  EXPECT_EQ(item->Owner(), &bob);

  EXPECT_TRUE(item->StartTransaction(&bob));
  EXPECT_TRUE(item->InTransaction());
  item->Commit(&ann);  // not the owner: nothing
  EXPECT_TRUE(item->InTransaction());
  pool.Back(item);
  EXPECT_EQ(pool.Borrow(&ann), nullptr);
  EXPECT_EQ(pool.BorrowPrior(&ann), nullptr);
  EXPECT_EQ(pool.BorrowPrior(&bob), item);
  item->RollBack(&bob);
  EXPECT_FALSE(item->InTransaction());

  // Stopping leaves the items as they are; starting frees them all.
  pool.SetActive(false);
  EXPECT_THROW(pool.Borrow(&ann), KvException);
  pool.Back(item);
  EXPECT_TRUE(item->Holding());
  pool.SetActive(true);
  EXPECT_FALSE(item->Holding());
  EXPECT_EQ(pool.Borrow(&ann), item);
}

// Items lent too long are set aside and replaced; the pool keeps its size.
TEST_F(SessionPoolTest, DeadItemsAreReplaced) {
  PoolRig rig(alias, tmThreadPooling, 1);
  int created = 0;
  rig.pool.OnCreateSession = [&](TObject*, TObject*, TObject*, TObject*) { ++created; };
  rig.Open();
  auto alice = rig.Login("alice");
  auto bob = rig.Login("bob");
  rig.gate.Hold("alice");
  auto a = std::async(std::launch::async, [&] { return rig.Count(*alice); });
  ASSERT_TRUE(rig.gate.Inside("alice"));
  TSessionItem* stuck = rig.pool.Items(0);
  // Lent more than 0 seconds ago once the clock has moved on.
  ASSERT_TRUE(kvtest::Eventually([&] { return Now() > stuck->LastUse(); }));
  rig.pool.CheckDeadSession(0);
  EXPECT_EQ(rig.pool.Count(), 1);
  EXPECT_NE(rig.pool.Items(0), stuck);
  EXPECT_EQ(created, 2);
  EXPECT_EQ(Outcome(rig.Insert(*bob, 11).get()), "T - -");
  rig.gate.Open("alice");
  EXPECT_EQ(Outcome(a.get().get()), "T - -");
  EXPECT_EQ(Keys(alias), "1,2,11,");
}

// ---- PostgreSQL ----------------------------------------------------------------------

TEST(SessionPoolPg, MainPaths) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  kvtest::MainLoop loop;
  static int n = 0;  // the default session may keep a connection per alias name
  const std::string alias = "spoolpg" + std::to_string(++n);
  TStringList params;
  params.Add("CONNECT=" + cluster.ConnectionString());
  Session().AddAlias(alias, "POSTGRES", params);
  MakeItems(alias);
  for (TkvThreadModel model : {tmSingleThread, tmThreadPooling}) {
    SCOPED_TRACE(EnumInfo<TkvThreadModel>().NameOf(model));
    ThreeUsersTwoItems(alias, model);
    Exec(alias, "DELETE FROM items WHERE id > 2");
    TransactionKeepsItem(alias, model);
    Exec(alias, "DELETE FROM items WHERE id > 2");
  }
  Session().DeleteAlias(alias);
}

}  // namespace
}  // namespace kv
