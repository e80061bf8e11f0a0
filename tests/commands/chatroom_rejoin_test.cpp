// The serialized join and the rejoin timer: one join or quit of a room in
// flight at a time, rooms marked failed when the link is lost and joined
// again once it is back, everything dropped on logout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/commands/chatroom_rooms.h"

namespace vlim::test {
namespace {

// Steps short enough to run several in a test.
Timeouts short_steps() {
  Timeouts t = test_timeouts();
  t.chatroom_rejoin_step = Millis(20);
  return t;
}
// Steps that never come within a test: only the link's events act.
Timeouts long_steps() {
  Timeouts t = test_timeouts();
  t.chatroom_rejoin_step = Millis(600'000);
  return t;
}

class ChatroomRejoin : public ::testing::Test {
 protected:
  explicit ChatroomRejoin(Timeouts timeouts = long_steps()) : r(std::move(timeouts)) {}

  // Starts a timer task; `ended` is set when it returns.
  std::shared_ptr<std::atomic<bool>> start_timer() {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    r.fx.runtime.spawn([](std::shared_ptr<EngineContext> e,
                          std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      co_await chatroom::start_rejoin_chatroom_timer(std::move(e));
      done->store(true);
    }(r.fx.engine, ended));
    return ended;
  }
  bool timer_slot_filled() {
    return r.await([](ChatroomContext& c) -> asio::awaitable<bool> {
      auto slot = co_await c.rejoin_sender().lock();
      co_return slot->has_value();
    }(r.rooms()));
  }
  void join(const std::string& room, std::int64_t count = 10, bool is_rejoin = false,
            bool existing = false) {
    r.run(chatroom::join_chatroom_serialized(r.fx.engine, room, count, is_rejoin, existing, {}));
  }
  // A room's message as a pull stores it.
  void store_message(const std::string& room, std::string uid, std::int64_t sent) {
    TextMessage text;
    text.content = "kept";
    auto m = MessageBox::new_(
        ConversationType::Chatroom, room, "",
        into_message_content(std::move(text),
                             MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
    m.direction = MessageDirection::Receive;
    m.sender_id = "bob";
    m.sent_time = sent;
    m.message_uid = std::move(uid);
    ASSERT_TRUE(r.await(
        r.fx.engine->db_agent().for_host_call().insert_messages({std::move(m)}, true, true)));
  }
  bool stored(const std::string& uid) {
    auto got = r.await(r.fx.engine->db_agent().for_host_call().get_message_by_uid(uid));
    return got && got->has_value();
  }

  RoomsFixture r;
};

class ChatroomRejoinSteps : public ChatroomRejoin {
 protected:
  ChatroomRejoinSteps() : ChatroomRejoin(short_steps()) {}
};

TEST_F(ChatroomRejoin, TwoStartsRunOneTimer) {
  const auto first = start_timer();
  ASSERT_TRUE(eventually([&] { return timer_slot_filled(); }));
  // The second start finds the timer and returns at once.
  r.run(chatroom::start_rejoin_chatroom_timer(r.fx.engine));
  EXPECT_FALSE(first->load());
  // Stopped from outside, the timer ends and leaves the slot for a new one.
  r.run(chatroom::stop_rejoin_chatroom_timer(r.fx.engine));
  ASSERT_TRUE(eventually([&] { return first->load(); }));
  EXPECT_FALSE(timer_slot_filled());
  const auto second = start_timer();
  ASSERT_TRUE(eventually([&] { return timer_slot_filled(); }));
  EXPECT_FALSE(second->load());
}

TEST_F(ChatroomRejoinSteps, StepsWithoutALinkDoNothingAndAStepWithoutRoomsEnds) {
  r.set_status("failed", ChatroomStatus::join_failed(EngineError::ConnectionClosed));
  ASSERT_TRUE(r.fx.change_status(ConnectionStatus::idle()));
  const auto timer = start_timer();
  // Several steps pass: the failed room waits for a link.
  ASSERT_TRUE(r.fx.logs->wait_for("P-connect_status-S", "Idle"));
  std::this_thread::sleep_for(Millis(200));
  EXPECT_FALSE(timer->load());
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_EQ(r.status("failed").kind(), ChatroomStatus::Kind::JoinFailed);

  // Without rooms the next step ends the timer; a later start runs anew.
  r.run(chatroom::clear_cache(r.fx.engine));
  ASSERT_TRUE(eventually([&] { return timer->load(); }));
  EXPECT_FALSE(timer_slot_filled());
  const auto next = start_timer();
  ASSERT_TRUE(eventually([&] { return timer_slot_filled(); }));
  EXPECT_FALSE(next->load());
  EXPECT_TRUE(r.fx.server.no_errors());
}

// Link loss marks joined and joining rooms failed; the reconnect joins the
// failed ones again as rejoins: stored messages kept, the key/value mark
// reset, the existing-room mark choosing the topic.
TEST_F(ChatroomRejoin, LinkLossAndReconnect) {
  struct Room {
    const char* id;
    ChatroomStatus before;
    ChatroomStatus::Kind after_loss;
  };
  const std::vector<Room> rooms{
      {"joining", ChatroomStatus::joining(), ChatroomStatus::Kind::JoinFailed},
      {"joined", ChatroomStatus::joined({}), ChatroomStatus::Kind::JoinFailed},
      {"idle", ChatroomStatus::idle(), ChatroomStatus::Kind::Idle},
      {"left", ChatroomStatus::left(), ChatroomStatus::Kind::Left},
      {"leave-failed", ChatroomStatus::leave_failed(EngineError::SocketRecvTimeout),
       ChatroomStatus::Kind::LeaveFailed},
      {"destroyed", ChatroomStatus::destroy(0), ChatroomStatus::Kind::Destroy},
  };
  for (const auto& room : rooms) {
    r.set_status(room.id, room.before);
  }
  r.run(r.rooms().set_is_exist("joined", true));
  r.run(r.rooms().set_msg_pull_count("joined", 7));
  r.run(r.rooms().set_is_kv_synced("joined", true));
  store_message("joined", "kept-1", kConnectTime - 5'000);
  const auto timer = start_timer();
  ASSERT_TRUE(eventually([&] { return timer_slot_filled(); }));

  ASSERT_TRUE(r.fx.change_status(ConnectionStatus::idle()));
  ASSERT_TRUE(eventually([&] {
    return r.status("joining").kind() == ChatroomStatus::Kind::JoinFailed &&
           r.status("joined").kind() == ChatroomStatus::Kind::JoinFailed;
  }));
  for (const auto& room : rooms) {
    SCOPED_TRACE(room.id);
    EXPECT_EQ(r.status(room.id).kind(), room.after_loss);
  }
  EXPECT_EQ(r.status("joined").error(), EngineError::ConnectionClosed);

  ASSERT_TRUE(r.fx.connect_user());
  ASSERT_TRUE(r.wait_room_queries(2));
  ASSERT_TRUE(eventually([&] {
    return r.status("joining").kind() == ChatroomStatus::Kind::Joined &&
           r.status("joined").kind() == ChatroomStatus::Kind::Joined;
  }));
  auto queries = r.room_queries();
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries, (std::vector<std::string>{"joinChrm joining", "joinChrmR joined"}));
  EXPECT_TRUE(stored("kept-1"));
  EXPECT_FALSE(r.entry("joined")->is_kv_synced);
  // A rejoin pulls from the newest stored message on, with the room's count.
  ASSERT_TRUE(eventually([&] {
    for (const auto& pull : r.pulls.all()) {
      if (pull.room == "joined") return true;
    }
    return false;
  }));
  for (const auto& pull : r.pulls.all()) {
    if (pull.room != "joined") continue;
    EXPECT_EQ(pull.pull_time, kConnectTime - 5'000);
    EXPECT_EQ(pull.count, 7);
  }
  for (const char* kept : {"idle", "left", "leave-failed", "destroyed"}) {
    EXPECT_NE(r.status(kept).kind(), ChatroomStatus::Kind::Joining) << kept;
  }
  EXPECT_FALSE(timer->load());
  EXPECT_TRUE(r.fx.server.no_errors());
}

TEST_F(ChatroomRejoin, LogoutDropsEveryRoomAndEndsTheTimer) {
  r.set_joined("joined");
  r.set_status("busy", ChatroomStatus::joining());
  // A join queued behind the one under way: its caller hears 33200.
  Outcomes<ChatroomJoinedInfo> outcomes;
  r.run(chatroom::join_chatroom_serialized(r.fx.engine, "busy", 10, false, false,
                                           outcomes.callback("queued")));
  ASSERT_EQ(r.queued("busy"), std::vector<std::string>{"joinChrm"});
  const auto timer = start_timer();
  ASSERT_TRUE(eventually([&] { return timer_slot_filled(); }));

  ASSERT_TRUE(r.fx.change_status(ConnectionStatus::disconnected(DisconnectError::UserLogout)));
  ASSERT_TRUE(eventually([&] { return timer->load(); }));
  EXPECT_TRUE(outcomes.got_once("queued", std::unexpected(EngineError::RequestCanceled)));
  EXPECT_TRUE(r.await(r.rooms().get_cache_info_map()).empty());
  EXPECT_TRUE(r.queued("busy").empty());
  EXPECT_FALSE(timer_slot_filled());
  // Both rooms were reported failed before they were dropped (the listener
  // hears the changes after them, from a reporting task of its own).
  std::vector<std::string> failed;
  (void)eventually([&] {
    failed.clear();
    for (const auto& [room, status] : r.heard->statuses.all()) {
      if (status.kind() == ChatroomStatus::Kind::JoinFailed) failed.push_back(room);
    }
    return failed.size() >= 2;
  });
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"busy", "joined"}));
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_TRUE(r.fx.server.no_errors());
}

TEST_F(ChatroomRejoin, OtherDisconnectsLeaveTheRoomsAsTheyAre) {
  r.set_joined("joined");
  const auto timer = start_timer();
  ASSERT_TRUE(eventually([&] { return timer_slot_filled(); }));
  // A kick tells the timer nothing: the room stays until the next Idle or
  // Connected.
  ASSERT_TRUE(r.fx.change_status(ConnectionStatus::disconnected(DisconnectError::UserKicked)));
  EXPECT_EQ(r.status("joined").kind(), ChatroomStatus::Kind::Joined);
  EXPECT_TRUE(timer_slot_filled());
  EXPECT_FALSE(timer->load());
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_TRUE(r.fx.server.no_errors());
}

// A join or quit of a room whose previous one is unanswered waits in the
// room's queue; the answer sends the next one.
TEST_F(ChatroomRejoin, JoinsAndQuitsOfARoomGoOutOneAtATime) {
  r.hold_answers();
  join("room-a");
  ASSERT_TRUE(r.wait_room_queries(1));
  join("room-a", 20);
  EXPECT_EQ(r.queued("room-a"), std::vector<std::string>{"joinChrm"});
  EXPECT_EQ(r.status("room-a").kind(), ChatroomStatus::Kind::Joining);
  r.release();
  ASSERT_TRUE(r.wait_room_queries(2));
  ASSERT_TRUE(
      eventually([&] { return r.status("room-a").kind() == ChatroomStatus::Kind::Joined; }));
  EXPECT_EQ(r.entry("room-a")->msg_pull_count, 20);

  // Behind a quit under way.
  r.hold_answers();
  r.run(chatroom::quit_blocked_chatroom(r.fx.engine, "room-a"));
  ASSERT_TRUE(r.wait_room_queries(3));
  join("room-a");
  EXPECT_EQ(r.queued("room-a"), std::vector<std::string>{"joinChrm"});
  EXPECT_EQ(r.status("room-a").kind(), ChatroomStatus::Kind::Leaving);
  r.release();
  ASSERT_TRUE(r.wait_room_queries(4));
  EXPECT_EQ(r.room_queries(), (std::vector<std::string>{"joinChrm room-a", "joinChrm room-a",
                                                        "exitChrm room-a", "joinChrm room-a"}));
  EXPECT_TRUE(r.fx.server.no_errors());
}

// Joins of one room started at the same moment still go out one at a time.
TEST_F(ChatroomRejoin, ConcurrentJoinsOfARoomSendOne) {
  r.hold_answers();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { join("room-c"); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r.wait_room_queries(1));
  EXPECT_EQ(r.queued("room-c").size(), 3u);
  EXPECT_EQ(r.queries.size(), 1u);
  r.release();
  ASSERT_TRUE(r.wait_room_queries(4));
  EXPECT_TRUE(r.fx.server.no_errors());
}

// With one room at a time, a join and each rejoin first drop every room.
TEST_F(ChatroomRejoin, SingleRoomDeploymentDropsTheOthers) {
  DevLogLines dev;
  r.set_joined("old");
  r.set_status("busy", ChatroomStatus::joining());
  Outcomes<ChatroomJoinedInfo> outcomes;
  r.run(chatroom::join_chatroom_serialized(r.fx.engine, "busy", 10, false, false,
                                           outcomes.callback("queued")));
  r.set_multi_chatroom(false);
  join("new");
  EXPECT_TRUE(outcomes.got_once("queued", std::unexpected(EngineError::RequestCanceled)));
  ASSERT_TRUE(r.wait_room_queries(1));
  EXPECT_FALSE(r.entry("old").has_value());
  EXPECT_FALSE(r.entry("busy").has_value());

  // Two failed rooms: each rejoin drops the other.
  ASSERT_TRUE(eventually([&] { return r.status("new").kind() == ChatroomStatus::Kind::Joined; }));
  // The join's first pull ends by arming the next one; its late answer would
  // otherwise write to the room after the drops below.
  ASSERT_TRUE(eventually([&] {
    const auto entry = r.entry("new");
    return entry && entry->pull_message_trigger_tx.has_value();
  }));
  r.set_status("other", ChatroomStatus::join_failed(EngineError::ConnectionClosed));
  r.set_status("new", ChatroomStatus::join_failed(EngineError::ConnectionClosed));
  r.hold_answers();
  EXPECT_TRUE(r.await(chatroom::rejoin_chatroom(r.fx.engine)));
  const auto map = r.await(r.rooms().get_cache_info_map());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "other");
  EXPECT_EQ(map.begin()->second.status.kind(), ChatroomStatus::Kind::Joining);
  r.release();
  ASSERT_TRUE(r.wait_room_queries(3));
  EXPECT_EQ(r.room_queries(),
            (std::vector<std::string>{"joinChrm new", "joinChrm new", "joinChrm other"}));
  // The dropped room's join answer comes back too late: the room stays gone
  // and only the other one is joined.
  ASSERT_TRUE(dev.wait_for("room new is gone: its join answer changes no room"));
  ASSERT_TRUE(eventually([&] { return r.status("other").kind() == ChatroomStatus::Kind::Joined; }));
  const auto after = r.await(r.rooms().get_cache_info_map());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.begin()->first, "other");
  // Reports come in the order of the changes: once the other room's Joined
  // is heard, every earlier one is.
  std::vector<std::string> heard;
  ASSERT_TRUE(eventually([&] {
    heard = r.heard->order.all();
    return std::count(heard.begin(), heard.end(), "status other Joined") >= 1;
  }));
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "status new Joined"), 1);
  EXPECT_TRUE(r.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
