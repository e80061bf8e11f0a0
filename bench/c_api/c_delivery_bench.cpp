// Deliveries to C callbacks against bare thread pools posting the same
// callbacks with nothing converted: argument errors through the process-wide
// pool, and results of one message record (converted, called, released)
// through an engine's callback pool.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_queue.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "vlim.h"

namespace {

using vlim::bench::BareQueue;
using vlim::bench::Countdown;

// Shared by all four benchmarks, so the times per iteration of a pair compare directly. It is both
// the count armed before each round and the factor for the item rate: 3 iterations report 300,000
// items.
constexpr std::int64_t kCalls = 100'000;

// The context must be the Countdown that the round armed. The hit comes last, since it may let the
// waiting benchmark go on, and DoNotOptimize keeps the compiler from dropping the otherwise unused
// arguments.
void count_error(void* context, std::int32_t code, const char* user) {
  benchmark::DoNotOptimize(code);
  benchmark::DoNotOptimize(user);
  static_cast<Countdown*>(context)->hit();
}

// The record is read without a null check, so each delivery must carry a message; both benchmarks
// that use this callback pass one every time.
void count_message(void* context, std::int32_t code, const VlimMessageBox* message) {
  benchmark::DoNotOptimize(code);
  benchmark::DoNotOptimize(message->content);
  static_cast<Countdown*>(context)->hit();
}

// The engine's message of every delivery: a text message with a sender and
// an expansion, as a history page carries them.
vlim::MessageBox sample_message() {
  vlim::MessageContext registry;
  auto content = registry.get_support_message_content("VL:TxtMsg", R"({"content":"hello"})");
  // Both layers are checked, the look-up's result and the content inside it, because the next
  // statement dereferences twice.
  if (!content || !*content) throw std::runtime_error("no text content");
  auto message =
      vlim::MessageBox::new_(vlim::ConversationType::Private, "target-1", "", std::move(**content));
  message.sender_id = "sender-1";
  message.message_uid = "uid-1";
  message.ext_content = {{"key", "value"}};
  return message;
}

vlim::EngineSync make_engine() {
  // Static, so the folder outlives this call and the engine returned from it. The library may run
  // a benchmark function several times while it settles on an iteration count, and every such
  // engine then uses the same store path.
  static vlim::bench::RunTempPath folder("bench-c-delivery", "",
                                         vlim::bench::RunTempPath::Kind::Folder);
  vlim::EngineConfig config;
  config.builder_param.app_key = "bench-c-delivery";
  config.builder_param.platform = vlim::Platform::Linux;
  config.store_path = (folder.path() / "store").string();
  auto made = vlim::EngineAsync::try_new(std::move(config));
  if (!made) throw std::runtime_error("the engine could not be built");
  return vlim::EngineSync::new_(std::move(*made));
}

void BM_ArgumentErrors(benchmark::State& state) {
  Countdown delivered;
  for (auto _ : state) {
    // Armed before the first delivery, as callbacks can hit the counter while the loop is still
    // handing out calls.
    delivered.arm(kCalls);
    for (std::int64_t i = 0; i < kCalls; ++i) {
      vlim::ffi::deliver_error(&delivered, &count_error, VlimEngineError_InvalidArgumentEngineSync);
    }
    // Waiting inside the timed loop makes the figure cover the last callback, not just the
    // hand-over, and keeps one round's hits out of the next round's count.
    delivered.wait();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_RawArgumentErrors(benchmark::State& state) {
  BareQueue pool(3);
  // Declared after the pool and so destroyed before it: only the wait in each round ensures that
  // no queued callback still refers to it.
  Countdown delivered;
  for (auto _ : state) {
    delivered.arm(kCalls);
    for (std::int64_t i = 0; i < kCalls; ++i) {
      pool.post([&delivered] {
        count_error(&delivered, VlimEngineError_InvalidArgumentEngineSync, nullptr);
      });
    }
    delivered.wait();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_MessageResults(benchmark::State& state) {
  auto engine = make_engine();
  Countdown delivered;
  const vlim::ffi::ContextPtr context(&delivered);
  const vlim::MessageBox sample = sample_message();
  std::vector<vlim::MessageBox> messages;
  for (auto _ : state) {
    // The engine's results exist before they are delivered.
    state.PauseTiming();
    // The timed loop moves every message out, so each round needs fresh copies of the sample; they
    // are made with the clock paused.
    messages.assign(kCalls, sample);
    state.ResumeTiming();
    delivered.arm(kCalls);
    for (auto& message : messages) {
      // A new callback is wrapped for each message, so the wrapping is part of the measured cost,
      // along with the conversion and the release.
      auto callback = engine.cb_pool_once<vlim::Result<std::optional<vlim::MessageBox>>>(
          context.record_callback<VlimMessageBox, vlim::MessageBox>(
              &count_message,
              [](vlim::MessageBox&& m, VlimMessageBox& out) { vlim::ffi::to_c(std::move(m), out); },
              [](VlimMessageBox& record) { vlim::ffi::release_c(record); }));
      callback(std::optional<vlim::MessageBox>(std::move(message)));
    }
    delivered.wait();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  (void)engine.shutdown();
}

void BM_RawMessageResults(benchmark::State& state) {
  BareQueue pool(3);
  Countdown delivered;
  VlimMessageBox box{};
  // Converted once, before timing; all the posted callbacks then read this one record.
  vlim::ffi::to_c(sample_message(), box);
  for (auto _ : state) {
    delivered.arm(kCalls);
    for (std::int64_t i = 0; i < kCalls; ++i) {
      pool.post([&delivered, &box] { count_message(&delivered, 0, &box); });
    }
    delivered.wait();
  }
  // Released only after the last round's wait, as queued callbacks hold a reference to the record.
  vlim::ffi::release_c(box);
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// Wall time is used because much of the work runs on pool threads, which the calling thread's CPU
// time would miss. It also adds the "/real_time" suffix to the names that main looks up.
BENCHMARK(BM_ArgumentErrors)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawArgumentErrors)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageResults)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawMessageResults)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Called before the benchmarks run, because the engine's store folder is created on first use
  // inside one of them.
  vlim::bench::keep_temp_files_in_memory();
  // Each entry holds a label, the measured benchmark and its baseline. The names must match the
  // registered ones exactly, suffix included, so renaming a benchmark means changing it here too.
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"argument errors through the process-wide pool", "BM_ArgumentErrors/real_time",
        "BM_RawArgumentErrors/real_time"},
       {"message results through the engine's callback pool", "BM_MessageResults/real_time",
        "BM_RawMessageResults/real_time"}});
}
