// The message send end to end: 10,000 stored text messages handed to the
// link one after another (as the send flow does: it does not wait for an
// acknowledgement before the next send), each acknowledged by the test
// server over loopback, the acknowledgement applied (message SENT, row
// updated in the encrypted database) and the continuation called; against
// a bare socket echo of the same frames: a client that writes the same
// publish frames while reading the same acknowledgement frames, and a
// server thread that reads each frame and writes its acknowledgement.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/ack_peer.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/topic_payload.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/support/transport_fixture.h"
#include "tests/support/user_db_fixture.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vlim;

// Stays below 65,536, because make_frames numbers the messages with a 16-bit id that starts at 1.
constexpr int kMessages = 10'000;
constexpr std::uint32_t kAckSeconds = 1'700'000'100;

// Both benchmarks start from this list, so the bare echo carries the same texts as the engine.
// Message 23, for example, goes to "peer-3" with sent time 1,690,000,000,023 and cuid 1,000,023.
std::vector<MessageBox> outgoing_messages() {
  std::vector<MessageBox> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    MessageBox m = test::text_message(
        "peer-" + std::to_string(i % 10),
        "message number " + std::to_string(i) + ", a line of ordinary length for a chat");
    m.direction = MessageDirection::Send;
    m.sender_id = "test-user";
    // The starting state matters to the final check: the row can only read SENT there if something
    // changed it after it was stored.
    m.sent_status = SentStatus::SENDING;
    m.sent_time = 1'690'000'000'000 + i;
    m.message_cuid = 1'000'000 + i;
    out.push_back(std::move(m));
  }
  return out;
}

// Must run before the message is moved into the request builder. A failed encoding throws from
// value() and ends the benchmark.
std::string content_text(const MessageBox& m) {
  return m.content.content().encode_for_send().value();
}

// Used by the test server's answer and by make_frames, so both sides carry acknowledgements with
// the same uid text: id 12 gives "UID-12".
std::string ack_uid(std::uint16_t message_id) {
  return "UID-" + std::to_string(message_id);
}

// Shared by the continuations of all sends in one iteration. `left` counts down from kMessages,
// and the continuation that takes it to zero fulfils `all`.
struct Done {
  std::atomic<int> left{kMessages};
  std::atomic<int> failed{0};
  std::promise<void> all;
};

asio::awaitable<void> send_all(std::shared_ptr<EngineContext> engine, std::vector<MessageBox> list,
                               std::shared_ptr<Done> done) {
  const auto login = co_await engine->db_agent().login();
  for (auto& m : list) {
    // Encoded in its own statement because the call below moves `m`, and the order in which
    // function arguments are evaluated is not fixed.
    std::string content = content_text(m);
    co_await engine->send_publish(engine->request_builder.build_post_message(
        std::move(m), std::move(content), std::nullopt, login,
        [done](EngineError status, MessageBox) -> asio::awaitable<void> {
          // Counted before `left` is lowered, so whoever wakes on `all` sees every failure.
          if (status != EngineError::Success) done->failed.fetch_add(1);
          // fetch_sub returns the value before the subtraction, so exactly one continuation sees
          // 1. A second set_value would throw.
          if (done->left.fetch_sub(1) == 1) done->all.set_value();
          co_return;
        }));
  }
}

// Building the fixture, connecting and storing the rows happen with the clock paused. The timed
// part runs from the first send to the last continuation.
void BM_SendAndAcknowledge(benchmark::State& state) {
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fx =
        std::make_unique<test::TransportFixture>(test::test_timeouts(), std::string{}, 4, true);
    fx->logs->keep(false);
    fx->server.keep_frames(false);
    fx->engine->set_runtime(fx->runtime.executor());
    fx->server.on_publish("ppMsgP", [](const test::ReceivedFrame& frame) {
      return test::Answer{
          .seconds = kAckSeconds, .millis = 1, .msg_uid = ack_uid(frame.message_id)};
    });
    if (!fx->connect_user()) throw std::runtime_error("not connected");
    // Starts as an error, so the check below passes only if the insert has really delivered its
    // result.
    Result<std::vector<MessageBox>> stored = std::unexpected(EngineError::NotSupportedYet);
    // The lambda captures nothing and takes its inputs as parameters, which live in the coroutine
    // frame. Captures would live in the temporary closure instead. `stored` is passed by reference
    // and so must outlive the coroutine.
    fx->runtime.run([](std::shared_ptr<EngineContext> e, std::vector<MessageBox> list,
                       Result<std::vector<MessageBox>>& out) -> asio::awaitable<void> {
      out = co_await e->db_agent().for_host_call().insert_messages(std::move(list), false, false);
    }(fx->engine, outgoing_messages(), stored));
    if (!stored || stored->size() != kMessages) throw std::runtime_error("messages not stored");
    // Read now, because the list is moved into send_all below.
    const std::int64_t last_id = stored->back().message_id;
    auto done = std::make_shared<Done>();
    auto all = done->all.get_future();
    state.ResumeTiming();

    fx->runtime.run(send_all(fx->engine, std::move(*stored), done));
    // send_all can end while acknowledgements are still under way, so this wait belongs to the
    // timed part. The limit turns a lost acknowledgement into an error instead of a hang.
    if (all.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
      throw std::runtime_error("acknowledgements missing");

    state.PauseTiming();
    if (done->failed.load() != 0) throw std::runtime_error("a send failed");
    Result<std::optional<MessageBox>> last = std::unexpected(EngineError::NotSupportedYet);
    fx->runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t id,
                       Result<std::optional<MessageBox>>& out) -> asio::awaitable<void> {
      out = co_await e->db_agent().for_host_call().get_message_by_id(id);
    }(fx->engine, last_id, last));
    // Fails on a query error, on a missing row and on a row that is not SENT. Only the last row is
    // read back; the other messages are covered by the `failed` count.
    if (!last || !*last || (*last)->sent_status != SentStatus::SENT)
      throw std::runtime_error("row not updated");
    if (!fx->server.errors().empty()) throw std::runtime_error("the test server refused a frame");
    sent += kMessages;
    // Destroyed here, while the clock is paused. Left to the end of the scope, the teardown would
    // be timed.
    fx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(sent);
}

// The frames the link writes for the messages (message ids 1, 2, …) and
// the acknowledgements the test server writes back.
struct Frames {
  std::vector<test::Bytes> publishes;
  std::vector<test::Bytes> acks;
  // Sum of the sizes in `acks`; read_all uses it to know when the last acknowledgement has
  // arrived.
  std::size_t ack_bytes = 0;
};

Frames make_frames() {
  const Timeouts timeouts;
  const RequestBuilder builder(timeouts);
  Frames out;
  // Raised before use, so the first message gets id 1 and the last 10,000.
  std::uint16_t id = 0;
  for (MessageBox& m : outgoing_messages()) {
    ++id;
    std::string content = content_text(m);
    // Nothing is sent from here, so there is no login and the continuation is empty; the publish
    // is built only to be encoded into a frame.
    VmspPublish p = builder.build_post_message(
        std::move(m), std::move(content), std::nullopt, nullptr,
        [](EngineError, MessageBox) -> asio::awaitable<void> { co_return; });
    auto payload = topic_payload(p.topic, p.target_id, id, p.request.get()).value();
    out.publishes.push_back(vmsp_encode(p.header.to_byte(), payload, 0).value());
    test::wire::Writer w;
    w.u16(id).u32(kAckSeconds).u16(0).u16(1).str(ack_uid(id));
    out.acks.push_back(test::wire::frame(0x40, w.out, 0));
    out.ack_bytes += out.acks.back().size();
  }
  return out;
}

// Writes one frame per call, without joining them. `ok` is touched only on failure, so the caller
// must set it to true first.
asio::awaitable<void> write_all(tcp::socket& socket, const std::vector<test::Bytes>& frames,
                                bool* ok) {
  for (const auto& f : frames) {
    auto [e, n] =
        co_await asio::async_write(socket, asio::buffer(f), asio::as_tuple(asio::use_awaitable));
    if (e) *ok = false;
    if (e) co_return;
  }
}

// Counts bytes and does not look for frame borders, as one read may return many acknowledgements
// or part of one.
asio::awaitable<void> read_all(tcp::socket& socket, std::size_t bytes, bool* ok) {
  std::vector<std::uint8_t> in(64 * 1024);
  while (bytes > 0) {
    // The request is capped at what is still missing, so `bytes` cannot drop below zero. as_tuple
    // hands the error back as a value instead of throwing it.
    auto [e, n] = co_await socket.async_read_some(
        asio::buffer(in.data(), std::min(in.size(), bytes)), asio::as_tuple(asio::use_awaitable));
    if (e) {
      *ok = false;
      co_return;
    }
    bytes -= n;
  }
}

void BM_BareEcho(benchmark::State& state) {
  const Frames frames = make_frames();
  test::Runtime rt(4);
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context server_io;
    // Port 0 lets the system choose a free port; the client asks the acceptor for it below.
    tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
    std::thread server = bench::serve_acks(acceptor, frames.publishes, frames.acks);
    tcp::socket socket(rt.executor());
    socket.connect(acceptor.local_endpoint());
    // Turns off Nagle's algorithm, which could otherwise hold back small frames until earlier data
    // is acknowledged.
    socket.set_option(tcp::no_delay(true));
    bool ok = true;
    state.ResumeTiming();

    std::promise<void> written;
    // The writer runs alongside the reader. If all frames were written first, unread
    // acknowledgements could fill the socket buffers and stall both ends.
    rt.spawn([](tcp::socket& s, const std::vector<test::Bytes>& f, bool* w,
                std::promise<void>& p) -> asio::awaitable<void> {
      co_await write_all(s, f, w);
      p.set_value();
    }(socket, frames.publishes, &ok, written));
    // Separate from `ok`, since the reader and the writer may run on different threads.
    bool read_ok = true;
    rt.run(read_all(socket, frames.ack_bytes, &read_ok));
    // The writer holds references to the socket, the frames and `ok`, so it must have finished
    // before they are checked or destroyed. The wait also makes its write to `ok` visible here.
    written.get_future().wait();

    state.PauseTiming();
    server.join();
    if (!ok || !read_ok) throw std::runtime_error("echo failed");
    sent += kMessages;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(sent);
}

// The iteration count and UseRealTime become part of the benchmark's reported name, which main
// spells out. Change them in both places.
BENCHMARK(BM_SendAndAcknowledge)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"send and acknowledgement of 10,000 stored messages over loopback into an encrypted "
        "database vs a bare socket echo of the same frames",
        "BM_SendAndAcknowledge/iterations:1/real_time", "BM_BareEcho/iterations:3/real_time"}});
}
