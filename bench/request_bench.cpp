// Round trip of a small request: SVRTIME by a logged-in client through
// TRequest in blocking mode, against the sample server Tabulon with its
// default settings on loopback, compared in the same run with a raw TCP
// ping-pong of the same frame sizes over plain blocking sockets. The request
// runs with the default send pacing and with BulkPacketSize 0. A second peer,
// when libpq is found at configure time, is PostgreSQL's SELECT 1 through
// libpq on one connection to a throw-away cluster on loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSummary.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/Request.h"
#include "samples/tabulon/Tabulon.h"
#include "samples/common/UsersFile.h"

#ifdef KV_BENCH_LIBPQ
#include <libpq-fe.h>

#include <cstring>

#include "tests/support/PgCluster.h"
#endif

using namespace kv;

namespace {

// Frame sizes (with the 4-byte length prefix) of the last SVRTIME round trip.
std::atomic<size_t> gRequestFrame{0};
std::atomic<size_t> gReplyFrame{0};

// Tabulon with a fresh users file in a temporary folder; its admin logs in.
struct TabulonSetup {
  TabulonSetup() {
    char pattern[] = "/tmp/kv_request_bench_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir = pattern;
    tabulon::TTabulonOptions options;
    options.Port = 0;
    options.UsersFile = dir + "/tabulon.users";
    options.DatabaseFile = dir + "/DBDEMOS.db";
    options.SampleDatabase = KAVLON_DEMO_DB;
    password = *samples::TUsersFile(options.UsersFile).CreateWithAdmin();
    server = std::make_unique<tabulon::TTabulon>(options, nullptr);
    server->Open();
  }
  ~TabulonSetup() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::string password;
  std::unique_ptr<tabulon::TTabulon> server;
};

bool ServerTime(TRequest& r, TmList& reply) {
  TRequestScope scope(r);
  TmList& list = *r.RequestList();
  list.Clear();
  const int32_t id = r.NewID();
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", "SVRTIME");
  return r.SendAndWait(&reply, id, 0);
}

// Arg: the request's BulkPacketSize (40960 is the default).
void BM_RequestServerTime(benchmark::State& state) {
  TabulonSetup tabulon;
  TClientSockel engine(nullptr);
  TRequest request(nullptr);
  request.SetClientEngine(&engine);
  request.SetWaitCursor(0);
  request.SetBulkPacketSize(static_cast<uint32_t>(state.range(0)));
  request.ConnectProp()->SetHost("127.0.0.1");
  request.ConnectProp()->SetPort(static_cast<uint32_t>(tabulon.server->Port()));
  request.ConnectProp()->SetUserName("admin");
  request.ConnectProp()->SetPassword(tabulon.password);
  if (!request.Open(false) || !request.GetConnected()) {
    state.SkipWithError("login failed");
    return;
  }
  // One round trip to learn the frame sizes, then the stream hook goes.
  request.OnStream = [](TObject*, bool aSend, TMemoryStream* aSource, std::unique_ptr<TMemoryStream>&) {
    (aSend ? gRequestFrame : gReplyFrame) = static_cast<size_t>(aSource->Size()) + 4;
  };
  TmList reply;
  if (!ServerTime(request, reply)) {
    state.SkipWithError("SVRTIME failed");
    return;
  }
  request.OnStream = nullptr;
  int64_t failures = 0;
  for (auto _ : state) {
    reply.Clear();
    if (!ServerTime(request, reply)) ++failures;
  }
  request.Close();
  if (failures) state.SkipWithError("a request failed");
  state.counters["request_bytes"] = static_cast<double>(gRequestFrame.load());
  state.counters["reply_bytes"] = static_cast<double>(gReplyFrame.load());
}
BENCHMARK(BM_RequestServerTime)->Arg(40960)->Arg(0)->UseRealTime()->MinTime(2.0);

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The same bytes over plain blocking sockets: the client writes one request
// frame and reads one reply frame; the server thread does the opposite.
void BM_Baseline_RawPingPong(benchmark::State& state) {
  const size_t requestSize = gRequestFrame.load() ? gRequestFrame.load() : 64;
  const size_t replySize = gReplyFrame.load() ? gReplyFrame.load() : 64;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listener);
    state.SkipWithError("listen failed");
    return;
  }
  int one = 1;
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> in(requestSize), out(replySize, 'r');
    while (ReadAll(fd, in.data(), in.size()) && WriteAll(fd, out.data(), out.size())) {}
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
  } else {
    std::vector<char> out(requestSize, 'q'), in(replySize);
    for (auto _ : state) {
      if (!WriteAll(fd, out.data(), out.size()) || !ReadAll(fd, in.data(), in.size())) {
        state.SkipWithError("raw round trip failed");
        break;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(listener);
  state.counters["request_bytes"] = static_cast<double>(requestSize);
  state.counters["reply_bytes"] = static_cast<double>(replySize);
}
BENCHMARK(BM_Baseline_RawPingPong)->UseRealTime()->MinTime(2.0);

#ifdef KV_BENCH_LIBPQ
// One cluster for the whole run (started on first use, outside the timing),
// stopped and removed at the end of main.
std::unique_ptr<kvtest::PgCluster> gPgCluster;

// The peer: a prepared SELECT 1 through libpq on one connection, each round
// trip checked by value.
void BM_Peer_PgSelectOne(benchmark::State& state) {
  if (!gPgCluster) gPgCluster = std::make_unique<kvtest::PgCluster>();
  if (!gPgCluster->Running()) {
    state.SkipWithError(("no PostgreSQL cluster: " + gPgCluster->Error()).c_str());
    return;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(gPgCluster->ConnectionString().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn.get()));
    return;
  }
  PGresult* prepared = PQprepare(conn.get(), "one", "SELECT 1", 0, nullptr);
  const bool ready = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  if (!ready) {
    state.SkipWithError(PQerrorMessage(conn.get()));
    return;
  }
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(conn.get(), "one", 0, nullptr, nullptr, nullptr, 0);
    const bool ok =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && std::strcmp(PQgetvalue(r, 0, 0), "1") == 0;
    PQclear(r);
    if (!ok) {
      state.SkipWithError("SELECT 1 failed");
      break;
    }
  }
}
BENCHMARK(BM_Peer_PgSelectOne)->UseRealTime()->MinTime(2.0);

// Prints the libpq figure beside ours, then stops the cluster.
void SummarisePgPeer(std::map<std::string, double>& t, const std::string& paced, const std::string& unpaced) {
  const std::string pg = "BM_Peer_PgSelectOne/min_time:2.000/real_time";
  if (t.count(pg)) {
    std::printf("  PostgreSQL SELECT 1 through libpq (prepared):       %.1f us\n", t[pg] / 1000);
    if (t.count(paced)) std::printf("  ratio to libpq (default pacing): %.2fx (target: below 1x)\n", t[paced] / t[pg]);
    if (t.count(unpaced)) std::printf("  ratio to libpq (BulkPacketSize 0): %.2fx\n", t[unpaced] / t[pg]);
  } else if (gPgCluster && !gPgCluster->Running()) {
    std::printf("  PostgreSQL peer skipped: %s\n", gPgCluster->Error().c_str());
  }
  gPgCluster.reset();
}
#else
void SummarisePgPeer(std::map<std::string, double>&, const std::string&, const std::string&) {
  std::printf("  PostgreSQL peer left out: built without libpq (install libpq-dev)\n");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv, kvbench::kRepeatedShuffled);
  const std::string paced = "BM_RequestServerTime/40960/min_time:2.000/real_time";
  const std::string unpaced = "BM_RequestServerTime/0/min_time:2.000/real_time";
  const std::string raw = "BM_Baseline_RawPingPong/min_time:2.000/real_time";
  std::printf("\nSummary (same run; frames of %zu and %zu bytes)\n", gRequestFrame.load(), gReplyFrame.load());
  if (t.count(paced)) std::printf("  SVRTIME through TRequest, blocking, default pacing: %.1f us\n", t[paced] / 1000);
  if (t.count(unpaced))
    std::printf("  SVRTIME through TRequest, blocking, BulkPacketSize 0: %.1f us\n", t[unpaced] / 1000);
  if (t.count(raw)) std::printf("  raw TCP ping-pong of the same bytes:                  %.1f us\n", t[raw] / 1000);
  if (t.count(raw)) {
    if (t.count(paced)) std::printf("  ratio (default pacing): %.2fx (target: within 2x)\n", t[paced] / t[raw]);
    if (t.count(unpaced)) std::printf("  ratio (BulkPacketSize 0): %.2fx\n", t[unpaced] / t[raw]);
  }
  SummarisePgPeer(t, paced, unpaced);
  benchmark::Shutdown();
  return 0;
}
