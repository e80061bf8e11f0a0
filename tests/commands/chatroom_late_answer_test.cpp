// A room's message pull, join or quit answered after the room was dropped or
// left: the answer must not bring the room back, nor move what is left of
// it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/store/db_agent.h"
#include "tests/commands/chatroom_rooms.h"

namespace vlim::test {
namespace {

constexpr const char* kRoom = "late-room";
constexpr std::int64_t kPageTime = kConnectTime + 5'000;
constexpr std::int64_t kMessageTime = kConnectTime + 4'000;

pb::PbMessage room_message(std::string uid, std::string object_name, std::string content) {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(4);
  m.set_target_id(kRoom);
  m.set_object_name(std::move(object_name));
  m.set_content(std::move(content));
  m.set_send_time(kMessageTime);
  m.set_attr_status(0);
  m.set_msg_uid(std::move(uid));
  return m;
}

// A page of one stored message and one member-change notice.
pb::PbPullMessageResponse page(const RoomPull&) {
  pb::PbPullMessageResponse out;
  *out.add_message_list() = room_message("late-1", "VL:TxtMsg", R"({"content":"late"})");
  *out.add_message_list() = room_message(
      "late-2", "VL:ChrmMemChange", R"({"userList":[{"userId":"b","status":1}],"memberCount":2})");
  out.set_recv_time(kPageTime);
  return out;
}

// How the room goes while its answer is on the way.
enum class Gone { Dropped, Left };
std::ostream& operator<<(std::ostream& os, Gone g) {
  return os << (g == Gone::Dropped ? "dropped" : "left");
}

class ChatroomLateAnswer : public ::testing::TestWithParam<Gone> {
 protected:
  ChatroomLateAnswer() {
    r.set_page(&page);
    r.set_joined(kRoom);
    // An announcement newer than anything the page brings: a pull answer of
    // a joined room would pull again at once.
    r.run(r.rooms().set_ntf_time(kRoom, kPageTime * 2));
  }

  void pull() { r.run(chatroom::pull_message(r.fx.engine, nullptr, kRoom, 1'000, 10)); }

  // Drops the room, or leaves it: a block of the user sets its pull time 0
  // and sends the quit, which the server answers after what it holds.
  void make_room_gone() {
    if (GetParam() == Gone::Dropped) {
      // What a logout or a single-room join does to every room.
      r.run(chatroom::clear_cache(r.fx.engine));
      return;
    }
    // The quit's follow-up ends by replaying the room's queue, which drops
    // an empty one: the sign that its database work is over.
    r.run([](ChatroomContext& rooms) -> asio::awaitable<void> {
      auto queues = co_await rooms.get_cache_request_map();
      (*queues)[kRoom];
    }(r.rooms()));
    r.run(chatroom::quit_blocked_chatroom(r.fx.engine, kRoom));
  }
  // Left, and the quit's follow-up done.
  bool wait_gone() {
    return GetParam() == Gone::Dropped || eventually([&] {
             if (r.status(kRoom).kind() != ChatroomStatus::Kind::Left) return false;
             return r.await([](ChatroomContext& rooms) -> asio::awaitable<bool> {
               auto queues = co_await rooms.get_cache_request_map();
               co_return !queues->contains(kRoom);
             }(r.rooms()));
           });
  }

  // Waits for a developer-log line containing `text`.
  bool dev_logged(const std::string& text) { return dev.wait_for(text); }

  // What is left of the room: nothing, or a Left room whose pull time the
  // quit reset and which waits for no pull.
  void expect_room_as_made() {
    const auto entry = r.entry(kRoom);
    if (GetParam() == Gone::Dropped) {
      EXPECT_FALSE(entry.has_value());
      EXPECT_TRUE(r.await(r.rooms().get_cache_info_map()).empty());
      return;
    }
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->status.kind(), ChatroomStatus::Kind::Left);
    EXPECT_EQ(entry->pull_time, 0);
    EXPECT_FALSE(entry->ack_pending);
    EXPECT_FALSE(entry->pull_message_trigger_tx.has_value());
  }

  bool stored(const std::string& uid) {
    auto got = r.await(r.fx.engine->db_agent().for_host_call().get_message_by_uid(uid));
    return got && got->has_value();
  }

  DevLogLines dev;
  RoomsFixture r;
};

// The server holds the answer until the room has gone (or is leaving):
// nothing of the page is stored or reported, and the room stays as it was
// made.
TEST_P(ChatroomLateAnswer, AnswerHeldUntilTheRoomWentIsDropped) {
  r.hold_pulls();
  pull();
  ASSERT_TRUE(r.pulls.wait(1));
  make_room_gone();
  // The quit waits behind the held answer.
  if (GetParam() == Gone::Left) EXPECT_EQ(r.status(kRoom).kind(), ChatroomStatus::Kind::Leaving);
  r.release_pulls();
  EXPECT_TRUE(dev_logged("is not joined: its pull answer is dropped"));
  ASSERT_TRUE(wait_gone());
  expect_room_as_made();
  EXPECT_FALSE(stored("late-1"));
  EXPECT_EQ(r.heard->changed.size(), 0u);
  EXPECT_EQ(r.pulls.size(), 1u);
  EXPECT_TRUE(r.fx.server.no_errors());
}

// The room goes while its answer is handed on (the host's member listener
// holds it): the page was stored and reported before, but the room's pull
// time, its announcement and its delayed pull stay untouched, and no
// catch-up pull goes out.
TEST_P(ChatroomLateAnswer, RoomGoneWhileTheAnswerIsHandledKeepsItsState) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  r.run(r.fx.engine->status_manager().set_chatroom_member_changed_listener(
      [gate](ChatroomMemberChangeInfo) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
      }));
  pull();
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, kWait, [&] { return gate->entered; }));
  }
  make_room_gone();
  ASSERT_TRUE(wait_gone());
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(dev_logged("is no longer joined: the rest of its pull answer is dropped"));
  expect_room_as_made();
  EXPECT_EQ(r.pulls.size(), 1u);
  EXPECT_TRUE(r.fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(Rooms, ChatroomLateAnswer, ::testing::Values(Gone::Dropped, Gone::Left),
                         [](const auto& info) {
                           return std::string(info.param == Gone::Dropped ? "Dropped" : "Left");
                         });

// A join or quit whose answer the server holds until the room was dropped
// (what a logout or a one-room join of another room does).
struct HeldRequest {
  const char* name;
  bool join;
  std::uint16_t answer;  // the server's status; 0 accepts
};

class ChatroomLateJoinQuit : public ::testing::TestWithParam<HeldRequest> {
 protected:
  // The status notices the host heard for the room, once `count` came (the
  // listener hears each change after it, from a reporting task of its own).
  std::vector<std::string> notices(std::size_t count) const {
    std::vector<std::string> out;
    (void)eventually([&] {
      out.clear();
      for (const auto& [room, status] : r.heard->statuses.all()) {
        if (room == kRoom) out.emplace_back(status.name());
      }
      return out.size() >= count;
    });
    return out;
  }

  // Sends the join (or, of a joined room, the quit) with its callback under
  // `key`, its answer held, and drops the room once the server has it.
  void send_held_then_drop(const std::string& key) {
    const HeldRequest& p = GetParam();
    if (!p.join) r.set_joined(kRoom);
    r.answer_status(0, p.answer);
    r.hold_answers();
    if (p.join) {
      r.run(chatroom::join_chatroom_serialized(r.fx.engine, kRoom, 10, false, false,
                                               joins.callback(key)));
    } else {
      r.run(chatroom::send_or_queue(
          r.fx.engine, kRoom,
          r.fx.engine->request_builder.build_quit_chatroom(kRoom, quits.callback(key)),
          ChatroomStatus::leaving()));
    }
    ASSERT_TRUE(r.wait_room_queries(1));
    r.run(chatroom::clear_cache(r.fx.engine));
  }

  // Whether the caller under `key` heard once what the server answered.
  ::testing::AssertionResult heard_the_server(const std::string& key) {
    const HeldRequest& p = GetParam();
    const EngineError refusal = p.join ? EngineError::ChatroomIsFull : EngineError::NotInChatroom;
    if (p.join) {
      return joins.got_once(key, p.answer == 0 ? Result<ChatroomJoinedInfo>(ChatroomJoinedInfo{})
                                               : std::unexpected(refusal));
    }
    return quits.got_once(key, p.answer == 0 ? Result<void>{} : std::unexpected(refusal));
  }

  RoomsFixture r;
  Outcomes<ChatroomJoinedInfo> joins;
  Outcomes<void> quits;
};

// The room stays gone and the host hears of no change after the request's
// own, but the caller hears, once, what the server answered.
TEST_P(ChatroomLateJoinQuit, AnswerAfterTheDropKeepsTheRoomGone) {
  const HeldRequest& p = GetParam();
  send_held_then_drop("answer");
  ASSERT_FALSE(HasFatalFailure());
  r.release();

  EXPECT_TRUE(heard_the_server("answer"));
  if (p.join) {
    EXPECT_EQ(notices(1), std::vector<std::string>{"Joining"});
  } else {
    EXPECT_EQ(notices(3), (std::vector<std::string>{"Joining", "Joined", "Leaving"}));
  }
  EXPECT_TRUE(r.await(r.rooms().get_cache_info_map()).empty());
  EXPECT_EQ(r.pulls.size(), 0u);
  EXPECT_TRUE(r.fx.server.no_errors());
}

// The room is dropped and joined again while the answer is held: the held
// answer belongs to the stay that went. Its caller hears what the server
// answered, and the room, its status notices and its first pull are the new
// join's alone (before, the held answer was taken for the new join's: an
// accepted one joined the room twice, a refused one failed it).
TEST_P(ChatroomLateJoinQuit, AnswerAfterTheRoomWasJoinedAgainLeavesTheNewStay) {
  send_held_then_drop("first");
  ASSERT_FALSE(HasFatalFailure());
  const HeldRequest& p = GetParam();
  // Sent at once: the new stay has nothing under way.
  r.run(chatroom::join_chatroom_serialized(r.fx.engine, kRoom, 10, false, false,
                                           joins.callback("again")));
  r.release();

  EXPECT_TRUE(heard_the_server("first"));
  const auto again = joins.wait_for("again");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
  EXPECT_EQ(joins.count("again"), 1u);
  EXPECT_EQ(r.room_queries().size(), 2u);

  const auto entry = r.entry(kRoom);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->status.kind(), ChatroomStatus::Kind::Joined);
  EXPECT_EQ(entry->session_id, "s-late-room");
  const std::vector<std::string> before =
      p.join ? std::vector<std::string>{"Joining"}
             : std::vector<std::string>{"Joining", "Joined", "Leaving"};
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), {"Joining", "Joined"});
  EXPECT_EQ(notices(expected.size()), expected);
  // The new join's first pull, from the start.
  ASSERT_TRUE(r.pulls.wait(1));
  EXPECT_EQ(r.pulls.all().front().pull_time, 0);
  EXPECT_TRUE(r.fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(Requests, ChatroomLateJoinQuit,
                         ::testing::Values(HeldRequest{"JoinAccepted", true, 0},
                                           HeldRequest{"JoinRefused", true, 23411},
                                           HeldRequest{"QuitAccepted", false, 0},
                                           HeldRequest{"QuitRefused", false, 23406}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlim::test
