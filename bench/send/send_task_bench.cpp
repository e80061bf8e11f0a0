// The user's send, like for like: 10,000 text messages sent through the send
// task one after another from one job sequence (each stored as SENDING before
// its publish, published over loopback to the test server, acknowledged, its
// row updated to SENT in the encrypted database, its result reported);
// against a raw loop on a bare socket that stores the same rows with
// prepared statements on an encrypted file, writes the same publish frames,
// reads the acknowledgements and applies the same row update per
// acknowledgement.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/ack_peer.h"
#include "bench/support/ratio.h"
#include "bench/support/raw_inserts.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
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

// Message ids and row ids both run from 1 to this count, so it has to stay within the 65,535 that
// the 16-bit casts below can hold.
constexpr int kMessages = 10'000;
constexpr std::uint32_t kAckSeconds = 1'700'000'100;

// Both benchmarks build their messages here and so store the same rows: message 9,999 goes to
// peer-9 with message_cuid 1,009,999.
MessageBox outgoing(int i) {
  MessageBox m = test::text_message(
      "peer-" + std::to_string(i % 10),
      "message number " + std::to_string(i) + ", a line of ordinary length for a chat");
  m.sender_id = "test-user";
  m.sent_time = 1'690'000'000'000 + i;
  m.message_cuid = 1'000'000 + i;
  return m;
}

// Derived from the message id alone, so the raw loop can store the uid without parsing it out of
// the acknowledgement.
std::string ack_uid(std::uint16_t message_id) {
  return "UID-" + std::to_string(message_id);
}

struct Done {
  std::atomic<int> left{kMessages};
  std::atomic<int> failed{0};
  std::promise<void> all;
};

asio::awaitable<void> send_all(std::shared_ptr<EngineContext> engine, std::shared_ptr<Done> done) {
  for (int i = 0; i < kMessages; ++i) {
    SendCallbacks callbacks;
    callbacks.result = [done](EngineError code, MessageBox) {
      // Failures are counted before left goes down, so failed is complete once the future is
      // ready.
      if (code != EngineError::Success) done->failed.fetch_add(1);
      // fetch_sub returns the value before the subtraction, so just the last of the 10,000 results
      // sees 1 and sets the promise; setting it twice would throw.
      if (done->left.fetch_sub(1) == 1) done->all.set_value();
    };
    co_await message::send_message(engine, outgoing(i), std::nullopt, std::move(callbacks));
  }
}

void BM_SendTask(benchmark::State& state) {
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<test::TransportFixture>(
        test::test_timeouts(), std::string{}, 4, true,
        InnerMessageContentRegister::support_message_type());
    fx->logs->keep(false);
    fx->server.keep_frames(false);
    fx->server.on_publish("ppMsgP", [](const test::ReceivedFrame& frame) {
      return test::Answer{
          .seconds = kAckSeconds, .millis = 1, .msg_uid = ack_uid(frame.message_id)};
    });
    if (!fx->connect_user()) throw std::runtime_error("not connected");
    auto done = std::make_shared<Done>();
    auto all = done->all.get_future();
    state.ResumeTiming();

    fx->runtime.run(send_all(fx->engine, done));
    // The results come through callbacks, so the end of send_all alone doesn't tell that they have
    // arrived; this wait is part of the timed work.
    if (all.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
      throw std::runtime_error("acknowledgements missing");

    state.PauseTiming();
    if (done->failed.load() != 0) throw std::runtime_error("a send failed");
    // Starts as an error, so the check below fails unless the query has filled it in.
    Result<std::optional<MessageBox>> last = std::unexpected(EngineError::NotSupportedYet);
    // Engine and result are parameters, not captures: a coroutine's frame keeps its parameters,
    // while captures stay in the lambda object.
    fx->runtime.run([](std::shared_ptr<EngineContext> e,
                       Result<std::optional<MessageBox>>& out) -> asio::awaitable<void> {
      // Row ids are taken to count from 1 in insertion order, which makes kMessages the row of the
      // last message.
      out = co_await e->db_agent().for_host_call().get_message_by_id(kMessages);
    }(fx->engine, last));
    if (!last || !*last || (*last)->sent_status != SentStatus::SENT)
      throw std::runtime_error("row not updated");
    if (!fx->server.errors().empty()) throw std::runtime_error("the test server refused a frame");
    sent += kMessages;
    fx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(sent);
}

// The rows, publish frames (message ids 1, 2, …) and acknowledgements of the
// messages.
struct Frames {
  // Index i of each vector belongs to the message with id i + 1.
  std::vector<TableMessageInsert> rows;
  std::vector<test::Bytes> publishes;
  std::vector<test::Bytes> acks;
};

Frames make_frames() {
  const Timeouts timeouts;
  const RequestBuilder builder(timeouts);
  Frames out;
  for (int i = 0; i < kMessages; ++i) {
    const auto id = static_cast<std::uint16_t>(i + 1);
    MessageBox m = outgoing(i);
    m.sent_status = SentStatus::SENDING;
    // Row and content are taken while m is still whole; build_post_message gets it by move.
    out.rows.push_back(TableMessageInsert::try_from(m).value());
    std::string content = m.content.content().encode().value();
    VmspPublish p = builder.build_post_message(
        std::move(m), std::move(content), std::nullopt, nullptr,
        [](EngineError, MessageBox) -> asio::awaitable<void> { co_return; });
    auto payload = topic_payload(p.topic, p.target_id, id, p.request.get()).value();
    out.publishes.push_back(vmsp_encode(p.header.to_byte(), payload, 0).value());
    test::wire::Writer w;
    w.u16(id).u32(kAckSeconds).u16(0).u16(1).str(ack_uid(id));
    out.acks.push_back(test::wire::frame(0x40, w.out, 0));
  }
  return out;
}

// The id names both the row and the acknowledged message, so ack_uid gives the matching uid. The
// send time becomes milliseconds: 1,700,000,100 * 1000 + 1 = 1,700,000,100,001.
void apply_ack(common::sql::Connection& conn, std::int64_t id) {
  (void)conn
      .execute(
          "UPDATE vlt_message SET send_status = ?, send_time = ?, extra_column5 = ? WHERE id = ?",
          std::int64_t{30}, std::int64_t{kAckSeconds} * 1000 + 1,
          ack_uid(static_cast<std::uint16_t>(id)), id)
      .value();
}

void BM_RawSend(benchmark::State& state) {
  const Frames frames = make_frames();
  // One statement text serves all rows, so each row has to bind the same columns as the first.
  const std::string insert = bench::message_insert_sql(frames.rows.front());
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<test::TestUserDb>(test::UserDbOptions{.encrypted = true});
    {
      auto pooled = t->db().pool()->get().value();
      common::sql::Connection& conn = *pooled;
      asio::io_context io;
      // Port 0 lets the system pick a free one. The acceptor listens from here on, so the connect
      // below can succeed before the thread reaches its accept.
      tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
      std::thread server = bench::serve_acks(acceptor, frames.publishes, frames.acks);
      tcp::socket socket(io);
      socket.connect(acceptor.local_endpoint());
      socket.set_option(tcp::no_delay(true));
      state.ResumeTiming();

      // Store, publish, and apply whatever acknowledgements have come.
      std::size_t acked = 0;
      test::Bytes ack;
      // Blocks until the next acknowledgement is there whole, then applies it: the first call
      // reads acks[0] and updates row 1. The size is set per frame because the uids grow from
      // UID-1 to UID-10000.
      auto read_ack = [&] {
        ack.resize(frames.acks[acked].size());
        asio::read(socket, asio::buffer(ack));
        apply_ack(conn, static_cast<std::int64_t>(++acked));
      };
      // Each pass stores and publishes one message, then takes only acknowledgements that have
      // arrived whole, so publishing doesn't wait for a reply. After the write at i = 3, four
      // frames are out and at most three acknowledgements get applied; the loop after this one
      // blocks for the rest.
      for (std::size_t i = 0; i < frames.publishes.size(); ++i) {
        sqldb::ColumnValues values;
        frames.rows[i].values(values);
        auto stmt = conn.prepare(insert).value();
        sqldb::bind_values(*stmt, values).value();
        stmt->run().value();
        asio::write(socket, asio::buffer(frames.publishes[i]));
        while (acked < i && socket.available() >= frames.acks[acked].size()) read_ack();
      }
      while (acked < frames.acks.size()) read_ack();

      state.PauseTiming();
      // The thread refers to the acceptor, so it has to end before this scope does.
      server.join();
    }
    t.reset();
    sent += kMessages;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(sent);
}

// The fixed iteration count and the real time setting become part of the benchmark's name, which
// main has to spell the same way.
BENCHMARK(BM_SendTask)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSend)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"send task of 10,000 text messages, stored, published over loopback and acknowledged "
        "into an encrypted database vs a raw loop of the same rows and frames",
        "BM_SendTask/iterations:1/real_time", "BM_RawSend/iterations:1/real_time"}});
}
