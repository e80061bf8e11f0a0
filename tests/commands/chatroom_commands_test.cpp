// Received chat-room notices: each reaches its listener with the room of the
// conversation it came in, and a block of the current user in a room leaves
// that room before the host hears of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/commands/chatroom_rooms.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

constexpr const char* kRoom = "room-1";

class ChatroomCommands : public ::testing::Test {
 protected:
  // A notice of `object_name` with `json` received in `room`.
  MessageBox notice(const std::string& object_name, const std::string& json,
                    const std::string& room = kRoom,
                    ConversationType type = ConversationType::Chatroom,
                    MessageDirection direction = MessageDirection::Receive) {
    auto content = r.fx.engine->message_context.get_support_message_content(object_name, json);
    EXPECT_TRUE(content && *content) << object_name << " " << json;
    auto m = MessageBox::new_(type, room, "", std::move(**content));
    m.direction = direction;
    m.sender_id = "admin";
    return m;
  }
  MessageBox block(std::string users, int operate_type = 1, const std::string& room = kRoom,
                   ConversationType type = ConversationType::Chatroom,
                   MessageDirection direction = MessageDirection::Receive) {
    return notice("VL:ChrmBlockMsg",
                  R"({"chatroomId":"other","operateType":)" + std::to_string(operate_type) +
                      R"(,"durationTime":60,"operateTime":1700000000123,"userList":)" + users +
                      R"(,"extra":"x"})",
                  room, type, direction);
  }
  std::vector<std::string> dev_texts() {
    std::vector<std::string> out;
    for (auto& rec : dev.take()) out.push_back(std::move(rec.text));
    return out;
  }
  static bool has_text(const std::vector<std::string>& texts, std::string_view part) {
    for (const auto& t : texts) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

  DevLogRecorder& dev = DevLogRecorder::install();
  RoomsFixture r;
};

TEST_F(ChatroomCommands, NoticesReachTheirListeners) {
  // An empty member list is not reported.
  ASSERT_TRUE(r.dispatch(notice("VL:ChrmMemChange", R"({"userList":[],"memberCount":3})")));
  ASSERT_TRUE(r.dispatch(notice(
      "VL:ChrmMemChange",
      R"({"chatroomId":"other","userList":[{"userId":"b","status":1},{"userId":"a","status":0}],"memberCount":9})")));
  ASSERT_TRUE(r.dispatch(notice("VL:ChrmBanMsg", R"({"operateType":3,"userList":[]})")));
  // An unblock of the current user reports, and leaves nothing.
  r.set_joined(kRoom);
  ASSERT_TRUE(r.dispatch(block(R"(["test-user"])", 0)));
  ASSERT_TRUE(r.dispatch(notice("VL:ChrmSyncMsg",
                                R"({"chatroomId":"room-1","status":5,"reason":0,"time":11})")));
  ASSERT_TRUE(r.dispatch(notice(
      "VL:ChrmSyncMsg", R"({"chatroomId":"room-1","status":1,"reason":2,"time":12,"extra":"e"})")));

  EXPECT_EQ(r.heard->changed.all(),
            (std::vector<ChatroomMemberChangeInfo>{{kRoom, {{"b", 1}, {"a", 0}}, 9}}));
  ChatroomMemberBannedInfo banned;
  banned.room_id = kRoom;
  banned.event_type = ChatroomMemberBannedEventType::MuteAll;
  EXPECT_EQ(r.heard->banned.all(), std::vector<ChatroomMemberBannedInfo>{banned});
  ChatroomMemberBlockedInfo unblocked;
  unblocked.room_id = kRoom;
  unblocked.user_id_vec = {"test-user"};
  unblocked.extra = "x";
  unblocked.duration_time = 60;
  unblocked.operate_time = 1'700'000'000'123;
  unblocked.event_type = ChatroomMemberBlockedEventType::Unblock;
  EXPECT_EQ(r.heard->blocked.all(), std::vector<ChatroomMemberBlockedInfo>{unblocked});
  EXPECT_EQ(r.heard->synced.all(),
            (std::vector<ChatroomMultiClientSyncInfo>{
                {kRoom, "", 11, ChatroomMultiClientSyncEventType::Quit,
                 ChatroomMultiClientSyncQuitType::Manual},
                {kRoom, "e", 12, ChatroomMultiClientSyncEventType::Join,
                 ChatroomMultiClientSyncQuitType::Kick}}));
  // Neither the unblock nor another client's quit changed the room.
  EXPECT_EQ(r.status(kRoom).kind(), ChatroomStatus::Kind::Joined);
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_TRUE(r.fx.server.no_errors());
}

TEST_F(ChatroomCommands, ContentOfAnotherKindIsRefused) {
  r.set_joined(kRoom);
  const std::size_t heard = r.heard->order.size();
  for (const char* name : {"VL:ChrmMemChange", "VL:ChrmBanMsg", "VL:ChrmBlockMsg", "VL:ChrmSyncMsg"}) {
    TextMessage text;
    text.content = "test-user";
    auto m = MessageBox::new_(
        ConversationType::Chatroom, kRoom, "",
        into_message_content(std::move(text), MessageType{name, MessageFlag::None, false, true,
                                                          false}));
    m.direction = MessageDirection::Receive;
    dev_texts();
    const auto result = r.dispatch(m);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), EngineError::InvalidArgumentMessageContent) << name;
    EXPECT_TRUE(has_text(dev_texts(), "Error: InvalidArgumentMessageContent, ")) << name;
  }
  EXPECT_EQ(r.heard->order.size(), heard);
  EXPECT_EQ(r.status(kRoom).kind(), ChatroomStatus::Kind::Joined);
  EXPECT_TRUE(r.fx.server.no_errors());
}

TEST_F(ChatroomCommands, BlockOfTheCurrentUserLeavesTheRoomBeforeTheHostHears) {
  r.set_joined(kRoom);
  const std::size_t before = r.heard->order.size();
  ASSERT_TRUE(r.dispatch(block(R"(["a","test-user"])")));

  ASSERT_TRUE(r.wait_room_queries(1));
  const auto query = r.queries.all().at(0);
  EXPECT_EQ(query.topic, "exitChrm");
  EXPECT_EQ(query.room, kRoom);
  EXPECT_EQ(decode_raw(query.body), "1: 0\n");
  EXPECT_TRUE(r.fx.logs->wait_for("P-chatroom_ack_pending-S", "chatroom.quit_chatroom"));
  std::vector<std::string> acks;
  for (const auto& rec : r.fx.logs->all()) {
    if (rec.tag == "P-chatroom_ack_pending-S") acks.push_back(rec.content);
  }
  EXPECT_EQ(acks, std::vector<std::string>{
                      R"({"room_id":"room-1","ack_pending":false,"method":"chatroom.quit_chatroom"})"});
  // The quit is sent before the host hears of the block. The status
  // listener hears the room's changes in their order from a reporting task
  // of its own, so its reports may come on either side of the block's.
  ASSERT_TRUE(r.heard->order.wait(before + 3));
  const auto order = r.heard->order.all();
  std::vector<std::string> heard(order.begin() + static_cast<std::ptrdiff_t>(before), order.end());
  ASSERT_EQ(heard.size(), 3u);
  std::vector<std::string> statuses;
  for (const auto& h : heard) {
    if (h != "blocked room-1") statuses.push_back(h);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"status room-1 Leaving", "status room-1 Left"}));
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "blocked room-1"), 1);
  EXPECT_EQ(r.heard->blocked.all().at(0).event_type, ChatroomMemberBlockedEventType::Block);
  EXPECT_EQ(r.entry(kRoom)->pull_time, 0);
  EXPECT_TRUE(r.fx.server.no_errors());
}

// A room whose join or quit is under way gets the quit queued: nothing is
// sent while it runs, and the queue goes out after its answer.
TEST_F(ChatroomCommands, BlockDuringAJoinIsQueued) {
  r.set_status(kRoom, ChatroomStatus::joining());
  ASSERT_TRUE(r.dispatch(block(R"(["test-user"])")));
  EXPECT_EQ(r.status(kRoom).kind(), ChatroomStatus::Kind::Joining);
  EXPECT_EQ(r.queued(kRoom), std::vector<std::string>{"exitChrm"});
  EXPECT_EQ(r.heard->blocked.size(), 1u);
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_TRUE(r.fx.server.no_errors());
}

// A second block while the first quit awaits its answer is queued behind
// it; the answer sends it, unless the first quit could not be written.
TEST_F(ChatroomCommands, SecondBlockWaitsForTheFirstAnswer) {
  for (const std::uint16_t first : {std::uint16_t{30022}, std::uint16_t{0}}) {
    SCOPED_TRACE(first);
    const std::string room = "room-" + std::to_string(first);
    const std::size_t seen = r.queries.size();
    r.answer_status(seen, first);
    r.set_joined(room);
    r.hold_answers();
    ASSERT_TRUE(r.dispatch(block(R"(["test-user"])", 1, room)));
    ASSERT_TRUE(r.wait_room_queries(seen + 1));
    ASSERT_TRUE(r.dispatch(block(R"(["test-user"])", 1, room)));
    EXPECT_EQ(r.queued(room), std::vector<std::string>{"exitChrm"});
    r.release();
    const auto done = first == 0 ? ChatroomStatus::Kind::Left : ChatroomStatus::Kind::LeaveFailed;
    ASSERT_TRUE(eventually([&] { return r.status(room).kind() == done; }));
  }
  ASSERT_TRUE(r.wait_room_queries(3));
  EXPECT_EQ(r.room_queries(), (std::vector<std::string>{"exitChrm room-30022", "exitChrm room-0",
                                                        "exitChrm room-0"}));
  // The quit that could not be written keeps the room's queue.
  EXPECT_EQ(r.queued("room-30022"), std::vector<std::string>{"exitChrm"});
  EXPECT_EQ(r.status("room-30022").error(), EngineError::SocketSendTimeout);
  EXPECT_TRUE(r.fx.server.no_errors());
}

TEST_F(ChatroomCommands, BlockWithoutALiveLinkOnlyReports) {
  r.set_joined(kRoom);
  ASSERT_TRUE(r.fx.change_status(ConnectionStatus::idle()));
  // Idle marks the room failed only through a running rejoin timer.
  dev_texts();
  ASSERT_TRUE(r.dispatch(block(R"(["test-user"])")));
  EXPECT_TRUE(has_text(dev_texts(), "Error: ConnectionClosed, "));
  EXPECT_EQ(r.heard->blocked.size(), 1u);
  EXPECT_EQ(r.status(kRoom).kind(), ChatroomStatus::Kind::Joined);
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_TRUE(r.fx.server.no_errors());
}

// Blocks that name no room of the user's: the listener hears each, and no
// quit is sent.
TEST_F(ChatroomCommands, BlocksThatLeaveNothing) {
  const std::string long_room(65, 'r');
  struct Case {
    const char* name;
    MessageBox message;
    std::string room;
    const char* dev_text;
  };
  std::vector<Case> cases{
      {"other letter case", block(R"(["Test-User"])"), kRoom, nullptr},
      {"another user", block(R"(["someone"])"), kRoom, nullptr},
      {"group conversation", block(R"(["test-user"])", 1, kRoom, ConversationType::Group), kRoom,
       nullptr},
      {"sent by this user", block(R"(["test-user"])", 1, kRoom, ConversationType::Chatroom,
                                  MessageDirection::Send),
       kRoom, nullptr},
      {"room id of 65 bytes", block(R"(["test-user"])", 1, long_room), long_room,
       "invalid 'room_id' length: 65"},
  };
  r.set_joined(kRoom);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t heard = r.heard->blocked.size();
    dev_texts();
    ASSERT_TRUE(r.dispatch(c.message));
    const auto texts = dev_texts();
    if (c.dev_text) EXPECT_TRUE(has_text(texts, c.dev_text));
    ASSERT_EQ(r.heard->blocked.size(), heard + 1);
    EXPECT_EQ(r.heard->blocked.all().back().room_id, c.room);
  }
  EXPECT_EQ(r.status(kRoom).kind(), ChatroomStatus::Kind::Joined);
  EXPECT_FALSE(r.entry(long_room).has_value());
  EXPECT_TRUE(r.room_queries().empty());
  EXPECT_TRUE(r.fx.server.no_errors());
}

// End to end: the server pushes the four notices into a joined room; the
// block of the connected user makes the server receive the quit, whose
// answer leaves the room.
TEST_F(ChatroomCommands, PushedNoticesOfEachFamily) {
  r.set_joined(kRoom);
  publish_handler::install_push_dispatch(*r.fx.engine);
  const auto pushed = [](std::string uid, const char* name, std::string content) {
    pb::PbMessage m;
    m.set_sender_id("admin");
    m.set_conversation_type(4);
    m.set_target_id(kRoom);
    m.set_object_name(name);
    m.set_content(std::move(content));
    m.set_send_time(kConnectTime + 1);
    m.set_attr_status(0);
    m.set_msg_uid(std::move(uid));
    return m;
  };
  const std::vector<pb::PbMessage> messages{
      pushed("n1", "VL:ChrmMemChange", R"({"userList":[{"userId":"b","status":1}],"memberCount":2})"),
      pushed("n2", "VL:ChrmBanMsg", R"({"operateType":1,"userList":["b"]})"),
      pushed("n3", "VL:ChrmSyncMsg", R"({"chatroomId":"room-1","status":1,"reason":0,"time":5})"),
      pushed("n4", "VL:ChrmBlockMsg", R"({"operateType":1,"userList":["test-user"]})")};
  std::uint16_t id = 1;
  for (const auto& m : messages) {
    r.fx.server.push(Push{.topic = "s_msg", .message_id = id++, .body = body_of(m)});
  }
  ASSERT_TRUE(r.wait_room_queries(1));
  EXPECT_EQ(r.room_queries(), std::vector<std::string>{"exitChrm room-1"});
  ASSERT_TRUE(eventually([&] { return r.status(kRoom).kind() == ChatroomStatus::Kind::Left; }));
  ASSERT_TRUE(r.heard->blocked.wait(1));
  EXPECT_EQ(r.heard->changed.size(), 1u);
  EXPECT_EQ(r.heard->banned.all().at(0).event_type, ChatroomMemberBannedEventType::MuteUsers);
  EXPECT_EQ(r.heard->synced.all().at(0).event_type, ChatroomMultiClientSyncEventType::Join);
  EXPECT_TRUE(r.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
