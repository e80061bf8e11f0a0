// Received chat-room notices: each reaches its listener with the room of the
// conversation it came in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace vlim::test
