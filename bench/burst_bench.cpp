// Server memory after a burst of small replies: 64 clients each sending
// 2,000 one-row QUERYs to the sample server Tabulon (its own settings, a
// SQLite file), then quiet. Prints the server's resident size when idle, its
// peak during the burst and its size once the burst is over, against the
// idle figure of the same run (target: back within 20% of idle).
//
// Usage: kv_burst_bench [clients, default 64] [QUERYs per client, default 2000]
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ServerProcess.h"
#include "bench/SqliteDb.h"
#include "core/MessageList.h"
#include "tests/server/SocketClient.h"

using namespace kv;
using namespace kvbench;

namespace {

// The length prefix counts its own 4 bytes and is in the machine's byte order: a 10-byte payload
// is sent as the number 14, then the payload.
std::string Frame(const std::string& aPayload) {
  const int32_t len = static_cast<int32_t>(aPayload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&len), 4) + aPayload;
}

// Without aSql the message carries the login's credentials instead of a statement. Reply matches
// the answer by aId.
std::string Request(const char* aType, int32_t aId, const char* aSql = nullptr) {
  TmList l;
  l.WriteInteger("ID", aId);
  l.WriteString("TYPE", aType);
  if (aSql) {
    l.WriteString("SQL", aSql);
  } else {
    l.WriteString("USERNAME", "bench");
    l.WriteString("PASSWORD", "bench");
  }
  return Frame(l.SaveToString());
}

// Messages the server sends on its own (ID 0) are passed over.
std::unique_ptr<TmList> Reply(kvtest::RawClient& aClient, int32_t aId) {
  // A null from ReadList ends the loop and goes to the caller, which must check for it. The 60
  // seconds are given to each read, so skipped messages extend the total wait.
  for (;;) {
    auto r = aClient.ReadList(std::chrono::seconds(60));
    if (!r || r->ReadInteger("ID", -1) == aId) return r;
  }
}

// The login takes ID 1, so the QUERYs on a connection count from 2.
std::unique_ptr<kvtest::RawClient> LoggedIn(int aPort) {
  auto c = std::make_unique<kvtest::RawClient>(aPort);
  c->Send(Request("LOGIN", 1));
  auto r = Reply(*c, 1);
  if (!r || !r->ReadBoolean("RESULT", false)) throw std::runtime_error("login failed");
  return c;
}

// Reports failure by its result instead of throwing, because it also runs on the burst's threads,
// where an escaping exception would end the process.
bool Query(kvtest::RawClient& aClient, int32_t aId) {
  aClient.Send(Request("QUERY", aId, "select ID, NAME from one"));
  auto r = Reply(aClient, aId);
  if (r && r->ReadBoolean("RESULT", false)) return true;
  std::fprintf(stderr, "QUERY %d: %s\n", aId, r ? r->ReadString("MSG", "").c_str() : "no reply");
  return false;
}

// With KV_BENCH_MAPS set: where the server's resident memory is, by mapping.
void ShowMaps(pid_t aPid, const char* aWhen) {
  if (!std::getenv("KV_BENCH_MAPS")) return;
  std::printf("%s:\n", aWhen);
  // The shell below writes to the same output directly, so the heading must leave our buffer
  // first.
  std::fflush(stdout);
  const std::string proc = "/proc/" + std::to_string(aPid);
  // A mapping's header line sets the key (its path, or "anon" without one), and the Rss lines
  // after it add to that key's sum.
  std::system(("awk '/^[0-9a-f]+-/{k=(NF>=6)?$6:\"anon\"} /^Rss:/{r[k]+=$2; c[k]++} "
               "END{for (k in r) print \"  \" r[k] \" kB in \" c[k] \" \" k}' " +
               proc +
               "/smaps | sort -rn | head -6; "
               "grep -E 'Threads|RssAnon|RssFile' " +
               proc + "/status; cat " + proc + "/task/*/comm | sort | uniq -c")
                  .c_str());
}

int Run(int argc, char** argv) {
  // Text that is no number becomes 0 and is refused below.
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (clients < 1 || requests < 1) throw std::runtime_error("clients and QUERYs must be at least 1");

  const ScratchFolder scratch("kv_burst_bench");
  const std::string database = scratch.Path() + "/one.db";
  {
    SqliteDb db;
    if (sqlite3_open(database.c_str(), &db.db) != SQLITE_OK) throw std::runtime_error("cannot make " + database);
    db.Exec("CREATE TABLE one (ID INTEGER PRIMARY KEY, NAME VARCHAR(20)); INSERT INTO one VALUES (1, 'only')");
  }
  // Forked after the SQLite connection above is closed and before any client thread starts, so the
  // child inherits neither.
  ServerProcess server(scratch.Path(), database);
  {
    // The first login and query open the database.
    auto warm = LoggedIn(server.Port());
    if (!Query(*warm, 2)) throw std::runtime_error("the first QUERY failed");
  }
  // A running server never gets down to 0, so this waits the full 3 seconds and takes the last
  // figure.
  const int64_t idle = SettledRss(server.Pid(), 0);
  ShowMaps(server.Pid(), "idle");

  // Drops the warm-up's peak; the logins below still count towards the new one.
  ResetPeak(server.Pid());
  std::atomic<bool> failed{false};
  double seconds = 0;
  {
    std::vector<std::unique_ptr<kvtest::RawClient>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(LoggedIn(server.Port()));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        kvtest::RawClient& c = *conns[static_cast<size_t>(i)];
        ++ready;
        while (!go.load()) std::this_thread::yield();
        // With 2,000 requests the IDs run from 2 to 2001. One failure stops the other threads
        // before their next QUERY.
        for (int k = 0; k < requests && !failed.load(); ++k)
          if (!Query(c, k + 2)) failed = true;
      });
    while (ready.load() < clients) std::this_thread::yield();
    // Taken before the threads are released, so that no request precedes the clock.
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failed.load()) throw std::runtime_error("a QUERY failed");
  const int64_t peak = PeakRss(server.Pid());
  // The clients have disconnected by now. With 50 MB idle the wait ends as soon as 60 MB or less
  // is seen.
  const int64_t after = SettledRss(server.Pid(), idle + idle / 5);
  ShowMaps(server.Pid(), "after the burst");

  std::printf("%d clients x %d one-row QUERYs to Tabulon (SQLite file): %.2f s, %.0f QUERYs/s\n", clients, requests,
              seconds, clients * static_cast<double>(requests) / seconds);
  // The verdict compares bytes, not the rounded ratio: 60.1 MB against 50 MB prints 1.20x but NOT
  // met. A missed target leaves the exit code 0.
  std::printf(
      "  server resident: idle %.1f MB, peak %.1f MB, after the burst %.1f MB (%.2fx of idle, target <= 1.20x: %s)\n",
      Mb(idle), Mb(peak), Mb(after), static_cast<double>(after) / static_cast<double>(idle),
      after <= idle + idle / 5 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Catching here lets the stack unwind, which stops the server and then removes the scratch
    // folder.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kv_burst_bench: %s\n", e.what());
    return 1;
  }
}
