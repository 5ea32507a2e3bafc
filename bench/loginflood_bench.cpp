// A logged-in user's small request (SVRTIME round trip over loopback) on the
// sample database server with its own settings and a users file: alone (the
// peer figure) and while eight threads keep trying wrong passwords (our
// figure), in one run. Target: the flood at most doubles the latency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageList.h"
#include "platform/app/Application.h"
#include "samples/common/UsersFile.h"
#include "samples/tabulon/Tabulon.h"
#include "tests/samples/SampleWire.h"
#include "tests/server/SocketClient.h"

using namespace kv;
using kvtest::SampleRequest;

namespace {

// Median microseconds of SVRTIME round trips asked one after another for
// aSeconds.
double MedianSvrTime(kvtest::RawClient& aClient, double aSeconds) {
  std::vector<double> times;
  const std::string request = SampleRequest("SVRTIME", 2);
  // The deadline is checked between requests, so the last round trip runs to its end and still
  // counts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(aSeconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    // One unanswered request voids the whole series; main takes a result of zero or less as
    // failure.
    if (!aClient.Send(request) || !aClient.ReadList()) return -1;
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // For an even count this is the upper of the two middle values, such as index 2 of 4.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that atof can't read counts as 0 and is raised to 0.5 s, like any shorter time.
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kv_loginflood_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::promise<void> started;
  Application().Post([&started] { started.set_value(); });
  std::thread loop([] { Application().Run(); });
  // The wait ends only after the posted callback has run, so the server opens with posts already
  // being handled.
  started.get_future().wait();

  // Both stay at -1 if the member's login fails, which leads to the failure exit below.
  double alone = -1, flooded = -1;
  int attempts = 0;
  {
    tabulon::TTabulonOptions options;
    options.Port = 0;
    options.UsersFile = (folder / "tabulon.users").string();
    options.DatabaseFile = (folder / "DBDEMOS.db").string();
    options.SampleDatabase = KAVLON_DEMO_DB;
    samples::TUsersFile(options.UsersFile).SetPassword("alice", "right");
    tabulon::TTabulon server(options, nullptr);
    server.Open();
    // Port 0 was requested, so the real port is read after Open.
    const int port = server.Port();

    kvtest::RawClient member(port);
    if (member.Send(SampleRequest("LOGIN", 1, "alice", "right")) && member.ReadList()) {
      MedianSvrTime(member, 0.5);  // warm-up
      alone = MedianSvrTime(member, seconds);
      std::atomic<bool> stop{false};
      std::atomic<int> tries{0};
      std::vector<std::thread> flood;
      for (int t = 0; t < 8; ++t)
        flood.emplace_back([&] {
          while (!stop.load()) {
            // An exception leaving a thread function would end the program; here a failed
            // connection just leads to the next attempt.
            try {
              kvtest::RawClient c(port);
              // Each attempt uses a new connection and a new password (wrong0, wrong1 and so on).
              // The counter rises before the answer arrives, so it counts attempts begun, not
              // refusals received.
              c.Send(SampleRequest("LOGIN", 1, "alice", "wrong" + std::to_string(tries.fetch_add(1))));
              c.ReadList();
            } catch (...) {}
          }
        });
      // The flood is under way before the measurement starts.
      while (tries.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      flooded = MedianSvrTime(member, seconds);
      // The threads hold stop, tries and port by reference, so they are joined before this block
      // ends and before the server closes.
      stop = true;
      for (auto& t : flood) t.join();
      attempts = tries.load();
    }
    server.Close();
  }
  Application().Terminate();
  loop.join();
  std::filesystem::remove_all(folder);

  std::printf("SVRTIME round trip of a logged-in user, median over %.1f s (sample server, its own settings):\n",
              seconds);
  std::printf("  alone (peer):                            %9.1f us\n", alone);
  std::printf("  8 threads trying wrong passwords:        %9.1f us  (%d attempts)\n", flooded, attempts);
  if (alone <= 0 || flooded <= 0) {
    std::printf("FAILED: a request went unanswered\n");
    return 1;
  }
  // A missed target shows only in the text: 150 us alone and 330 us flooded gives 2.20, prints NOT
  // met and still returns 0.
  const double ratio = flooded / alone;
  std::printf("  ratio %.2f; target at most 2: %s\n", ratio, ratio <= 2.0 ? "met" : "NOT met");
  return 0;
}
