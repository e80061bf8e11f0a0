// The cost of the C boundary on the host's send: 10,000 text messages sent
// through vlim_engine_send_message (each record converted with the
// registry's content look-up, the results converted into C records for the
// host's callbacks), acknowledged by the link test server, until the last
// result callback; against the same number sent through the engine handle's
// own send on the same engine with C++ callbacks, from messages already
// made. Both store each message and wait for the server's acknowledgement.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/connected_c_engine.h"
#include "bench/support/countdown.h"
#include "bench/support/ratio.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/temp_dir.h"
#include "vlim.h"

namespace {

using vlim::bench::Countdown;

constexpr std::int64_t kMessages = 10'000;

// Counts results; a failed send ends the run, as its figure would lie.
void count_c_result(void* context, std::int32_t code, const VlimMessageBox* message) {
  benchmark::DoNotOptimize(message);
  if (code != 0) std::abort();
  static_cast<Countdown*>(context)->hit();
}

// The connected C engine shared by both benchmarks, its store in a folder
// of its own.
class Bench {
 public:
  Bench() : engine_((dir_.path() / "store").string(), (dir_.path() / "store").string()) {}

  [[nodiscard]] VlimEngine* engine() const { return engine_.engine(); }

 private:
  vlim::test::TempDir dir_;
  vlim::bench::ConnectedCEngine engine_;
};

Bench& bench() {
  static Bench shared;
  return shared;
}

// The host's record of one text, over texts it keeps.
struct TextRecord {
  std::string target = "peer";
  std::string object_name = "VL:TxtMsg";
  std::string content = R"({"content":"a line of ordinary length for a chat message"})";
  VlimMessageBox box{};
  TextRecord() {
    box.conv_type = 1;
    box.target_id = target.data();
    box.object_name = object_name.data();
    box.content = content.data();
    box.direction = 1;
    box.sent_status = 30;
  }
};

void BM_CSend(benchmark::State& state) {
  VlimEngine* engine = bench().engine();
  TextRecord text;
  Countdown delivered;
  for (auto _ : state) {
    delivered.arm(kMessages);
    for (std::int64_t i = 0; i < kMessages; ++i) {
      vlim_engine_send_message(engine, &text.box, nullptr, &delivered, count_c_result, nullptr);
    }
    delivered.wait();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_RawSend(benchmark::State& state) {
  VlimEngine* engine = bench().engine();
  auto made = engine->sync.get_support_message_content(
      "VL:TxtMsg", R"({"content":"a line of ordinary length for a chat message"})");
  if (!made || !*made || !**made) throw std::runtime_error("no text content");
  const vlim::MessageBox sample =
      vlim::MessageBox::new_(vlim::ConversationType::Private, "peer", "", std::move(***made));
  Countdown delivered;
  std::vector<vlim::MessageBox> messages;
  for (auto _ : state) {
    // The engine's messages exist before they are sent.
    state.PauseTiming();
    messages.assign(kMessages, sample);
    state.ResumeTiming();
    delivered.arm(kMessages);
    for (auto& message : messages) {
      engine->sync.send_message(
          std::move(message), std::nullopt,
          [&delivered](vlim::EngineError code, vlim::MessageBox sent) {
            benchmark::DoNotOptimize(sent);
            if (code != vlim::EngineError::Success) std::abort();
            delivered.hit();
          },
          nullptr);
    }
    delivered.wait();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(BM_CSend)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_RawSend)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"text sends through the C function", "BM_CSend/iterations:1/repeats:3/real_time",
        "BM_RawSend/iterations:1/repeats:3/real_time"}});
}
