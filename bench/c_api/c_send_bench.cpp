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

#include "bench/support/countdown.h"
#include "bench/support/ratio.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_builder.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"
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

void on_connected(void* context, std::int32_t code, const char*) {
  if (code != 0) std::abort();
  static_cast<Countdown*>(context)->hit();
}

// The servers and one connected C engine, shared by both benchmarks.
class Bench {
 public:
  Bench() {
    vlim::test::clear_proxies();
    ::setenv("VLIM_BACKTRACE", "0", 1);
    vmsp_.keep_frames(false);
    const std::uint16_t port = vmsp_.listen(vlim::test::VmspTestServer::Behavior::Tls);
    navi_.answer_all(vlim::test::NaviReply::ok(vlim::test::NaviAnswer{}.server(port, 2, 1)));
    vmsp_.on_query("pullMsg", [](const vlim::test::ReceivedFrame&) {
      vlim::pb::PbPullMessageResponse page;
      page.set_recv_time(0);
      page.set_is_finished(1);
      const std::string bytes = page.SerializeAsString();
      return vlim::test::Answer{.body = vlim::test::Bytes(bytes.begin(), bytes.end())};
    });
    vmsp_.on_publish("", vlim::test::Answer{});

    VlimEngineBuilder* builder = nullptr;
    vlim::test::CHostRecord record;
    if (vlim_create_engine_builder(&record.param, &builder) != 0) fail("no builder");
    const std::string store = (dir_.path() / "store").string();
    const std::string navi_url = navi_.base_url();
    const char* servers[] = {navi_url.c_str()};
    if (vlim_engine_builder_set_store_path(builder, store.c_str()) != 0 ||
        vlim_engine_builder_set_file_path(builder, store.c_str()) != 0 ||
        vlim_engine_builder_set_navi_server(builder, servers, 1) != 0 ||
        vlim_engine_builder_add_trusted_roots_pem(
            builder, vlim::test::test_certificates().ca_pem.c_str()) != 0) {
      fail("the builder refused a setting");
    }
    auto built = vlim::ffi::build_engine(std::unique_ptr<VlimEngineBuilder>(builder),
                                         vlim::test::fixture_timeouts());
    if (!built) fail("no engine");
    engine_ = *built;
    Countdown connected;
    connected.arm(1);
    vlim_engine_connect(engine_, vlim::test::kFixtureToken, 0, &connected, on_connected);
    connected.wait();
  }
  ~Bench() { (void)vlim_destroy_engine(engine_); }

  [[nodiscard]] VlimEngine* engine() const { return engine_; }

 private:
  [[noreturn]] static void fail(const char* what) { throw std::runtime_error(what); }

  vlim::test::TempDir dir_;
  vlim::test::NaviTestServer navi_{vlim::test::kFixtureAppKey,
                                   vlim::test::HttpTestServer::Transport::Tls};
  vlim::test::VmspTestServer vmsp_;
  VlimEngine* engine_ = nullptr;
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
