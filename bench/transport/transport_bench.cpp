// Query round trips through the link against a bare Asio echo of the same
// frame bytes, over loopback, in the same run. One round trip at a time: a
// query goes out when the answer of the one before has been handled.
//
// Subject: the engine's entry point, command loop, socket, reader and
// package loop on a two-thread runtime, talking to the test server (which
// decodes, checks and records every frame like a real server would).
// Baseline: a client coroutine on the same kind of runtime writing a query
// frame and reading the answer frame, against a server thread that reads the
// query's bytes and writes the answer's bytes back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/ratio.h"
#include "bench/support/two_threads.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/package/topic_payload.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "logger/src/log/logger.h"
#include "tests/support/vmsp_test_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vlim::test::Bytes;

constexpr int kRoundTrips = 2000;  // per benchmark iteration
// The same query and answer bytes go through the link, the bare echo and the test server, so the
// benchmarks differ in code and not in load.
const Bytes kBody = {0x08, 0x01, 0x12, 0x04, 't', 'e', 's', 't'};
const Bytes kAnswerBody = {0x08, 0x02, 0x10, 0x2A};

using Runtime = vlim::bench::TwoThreads;

// Sends the next query from the answer's handler until `left` reaches 0.
struct Chain {
  // Answers still to come. It must be set before the first query goes out: an answer that finds 0
  // here would never see the 1 that ends the chain.
  std::atomic<int> left{0};
  std::promise<void> done;
  // Set on a bad answer and never cleared. The benchmark thread reads it only after `done`, when
  // the last answer has been handled.
  std::atomic<bool> failed{false};
};

// One link of the chain. The request shares the Chain with the benchmark, and its answer's handler
// builds a fresh request for the next query, so one query is under way at a time.
class ChainRequest final : public vlim::Request {
 public:
  explicit ChainRequest(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
  [[nodiscard]] std::string_view get_method() const override { return "bench"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 0; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return kBody; }
  // Its answer only queues the next query.
  [[nodiscard]] bool answers_in_place() const override { return true; }
  asio::awaitable<void> deal_with_response(std::shared_ptr<vlim::EngineContext> engine,
                                           vlim::EngineError status, std::int64_t,
                                           std::vector<std::uint8_t>,
                                           std::optional<std::vector<std::uint8_t>>) override {
    // A failed answer is noted but does not break the chain: the count still goes down, so the
    // benchmark thread waiting on `done` is woken.
    if (status != vlim::EngineError::Success) chain_->failed = true;
    // fetch_sub returns the value from before. With 2000 to go, the first answer sees 2000 and
    // sends another query, and the 2000th sees 1 and ends the chain; the benchmark sends one query
    // and this handler the other 1999.
    if (chain_->left.fetch_sub(1) == 1) {
      chain_->done.set_value();
      co_return;
    }
    co_await engine->send_query(query(chain_));
  }

  // Static, so that the benchmark can start a chain without having a request yet.
  static vlim::VmspQuery query(const std::shared_ptr<Chain>& chain) {
    return vlim::VmspQuery("bench", "target", std::make_unique<ChainRequest>(chain), 0);
  }

 private:
  std::shared_ptr<Chain> chain_;
};

// Counts nothing: it hands the status of its answer to a promise, on which the benchmark waits for
// the outcome of connecting. It can take one answer only, as a second set_value would throw.
class CountingRequest final : public vlim::Request {
 public:
  explicit CountingRequest(std::shared_ptr<std::promise<vlim::EngineError>> done)
      : done_(std::move(done)) {}
  [[nodiscard]] std::string_view get_method() const override { return {}; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 0; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return {}; }
  asio::awaitable<void> deal_with_response(std::shared_ptr<vlim::EngineContext>,
                                           vlim::EngineError status, std::int64_t,
                                           std::vector<std::uint8_t>,
                                           std::optional<std::vector<std::uint8_t>>) override {
    done_->set_value(status);
    co_return;
  }

 private:
  std::shared_ptr<std::promise<vlim::EngineError>> done_;
};

// Takes the engine by value, so the coroutine keeps it alive while it waits for the lock.
asio::awaitable<void> set_connected(std::shared_ptr<vlim::EngineContext> engine) {
  auto status = co_await engine->status_manager().connection_status().lock();
  *status = vlim::ConnectionStatus::connected();
}

// Everything up to the loop is untimed set-up, in an order that matters: the server listens before
// the agent connects, and the agent is in the connection context and the status is connected
// before the first query.
void BM_AgentQueryRoundTrip(benchmark::State& state) {
  vlim::test::VmspTestServer server(1);
  server.on_query("bench", vlim::test::Answer{.body = kAnswerBody});
  const auto port = server.listen(vlim::test::VmspTestServer::Behavior::Accept);
  Runtime rt;
  vlim::EngineConfig config;
  config.cloud_type = 1;
  auto engine = std::make_shared<vlim::EngineContext>(
      std::make_shared<vlim::logging::Logger>("bench", nullptr), vlim::SupportedMessageTypes{},
      std::move(config), vlim::Timeouts{});
  auto agent = vlim::CmpAgent::create(engine, rt.io().get_executor());
  rt.run(engine->connect_context().set_connection_context(vlim::ConnectionContext(nullptr, agent)));
  auto connected = std::make_shared<std::promise<vlim::EngineError>>();
  auto connect_result = connected->get_future();
  // run returns when the connect coroutine ends and drops any exception, so the outcome is taken
  // from the promise instead.
  rt.run(agent->connect(
      vlim::VmspConnect("com.example.app", "app-key", "token", "dev-1", "PC-Acme|Box|12|Wired||",
                        "5.6.0", {vlim::ServerAddr{"127.0.0.1:" + std::to_string(port), 1, 0}}, 0,
                        std::make_unique<CountingRequest>(connected), 3)));
  if (connect_result.get() != vlim::EngineError::Success) {
    state.SkipWithError("connect failed");
    return;
  }
  rt.run(set_connected(engine));

  for (auto _ : state) {
    // A new chain per iteration, because a promise can be fulfilled only once.
    auto chain = std::make_shared<Chain>();
    chain->left = kRoundTrips;
    auto done = chain->done.get_future();
    // This waits only for the first send to end. The remaining queries start from answer handlers,
    // hence the separate wait on `done`.
    rt.run(engine->send_query(ChainRequest::query(chain)));
    done.wait();
    if (chain->failed) state.SkipWithError("a query failed");
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  rt.run(engine->connect_context().release_connection_context());
  // Asked once after the loop, so that a refused frame spoils the result even if its query was
  // answered.
  if (!server.errors().empty()) state.SkipWithError("the test server refused a frame");
}

// The frames of one round trip: the query as the link writes it, and the
// answer as the test server writes it.
Bytes query_frame() {
  // The request has no chain since it is never answered; its getters do not touch it. The
  // temporary lives until the call has returned.
  auto payload =
      vlim::topic_payload("bench", "target", 1, std::make_unique<ChainRequest>(nullptr).get());
  return vlim::vmsp_encode(0x50, payload.value(), 1).value();
}

// The payload is 2 + 4 + 2 bytes and the 4 of kAnswerBody, 12 in all, before framing. The bare
// client uses only the frame's length, which must equal that of the test server's real answer, or
// its reads fall out of step.
Bytes answer_frame() {
  vlim::test::wire::Writer w;
  w.u16(1).u32(1'700'000'000).u16(0).raw(kAnswerBody);
  return vlim::test::wire::frame(0x60, w.out, 1);
}

// The socket and `ok` belong to the caller and must outlive the coroutine; they do because the
// callers block in Runtime::run until it ends. `ok` is only ever set to false, so one failure
// lasts.
asio::awaitable<void> bare_client(tcp::socket& socket, Bytes query, std::size_t answer_size,
                                  int round_trips, bool* ok) {
  Bytes answer(answer_size);
  // Errors come back as values instead of exceptions. Runtime::run drops exceptions, so a thrown
  // error would pass for a finished run.
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  for (int i = 0; i < round_trips; ++i) {
    // async_write and async_read end with the whole buffer moved or with an error, so the byte
    // counts need no check.
    auto [we, wn] = co_await asio::async_write(socket, asio::buffer(query), kTuple);
    auto [re, rn] = co_await asio::async_read(socket, asio::buffer(answer), kTuple);
    if (we || re) {
      *ok = false;
      co_return;
    }
  }
}

// The echo server: one connection, served by a coroutine on its own
// io_context thread, as the test server serves its connections.
asio::awaitable<void> bare_server(tcp::acceptor& acceptor, std::size_t query_size, Bytes answer) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto [ae, peer] = co_await acceptor.async_accept(kTuple);
  if (ae) co_return;
  peer.set_option(tcp::no_delay(true));
  Bytes got(query_size);
  while (true) {
    // Takes exactly one query's bytes without looking at them. When the client closes its socket
    // this read fails, the coroutine ends and the server's io_context runs out of work.
    auto [re, rn] = co_await asio::async_read(peer, asio::buffer(got), kTuple);
    if (re) co_return;
    auto [we, wn] = co_await asio::async_write(peer, asio::buffer(answer), kTuple);
    if (we) co_return;
  }
}

void BM_BareEchoRoundTrip(benchmark::State& state) {
  const Bytes query = query_frame();
  const Bytes answer = answer_frame();
  asio::io_context server_io;
  // Port 0 lets the system pick a free one, read back for the connect below. The acceptor listens
  // from here on, so the client may connect before the server thread has started.
  tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  // Spawned before the thread starts: run would return at once on an io_context without work.
  asio::co_spawn(server_io, bare_server(acceptor, query.size(), answer), asio::detached);
  std::thread server([&] { server_io.run(); });
  Runtime rt;
  tcp::socket socket(rt.io());
  socket.connect(acceptor.local_endpoint());
  socket.set_option(tcp::no_delay(true));
  bool ok = true;
  for (auto _ : state) {
    rt.run(bare_client(socket, query, answer.size(), kRoundTrips, &ok));
    if (!ok) state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  boost::system::error_code ignored;
  // Closing the client's side is what ends the server's read loop; without it the join below would
  // wait for ever.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  server.join();
}

// Sets the bare client against the same test server the agent talks to, which shows how much of a
// round trip the server takes. It is in no pair of main, so it appears in the table only.
void BM_BareClientToTestServer(benchmark::State& state) {
  vlim::test::VmspTestServer server(1);
  server.on_query("bench", vlim::test::Answer{.body = kAnswerBody});
  const auto port = server.listen(vlim::test::VmspTestServer::Behavior::Accept);
  Runtime rt;
  tcp::socket socket(rt.io());
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  vlim::VmspConnect connect("com.example.app", "app-key", "token", "dev-1", "x", "5.6.0", {}, 0,
                            nullptr, 3);
  auto cf = vlim::vmsp_encode(0x14, connect.payload().value(), 1).value();
  // The connect frame and its answer are dealt with before the timing. An answer left unread would
  // be taken for the start of the first query's answer.
  asio::write(socket, asio::buffer(cf));
  Bytes ack(64);
  socket.read_some(asio::buffer(ack));
  const Bytes query = query_frame();
  const Bytes answer = answer_frame();
  bool ok = true;
  for (auto _ : state) {
    rt.run(bare_client(socket, query, answer.size(), kRoundTrips, &ok));
    if (!ok) state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
// Real time, because the work runs on other threads while this one waits, and its own CPU time
// would say little. It also adds "/real_time" to the names, which the pairs in main must repeat.
BENCHMARK(BM_BareClientToTestServer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentQueryRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A ratio of 0.5 would mean that the link makes half as many round trips a second as the bare
// echo.
int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"query round trip through the link vs bare echo", "BM_AgentQueryRoundTrip/real_time",
        "BM_BareEchoRoundTrip/real_time"}});
}
