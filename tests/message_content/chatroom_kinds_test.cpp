// Chat-room notices: what each reads, what it refuses, and that none of them
// is ever written.

#include <gtest/gtest.h>

#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"

namespace vlim {
namespace {

TEST(ChatroomMemberChangedTest, RequiresListAndCount) {
  // Both fields must be present, but an empty list and a count of 0 are valid values.
  const auto empty = ChatroomMemberChangedMessage::from_json(R"({"userList":[],"memberCount":0})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->member_action_vec.empty());
  EXPECT_EQ(empty->encode(), "");

  // The two entries use the two accepted forms: an object with named fields, where the unknown
  // "own" is skipped, and an array read by position, so ["b",0] is user b with status 0.
  const auto read = ChatroomMemberChangedMessage::from_json(
      R"({"userList":[{"userId":"a","status":1,"own":true},["b",0]],"memberCount":7,"user":{"id":"x","name":"y"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->member_action_vec, (std::vector<ChatroomMemberActionInfo>{{"a", 1}, {"b", 0}}));
  EXPECT_EQ(read->member_count, 7u);
  EXPECT_EQ(read->get_base_info(), nullptr) << "the base part is never read";
  // The whole notice may be an array too: the list first, then the count.
  EXPECT_TRUE(ChatroomMemberChangedMessage::from_json(R"([[],3])"));

  // Each input breaks one rule: a missing field, a negative or quoted count, a status above 1, an
  // incomplete entry, an entry or notice with one element too many, an object in place of the
  // list, or a repeated key.
  for (const auto* bad :
       {R"({"userList":[]})", R"({"memberCount":0})", R"({"userList":[],"memberCount":-1})",
        R"({"userList":[],"memberCount":"1"})",
        R"({"userList":[{"userId":"a","status":2}],"memberCount":1})",
        R"({"userList":[{"userId":"a"}],"memberCount":1})",
        R"({"userList":[{"status":1}],"memberCount":1})",
        R"({"userList":[["a",1,2]],"memberCount":1})", R"({"userList":{},"memberCount":1})",
        R"({"userList":[],"userList":[],"memberCount":1})", R"([[],3,4])"}) {
    EXPECT_FALSE(ChatroomMemberChangedMessage::from_json(bad)) << bad;
  }
}

TEST(ChatroomBanAndBlockTest, ReadEventKindsInTheirRanges) {
  // No field is required here: an empty object equals a default-constructed notice.
  const auto defaults = ChatroomMemberBannedMessage::from_json("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, ChatroomMemberBannedMessage{});
  EXPECT_EQ(defaults->encode(), "");

  // 7 is the highest event type accepted, as 8 is refused below. The "user" object is present but
  // leaves no base part.
  const auto banned = ChatroomMemberBannedMessage::from_json(
      R"({"chatroomId":"r","operateType":7,"durationTime":60,"operateTime":5,"userList":["u"],"extra":"e","user":{"id":"i","name":"n"}})");
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->event_type, ChatroomMemberBannedEventType::MuteGlobal);
  EXPECT_EQ(banned->user_id_vec, std::vector<std::string>{"u"});
  EXPECT_EQ(banned->extra, "e");
  EXPECT_EQ(banned->get_base_info(), nullptr);
  // In the array form the trailing fields may be left out and keep their defaults.
  const auto positional = ChatroomMemberBannedMessage::from_json(R"(["r",1])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->event_type, ChatroomMemberBannedEventType::MuteUsers);

  // This notice has a base part as well as an "extra" of its own. The key goes to the notice's own
  // field, so base_extra stays unset, while burnDuration still reaches the base part.
  const auto blocked = ChatroomMemberBlockedMessage::from_json(
      R"({"operateType":1,"extra":"own","burnDuration":3})");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->event_type, ChatroomMemberBlockedEventType::Block);
  EXPECT_EQ(blocked->extra, "own");
  ASSERT_NE(blocked->get_base_info(), nullptr);
  EXPECT_EQ(blocked->get_base_info()->base_extra, std::nullopt);
  EXPECT_EQ(blocked->get_base_info()->burn_duration, 3);

  // A null extra is refused, not treated as absent. The last array has seven elements, one more
  // than the fields it can fill.
  for (const auto* bad : {R"({"operateType":8})", R"({"operateType":-1})", R"({"operateType":"1"})",
                          R"({"durationTime":1.5})", R"({"userList":[1]})", R"({"extra":null})",
                          R"({"chatroomId":"a","chatroomId":"b"})", R"(["r",1,0,0,[],"e",9])"}) {
    EXPECT_FALSE(ChatroomMemberBannedMessage::from_json(bad)) << bad;
  }
  // The range is narrower than for the banned notice, ending at 1, and the array form that the
  // banned notice reads is refused.
  for (const auto* bad : {R"({"operateType":2})", R"(["r",1])", R"({"operateTime":"5"})"}) {
    EXPECT_FALSE(ChatroomMemberBlockedMessage::from_json(bad)) << bad;
  }
}

TEST(ChatroomMultiClientSyncTest, ReadsLowBitsOfStatusAndReason) {
  struct Case {
    std::string_view status;
    std::string_view reason;
    ChatroomMultiClientSyncEventType event;
    ChatroomMultiClientSyncQuitType quit;
  };
  using E = ChatroomMultiClientSyncEventType;
  using Q = ChatroomMultiClientSyncQuitType;
  // 65537 is 65536 + 1 and reads as 1, a join; 65538 reads as 2, a kick. So bit 16 is dropped. 5
  // is 4 + 1 and is still a quit, so testing the lowest bit alone would be wrong.
  const Case cases[] = {
      {"0", "2", E::Quit, Q::Kick},
      {"5", "0", E::Quit, Q::Manual},
      {"1", "1", E::Join, Q::Manual},
      {"65537", "65538", E::Join, Q::Kick},
  };
  for (const auto& c : cases) {
    // Status and reason are pasted in without quotes, so they reach the parser as JSON numbers.
    const std::string text = std::string(R"({"chatroomId":"r","status":)") + std::string(c.status) +
                             R"(,"reason":)" + std::string(c.reason) + R"(,"time":9})";
    const auto read = ChatroomMultiClientSyncMessage::from_json(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->event_type, c.event) << text;
    EXPECT_EQ(read->quit_type, c.quit) << text;
    EXPECT_EQ(read->operate_time, 9);
    EXPECT_EQ(read->extra, "");
    EXPECT_EQ(read->encode(), "");
  }
  // The first four each leave out one required field. The others show that 1.0 does not pass for
  // an integer, nor "2" for a number, and that extra may be absent but not a number.
  for (const auto* bad :
       {R"({"status":1,"reason":1,"time":1})", R"({"chatroomId":"r","reason":1,"time":1})",
        R"({"chatroomId":"r","status":1,"time":1})", R"({"chatroomId":"r","status":1,"reason":1})",
        R"({"chatroomId":"r","status":1.0,"reason":1,"time":1})",
        R"({"chatroomId":"r","status":1,"reason":"2","time":1})",
        R"({"chatroomId":"r","status":1,"reason":1,"time":1,"extra":5})"}) {
    EXPECT_FALSE(ChatroomMultiClientSyncMessage::from_json(bad)) << bad;
  }
}

TEST(ChatroomKVNoticeTest, CarriesOnlyTheBasePart) {
  // Here "extra" lands in the base part, unlike in the blocked notice, and unknown keys are
  // skipped. Both encoders give an empty string even though something was read.
  const auto read = ChatroomKVNoticeMessage::from_json(R"({"extra":"e","anything":[1]})");
  ASSERT_TRUE(read);
  ASSERT_NE(read->get_base_info(), nullptr);
  EXPECT_EQ(read->get_base_info()->base_extra, "e");
  EXPECT_EQ(read->encode(), "");
  EXPECT_EQ(read->encode_for_send(), "");
  EXPECT_FALSE(ChatroomKVNoticeMessage::from_json("[]"));
}

}  // namespace
}  // namespace vlim
