// Round trip of a one-row QUERY three ways, in one run: through the
// in-process request (TRequestLocal straight to the provider), through the
// in-process engines (TClientLocal to TKavlonLocal) and through the TCP
// engines on loopback (TClientSockel to TKavlonSockel). Each server and the
// in-process request use the same provider over the same SQLite file; the
// clients wait in blocking mode.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchSummary.h"
#include "client/ClientSockel.h"
#include "client/Request.h"
#include "local/ClientLocal.h"
#include "local/KavlonLocal.h"
#include "local/RequestLocal.h"
#include "platform/app/Application.h"
#include "platform/classes/StringLists.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"

using namespace kv;

namespace {

constexpr char kAlias[] = "LOCALBENCH";
constexpr char kSql[] = "select * from orders where orderno = 1";

// The database file under an alias, for the whole run.
struct Database {
  Database() {
    char pattern[] = "/tmp/kv_local_bench_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir = pattern;
    const std::string file = dir + "/orders.db";
    std::ofstream(file).close();
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias(kAlias, "SQLITE", params);
    Exec("CREATE TABLE orders (orderno INTEGER PRIMARY KEY, customer VARCHAR(30), amount FLOAT)");
    Exec("INSERT INTO orders VALUES (1, 'ann', 10), (2, 'bob', 20)");
  }
  ~Database() {
    Session().SetActive(false);
    Session().DeleteAlias(kAlias);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void Exec(const std::string& aSql) {
    TQuery q;
    q.SetDatabaseName(kAlias);
    q.SQL()->SetText(aSql);
    q.ExecSQL();
  }
  std::string dir;
};

// One QUERY; true when it answered the one row.
bool Query(TRequestBase& r, TmList& reply) {
  TmList& list = *r.RequestList();
  list.Clear();
  const int32_t id = r.NewID();
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", "QUERY");
  list.WriteString("SQL", kSql);
  reply.Clear();
  return r.SendAndWait(&reply, id, 0) && reply.ReadBoolean("RESULT", false);
}

template <class Request>
void Loop(benchmark::State& state, Request& r) {
  TmList reply;
  if (!Query(r, reply)) {
    state.SkipWithError("QUERY failed");
    return;
  }
  int64_t failures = 0;
  for (auto _ : state) {
    if constexpr (std::is_base_of_v<TSocketRequest, Request>) {
      TRequestScope scope(r);
      if (!Query(r, reply)) ++failures;
    } else {
      if (!Query(r, reply)) ++failures;
    }
  }
  if (failures) state.SkipWithError("a QUERY failed");
}

// A server on the given engine over the provider; every login is accepted.
template <class Engine>
struct Server {
  Server() {
    provider.SetDefaultDatabase(kAlias);
    server.SetEngine(&engine);
    server.ConnectProp()->SetPort(0);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                            bool& aAccept) { aAccept = true; };
    server.Open();
  }
  ~Server() {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  TKvBDEDataProvider provider{nullptr};
  Engine engine{nullptr};
  TKavlon server{nullptr};
};

void Prepare(TRequest& r, TClientEngine& e, uint32_t aPort) {
  r.SetClientEngine(&e);
  r.SetWaitCursor(0);
  r.SetOptions(TRequestOptions{doBlockOnRequest});
  r.ConnectProp()->SetHost("127.0.0.1");
  r.ConnectProp()->SetPort(aPort);
  r.ConnectProp()->SetUserName("bench");
  r.ConnectProp()->SetPassword("bench");
}

void BM_QueryRequestLocal(benchmark::State& state) {
  Database db;
  TKvBDEDataProvider provider(nullptr);
  provider.SetDefaultDatabase(kAlias);
  TRequestLocal r(nullptr);
  r.SetDataProvider(&provider);
  if (!r.Open(false)) {
    state.SkipWithError("connect failed");
    return;
  }
  Loop(state, r);
  r.Close();
}
BENCHMARK(BM_QueryRequestLocal)->UseRealTime();

void BM_QueryClientLocal(benchmark::State& state) {
  Database db;
  Server<TKavlonLocal> server;
  TClientLocal engine(nullptr);
  engine.SetLocalServer(&server.engine);
  TRequest r(nullptr);
  Prepare(r, engine, 1);
  if (!r.Open(false) || !r.GetConnected()) {
    state.SkipWithError("login failed");
    return;
  }
  Loop(state, r);
  r.Close();
}
BENCHMARK(BM_QueryClientLocal)->UseRealTime();

void BM_QueryTcp(benchmark::State& state) {
  Database db;
  Server<TKavlonSockel> server;
  TClientSockel engine(nullptr);
  TRequest r(nullptr);
  Prepare(r, engine, static_cast<uint32_t>(server.engine.LocalPort()));
  if (!r.Open(false) || !r.GetConnected()) {
    state.SkipWithError("login failed");
    return;
  }
  Loop(state, r);
  r.Close();
}
BENCHMARK(BM_QueryTcp)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The TCP engines start the library's main loop thread; it runs from the
  // start, so that every road meets the same program (else the roads measured
  // before the first TCP one would wait as the main thread).
  Application().Post([] {});
  auto t = kvbench::RunBenchmarks(argc, argv, kvbench::kRepeatedShuffled);
  const std::string local = "BM_QueryRequestLocal/real_time";
  const std::string engines = "BM_QueryClientLocal/real_time";
  const std::string tcp = "BM_QueryTcp/real_time";
  std::printf("\nSummary (same run; one-row QUERY round trip, medians)\n");
  if (t.count(local)) std::printf("  TRequestLocal (no transport):          %.1f us\n", t[local] / 1000);
  if (t.count(engines)) std::printf("  TClientLocal to TKavlonLocal:          %.1f us\n", t[engines] / 1000);
  if (t.count(tcp)) std::printf("  TClientSockel to TKavlonSockel (TCP):  %.1f us\n", t[tcp] / 1000);
  if (t.count(tcp) && t.count(local))
    std::printf("  TCP / TRequestLocal: %.2fx (target: at least 5x)\n", t[tcp] / t[local]);
  if (t.count(tcp) && t.count(engines))
    std::printf("  TClientLocal / TCP: %.2fx (target: at most 1x)\n", t[engines] / t[tcp]);
  benchmark::Shutdown();
  return 0;
}
