#pragma once
// Benchmarks report what they measure as a ratio to a raw baseline measured in
// the same run, so that the figure holds when the machine's speed drifts.
//
// Register Google Benchmark functions as usual (each calling
// state.SetItemsProcessed or state.SetBytesProcessed), then call
// run_with_ratios from main with the pairs to compare. A benchmark run more
// than once (repetitions) counts with its median rate. Output: the usual
// table, then one line per pair, the ratio last:
//   <name>: <subject> <rate>/s vs <baseline> <rate>/s ratio <subject/baseline>

#include <string>
#include <vector>

namespace vlim::bench {

struct RatioPair {
  std::string name;      // what the line is about
  std::string subject;   // full benchmark name of our code (e.g. "BM_Chan/1")
  std::string baseline;  // full benchmark name of the raw baseline
};

int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs);

}  // namespace vlim::bench
