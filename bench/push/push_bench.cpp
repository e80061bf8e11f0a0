// Realtime messages end to end: 20,000 "s_msg" pushes of QoS 1 from the test
// server over loopback, each acknowledged, decoded, stored with its
// conversation in an encrypted database and reported to the host, in
// messages per second of wall time, against raw prepared inserts of the same
// rows, one transaction per row as each push is stored alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "bench/support/raw_inserts.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/transport_fixture.h"

namespace {

using namespace vlim;

constexpr int kMessages = 20'000;
constexpr int kConversations = 10;
// Pushes a server has sent that the client has not yet reported.
constexpr int kInFlight = 256;
constexpr std::int64_t kFirstSent = 1'690'000'000'000;

test::Bytes pushed_message(std::int64_t n) {
  pb::PbMessage m;
  m.set_sender_id("peer-" + std::to_string(n % kConversations));
  m.set_conversation_type(1);
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":"message number )" + std::to_string(n) + vlim::bench::kChatLineTail +
                R"("})");
  m.set_send_time(kFirstSent + n);
  m.set_attr_status(0x31);
  m.set_msg_uid("UID-" + std::to_string(n));
  m.set_msg_client_uid(1'000'000 + n);
  const std::string bytes = m.SerializeAsString();
  return test::Bytes(bytes.begin(), bytes.end());
}

struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::int64_t count = 0;
};

void BM_PushedMessages(benchmark::State& state) {
  std::vector<test::Bytes> bodies;
  bodies.reserve(kMessages);
  for (int n = 0; n < kMessages; ++n) bodies.push_back(pushed_message(n));
  std::int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto heard = std::make_shared<Heard>();
    auto fx =
        std::make_unique<test::TransportFixture>(test::test_timeouts(), std::string{}, 4, true);
    fx->logs->keep(false);
    fx->server.keep_frames(false);
    fx->engine->set_runtime(fx->runtime.executor());
    fx->engine->message_context.register_message_type(
        MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false});
    publish_handler::install_push_dispatch(*fx->engine);
    fx->runtime.run(fx->engine->status_manager().set_message_received_listener(
        [heard](MessageBox, ReceivedInfo) {
          {
            std::lock_guard lock(heard->mutex);
            ++heard->count;
          }
          heard->cv.notify_all();
        }));
    if (!fx->connect_user()) throw std::runtime_error("not connected");
    // Pushes move the cursors, as once the offline pull has ended.
    fx->pull().offline_finished = true;
    state.ResumeTiming();

    // Pushes go out as a server sends them: at most kInFlight ahead of what
    // the client has reported. Pushed all at once, they would queue up in
    // front of the answer to the client's next ping, which comes too late
    // once the client needs longer than its ping waits for the backlog, and
    // the client drops the link.
    const auto wait_heard = [&heard](std::int64_t count) {
      std::unique_lock lock(heard->mutex);
      if (!heard->cv.wait_for(lock, std::chrono::minutes(10),
                              [&] { return heard->count >= count; }))
        throw std::runtime_error("messages lost");
    };
    for (int n = 0; n < kMessages; ++n) {
      // A full window is refilled once half of it has been taken in.
      if (n >= kInFlight && (n % (kInFlight / 2)) == 0) wait_heard(n - kInFlight / 2);
      fx->server.push(test::Push{.topic = "s_msg",
                                 .message_id = static_cast<std::uint16_t>(n % 65'535 + 1),
                                 .body = bodies[static_cast<std::size_t>(n)]});
    }
    wait_heard(kMessages);
    messages += kMessages;

    state.PauseTiming();
    if (!fx->server.no_errors()) throw std::runtime_error("the server refused something");
    fx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(messages);
}

// The same rows through one prepared INSERT each, each in its own transaction.
void BM_RawSingleInserts(benchmark::State& state) {
  vlim::bench::time_raw_inserts(
      state, vlim::bench::received_text_rows(kMessages, 1, kConversations, kFirstSent));
}

BENCHMARK(BM_PushedMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSingleInserts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"20,000 pushed messages of QoS 1 over loopback, acknowledged, stored in an encrypted "
        "database and reported vs raw prepared inserts, one transaction per row",
        "BM_PushedMessages/iterations:1/real_time", "BM_RawSingleInserts/iterations:1/real_time"}});
}
