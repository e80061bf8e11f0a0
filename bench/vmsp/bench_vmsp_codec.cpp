// Frame encode + decode against memcpy of the same bytes, and against the
// floor no codec can beat: one copy plus one XOR pass of the same bytes. One
// iteration encodes a payload into the sender's write buffer, hands the frame
// to a package reader as a socket read would (a copy into the reader's
// buffer), and takes the frame out again, checked and descrambled. Both
// buffers are kept from frame to frame, as the link keeps them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "bench/support/ratio.h"
#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/vmsp_codec.h"

namespace {

std::vector<std::uint8_t> payload_of(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  return payload;
}

// Encodes the payload into the sender's kept buffer, copies the frame into
// the reader's buffer as the link's socket reads do (at most
// `PackageReader::kReadSize` bytes a read, the reader asked after each), and
// lets `receive` take it out; `receive` gives the size of the payload it got,
// nothing while the frame is incomplete.
template <class Receive>
void encode_and_decode(benchmark::State& state, Receive receive) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto payload = payload_of(size);
  vlim::FrameBytes frame;
  vlim::PackageReader reader(1);
  for (auto _ : state) {
    // ConnectAck: the package that keeps its whole payload.
    if (!vlim::vmsp_encode_into(0x20, payload, 1, frame)) state.SkipWithError("encode failed");
    std::size_t sent = 0;
    std::optional<std::size_t> got;
    while (!got && sent < frame.size()) {
      auto room = reader.prepare(vlim::PackageReader::kReadSize);
      const std::size_t n = std::min(room.size(), frame.size() - sent);
      std::memcpy(room.data(), frame.data() + sent, n);
      reader.commit(n);
      sent += n;
      got = receive(reader);
    }
    if (got != size) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Frames only: the receiver reads the payload where it arrived.
void BM_VmspFrame(benchmark::State& state) {
  encode_and_decode(state, [](vlim::PackageReader& reader) -> std::optional<std::size_t> {
    auto got = reader.next_frame();
    if (!got) return 0;
    if (!*got) return std::nullopt;
    benchmark::DoNotOptimize((*got)->payload.data());
    return (*got)->payload.size();
  });
}

// Frames decoded into a package the receiver keeps from frame to frame and
// owns the payload of: every byte descrambled on its way into the package.
void BM_VmspPackage(benchmark::State& state) {
  vlim::VmspPackage package;
  encode_and_decode(state, [&package](vlim::PackageReader& reader) -> std::optional<std::size_t> {
    auto got = reader.step_into(package);
    if (!got) return 0;
    if (got->status == vlim::ReadStatus::PayloadIncomplete) return std::nullopt;
    if (got->status != vlim::ReadStatus::Package) return 0;
    const auto& payload = std::get<vlim::VmspConnectAck>(package.value).payload;
    benchmark::DoNotOptimize(payload.data());
    return payload.size();
  });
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

// The floor: the bytes copied once and XORed once, as a frame that arrived
// where it is read and were descrambled there would cost.
void BM_CopyAndXor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> from(size, 1);
  std::vector<std::uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
    vlim::scramble(to, 1);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_VmspFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_VmspPackage)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_CopyAndXor)->Arg(1024)->Arg(64 * 1024);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"frame codec 1 KiB", "BM_VmspFrame/1024", "BM_Memcpy/1024"},
       {"frame codec 64 KiB", "BM_VmspFrame/65536", "BM_Memcpy/65536"},
       {"frame codec + package 1 KiB", "BM_VmspPackage/1024", "BM_Memcpy/1024"},
       {"frame codec + package 64 KiB", "BM_VmspPackage/65536", "BM_Memcpy/65536"},
       {"frame codec 1 KiB vs copy + XOR", "BM_VmspFrame/1024", "BM_CopyAndXor/1024"},
       {"frame codec 64 KiB vs copy + XOR", "BM_VmspFrame/65536", "BM_CopyAndXor/65536"},
       {"frame codec + package 1 KiB vs copy + XOR", "BM_VmspPackage/1024",
        "BM_CopyAndXor/1024"},
       {"frame codec + package 64 KiB vs copy + XOR", "BM_VmspPackage/65536",
        "BM_CopyAndXor/65536"},
       {"frame codec + package vs frame only, 1 KiB", "BM_VmspPackage/1024", "BM_VmspFrame/1024"},
       {"frame codec + package vs frame only, 64 KiB", "BM_VmspPackage/65536",
        "BM_VmspFrame/65536"}});
}
