#pragma once
// Runs the benchmarks of one program and then prints, for each pair of
// (ours, theirs) names, how many times slower or faster ours is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qxbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        m_cpuNs[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    for (const auto& [ours, theirs] : pairs) {
      const auto a = m_cpuNs.find(ours);
      const auto b = m_cpuNs.find(theirs);
      if (a == m_cpuNs.end() || b == m_cpuNs.end() || b->second <= 0) continue;
      std::printf("ratio %s / %s = %.2f (CPU time; below 1 means ours is faster)\n", ours.c_str(), theirs.c_str(),
                  a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> m_cpuNs;
};

// The body of main() for a benchmark program with comparison pairs.
inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qxbench
