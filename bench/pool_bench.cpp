// Requests per second of 100 clients, each sending 200 one-row QUERYs over
// loopback TCP to a server whose provider runs on a SQLite file, once with a
// session pool of 4 sessions and once with a session per user, in the same
// run. Target: the pool costs no more than 1.5x per request.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageList.h"
#include "platform/app/Application.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SessionPool.h"
#include "server/SocketEngine.h"
#include "tests/server/SocketClient.h"

using namespace kv;

namespace {

// Runs the same load twice against a server inside this process and compares the throughput.
// Measure builds a Rig, logs every client in, releases all client threads together and times them
// until the last one ends. main prepares the one-row database and its alias, measures own sessions
// first and pooled sessions second, and cleans up before it reports. A failed request makes the
// exit code 1; a missed target is only printed.
constexpr int kClients = 100;
constexpr int kRequests = 200;
constexpr int kPoolSessions = 4;

// The length prefix counts its own four bytes and is in the machine's byte order: a payload of 3
// bytes is sent with the length 7.
std::string Frame(const std::string& aPayload) {
  int32_t len = static_cast<int32_t>(aPayload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&len), 4) + aPayload;
}

// Without SQL the message carries a user name instead, which is the form the login uses.
std::string Request(const char* aType, int32_t aId, const char* aSql = nullptr) {
  TmList l;
  l.WriteInteger("ID", aId);
  l.WriteString("TYPE", aType);
  if (aSql) l.WriteString("SQL", aSql);
  else l.WriteString("USERNAME", "bench");
  return Frame(l.SaveToString());
}

// One server on a free port: worker threads from a pool, a provider over the
// alias, and, when aPooled, a pool of kPoolSessions sessions.
struct Rig {
  // The engine and provider are attached before Open(), and Close() runs before the provider is
  // detached. The server is declared last, so it is destroyed first, while the objects it was
  // given still exist.
  explicit Rig(const std::string& aAlias, bool aPooled) {
    server.SetEngine(&engine);
    // Port 0 lets the system choose a free port; Measure asks the engine for the real one after
    // the server has opened.
    server.ConnectProp()->SetPort(0);
    server.ConnectProp()->SetThreadModel(tmThreadPooling);
    // Twice as many workers as pooled sessions, so requests have to compete for a session in the
    // pooled run.
    server.ConnectProp()->SetThreadCount(8);
    server.ConnectProp()->SetOpenLogin(true);
    provider.SetDefaultDatabase(aAlias);
    if (aPooled) {
      pool.SetPoolCount(kPoolSessions);
      provider.SetSessionPool(&pool);
    }
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    Application().Synchronize([this] { server.Open(); });
  }
  ~Rig() {
    Application().Synchronize([this] { server.Close(); });
    server.DBProp()->SetDataprovider(nullptr);
  }
  TKvBDEDataProvider provider{nullptr};
  TKvSessionPool pool{nullptr};
  TKavlonSockel engine{nullptr};
  TKavlon server{nullptr};
};

// Requests per second of kClients clients sending kRequests QUERYs each
// (logins not counted); -1 when a reply failed.
double Measure(const std::string& aAlias, bool aPooled) {
  Rig rig(aAlias, aPooled);
  const int port = rig.engine.LocalPort();
  std::vector<std::unique_ptr<kvtest::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<kvtest::RawClient>(port));
    clients.back()->Send(Request("LOGIN", 1));
    auto r = clients.back()->ReadList();
    // No thread has started yet, so returning here only has to unwind the clients and the rig.
    if (!r || !r->ReadBoolean("RESULT", false)) return -1;
  }
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      kvtest::RawClient& c = *clients[i];
      // Each thread reports itself and then spins on go, so the time to create threads stays out
      // of the measurement.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      // One failure makes the other clients stop before their next request instead of finishing
      // all 200.
      for (int k = 0; k < kRequests && !failed.load(); ++k) {
        // The login used ID 1, so the queries are numbered 2 to 201 on each connection.
        c.Send(Request("QUERY", k + 2, "SELECT id, name FROM one"));
        auto r = c.ReadList(std::chrono::seconds(60));
        if (!r || !r->ReadBoolean("RESULT", false)) failed = true;
      }
    });
  while (ready.load() < kClients) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load()) return -1;
  // 20,000 requests in all; if they take 4 seconds, the result is 5,000 per second.
  return kClients * kRequests / seconds;
}

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("kvpoolbench" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/one.db";
  // SQLite accepts an empty file as a new, empty database.
  std::ofstream(file).close();
  TStringList params;
  params.Add("PATH=" + file);
  Session().AddAlias("poolbench", "SQLITE", params);
  {
    // The query lives in its own block, so it is gone before the measurements begin and before the
    // alias is deleted.
    TQuery q;
    q.SetDatabaseName("poolbench");
    q.SQL()->SetText("CREATE TABLE one (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    q.ExecSQL();
    q.SQL()->SetText("INSERT INTO one VALUES (1, 'only')");
    q.ExecSQL();
  }
  const double own = Measure("poolbench", false);
  const double pooled = Measure("poolbench", true);
  Session().DeleteAlias("poolbench");
  std::filesystem::remove_all(dir);
  if (pooled <= 0 || own <= 0) {
    std::printf("a request failed (pooled %.0f, own sessions %.0f)\n", pooled, own);
    return 1;
  }
  std::printf("%d clients x %d one-row QUERYs, thread pool of 8 workers\n", kClients, kRequests);
  std::printf("  pool of %d sessions:   %10.0f requests/s\n", kPoolSessions, pooled);
  std::printf("  a session per user:   %10.0f requests/s\n", own);
  // Time per request is the inverse of throughput, so the pooled figure is the divisor: 6,000/s
  // with own sessions against 5,000/s pooled is a cost of 1.20x.
  const double ratio = own / pooled;
  std::printf("  pool cost per request: %.2fx of a session per user (target <= 1.50x): %s\n", ratio,
              ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
