// How long the sample database server takes to end on SIGTERM: once while a
// query runs that would take minutes, right after 200 clients logged in and
// left (our figure), and once idle (the peer figure, from the same run).
// Each case is run several times; the median and the worst are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/samples/SampleProcess.h"
#include "tests/samples/SampleWire.h"
#include "tests/server/SocketClient.h"

namespace {

using kvtest::kEndlessQuery;
using kvtest::SampleRequest;

// Seconds from SIGTERM to the program's end; negative when it failed or hung.
double StopTime(const std::string& aAliases, bool aBusy) {
  kvtest::SampleProcess program(KAVLON_TABULON_EXE, {"--port", "0", "--open-login", "--aliases", aAliases});
  const int port = program.Port();
  if (port <= 0) return -1;
  std::unique_ptr<kvtest::RawClient> querying;
  if (aBusy) {
    querying = std::make_unique<kvtest::RawClient>(port);
    if (!querying->Send(SampleRequest("LOGIN", 1, "bench")) || !querying->ReadList()) return -1;
    querying->Send(SampleRequest("QUERY", 2, "", "", kEndlessQuery));
    std::vector<std::unique_ptr<kvtest::RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<kvtest::RawClient>(port));
      clients.back()->Send(SampleRequest("LOGIN", 1, "bench"));
    }
    for (auto& c : clients) c->ReadList();
  }
  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  std::optional<int> status = program.WaitExit(std::chrono::seconds(60));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return -1;
  return seconds;
}

void Report(const char* aName, std::vector<double> aTimes) {
  std::sort(aTimes.begin(), aTimes.end());
  if (aTimes.front() < 0) {
    std::printf("%-44s FAILED (a run crashed, hung or ended with a status other than 0)\n", aName);
    return;
  }
  std::printf("%-44s median %.3f s, worst %.3f s\n", aName, aTimes[aTimes.size() / 2], aTimes.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kv_stop_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string aliases = (folder / "aliases.ini").string();
  std::ofstream(aliases) << "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" << KAVLON_DEMO_DB << "\n";
  std::vector<double> busy, idle;
  for (int i = 0; i < runs; ++i) {
    busy.push_back(StopTime(aliases, true));
    idle.push_back(StopTime(aliases, false));
  }
  std::printf("Time from SIGTERM to exit of the sample database server (%d runs each):\n", runs);
  Report("query running, 200 clients just left:", busy);
  Report("idle (peer):", idle);
  std::filesystem::remove_all(folder);
  const bool ok = busy.front() >= 0 && *std::max_element(busy.begin(), busy.end()) < 3.0;
  std::printf("target under 3 s: %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
