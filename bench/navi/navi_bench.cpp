// Reading a version-1 navigation answer whose server list is long (100,000
// hosts in "bs") against nlohmann's own parse of the same text: the list is
// cut, trimmed and freed of duplicates in time that grows with its length.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/support/ratio.h"
#include "engine/src/navi/navi_data.h"

namespace {

constexpr int kHosts = 100'000;

const std::string& long_answer() {
  static const std::string text = [] {
    std::string bs;
    for (int i = 0; i < kHosts; ++i) {
      if (i > 0) bs += ", ";
      bs += "cmp-" + std::to_string(i) + ".example.org:443";
    }
    nlohmann::json answer = {
        {"code", 200}, {"userId", "u1"}, {"server", "cmp-0.example.org:443"}, {"bs", bs}};
    return answer.dump();
  }();
  return text;
}

void BM_NaviLongServerList(benchmark::State& state) {
  const std::string& text = long_answer();
  for (auto _ : state) {
    auto navi = vlim::NaviData::from_navi_str(text);
    if (!navi || navi->server_addr_vec.size() != kHosts) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(navi);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NaviLongServerList)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = long_answer();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"navigation answer with 100,000 hosts", "BM_NaviLongServerList", "BM_NlohmannParse"}});
}
