// The connection manager over a live link to the strict test server: the
// answers of queries and publishes, the requests that never reach the wire,
// time-outs, a dropped link, message ids and the client's Disconnect.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(CmpAgent, QueriesAndPublishesGetTheirAnswers) {
  TransportFixture fx;
  fx.connected_link();
  fx.server.on_query("qry", Answer{.body = {1, 2}, .qos = 1});
  fx.server.on_publish("pub", Answer{.millis = 250, .msg_uid = "uid-1"});

  fx.send_query(fx.query(1, "qry"));
  fx.send_publish(fx.publish(2, "pub", 1));
  fx.send_publish(fx.publish(3, "pub0", 0));

  const auto query = fx.answers->wait_for(1);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, EngineError::Success);
  EXPECT_EQ(query->time, 1'700'000'000'000);
  EXPECT_EQ(query->body, (Bytes{1, 2}));
  const auto publish = fx.answers->wait_for(2);
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->status, EngineError::Success);
  EXPECT_EQ(publish->time, 1'700'000'000'250);
  EXPECT_EQ(publish->data, text_bytes("uid-1"));
  // A QoS-0 publish is answered once written; the server never answers it.
  const auto at_most_once = fx.answers->wait_for(3);
  ASSERT_TRUE(at_most_once);
  EXPECT_EQ(at_most_once->status, EngineError::Success);
  EXPECT_EQ(at_most_once->time, 0);

  const auto sent = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->topic, "qry");
  EXPECT_EQ(sent->body, (Bytes{0x08, 0x01}));
  ASSERT_TRUE(fx.server.expect(ft::kPublish, kWait));
  const auto qos0 = fx.server.expect(ft::kPublish, kWait);
  ASSERT_TRUE(qos0);
  EXPECT_EQ(qos0->qos, 0);
  EXPECT_EQ(fx.hook_calls(), (std::vector<std::int32_t>{2, 1, 1}));
  // Includes the QueryConfirm the QoS-1 QueryAck asked for.
  EXPECT_TRUE(fx.server.no_errors());
}

// Answers the package loop gives in place: each handler queues the next
// query from inside the loop, every answer asks for a confirmation, and a
// request answered by a task of its own runs beside them.
TEST(CmpAgent, AnswersInPlaceQueueTheNextQueryAndAreConfirmed) {
  TransportFixture fx;
  fx.connected_link();
  fx.server.on_query("inplace", Answer{.qos = 1});
  fx.server.on_query("task", Answer{.body = {7}});
  constexpr int kChain = 20;
  auto chain_query = std::make_shared<std::function<VmspQuery(int)>>();
  *chain_query = [&fx, chain_query](int tag) {
    RecordingRequest::Then then;
    if (tag < kChain) {
      then = [chain_query, tag](std::shared_ptr<EngineContext> engine) -> asio::awaitable<void> {
        co_await engine->send_query((*chain_query)(tag + 1));
      };
    }
    auto request = std::make_unique<RecordingRequest>(fx.answers, tag, Bytes{0x08, 0x01},
                                                      std::move(then), "inplace", 1);
    request->answer_in_place();
    return VmspQuery("inplace", "target", std::move(request), 1);
  };
  fx.send_query((*chain_query)(1));
  fx.send_query(fx.query(100, "task"));

  ASSERT_TRUE(fx.answers->wait_for(kChain));
  const auto task = fx.answers->wait_for(100);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->body, (Bytes{7}));
  std::vector<int> chained;
  for (const auto& answer : fx.answers->all()) {
    if (answer.tag == 100 || answer.tag == kConnectTag) continue;
    EXPECT_EQ(answer.status, EngineError::Success);
    chained.push_back(answer.tag);
  }
  std::vector<int> expected(kChain);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(chained, expected);
  for (int i = 0; i < kChain; ++i) ASSERT_TRUE(fx.server.expect(ft::kQueryConfirm, kWait));
  EXPECT_TRUE(fx.server.no_errors());
  *chain_query = nullptr;  // the cycle through the captured copy
}

TEST(CmpAgent, RequestsThatNeverReachTheWire) {
  TransportFixture fx;
  fx.connected_link();

  // Cancelled before their turn: no frame, no message id drawn.
  auto& builder = fx.engine->request_builder;
  auto cancelled_query = fx.query(1);
  const auto cancelled_id = cancelled_query.cancel_id = builder.next_cancel_id();
  builder.add_cancel_req(cancelled_query.cancel_id);
  fx.send_query(std::move(cancelled_query));
  auto cancelled_publish = fx.publish(2);
  cancelled_publish.cancel_id = builder.next_cancel_id();
  builder.add_cancel_req(cancelled_publish.cancel_id);
  fx.send_publish(std::move(cancelled_publish));
  // Not connected (yet): no frame either.
  fx.set_status(ConnectionStatus::connecting());
  fx.send_query(fx.query(3));
  fx.send_publish(fx.publish(4));
  for (int tag : {1, 2, 3, 4}) ASSERT_TRUE(fx.answers->wait_for(tag));
  fx.set_status(ConnectionStatus::connected());
  fx.send_query(fx.query(5));
  ASSERT_TRUE(fx.answers->wait_for(5));
  // No live link at all.
  fx.release_link();
  fx.send_query(fx.query(6, "pullMsg"));
  fx.send_publish(fx.publish(7));

  const std::pair<int, EngineError> expected[] = {
      {1, EngineError::RequestCanceled},  {2, EngineError::RequestCanceled},
      {3, EngineError::ConnectionClosed}, {4, EngineError::ConnectionClosed},
      {5, EngineError::Success},          {6, EngineError::ConnectionClosed},
      {7, EngineError::ConnectionClosed},
  };
  for (const auto& [tag, status] : expected) {
    SCOPED_TRACE(tag);
    const auto answer = fx.answers->wait_for(tag);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(fx.answers->count(tag), 1u);
  }
  EXPECT_TRUE(fx.logs->wait_for("P-connect_canceled-S", std::to_string(cancelled_id)));
  EXPECT_TRUE(fx.logs->wait_for("P-send_query-S", "pullMsg"));
  // The one frame after the Connect is the answered query, with the first id.
  const auto frames = fx.server.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].type, ft::kQuery);
  EXPECT_EQ(frames[1].message_id, 1);
  EXPECT_EQ(fx.hook_calls(), (std::vector<std::int32_t>{2, 1, 2, 1, 2, 2, 1}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(CmpAgent, ATimeOutAnswersOnceAndTheLateAnswerIsDropped) {
  TransportFixture fx;
  fx.connected_link();
  // The late answer asks for a confirmation, which is still sent.
  fx.server.on_query("slow", Answer{.qos = 1, .delay = Millis{900}});
  auto query = fx.query(1, "slow");
  query.timeout = Millis{300};
  fx.send_query(std::move(query));

  const auto answer = fx.answers->wait_for(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, EngineError::SocketRecvTimeout);
  EXPECT_TRUE(fx.logs->wait_for("P-connect_vmsp_recv-S", "QueryAck"));
  EXPECT_TRUE(fx.server.no_errors());
  EXPECT_EQ(fx.answers->count(1), 1u);
}

// A time-out does not wait for the link's strand, which a stream of commands
// can keep busy: here a handler holds the strand until the time-out has
// answered (or far longer than the time-out, when it never does).
TEST(CmpAgent, ATimeOutFiresWhileTheLinkStrandIsBusy) {
  TransportFixture fx;
  auto agent = fx.connected_link();
  fx.server.on_query("never", Answer{.silent = true});
  auto query = fx.query(1, "never");
  query.timeout = Millis{200};
  fx.send_query(std::move(query));
  ASSERT_TRUE(fx.server.expect(ft::kQuery, kWait)) << "the query is filed and written";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(agent->tables()->strand(), [released] { released.wait_for(2 * kWait); });
  const auto answer = fx.answers->wait_for(1);
  release.set_value();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, EngineError::SocketRecvTimeout);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(CmpAgent, ADroppedLinkAnswersEveryOutstandingRequestAtOnce) {
  // Their time-outs past the test's waits: an answer that waited for one
  // does not come.
  Timeouts times = test_timeouts();
  times.request = Millis{3'600'000};
  TransportFixture fx(times);
  fx.connected_link();
  fx.server.on_query("hold", Answer{.silent = true});
  for (int tag = 1; tag <= 3; ++tag) fx.send_query(fx.query(tag, "hold"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fx.server.expect(ft::kQuery, kWait));

  fx.server.close();
  for (int tag = 1; tag <= 3; ++tag) {
    const auto answer = fx.answers->wait_for(tag);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, EngineError::ConnectionClosed);
  }
  // The link is gone: what comes later is answered too, and never sent.
  fx.send_query(fx.query(4, "hold"));
  fx.send_query(fx.query(5, "hold"));
  for (int tag : {4, 5}) {
    const auto late = fx.answers->wait_for(tag);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, EngineError::ConnectionClosed);
  }
  // The link was up: the engine goes Idle and reconnects.
  EXPECT_TRUE(fx.logs->wait_for("P-connect_set_idle_and_reconnect-S", ""));
  EXPECT_TRUE(fx.server.no_errors());
}

// A request whose engine is gone before its answer is handled (an engine
// torn down while requests are filed or queued) still gets its one answer:
// EngineDropped.
TEST(CmpTables, RequestsThatOutliveTheEngineAreAnsweredEngineDropped) {
  Runtime runtime(2);
  auto answers = std::make_shared<AnswerLog>();
  auto tables =
      std::make_shared<CmpTables>(std::weak_ptr<EngineContext>(),
                                  boost::asio::make_strand(runtime.executor()), runtime.executor());
  const auto generation = tables->new_generation();
  std::unique_ptr<Request> query = std::make_unique<RecordingRequest>(answers, 1);
  ASSERT_TRUE(tables->register_seq(1, generation, query, Millis{50}));
  EXPECT_FALSE(tables->register_disconnect(
      generation, std::make_unique<RecordingRequest>(answers, 2), Millis{50}));
  for (int tag : {1, 2}) {
    SCOPED_TRACE(tag);
    const auto answer = answers->wait_for(tag);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, EngineError::EngineDropped);
  }
  // Settled once: the generation's end finds nothing left to answer.
  const auto ended = tables->end_generation(generation);
  EXPECT_TRUE(ended.outstanding.empty());
  EXPECT_FALSE(ended.disconnect);
  EXPECT_EQ(answers->count(1), 1u);
  EXPECT_EQ(answers->count(2), 1u);

  // Queued to a link whose command loop has ended.
  auto channel = Chan<CmpCmd>::bounded(kCmpChannelCapacity);
  { auto ended = std::move(channel.second); }
  CmpAgent agent(std::move(channel.first), std::weak_ptr<EngineContext>(), tables);
  VmspQuery query3("qry", "", std::make_unique<RecordingRequest>(answers, 3), 0);
  runtime.run(agent.send_query(std::move(query3)));
  const auto queued = answers->wait_for(3);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, EngineError::EngineDropped);
  EXPECT_EQ(answers->count(3), 1u);
}

TEST(CmpAgent, MessageIdsSkipOutstandingRequestsAndNeverZero) {
  TransportFixture fx;
  fx.connected_link();
  fx.server.on_query("hold", Answer{.silent = true});
  const auto next_id = [&](int tag) {
    fx.send_query(fx.query(tag, "hold"));
    const auto frame = fx.server.expect(ft::kQuery, kWait);
    return frame ? frame->message_id : 0;
  };
  EXPECT_EQ(next_id(1), 1);
  fx.set_last_message_id(0);
  EXPECT_EQ(next_id(2), 2);  // 1 still waits for its answer
  fx.set_last_message_id(65534);
  EXPECT_EQ(next_id(3), 65535);
  EXPECT_EQ(next_id(4), 3);  // past 0, 1 and 2
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(CmpAgent, Disconnects) {
  const struct {
    const char* name;
    DisconnectMode mode;
    std::optional<std::uint16_t> server_answer;
    EngineError status;
  } cases[] = {
      {"keep push: not awaited", DisconnectMode::KeepPush, std::nullopt, EngineError::Success},
      {"answered by the server", DisconnectMode::NoPush, 4, EngineError::Success},
      {"never answered", DisconnectMode::NoPush, std::nullopt, EngineError::SocketRecvTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timeouts = test_timeouts();
    timeouts.disconnect_ack = Millis{300};
    TransportFixture fx(timeouts);
    auto agent = fx.connected_link();
    fx.server.answer_disconnects(c.server_answer);
    fx.runtime.run(agent->disconnect(VmspDisconnect{fx.request(1), c.mode}));
    const auto answer = fx.answers->wait_for(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const auto frame = fx.server.expect(ft::kDisconnect, kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->disconnect_mode, static_cast<std::uint16_t>(c.mode));
    EXPECT_TRUE(fx.server.no_errors());
  }
}

TEST(CmpAgent, ASecondDisconnectReplacesTheWaitingOne) {
  TransportFixture fx;
  auto agent = fx.connected_link();
  fx.server.answer_disconnects(std::nullopt);
  fx.runtime.run(agent->disconnect(VmspDisconnect{fx.request(1), DisconnectMode::NoPush}));
  fx.runtime.run(agent->disconnect(VmspDisconnect{fx.request(2), DisconnectMode::NoPush}));
  const auto replaced = fx.answers->wait_for(1);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, EngineError::ConnectionClosed);
  // The waiting one is settled when the link goes.
  fx.server.close();
  const auto last = fx.answers->wait_for(2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, EngineError::Success);
  EXPECT_EQ(fx.answers->count(1), 1u);
  EXPECT_EQ(fx.answers->count(2), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

// Pings and acknowledgements go out whatever the status says; only queries
// and publishes wait for Connected.
TEST(CmpAgent, SmallFramesGoOutWhateverTheStatus) {
  TransportFixture fx;
  auto agent = fx.connected_link();
  fx.set_status(ConnectionStatus::idle());
  fx.runtime.run(agent->send_ping());
  fx.runtime.run(agent->send_publish_ack(9));
  const auto ping = fx.server.expect(ft::kPingReq, kWait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->header, 0xC0);
  const auto ack = fx.server.expect(ft::kPublishAck, kWait);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header, 0x40);
  EXPECT_EQ(ack->message_id, 9);
  EXPECT_TRUE(fx.server.no_errors());
}

// A loop that ended (here: a frame with no socket to write to) still answers
// what producers queue afterwards.
TEST(CmpAgent, CommandsAfterTheLoopEndedAreAnswered) {
  TransportFixture fx;
  auto agent = fx.install_link();
  fx.set_status(ConnectionStatus::connected());
  fx.runtime.run(agent->send_ping());
  EXPECT_TRUE(fx.logs->wait_for("P-connect_result_error-S", "SocketClosed"));
  fx.send_query(fx.query(1));
  fx.runtime.run(agent->connect(fx.connect_package({}, 2)));
  fx.runtime.run(agent->disconnect(VmspDisconnect{fx.request(3), DisconnectMode::NoPush}));
  for (int tag : {1, 2, 3}) {
    SCOPED_TRACE(tag);
    const auto answer = fx.answers->wait_for(tag);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, EngineError::ConnectionClosed);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
