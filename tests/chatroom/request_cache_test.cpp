// The replay of a room's queued requests: one query per replay, with the
// room's status set for it; an empty queue goes; a query with no business
// in the queue is answered, not sent.
#include <gtest/gtest.h>

#include "tests/chatroom/join_quit_support.h"
#include "tests/support/gate.h"

namespace vlim::test {
namespace {

class ChatroomReplay : public ::testing::Test, public JoinQuitFixture {
 protected:
  void replay(const std::string& room) {
    run(chatroom::execute_chatroom_request_cache(fx.engine, room));
  }
  // The room's queued topics; none without a queue.
  std::optional<std::vector<std::string>> queued(const std::string& room) {
    std::optional<std::vector<std::string>> out;
    run([](ChatroomContext& rooms, const std::string& r,
           std::optional<std::vector<std::string>>& o) -> asio::awaitable<void> {
      auto cache = co_await rooms.get_cache_request_map();
      const auto it = cache->find(r);
      if (it == cache->end()) co_return;
      o.emplace();
      for (const auto& q : it->second) o->push_back(q.topic);
    }(rooms(), room, out));
    return out;
  }
};

TEST_F(ChatroomReplay, NoQueueOrAnEmptyOneSendsNothing) {
  replay("none");
  EXPECT_FALSE(queued("none"));
  EXPECT_FALSE(entry("none"));

  join("empty");
  run([](ChatroomContext& rooms) -> asio::awaitable<void> {
    auto cache = co_await rooms.get_cache_request_map();
    (*cache)["empty"];
  }(rooms()));
  ASSERT_EQ(queued("empty"), std::vector<std::string>{});
  replay("empty");
  EXPECT_FALSE(queued("empty"));
  EXPECT_EQ(entry("empty")->status.kind(), ChatroomStatus::Kind::Joined);
  EXPECT_TRUE(topics_of("none").empty());
  EXPECT_TRUE(topics_of("empty").empty());
}

// One query per replay, oldest first; each answer replays the queue again,
// the last one then removes the emptied queue.
TEST_F(ChatroomReplay, OneQueryPerReplayOldestFirst) {
  const std::string room = "queued";
  join(room);
  Gate quit_answer;
  room_peer.quit = [&quit_answer](const ReceivedFrame&) {
    quit_answer.pass();
    return Answer{};
  };
  run(rooms().add_request(
      room, fx.engine->request_builder.build_quit_chatroom(room, quit_callback("queued quit"))));
  run(rooms().add_request(room, fx.engine->request_builder.build_join_existing_chatroom(
                                    room, 0, false, true, join_callback("queued join"))));
  replay(room);
  ASSERT_TRUE(quit_answer.wait_entered());
  EXPECT_EQ(queued(room), std::vector<std::string>{"joinChrmR"});
  quit_answer.open();
  ASSERT_TRUE(quits.got_once("queued quit", Result<void>{}));
  ASSERT_TRUE(joins.got_once("queued join", ChatroomJoinedInfo{}));
  EXPECT_EQ(topics_of(room), (std::vector<std::string>{"exitChrm", "joinChrmR"}));
  EXPECT_EQ(events->heard(room, 6),
            (std::vector<std::string>{"queued Joining", "queued Joined", "queued Leaving",
                                      "queued Left", "queued Joining", "queued Joined"}));
  EXPECT_EQ(events->callbacks(room),
            (std::vector<std::string>{"queued quit callback", "queued join callback"}));
  EXPECT_TRUE(poll_until([&] { return !queued(room); })) << "the emptied queue stayed";
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(ChatroomReplay, AQueryOfAnotherKindIsAnsweredAndTheNextOneSent) {
  const std::string room = "odd";
  join(room);
  run(rooms().add_request(room, fx.query(7, "chrmPull")));
  run(rooms().add_request(
      room, fx.engine->request_builder.build_quit_chatroom(room, quit_callback("odd quit"))));
  replay(room);
  const auto answer = fx.answers->wait_for(7);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, EngineError::RequestCanceled);
  ASSERT_TRUE(quits.got_once("odd quit", Result<void>{}));
  EXPECT_EQ(topics_of(room), std::vector<std::string>{"exitChrm"});
  EXPECT_TRUE(fx.server.no_errors());
}

// A quit's answer ends the room's delays and deletes its stored data; its
// next queued request goes out unless the quit could not be written.
TEST_F(ChatroomReplay, QuitAnswerClearsTheRoomUpFirst) {
  const struct {
    const char* room;
    EngineError status;
    bool replayed;
  } cases[] = {
      {"quit-ok", EngineError::Success, true},
      {"quit-refused", EngineError::ChatroomNotExist, true},
      {"quit-unwritten", EngineError::SocketSendTimeout, false},
  };
  for (const auto& c : cases) {
    const std::string room = c.room;
    join(room);
    run(chatroom::pull_message_delay(fx.engine, nullptr, room));
    run(chatroom::sync_kv_delay(fx.engine, nullptr, room));
    ASSERT_TRUE(entry(room)->pull_message_trigger_tx && entry(room)->sync_kv_trigger_tx);
    store_room_message(room, room + "-m", 1000);
    run(fx.engine->set_chatroom_status(room, ChatroomStatus::leaving()));
    run(rooms().add_request(room, fx.engine->request_builder.build_join_existing_chatroom(
                                      room, 0, false, false, join_callback(room + " join"))));

    VmspQuery quit =
        fx.engine->request_builder.build_quit_chatroom(room, quit_callback(room + " quit"));
    run(quit.request->deal_with_response(fx.engine, c.status, kAnswerTime, {}, {}));
    ASSERT_EQ(quits.count(room + " quit"), 1u) << room;
    const auto e = entry(room);
    ASSERT_TRUE(e) << room;
    EXPECT_FALSE(e->pull_message_trigger_tx || e->sync_kv_trigger_tx) << room;
    EXPECT_FALSE(stored(room + "-m")) << room;
    if (c.replayed) {
      EXPECT_TRUE(joins.got_once(room + " join", ChatroomJoinedInfo{})) << room;
      EXPECT_EQ(topics_of(room), std::vector<std::string>{"joinChrm"}) << room;
    } else {
      EXPECT_EQ(queued(room), std::vector<std::string>{"joinChrm"}) << room;
      EXPECT_EQ(e->status.kind(), ChatroomStatus::Kind::LeaveFailed) << room;
      EXPECT_TRUE(topics_of(room).empty()) << room;
    }
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// A quit whose room's stay went before its answer (dropped from the queue,
// or answered for a stay that went): a room entered again since is another
// stay and keeps its delays, data and queue; a room still gone loses its
// stored data as before. The caller hears the server's answer, or
// RequestCanceled for a quit never sent.
TEST_F(ChatroomReplay, AQuitOfAGoneStayLeavesARoomEnteredAgain) {
  const std::string again = "entered-again";
  const std::string gone = "still-gone";
  join(again);
  run(chatroom::pull_message_delay(fx.engine, nullptr, again));
  store_room_message(again, again + "-m", 1000);
  run(rooms().add_request(again, fx.engine->request_builder.build_quit_chatroom(
                                     again, quit_callback(again + " queued quit"))));
  store_room_message(gone, gone + "-m", 1000);

  // Sent in a stay before the current one.
  const std::uint64_t stay = await(rooms().get_stay(again));
  VmspQuery accepted = fx.engine->request_builder.build_quit_chatroom(again, quit_callback(again));
  bind_room_stay(accepted, stay - 1);
  run(accepted.request->deal_with_response(fx.engine, EngineError::Success, kAnswerTime, {}, {}));
  VmspQuery dropped = fx.engine->request_builder.build_quit_chatroom(gone, quit_callback(gone));
  run(dropped.request->deal_with_response(fx.engine, EngineError::RequestCanceled, 0, {}, {}));

  EXPECT_TRUE(quits.got_once(again, Result<void>{}));
  EXPECT_TRUE(quits.got_once(gone, std::unexpected(EngineError::RequestCanceled)));
  const auto e = entry(again);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->pull_message_trigger_tx.has_value());
  EXPECT_EQ(e->status.kind(), ChatroomStatus::Kind::Joined);
  EXPECT_TRUE(stored(again + "-m"));
  EXPECT_EQ(queued(again), std::vector<std::string>{"exitChrm"});
  EXPECT_EQ(quits.count(again + " queued quit"), 0u);
  EXPECT_FALSE(stored(gone + "-m"));
  EXPECT_FALSE(entry(gone));
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
