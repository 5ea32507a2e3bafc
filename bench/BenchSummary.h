#pragma once
// Runs the registered benchmarks with the console reporter and keeps each
// run's real time per iteration, so that main() can print our figures beside
// their baselines from the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kvbench {

class SummaryReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) nanos[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration by benchmark name; absent when it did not run.
  std::map<std::string, double> nanos;
};

// Initialises Google Benchmark from the command line and runs what it selects.
inline std::map<std::string, double> RunBenchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.nanos;
}

}  // namespace kvbench
