// The chat-room message pull against the strict test server: the pending
// mark, what an answer stores, hands on and reports, the pull time it
// leaves, the catch-up pull, and the answers that must change nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/cmp/answer.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/store/user_store.h"
#include "tests/chatroom/chatroom_support.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/gate.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

const std::string kRoom = "room-1";

class ChatroomPull : public ::testing::Test, public ChatroomFixture {};

TEST_F(ChatroomPull, PendingMarkHoldsThePullBack) {
  run(rooms().set_ack_pending(kRoom, true, "test"));
  pull(kRoom, 11, 5);
  ASSERT_TRUE(fx.logs->wait_for("P-chatroom_pull_message-S", R"("is_ack_pending":true)"));
  // Once the mark is cleared the next pull goes out; it is the first the
  // server sees.
  run(rooms().set_ack_pending(kRoom, false, "test"));
  pull(kRoom, 22, 5);
  ASSERT_TRUE(peer.wait_requests(1));
  ASSERT_TRUE(fx.logs->wait_for("P-chatroom_pull_message-S", R"("is_ack_pending":false)"));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pull_time, 22);
  EXPECT_EQ(records("P-chatroom_pull_message-S"),
            (std::vector<std::string>{R"({"room_id":"room-1","is_ack_pending":true})",
                                      R"({"room_id":"room-1","is_ack_pending":false})"}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(ChatroomPull, PullOfARoomWithoutEntrySetsTheMarkBeforeTheFrame) {
  std::optional<bool> mark_at_frame;
  peer.on_request = [this, &mark_at_frame](const SeenPull&) {
    mark_at_frame = await(rooms().get_ack_pending(kRoom));
  };
  peer.answer = [](const SeenPull&) { return Answer{.silent = true}; };
  ASSERT_FALSE(entry(kRoom));
  pull(kRoom, 1234, 30);
  ASSERT_TRUE(peer.wait_requests(1));
  const auto frames = fx.server.frames();
  const auto query = std::find_if(frames.begin(), frames.end(),
                                  [](const ReceivedFrame& f) { return f.topic == "chrmPull"; });
  ASSERT_NE(query, frames.end());
  EXPECT_EQ(query->target_id, kRoom);
  EXPECT_EQ(query->qos, 1);
  EXPECT_EQ(decode_raw(query->body), "1: 1234\n2: 30\n");
  EXPECT_EQ(mark_at_frame, true);
  const auto e = entry(kRoom);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ack_pending);
  ASSERT_TRUE(fx.logs->wait_for("P-chatroom_ack_pending-S", "chatroom.pull_message"));
  EXPECT_EQ(records("P-chatroom_ack_pending-S"),
            (std::vector<std::string>{
                R"({"room_id":"room-1","ack_pending":true,"method":"chatroom.pull_message"})"}));
  EXPECT_TRUE(fx.server.no_errors());
}

// Without a link the query is answered at once; had the mark been set
// after the hand-over, that answer's clearing would be overwritten and the
// room's pulls blocked for good.
TEST_F(ChatroomPull, AnswerBeforeTheHandOverReturnsCannotBlockTheRoom) {
  fx.release_link();
  pull(kRoom, 7, 5);
  ASSERT_TRUE(
      fx.logs->wait_for("P-chatroom_ack_pending-S", "pull_chatroom_messages.deal_with_response"));
  EXPECT_EQ(records("P-chatroom_ack_pending-S"),
            (std::vector<std::string>{
                R"({"room_id":"room-1","ack_pending":true,"method":"chatroom.pull_message"})",
                R"({"room_id":"room-1","ack_pending":false,)"
                R"("method":"pull_chatroom_messages.deal_with_response"})"}));
  EXPECT_FALSE(await(rooms().get_ack_pending(kRoom)));
}

// Three storable messages and one status message: three stored and
// reported in order with what follows each; the status message is neither.
TEST_F(ChatroomPull, BatchIsStoredAndReported) {
  join(kRoom);
  peer.answer = [](const SeenPull& s) {
    auto batch = batch_of({room_message(s.room, "a", kConnectTime - 10),
                           room_message(s.room, "s", kConnectTime + 5, kStatusKind),
                           room_message(s.room, "b", kConnectTime + 10, kSaved),
                           room_message(s.room, "c", kConnectTime + 20)},
                          kConnectTime + 20);
    return Answer{.body = body_of(batch)};
  };
  pull(kRoom, 0, 10);
  ASSERT_TRUE(heard->wait(3));
  const auto got = heard->all();
  ASSERT_EQ(got.size(), 3u);
  const struct {
    std::string uid;
    ReceivedInfo info;
  } expected[] = {{"a", {2, false, true}}, {"b", {1, false, false}}, {"c", {0, false, false}}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_EQ(got[i].uid, expected[i].uid);
    EXPECT_EQ(got[i].info, expected[i].info);
    EXPECT_EQ(got[i].received_time, kAnswerTime);
    const auto row = stored(expected[i].uid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->conv_type, ConversationType::Chatroom);
    EXPECT_EQ(row->target_id, kRoom);
  }
  EXPECT_FALSE(stored("s"));
  EXPECT_TRUE(fx.server.no_errors());
}

// Commands reach the command handling whatever their kind; a stored kind is
// also stored and reported, the other is neither.
TEST_F(ChatroomPull, CommandsOfEveryKindAreHandled) {
  auto& dev_log = DevLogRecorder::install();
  join(kRoom);
  answer(kRoom, 1, EngineError::Success, kAnswerTime,
         batch_of({room_message(kRoom, "cmd-none", kConnectTime + 1, kCmdNone),
                   room_message(kRoom, "cmd-saved", kConnectTime + 2, kCmdSaved)},
                  kConnectTime + 2));
  std::vector<std::string> handed;
  for (const auto& r : dev_log.take()) {
    if (r.text.find("to the command handling") != std::string::npos) handed.push_back(r.text);
  }
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[0].find("room room-1: command X:CmdNone"), std::string::npos);
  EXPECT_NE(handed[1].find("room room-1: command X:CmdSaved"), std::string::npos);
  EXPECT_FALSE(stored("cmd-none"));
  EXPECT_TRUE(stored("cmd-saved"));
  const auto got = heard->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].uid, "cmd-saved");
}

TEST_F(ChatroomPull, AnswerWithoutServerTimeIsReceivedNow) {
  join(kRoom);
  const std::int64_t before = fx.engine->env().current_timestamp();
  answer(kRoom, 1, EngineError::Success, 0,
         batch_of({room_message(kRoom, "a", kConnectTime + 1)}, kConnectTime + 1));
  const std::int64_t after = fx.engine->env().current_timestamp();
  const auto row = stored("a");
  ASSERT_TRUE(row);
  EXPECT_GE(row->received_time, before);
  EXPECT_LE(row->received_time, after);
}

// The pull time after an answer, and the catch-up pull when the server
// announced a newer message than the room now holds.
TEST_F(ChatroomPull, PullTimeAndCatchUp) {
  const struct Case {
    std::string name;
    std::int64_t request_time;
    std::int64_t stored_pull_time;
    std::int64_t recv_time;
    std::int64_t ntf_time;
    std::optional<std::int64_t> newest_stored;
    std::int64_t pull_time_after;
    std::int64_t ntf_time_after;
    std::optional<std::int64_t> catch_up_from;
  } cases[] = {
      {"from 0 keeps the larger stored time", 0, 5000, 1000, 0, {}, 5000, 0, {}},
      {"from 0 takes a larger answer time", 0, 500, 1000, 0, {}, 1000, 0, {}},
      {"from a time may move backwards", 3000, 5000, 1000, 0, {}, 1000, 0, {}},
      {"announced newer: catch up from the newest stored", 500, 0, 1000, 9000, 2000, 2000, 9000,
       2000},
      {"announced newer than the answer only", 500, 0, 3000, 9000, 2000, 3000, 9000, 3000},
      {"announced and held: settled", 500, 0, 1000, 1500, 2000, 1000, 0, {}},
      {"announced but nothing stored: kept", 500, 0, 1000, 9000, {}, 1000, 9000, {}},
  };
  // The catch-up query waits at the server unanswered.
  peer.answer = [](const SeenPull&) { return Answer{.silent = true}; };
  std::size_t expected_requests = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string room = "table-" + std::to_string(i);
    join(room);
    run(rooms().set_pull_time(room, c.stored_pull_time));
    run(rooms().set_ntf_time(room, c.ntf_time));
    if (c.newest_stored) {
      store_room_message(room, room + "-stored", *c.newest_stored);
    }
    answer(room, c.request_time, EngineError::Success, kAnswerTime, batch_of({}, c.recv_time));
    if (c.catch_up_from) {
      ASSERT_TRUE(peer.wait_requests(++expected_requests));
      const SeenPull seen = peer.requests().back();
      EXPECT_EQ(seen.room, room);
      EXPECT_EQ(seen.pull_time, *c.catch_up_from);
      EXPECT_EQ(seen.count, 0);
    }
    const auto e = entry(room);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pull_time, c.pull_time_after);
    EXPECT_EQ(e->ntf_time, c.ntf_time_after);
    EXPECT_EQ(e->ack_pending, c.catch_up_from.has_value());
    EXPECT_TRUE(e->pull_message_trigger_tx.has_value());
  }
  // Only the catch-ups went out.
  EXPECT_EQ(peer.requests().size(), expected_requests);
  EXPECT_TRUE(fx.server.no_errors());
}

// A batch stored while its login lasted, whose login ended while the host
// heard it: the room's pull time stays, and nothing of the answer pulls
// again, so the user's next login brings the batch into its own files (and
// finds it there when they are the same) with no pull from the ended one.
TEST_F(ChatroomPull, ALoginThatEndedMovesNoPullTime) {
  join(kRoom);
  run(rooms().set_pull_time(kRoom, 500));
  run(rooms().set_ntf_time(kRoom, 9000));
  auto listening = std::make_shared<Gate>();
  run(fx.engine->status_manager().set_message_received_listener(
      [listening](MessageBox, ReceivedInfo) { listening->pass(); }));
  VmspQuery query = fx.engine->request_builder.build_pull_chatroom_msg(kRoom, 500, 10);
  query.request->bind_login(fx.login());
  auto answered = asio::co_spawn(
      fx.runtime.executor(),
      answer_request(fx.engine, std::move(query.request), EngineError::Success, kAnswerTime, {},
                     body_of(batch_of({room_message(kRoom, "a", kConnectTime + 10)}, 1000))),
      asio::use_future);
  ASSERT_TRUE(listening->wait_entered());
  run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    auto left = co_await e->db_agent().leave();
    co_await e->user_store().close();
    co_await e->db_agent().close_left(std::move(left));
  }(fx.engine));
  listening->open();
  ASSERT_EQ(answered.wait_for(kWait), std::future_status::ready);
  answered.get();
  EXPECT_EQ(entry(kRoom)->pull_time, 500);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(fx.server.no_errors());
}

// Answers that change nothing but the mark: an error, a time-out, a room no
// longer joined, a body that is missing or does not decode.
TEST_F(ChatroomPull, AnswersThatOnlyClearTheMark) {
  const auto good = batch_of({room_message("x", "m", kConnectTime + 1)}, 7000);
  pb::PbPullMessageResponse no_recv_time = good;
  no_recv_time.clear_recv_time();
  const struct Case {
    std::string name;
    std::function<void(ChatroomFixture&, const std::string&)> status;
    EngineError code;
    std::optional<pb::PbPullMessageResponse> body;
  } cases[] = {
      {"refused", [](auto& f, auto& r) { f.join(r); }, EngineError::ChatroomNotExist, good},
      {"timed out", [](auto& f, auto& r) { f.join(r); }, EngineError::SocketRecvTimeout, {}},
      {"no body", [](auto& f, auto& r) { f.join(r); }, EngineError::Success, {}},
      {"no receive time", [](auto& f, auto& r) { f.join(r); }, EngineError::Success, no_recv_time},
      {"join failed",
       [](auto& f, auto& r) {
         f.run(f.fx.engine->set_chatroom_status(r, ChatroomStatus::joining()));
         f.run(f.fx.engine->set_chatroom_status(
             r, ChatroomStatus::join_failed(EngineError::ChatroomNotExist)));
       },
       EngineError::Success, good},
      {"leaving",
       [](auto& f, auto& r) {
         f.join(r);
         f.run(f.fx.engine->set_chatroom_status(r, ChatroomStatus::leaving()));
       },
       EngineError::Success, good},
      {"left",
       [](auto& f, auto& r) {
         f.join(r);
         f.run(f.fx.engine->set_chatroom_status(r, ChatroomStatus::leaving()));
         f.run(f.fx.engine->set_chatroom_status(r, ChatroomStatus::left()));
       },
       EngineError::Success, good},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string room = "quiet-" + std::to_string(i);
    c.status(*this, room);
    run(rooms().set_pull_time(room, 300));
    run(rooms().set_ack_pending(room, true, "test"));
    answer(room, 100, c.code, kAnswerTime, c.body);
    const auto e = entry(room);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->ack_pending);
    EXPECT_EQ(e->pull_time, 300);
    EXPECT_FALSE(e->pull_message_trigger_tx.has_value());
  }
  EXPECT_FALSE(stored("m"));
  EXPECT_TRUE(heard->all().empty());
}

// Through the server: a refused pull leaves the room pullable at once.
TEST_F(ChatroomPull, RefusedPullLeavesTheRoomPullable) {
  join(kRoom);
  peer.answer = [](const SeenPull&) { return Answer{.status = 23410}; };
  pull(kRoom, 40, 5);
  ASSERT_TRUE(peer.wait_requests(1));
  ASSERT_TRUE(
      fx.logs->wait_for("P-chatroom_ack_pending-S", "pull_chatroom_messages.deal_with_response"));
  pull(kRoom, 41, 5);
  ASSERT_TRUE(peer.wait_requests(2));
  EXPECT_EQ(peer.requests()[1].pull_time, 41);
  EXPECT_FALSE(has_delay(kRoom));
  EXPECT_EQ(entry(kRoom)->pull_time, 0);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
