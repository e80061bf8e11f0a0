#include "bench/support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace vlim::bench {
namespace {

// Console output as usual, plus the rate of every run kept by name.
class RateReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double rate = 0;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rate = it->second.value;
      } else if (auto jt = run.counters.find("bytes_per_second"); jt != run.counters.end()) {
        rate = jt->second.value;
      } else if (run.GetAdjustedRealTime() > 0) {
        rate = 1.0 / run.GetAdjustedRealTime();
      }
      rates[run.benchmark_name()] = rate;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  int missing = 0;
  for (const auto& p : pairs) {
    const auto s = reporter.rates.find(p.subject);
    const auto b = reporter.rates.find(p.baseline);
    if (s == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) {
      std::printf("%s: not measured\n", p.name.c_str());
      ++missing;
      continue;
    }
    std::printf("%s: %s %.4g/s vs %s %.4g/s ratio %.3f\n", p.name.c_str(), p.subject.c_str(),
                s->second, p.baseline.c_str(), b->second, s->second / b->second);
  }
  return missing == 0 ? 0 : 1;
}

}  // namespace vlim::bench
