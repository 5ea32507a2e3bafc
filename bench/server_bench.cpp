// The server over loopback TCP, measured in one run beside a raw TCP peer:
// - the round trip of SVRTIME by a logged-in client of the sample server
//   (its default settings) against a bare framed ping-pong server that reads
//   a frame of the request's size and answers one of the reply's size;
// - requests per second with 1, 10 and 100 client threads under each thread
//   model (the sample server's settings with the model changed).
// Both sides use the same blocking client.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSummary.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageList.h"
#include "platform/classes/PropertyRegistry.h"
#include "samples/tabulon/Tabulon.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "tests/server/SocketClient.h"

using namespace kv;

namespace {

std::string Frame(const std::string& aPayload) {
  int32_t len = static_cast<int32_t>(aPayload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&len), 4) + aPayload;
}

std::string RequestFrame(const char* aType, int32_t aId) {
  TmList l;
  l.WriteInteger("ID", aId);
  l.WriteString("TYPE", aType);
  if (std::strcmp(aType, "LOGIN") == 0) l.WriteString("USERNAME", "bench");
  return Frame(l.SaveToString());
}

// One sample server per thread model, opened on first use on a free port;
// their events run on the library's own loop thread. Shutdown closes them.
std::mutex gLock;
std::map<TkvThreadModel, std::unique_ptr<tabulon::TTabulon>> gServers;

tabulon::TTabulon& Server(TkvThreadModel aModel) {
  std::lock_guard guard(gLock);
  auto& s = gServers[aModel];
  if (!s) {
    tabulon::TTabulonOptions options;
    options.Port = 0;
    options.OpenLogin = true;
    options.SampleDatabase = KAVLON_DEMO_DB;
    s = std::make_unique<tabulon::TTabulon>(options, nullptr);
    s->Server()->ConnectProp()->SetThreadModel(aModel);
    s->Open();
  }
  return *s;
}

void Shutdown() {
  std::lock_guard guard(gLock);
  gServers.clear();
}

std::unique_ptr<kvtest::RawClient> LoggedIn(int aPort) {
  auto c = std::make_unique<kvtest::RawClient>(aPort);
  c->Send(RequestFrame("LOGIN", 1));
  auto reply = c->ReadList();
  if (!reply || !reply->ReadBoolean("RESULT", false)) throw std::runtime_error("login failed");
  return c;
}

// A bare framed server: per connection a thread that reads a frame and
// answers with a frame whose payload has the size given.
class PingPongServer {
public:
  explicit PingPongServer(size_t aReplyPayload) : reply_(Frame(std::string(aReplyPayload, 'r'))) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 128) != 0)
      throw std::runtime_error("ping-pong server");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~PingPongServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }

private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Reads whole frames with as few reads as the bytes allow (one per request
  // when it comes in one piece), and answers each.
  void Serve(int aFd) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(aFd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      bool failed = false;
      for (;;) {
        int32_t len = 0;
        if (buf.size() < 4) break;
        std::memcpy(&len, buf.data(), 4);
        if (len < 4) {
          failed = true;
          break;
        }
        if (buf.size() < static_cast<size_t>(len)) break;
        buf.erase(0, static_cast<size_t>(len));
        if (::send(aFd, reply_.data(), reply_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply_.size())) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    ::close(aFd);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// The payload sizes of an SVRTIME request and its reply on the sample server.
struct Sizes {
  size_t request = 0, reply = 0;
};
Sizes gSizes;

void MeasureSizes() {
  auto c = LoggedIn(Server(tmSingleThread).Port());
  const std::string request = RequestFrame("SVRTIME", 2);
  c->Send(request);
  auto reply = c->ReadPayload();
  if (!reply) throw std::runtime_error("no SVRTIME reply");
  gSizes = Sizes{request.size() - 4, reply->size()};
}

// The reply to an SVRTIME: frames of another size are server messages (the
// sample server announces logins and logouts to everyone) and are skipped.
bool ReadTimeReply(kvtest::RawClient& aClient) {
  for (;;) {
    auto p = aClient.ReadPayload();
    if (!p) return false;
    if (p->size() == gSizes.reply) return true;
  }
}

void BM_SvrTime_RoundTrip(benchmark::State& state) {
  auto c = LoggedIn(Server(tmSingleThread).Port());
  const std::string request = RequestFrame("SVRTIME", 2);
  for (auto _ : state) {
    c->Send(request);
    if (!ReadTimeReply(*c)) {
      state.SkipWithError("no reply");
      break;
    }
  }
}
BENCHMARK(BM_SvrTime_RoundTrip)->UseRealTime();

void BM_RawTcp_PingPong(benchmark::State& state) {
  const Sizes sizes = gSizes;
  static PingPongServer peer(sizes.reply);
  kvtest::RawClient c(peer.Port());
  const std::string request = Frame(std::string(sizes.request, 'q'));
  for (auto _ : state) {
    c.Send(request);
    auto reply = c.ReadPayload();
    if (!reply || reply->size() != sizes.reply) {
      state.SkipWithError("bad reply");
      break;
    }
  }
}
BENCHMARK(BM_RawTcp_PingPong)->UseRealTime();

// Each benchmark thread is one logged-in client asking SVRTIME in a loop.
void Throughput(benchmark::State& state, TkvThreadModel aModel) {
  std::unique_ptr<kvtest::RawClient> c;
  try {
    c = LoggedIn(Server(aModel).Port());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string request = RequestFrame("SVRTIME", 2);
  for (auto _ : state) {
    c->Send(request);
    if (!ReadTimeReply(*c)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

const TkvThreadModel kModels[] = {tmSingleThread, tmThreadPooling, tmSemiPooling, tmSingleSession};

std::string ThroughputName(TkvThreadModel aModel) {
  return std::string("BM_Requests/") + EnumInfo<TkvThreadModel>().NameOf(aModel);
}

[[maybe_unused]] const bool registered = [] {
  for (TkvThreadModel model : kModels)
    benchmark::RegisterBenchmark(ThroughputName(model).c_str(), Throughput, model)
        ->Threads(1)
        ->Threads(10)
        ->Threads(100)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(1);
  return true;
}();

// Keeps the requests per second of each run beside its time.
class Reporter : public kvbench::SummaryReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        rates[r.benchmark_name()] = it->second.value;
    SummaryReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

// The time or rate of the first run whose name starts with aPrefix and ends
// with aSuffix; 0 when none ran.
static double Find(const std::map<std::string, double>& aRuns, const std::string& aPrefix, const std::string& aSuffix) {
  for (const auto& [name, value] : aRuns)
    if (name.rfind(aPrefix, 0) == 0 && name.size() >= aSuffix.size() &&
        name.compare(name.size() - aSuffix.size(), aSuffix.size(), aSuffix) == 0)
      return value;
  return 0;
}

int main(int argc, char** argv) {
  MeasureSizes();
  Reporter reporter;
  kvbench::RunBenchmarks(argc, argv, reporter, kvbench::kRepeatedShuffled);
  Shutdown();

  std::printf("\nSummary (same run)\n");
  const double ours = Find(reporter.nanos, "BM_SvrTime_RoundTrip", ""),
               raw = Find(reporter.nanos, "BM_RawTcp_PingPong", "");
  if (ours > 0 && raw > 0)
    std::printf(
        "  SVRTIME round trip (%zu-byte request, %zu-byte reply payloads): %.1f us; raw TCP ping-pong: "
        "%.1f us; ratio %.2fx (goal <= 2x)\n",
        gSizes.request, gSizes.reply, ours / 1000, raw / 1000, ours / raw);
  std::printf("  requests per second (SVRTIME, one connection per client thread):\n");
  for (TkvThreadModel model : kModels) {
    std::printf("    %-16s", std::string(EnumInfo<TkvThreadModel>().NameOf(model)).c_str());
    for (int threads : {1, 10, 100})
      std::printf("  %3d clients: %8.0f", threads,
                  Find(reporter.rates, ThroughputName(model) + "/", "threads:" + std::to_string(threads)));
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
