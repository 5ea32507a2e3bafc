#pragma once
// Runs the registered benchmarks with the console reporter and keeps each
// run's real time per iteration, so that main() can print our figures beside
// their baselines from the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvbench {

class SummaryReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        // With repetitions the median stands for the benchmark.
        if (r.aggregate_name == "median") {
          nanos[name] = r.GetAdjustedRealTime();
          medians.insert(name);
        }
      } else if (!medians.count(name)) {
        nanos[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration by benchmark name (the median of repeated
  // runs); absent when it did not run.
  std::map<std::string, double> nanos;
  std::set<std::string> medians;
};

// Initialises Google Benchmark from the command line and runs what it selects
// through `reporter`. `defaults` are flags put before the command line's
// (which win over them).
inline void RunBenchmarks(int& argc, char** argv, SummaryReporter& reporter,
                          const std::vector<std::string>& defaults = {}) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  std::vector<std::string> kept(defaults);
  for (std::string& d : kept) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

inline std::map<std::string, double> RunBenchmarks(int& argc, char** argv,
                                                   const std::vector<std::string>& defaults = {}) {
  SummaryReporter reporter;
  RunBenchmarks(argc, argv, reporter, defaults);
  return reporter.nanos;
}

// Round trips on a shared machine drift from second to second: each figure is
// the median of five runs, taken in shuffled order.
inline const std::vector<std::string> kRepeatedShuffled = {"--benchmark_repetitions=5",
                                                           "--benchmark_enable_random_interleaving=true",
                                                           "--benchmark_report_aggregates_only=true"};

}  // namespace kvbench
