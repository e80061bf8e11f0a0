/*
 * Runs the registered benchmarks and prints, for each pair, the rate of the subject over that of
 * its baseline. The reporter collects a rate per run while the library works, and the pairs are
 * looked up by full benchmark name once it has finished. A misspelt or filtered-out name therefore
 * counts as not measured and makes the exit code 1.
 */
#include "bench/support/ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace vlim::bench {
namespace {

// Console output as usual, plus the rate of every run kept by name.
class RateReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as a mean would count the repetitions twice.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double rate = 0;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rate = it->second.value;
      } else if (auto jt = run.counters.find("bytes_per_second"); jt != run.counters.end()) {
        rate = jt->second.value;
      } else if (run.GetAdjustedRealTime() > 0) {
        rate = 1.0 / run.GetAdjustedRealTime();
      }
      // Repetitions share a name and so gather in one list.
      rates[run.benchmark_name()].push_back(rate);
    }
  }
  std::map<std::string, std::vector<double>> rates;
};

// The median of a benchmark's repetitions (the rate itself when it ran once).
double median(std::vector<double> rates) {
  // Needs at least one rate. Rates of 1, 2, 3 and 10 give (2 + 3) / 2 = 2.5.
  std::sort(rates.begin(), rates.end());
  const std::size_t n = rates.size();
  return n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
}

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
    const double subject = s == reporter.rates.end() ? 0 : median(s->second);
    const double baseline = b == reporter.rates.end() ? 0 : median(b->second);
    // A baseline of zero is left out too, as the ratio divides by it.
    if (s == reporter.rates.end() || baseline <= 0) {
      std::printf("%s: not measured\n", p.name.c_str());
      ++missing;
      continue;
    }
    std::printf("%s: %s %.4g/s vs %s %.4g/s ratio %.3f\n", p.name.c_str(), p.subject.c_str(),
                subject, p.baseline.c_str(), baseline, subject / baseline);
  }
  return missing == 0 ? 0 : 1;
}

}  // namespace vlim::bench
