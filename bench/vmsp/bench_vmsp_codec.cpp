// Frame encode + decode against memcpy of the same bytes. One iteration
// encodes a payload, hands the frame to a package reader as a socket read
// would, and takes the package out; the decoded payload feeds the next
// iteration, so nothing outside the codec is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/ratio.h"
#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/vmsp_codec.h"

namespace {

void BM_VmspEncodeDecode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  vlim::PackageReader reader(1);
  for (auto _ : state) {
    // ConnectAck: the package that keeps its payload whole.
    auto frame = vlim::vmsp_encode(0x20, std::move(payload), 1);
    auto room = reader.prepare(frame->size());
    std::memcpy(room.data(), frame->data(), frame->size());
    reader.commit(frame->size());
    auto package = reader.next();
    payload = std::move(std::get<vlim::VmspConnectAck>((*package)->value).payload);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> from(size, 1);
  std::vector<std::uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_VmspEncodeDecode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(64 * 1024);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"frame codec 1 KiB", "BM_VmspEncodeDecode/1024", "BM_Memcpy/1024"},
       {"frame codec 64 KiB", "BM_VmspEncodeDecode/65536", "BM_Memcpy/65536"}});
}
