#pragma once
// Two servers in one process: a back server that serves a database (SQLite
// file or a schema of a throw-away PostgreSQL cluster) through the database
// provider and checks logins against a table of passwords, and a front
// server whose relaying provider logs each of its users in to the back one.
// Clients log in to the front. Both servers run a worker per user; the main
// loop must run. Used by the tests and the benchmark alike.
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/classes/StringLists.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"
#include "relay/KavlonDataProvider.h"
#include "tests/support/PgCluster.h"

namespace kvtest {

// Runs a statement on the back server's database past both servers.
inline void BackExec(const std::string& aAlias, const std::string& aSql) {
  kv::TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// "OrderNo:Note," for every order, in key order, as the database holds them.
inline std::string BackOrders(const std::string& aAlias, const std::string& aWhere = "") {
  kv::TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText("SELECT OrderNo, Note FROM orders " + aWhere + " ORDER BY OrderNo");
  q.Open();
  std::string out;
  for (q.First(); !q.Eof(); q.Next())
    out += q.FieldByName("OrderNo")->AsString() + ":" + q.FieldByName("Note")->AsString() + ",";
  return out;
}

// The back server's database: a fresh SQLite file in aFolder or a fresh
// schema of a cluster, holding "orders" with aRows rows (OrderNo 1..aRows,
// CustNo 100 + OrderNo, Note "n<OrderNo>").
class BackDatabase {
public:
  BackDatabase(const std::string& aFolder, const PgCluster* aCluster, int aRows) {
    static int made = 0;
    alias_ = "relaydb" + std::to_string(++made);
    kv::TStringList params;
    if (aCluster) {
      admin_ = alias_ + "admin";
      params.Add("CONNECT=" + aCluster->ConnectionString());
      kv::Session().AddAlias(admin_, "POSTGRES", params);
      BackExec(admin_, "CREATE SCHEMA " + alias_);
      params.Clear();
      params.Add("CONNECT=" + aCluster->ConnectionString() + " options='-c search_path=" + alias_ + "'");
      kv::Session().AddAlias(alias_, "POSTGRES", params);
    } else {
      const std::string file = aFolder + "/" + alias_ + ".db";
      std::ofstream(file).close();  // an empty file is an empty database
      params.Add("PATH=" + file);
      kv::Session().AddAlias(alias_, "SQLITE", params);
    }
    BackExec(alias_, "CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, CustNo INTEGER, Note VARCHAR(60))");
    for (int first = 1; first <= aRows; first += 500) {
      std::string sql = "INSERT INTO orders (OrderNo, CustNo, Note) VALUES ";
      for (int n = first; n < first + 500 && n <= aRows; ++n)
        sql += std::string(n == first ? "" : ",") + "(" + std::to_string(n) + "," + std::to_string(100 + n) + ",'n" +
               std::to_string(n) + "')";
      BackExec(alias_, sql);
    }
  }
  ~BackDatabase() {
    kv::Session().SetActive(false);
    kv::Session().DeleteAlias(alias_);
    if (!admin_.empty()) kv::Session().DeleteAlias(admin_);
  }
  BackDatabase(const BackDatabase&) = delete;
  BackDatabase& operator=(const BackDatabase&) = delete;
  const std::string& Alias() const { return alias_; }

private:
  std::string alias_;
  std::string admin_;
};

// The back server: serves aAlias to the users of its password table.
class BackServer {
public:
  explicit BackServer(const std::string& aAlias) {
    server.SetEngine(&engine);
    server.ConnectProp()->SetPort(0);
    server.ConnectProp()->SetThreadModel(kv::tmSingleThread);
    provider.SetDefaultDatabase(aAlias);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [this](kv::TObject*, kv::TkvUser* aUser, const std::string& aName,
                                const std::string& aPassword, kv::TkvParams*, kv::TkvParams*, bool&, bool& aAccept) {
      std::lock_guard lock(mutex);
      auto it = passwords.find(aName);
      aAccept = it != passwords.end() && it->second == aPassword;
      if (!aAccept) return;
      logins.push_back(aName);
      databases.push_back(aUser->DatabaseName);
    };
    for (int i = 0; i < 10; ++i) passwords["user" + std::to_string(i)] = "secret" + std::to_string(i);
  }
  ~BackServer() {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  BackServer(const BackServer&) = delete;
  BackServer& operator=(const BackServer&) = delete;

  void Open() { server.Open(); }
  int Port() { return engine.LocalPort(); }
  std::vector<std::string> Logins() {
    std::lock_guard lock(mutex);
    return logins;
  }
  std::vector<std::string> Databases() {
    std::lock_guard lock(mutex);
    return databases;
  }

  std::mutex mutex;
  std::map<std::string, std::string> passwords{{"alice", "wonder"}, {"bob", "builder"}};
  std::vector<std::string> logins;     // accepted logins, in order
  std::vector<std::string> databases;  // the database names they asked for
  kv::TKavlonSockel engine{nullptr};
  kv::TKavlon server{nullptr};
  kv::TKvBDEDataProvider provider{nullptr};
};

// The front server: every login is taken to the back server to be checked.
class FrontServer {
public:
  explicit FrontServer(int aBackPort) {
    server.SetEngine(&engine);
    server.ConnectProp()->SetPort(0);
    server.ConnectProp()->SetThreadModel(kv::tmSingleThread);
    provider.RequestProp()->SetHost("127.0.0.1");
    provider.RequestProp()->SetPort(static_cast<uint32_t>(aBackPort));
    provider.RequestProp()->SetTimeOut(30);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [](kv::TObject*, kv::TkvUser*, const std::string&, const std::string&, kv::TkvParams*,
                            kv::TkvParams*, bool&, bool& aAccept) { aAccept = true; };
  }
  ~FrontServer() {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  void Open() { server.Open(); }
  int Port() { return engine.LocalPort(); }

  kv::TKavlonSockel engine{nullptr};
  kv::TKavlon server{nullptr};
  kv::TKavlonDataProvider provider{nullptr};
};

// A client of a server under a user's name; not yet connected.
struct Client {
  Client(int aPort, const std::string& aUser, const std::string& aPassword) {
    request.SetClientEngine(&engine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetPort(static_cast<uint32_t>(aPort));
    request.ConnectProp()->SetUserName(aUser);
    request.ConnectProp()->SetPassword(aPassword);
    request.SetWaitCursor(0);
    request.SetTimeOut(30);
  }
  ~Client() { request.SetConnected(false); }

  // An unopened query over the orders, keyed for posting.
  std::unique_ptr<kv::TQueryMan> Query(const std::string& aSql) {
    auto q = std::make_unique<kv::TQueryMan>(nullptr);
    q->SetRequest(&request);
    q->SQL()->SetText(aSql);
    q->SetTableName("orders");
    q->SetkeyField("OrderNo");
    return q;
  }

  kv::TClientSockel engine{nullptr};
  kv::TRequest request{nullptr};
};

}  // namespace kvtest
