// Transactions of two connections to one SQLite file that read and then
// write: the second writing transaction waits for the database instead of
// reading first and failing at its first write, and a wait that runs out
// says that the database is busy; other transactions stay deferred.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"
#include "sql/DBTables.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

constexpr char kAlias[] = "txdb";

class SqliteTransactions : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string file = dir.File("tx.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    TStringList params;
    params.Add("PATH=" + file);
    params.Add("BUSYTIMEOUT=100");
    Session().AddAlias(kAlias, "SQLITE", params);
    for (TDatabase* d : {&a, &b}) {
      d->SetDatabaseName(d == &a ? "txa" : "txb");
      d->SetAliasName(kAlias);
      d->SetLoginPrompt(false);
      d->Open();
    }
    Run(a, "CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER)");
    Run(a, "INSERT INTO c VALUES (1, 0)");
  }
  void TearDown() override {
    a.Close();
    b.Close();
    Session().Close();
    Session().DeleteAlias(kAlias);
  }
  static void Run(TDatabase& d, const std::string& aSql) {
    TQuery q;
    q.SetDatabaseName(d.DatabaseName());
    q.SQL()->SetText(aSql);
    q.ExecSQL();
  }
  static int Read(TDatabase& d) {
    TQuery q;
    q.SetDatabaseName(d.DatabaseName());
    q.SQL()->SetText("SELECT n FROM c WHERE id = 1");
    q.Open();
    return q.FieldByName("n")->AsInteger();
  }

  kvtest::TempDir dir;
  TDatabase a{nullptr};
  TDatabase b{nullptr};
};

}  // namespace

TEST_F(SqliteTransactions, SecondWriterWaitsForTheFirst) {
  TSqlWritingTransaction writing;
  a.StartTransaction();
  EXPECT_EQ(Read(a), 0);
  // The database is a's from its transaction's start: b cannot begin one
  // within its wait (it would else read now and fail at its first write).
  EXPECT_EQ(kvtest::ErrorOf([&] { b.StartTransaction(); }),
            "The database is busy: another user kept it for writing longer than 100 ms (database is locked)");
  EXPECT_EQ(Read(b), 0) << "reads go on meanwhile";
  Run(a, "UPDATE c SET n = n + 1");
  a.Commit();

  b.StartTransaction();
  EXPECT_EQ(Read(b), 1);
  Run(b, "UPDATE c SET n = n + 10");
  b.Commit();
  EXPECT_EQ(Read(a), 11);
}

// A transaction not marked as writing stays deferred: it does not keep
// another user from beginning one.
TEST_F(SqliteTransactions, OtherTransactionsStayDeferred) {
  a.StartTransaction();
  EXPECT_EQ(Read(a), 0);
  b.StartTransaction();
  EXPECT_EQ(Read(b), 0);
  a.Rollback();
  b.Rollback();
}

// The wait is a number of milliseconds; anything else refuses the open.
TEST_F(SqliteTransactions, BusyWaitSetting) {
  for (const char* wait : {"soon", "-5", "12x"}) {
    TStringList params;
    params.Add("PATH=" + dir.File("tx.db"));
    params.Add(std::string("BUSYTIMEOUT=") + wait);
    Session().AddAlias("txbad", "SQLITE", params);
    TDatabase d(nullptr);
    d.SetDatabaseName("txbad");
    d.SetAliasName("txbad");
    d.SetLoginPrompt(false);
    EXPECT_EQ(kvtest::ErrorOf([&] { d.Open(); }), std::string("Invalid BUSYTIMEOUT: ") + wait);
    Session().DeleteAlias("txbad");
  }
}
