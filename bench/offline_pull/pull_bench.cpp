// The offline pull end to end: 100,000 messages in pages of 100 answered by
// the test server over loopback, decoded, de-duplicated, stored into an
// encrypted database, their pull times advanced, the next page asked for
// and each message reported, in messages per second of wall time, against
// raw prepared inserts of the same rows, one transaction per page, on an
// encrypted file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "bench/support/raw_inserts.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "common/sql/transaction.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/connection/keep_connect.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/request/message/pull_message.h"
#include "tests/support/transport_fixture.h"

namespace {

using namespace vlim;

constexpr int kPageSize = 100;
constexpr int kPages = 1'000;
constexpr int kConversations = 10;
constexpr std::int64_t kFirstSent = 1'690'000'000'000;
constexpr const char* kAppKey = "app-key";  // the fixture's
constexpr const char* kToken = "bench-token";

pb::PbMessage wire_message(std::int64_t n) {
  pb::PbMessage m;
  m.set_sender_id("peer-" + std::to_string(n % kConversations));
  m.set_conversation_type(1);
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":"message number )" + std::to_string(n) +
                R"(, a line of ordinary length for a chat"})");
  m.set_send_time(kFirstSent + n);
  m.set_attr_status(0x30);
  m.set_msg_uid("UID-" + std::to_string(n));
  m.set_msg_client_uid(1'000'000 + n);
  return m;
}

// Every page, encoded, by the receive time its query carries.
std::map<std::int64_t, test::Bytes> make_pages() {
  std::map<std::int64_t, test::Bytes> pages;
  for (int p = 0; p < kPages; ++p) {
    pb::PbPullMessageResponse page;
    for (int i = 0; i < kPageSize; ++i)
      *page.add_message_list() = wire_message(std::int64_t{p} * kPageSize + i);
    page.set_recv_time(kFirstSent + std::int64_t{p + 1} * kPageSize - 1);
    page.set_is_finished(p + 1 == kPages ? 1 : 0);
    const std::string bytes = page.SerializeAsString();
    const std::int64_t from = p == 0 ? 0 : kFirstSent + std::int64_t{p} * kPageSize - 1;
    pages[from] = test::Bytes(bytes.begin(), bytes.end());
  }
  return pages;
}

std::int64_t now_ns() {
  return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

// Completion of the chain: the host told the pull has finished.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<std::int64_t> heard{0};
  std::atomic<std::int64_t> finished_ns{0};
};

// An engine over an encrypted database whose test server answers the pulls
// with `pages`, and whose host listeners fill `done`.
std::unique_ptr<test::TransportFixture> pull_fixture(
    const std::map<std::int64_t, test::Bytes>& pages, const std::shared_ptr<Done>& done) {
  auto fx = std::make_unique<test::TransportFixture>(test::test_timeouts(), std::string{}, 4, true);
  fx->logs->keep(false);
  fx->server.keep_frames(false);
  fx->engine->set_runtime(fx->runtime.executor());
  fx->engine->message_context.register_message_type(
      MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false});
  fx->server.on_query("pullMsg", [&pages](const test::ReceivedFrame& frame) {
    pb::PbPullMessageRequest request;
    (void)request.ParsePartialFromArray(frame.body.data(), static_cast<int>(frame.body.size()));
    const auto it = pages.find(request.recv_time());
    if (it == pages.end()) return test::Answer{.status = 1};
    return test::Answer{.body = it->second};
  });
  fx->runtime.run(fx->engine->status_manager().set_message_received_listener(
      [done](MessageBox, ReceivedInfo) { done->heard.fetch_add(1); }));
  fx->runtime.run(fx->engine->status_manager().set_offline_message_sync_completed_listener([done] {
    done->finished_ns = now_ns();
    {
      std::lock_guard lock(done->mutex);
      done->done = true;
    }
    done->cv.notify_all();
  }));
  return fx;
}

// Waits for the end of the chain; every message must have been reported.
std::int64_t wait_pulled(Done& done) {
  std::unique_lock lock(done.mutex);
  if (!done.cv.wait_for(lock, std::chrono::minutes(10), [&] { return done.done; }))
    throw std::runtime_error("pull chain did not finish");
  if (done.heard.load() != std::int64_t{kPages} * kPageSize)
    throw std::runtime_error("messages lost");
  return std::int64_t{kPages} * kPageSize;
}

void BM_OfflinePull(benchmark::State& state) {
  const auto pages = make_pages();
  std::int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto done = std::make_shared<Done>();
    auto fx = pull_fixture(pages, done);
    if (!fx->connect_user()) throw std::runtime_error("not connected");
    state.ResumeTiming();

    fx->runtime.run(pull_message::pull_message(fx->engine, fx->login(), false));
    messages += wait_pulled(*done);

    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(messages);
}

// The account that connects, with navigation data in its login cache (of
// now: no refresh) and no device report due.
boost::asio::awaitable<void> cache_navi(std::shared_ptr<EngineContext> engine, NaviData navi) {
  GlobalStore store = engine->global_store().value();
  co_await store.set_login_cache_app_key_and_token_to_memory(kAppKey, kToken);
  const std::int64_t now = engine->env().current_timestamp();
  (void)co_await store.set_report_active_info_cache_timestamp(now);
  (void)co_await store.set_login_cache_navi_data(navi.to_json_string().value(), now);
}

boost::asio::awaitable<void> run_keep_connect(std::shared_ptr<EngineContext> engine,
                                              Result<std::string>* out) {
  *out = co_await keep_connect(std::move(engine), kToken, false);
}

// The road of a user coming back: the connect retry loop over navigation
// data cached for the account, then the post-connect requests, the pull
// chain among them. Measured from the status Connected until the host is
// told the offline pull has finished.
void BM_ConnectAndOfflinePull(benchmark::State& state) {
  const auto pages = make_pages();
  std::int64_t messages = 0;
  for (auto _ : state) {
    auto done = std::make_shared<Done>();
    auto fx = pull_fixture(pages, done);
    auto connected_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    fx->runtime.run(fx->engine->status_manager().set_connection_status_listener(
        [connected_ns](ConnectionStatus status) {
          if (status == ConnectionStatus::connected()) *connected_ns = now_ns();
        }));
    NaviData navi;
    const std::uint16_t port = fx->server.listen(test::VmspTestServer::Behavior::Accept);
    navi.server_addr_vec = {ServerAddr{"127.0.0.1:" + std::to_string(port), 1, 1}};
    fx->runtime.run(cache_navi(fx->engine, navi));

    Result<std::string> user = std::unexpected(EngineError::ConnectionClosed);
    fx->runtime.run(run_keep_connect(fx->engine, &user));
    if (!user) throw std::runtime_error("not connected");
    messages += wait_pulled(*done);
    state.SetIterationTime(static_cast<double>(done->finished_ns - *connected_ns) / 1e9);
    fx.reset();
  }
  state.SetItemsProcessed(messages);
}

// The same rows through one cached INSERT per row, one transaction per page.
void BM_RawPageInserts(benchmark::State& state) {
  vlim::bench::time_raw_inserts(
      state, vlim::bench::received_text_rows(kPages, kPageSize, kConversations, kFirstSent));
}

BENCHMARK(BM_OfflinePull)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectAndOfflinePull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPageInserts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"offline pull of 100,000 messages in 100-message pages over loopback into an encrypted "
        "database vs raw prepared inserts, one transaction per page",
        "BM_OfflinePull/iterations:1/real_time", "BM_RawPageInserts/iterations:1/real_time"},
       {"connect over cached navigation data, then the offline pull of 100,000 messages from "
        "Connected until the pull is finished, vs raw prepared inserts, one transaction per page",
        "BM_ConnectAndOfflinePull/iterations:1/manual_time",
        "BM_RawPageInserts/iterations:1/real_time"}});
}
