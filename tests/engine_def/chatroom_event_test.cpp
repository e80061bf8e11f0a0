#include "engine/src/engine_def/chatroom_event.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/json_reader.h"

namespace vlim {
namespace {

namespace json = common::json;

json::Value value_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// "" for a success; the expected error text otherwise.
struct Case {
  const char* json;
  int expected;  // the variant's number on success
  std::string error;
};

TEST(ChatroomEventTypes, BannedAndBlockedAcceptOnlyTheirNumbers) {
  const Case banned[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"8", 0, "invalid value: 8, expected one of: 0, 1, 2, 3, 4, 5, 6, 7"},
      {"-1", 0, "invalid value: integer `-1` for `type`, expected u16"},
      {"65537", 0, "invalid value: integer `65537` for `type`, expected u16"},
      {"1.0", 0, "invalid type: float for `type`, expected u16"},
      {"\"1\"", 0, "invalid type: string for `type`, expected u16"},
  };
  for (const Case& c : banned) {
    const auto r = read_chatroom_member_banned_event_type(value_of(c.json), "type");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(static_cast<int>(*r), c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  const Case blocked[] = {
      {"0", 0, ""},
      {"1", 1, ""},
      {"2", 0, "invalid value: 2, expected 0 or 1"},
      {"-1", 0, "invalid value: integer `-1` for `type`, expected u16"},
  };
  for (const Case& c : blocked) {
    const auto r = read_chatroom_member_blocked_event_type(value_of(c.json), "type");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(static_cast<int>(*r), c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(to_string(ChatroomMemberBannedEventType::MuteGlobal), "MuteGlobal");
}

TEST(ChatroomEventTypes, SyncTypesReadTheLowSixteenBitsOfAnyInteger) {
  using E = ChatroomMultiClientSyncEventType;
  const std::pair<const char*, E> events[] = {
      {"0", E::Quit}, {"2", E::Quit},     {"-5", E::Quit},
      {"1", E::Join}, {"65537", E::Join}, {"-65535", E::Join},  // low 16 bits of a negative number
  };
  for (const auto& [text, expected] : events) {
    EXPECT_EQ(read_chatroom_multi_client_sync_event_type(value_of(text), "t"), expected) << text;
  }
  EXPECT_EQ(read_chatroom_multi_client_sync_event_type(value_of("1.0"), "t").error().message,
            "invalid type: float for `t`, expected an integer");

  using Q = ChatroomMultiClientSyncQuitType;
  const std::pair<const char*, Q> quits[] = {
      {"0", Q::Manual}, {"1", Q::Manual}, {"3", Q::Manual}, {"2", Q::Kick}, {"65538", Q::Kick},
  };
  for (const auto& [text, expected] : quits) {
    EXPECT_EQ(read_chatroom_multi_client_sync_quit_type(value_of(text), "t"), expected) << text;
  }
  EXPECT_EQ(read_chatroom_multi_client_sync_quit_type(value_of("1.5"), "t").error().message,
            "invalid type: float for `t`, expected Deserialize ChatroomMultiClientSyncQuitType "
            "error");
  EXPECT_FALSE(read_chatroom_multi_client_sync_quit_type(value_of("null"), "t").has_value());
}

}  // namespace
}  // namespace vlim
